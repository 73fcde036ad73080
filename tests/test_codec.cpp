// Field codec: encodings byte for byte, number texts against printf/scanf,
// random mixed formats round-tripped in one call and in several, and the
// failure paths with their messages word for word.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kwelsptransport.h"
#include "kwelsp_test_util.h"

using namespace std::string_literals;
using kwelsp_test::CaptureStdout;

namespace {

// Expected from the encoder and from both decoders alike, although the text names neither.
const std::string kInvalidFormat = "Invalid format found in SendLSPDataRaw...\n";

// One value of a field string: what is passed to Tokenize for Dir, and what
// decoding must give back.
struct Field {
    char Dir;
    // 64 bits hold both the negative values of L and the upper half of the range of U.
    int64_t Value;    // B, C, X, L: the int passed; U: the uint32_t passed
    std::string Text; // S
};

// Where a decoder stores one field; the sentinels show untouched slots.
struct Slot {
    unsigned char Byte = 0xee;
    int32_t L = 0x5a5a5a5a;
    uint32_t U = 0xa5a5a5a5u;
    // Sized by SlotsFor; it stays empty for fields other than S.
    std::vector<char> Text;
};

// The bytes a field list must encode to, built with snprintf.
std::string Reference(const std::vector<Field> &Fields) {
    std::string Out;
    // The longest number text is "-2147483648", 11 characters and a zero byte.
    char Number[16];
    for (const Field &F : Fields) {
        switch (F.Dir) {
        case 'L':
            // The width is a minimum: 42 becomes "      42", while 123456789 keeps all nine
            // digits.
            std::snprintf(Number, sizeof Number, "%8d", static_cast<int>(F.Value));
            Out += Number;
            break;
        case 'U':
            std::snprintf(Number, sizeof Number, "%8x", static_cast<unsigned>(F.Value));
            Out += Number;
            break;
        case 'S':
            Out += F.Text;
            break;
        default:
            // B, C and X are one raw byte, the low 8 bits of the value: 0x101 gives 0x01 and -1
            // gives 0xff.
            Out += static_cast<char>(static_cast<unsigned char>(F.Value));
            break;
        }
        // The zero byte follows raw bytes as well as texts, so a B of 0 is two zero bytes.
        Out += '\0';
    }
    return Out;
}

// Formats of different lengths and directive mixes need differently typed
// variadic calls: these build the argument list one field at a time.
constexpr std::size_t kMaxArgs = 5;

template <typename Call, typename... A>
int32_t WithValues(const Call &C, const std::vector<Field> &Fields, std::size_t I, A... Args) {
    if constexpr (sizeof...(A) < kMaxArgs) {
        if (I < Fields.size()) {
            const Field &F = Fields[I];
            switch (F.Dir) {
            case 'S':
                return WithValues(C, Fields, I + 1, Args..., F.Text.c_str());
            case 'U':
                return WithValues(C, Fields, I + 1, Args..., static_cast<uint32_t>(F.Value));
            default:
                // B, C, X and L are all passed as int, which is also what a narrower integer is
                // promoted to in a variadic call.
                return WithValues(C, Fields, I + 1, Args..., static_cast<int>(F.Value));
            }
        }
    }
    // Reached when the fields run out, or when the pack is full. In the second case further fields
    // would be dropped silently, which is why the callers check the count against kMaxArgs.
    return C(Args...);
}

template <typename Call, typename... A>
int32_t WithSlots(const Call &C, const std::vector<Field> &Fields, std::vector<Slot> &Slots, std::size_t I,
                  A... Args) {
    if constexpr (sizeof...(A) < kMaxArgs) {
        if (I < Fields.size()) {
            Slot &S = Slots[I];
            switch (Fields[I].Dir) {
            case 'L':
                return WithSlots(C, Fields, Slots, I + 1, Args..., &S.L);
            case 'U':
                return WithSlots(C, Fields, Slots, I + 1, Args..., &S.U);
            case 'S':
                return WithSlots(C, Fields, Slots, I + 1, Args..., static_cast<void *>(S.Text.data()));
            default:
                // S and the one-byte directives both pass void *, which keeps the pointer types at
                // three and with them the number of instantiations.
                return WithSlots(C, Fields, Slots, I + 1, Args..., static_cast<void *>(&S.Byte));
            }
        }
    }
    return C(Args...);
}

int32_t EncodeFields(char *Out, const std::string &Format, const std::vector<Field> &Fields) {
    EXPECT_LE(Fields.size(), kMaxArgs) << "more fields than the test can pass";
    // A generic lambda, because Tokenize is called with a differently typed argument list for each
    // mix of fields.
    return WithValues([&](auto... A) { return Tokenize(Out, Format.c_str(), A...); }, Fields, 0);
}

// Slots sized exactly for their fields, so an over-long store shows up
// under AddressSanitizer.
std::vector<Slot> SlotsFor(const std::vector<Field> &Fields) {
    // Text slots get room for the text and its zero byte, filled with '#', so ExpectDecoded can
    // recognise one that was never written.
    std::vector<Slot> Slots(Fields.size());
    for (std::size_t I = 0; I < Fields.size(); ++I)
        if (Fields[I].Dir == 'S')
            Slots[I].Text.assign(Fields[I].Text.size() + 1, '#');
    return Slots;
}

// Decodes In with DeTokenize (Offset < 0) or DeTokenizeWithOffset.
int32_t DecodeFields(const char *In, const std::string &Format, int32_t Offset,
                     const std::vector<Field> &Fields, std::vector<Slot> &Slots) {
    EXPECT_LE(Fields.size(), kMaxArgs) << "more fields than the test can pass";
    // Negative offsets are taken up as the mark for DeTokenize, so this helper cannot test them;
    // the failure table calls DeTokenizeWithOffset directly for that.
    if (Offset < 0)
        return WithSlots([&](auto... P) { return DeTokenize(In, Format.c_str(), P...); }, Fields, Slots, 0);
    return WithSlots([&](auto... P) { return DeTokenizeWithOffset(In, Format.c_str(), Offset, P...); },
                     Fields, Slots, 0);
}

// Checks that the first Done slots hold their fields' values and the rest
// are untouched.
void ExpectDecoded(const std::vector<Field> &Fields, const std::vector<Slot> &Slots, std::size_t Done) {
    // A default Slot supplies the sentinel values for the fields from Done on.
    const Slot Untouched;
    for (std::size_t I = 0; I < Fields.size(); ++I) {
        SCOPED_TRACE("field " + std::to_string(I) + " %" + Fields[I].Dir);
        const Field &F = Fields[I];
        const Slot &S = Slots[I];
        switch (F.Dir) {
        case 'L':
            EXPECT_EQ(S.L, I < Done ? static_cast<int32_t>(F.Value) : Untouched.L);
            break;
        case 'U':
            EXPECT_EQ(S.U, I < Done ? static_cast<uint32_t>(F.Value) : Untouched.U);
            break;
        case 'S':
            // Compared over the whole slot and not up to the first zero, so the closing zero byte
            // is checked too, and an untouched slot has to be '#' throughout.
            EXPECT_EQ(std::string(S.Text.data(), S.Text.size()),
                      I < Done ? F.Text + '\0' : std::string(F.Text.size() + 1, '#'));
            break;
        default:
            EXPECT_EQ(S.Byte, I < Done ? static_cast<unsigned char>(F.Value) : Untouched.Byte);
            break;
        }
    }
}

// A heap copy of exactly these bytes (at least one), so that reading past
// them shows up under AddressSanitizer.
std::vector<char> Exactly(const std::string &Bytes) {
    std::vector<char> V(Bytes.begin(), Bytes.end());
    // data() of an empty vector may be null, and the codec answers a null buffer with an error of
    // its own.
    if (V.empty())
        V.push_back('\0');
    return V;
}

// ---------------------------------------------------------------------------
// Encodings, byte for byte, and back
// ---------------------------------------------------------------------------

TEST(CodecEncoding, TableOfEncodingsAndBack) {
    // One row serves three checks: encoding, decoding from the start and decoding from an offset.
    // For a failing format, Bytes is what was written before the failure.
    struct Row {
        const char *What;
        std::string Format;
        std::vector<Field> Fields;
        std::string Bytes; // what Tokenize writes
        // The encoder's count and the decoder's count are expected to be the same, as is the error
        // code, so one value does for both.
        int32_t Result;
        std::size_t Done; // fields encoded (and decoded) before a failure
    };
    // Formats are walked in pairs of '%' and a character. "%%%s%9%l%C%u" is six pairs, of which
    // only %C is a directive, so one value is used. In "%%L" the first two characters make a pair,
    // which leaves L where a '%' has to stand. The empty format writes a single zero byte, which
    // the result of 0 does not count.
    const Row Rows[] = {
        {"L S B: 42, abc, 1",
         "%L%S%B",
         {{'L', 42, ""}, {'S', 0, "abc"}, {'B', 1, ""}},
         "      42\0abc\0\x01\0"s,
         15,
         3},
        {"U 255", "%U", {{'U', 255, ""}}, "      ff\0"s, 9, 1},
        {"L -5", "%L", {{'L', -5, ""}}, "      -5\0"s, 9, 1},
        {"X 200", "%X", {{'X', 200, ""}}, "\xc8\0"s, 2, 1},
        {"zero values",
         "%B%C%X%L%U",
         {{'B', 0, ""}, {'C', 0, ""}, {'X', 0, ""}, {'L', 0, ""}, {'U', 0, ""}},
         "\0\0\0\0\0\0       0\0       0\0"s,
         24,
         5},
        {"empty text", "%S", {{'S', 0, ""}}, "\0"s, 1, 1},
        {"D takes no argument", "%D%L", {{'L', 7, ""}}, "       7\0"s, 9, 1},
        {"unlisted characters skipped", "%%%s%9%l%C%u", {{'C', 'q', ""}}, "q\0"s, 2, 1},
        {"empty format", "", {}, "\0"s, 0, 0},
        {"low 8 bits of B C X",
         "%B%C%X",
         {{'B', 0x101, ""}, {'C', -1, ""}, {'X', 0x2ff, ""}},
         "\x01\0\xff\0\xff\0"s,
         6,
         3},
        {"nine digits written whole",
         "%L%B",
         {{'L', 123456789, ""}, {'B', 1, ""}},
         "123456789\0\x01\0"s,
         12,
         2},
        {"int32 and uint32 limits",
         "%L%L%U%U",
         {{'L', INT32_MIN, ""}, {'L', INT32_MAX, ""}, {'U', UINT32_MAX, ""}, {'U', 0xdeadbeef, ""}},
         "-2147483648\0"
         "2147483647\0ffffffff\0deadbeef\0"s,
         41,
         4},
        {"space between directives",
         "%L %S",
         {{'L', 5, ""}, {'S', 0, "x"}},
         "       5\0"s,
         LSP_ERROR_BAD_DATA,
         1},
        {"%%L", "%%L", {{'L', 5, ""}}, "\0"s, LSP_ERROR_BAD_DATA, 0},
        {"no '%' at the start", "L", {{'L', 5, ""}}, "\0"s, LSP_ERROR_BAD_DATA, 0},
        {"lone '%' at the end", "%L%", {{'L', 3, ""}}, "       3\0"s, LSP_ERROR_BAD_DATA, 1},
    };
    for (const Row &R : Rows) {
        SCOPED_TRACE(R.What);
        // The format on the heap at its exact size: a walk past its zero
        // byte shows up under AddressSanitizer.
        const std::vector<char> Format = Exactly(R.Format + '\0');
        const std::string Fmt(Format.data());

        // Exactly as large as the expected output, so a byte written beyond it shows up under
        // AddressSanitizer.
        std::vector<char> Out(R.Bytes.size(), '#');
        int32_t Rc = 0;
        std::string Said = CaptureStdout([&] { Rc = EncodeFields(Out.data(), Fmt, R.Fields); });
        EXPECT_EQ(Rc, R.Result);
        EXPECT_EQ(std::string(Out.begin(), Out.end()), R.Bytes);
        EXPECT_EQ(Said, R.Result < 0 ? kInvalidFormat : "");
        if (R.Result >= 0) {
            // The table is checked against snprintf as well. Cutting at Result drops the uncounted
            // zero byte of the empty format, for which Reference gives an empty string.
            EXPECT_EQ(Reference(R.Fields), R.Bytes.substr(0, R.Result));
        }

        // Back with the same format, from the start and from an offset.
        const std::vector<char> In = Exactly(R.Bytes);
        std::vector<Slot> Slots = SlotsFor(R.Fields);
        Said = CaptureStdout([&] { Rc = DecodeFields(In.data(), Fmt, -1, R.Fields, Slots); });
        EXPECT_EQ(Rc, R.Result);
        EXPECT_EQ(Said, R.Result < 0 ? kInvalidFormat : "");
        // Done matters for failing rows: "%L%" must store its number before the lone '%' is
        // refused.
        ExpectDecoded(R.Fields, Slots, R.Done);

        // "junk!" is five bytes long, hence the offset of 5 below.
        const std::vector<char> Shifted = Exactly("junk!"s + R.Bytes);
        Slots = SlotsFor(R.Fields);
        Said = CaptureStdout([&] { Rc = DecodeFields(Shifted.data(), Fmt, 5, R.Fields, Slots); });
        // The result is a position in the buffer and not a count from the offset: the 15-byte row
        // gives 20. An error code comes back unshifted.
        EXPECT_EQ(Rc, R.Result < 0 ? R.Result : R.Result + 5);
        ExpectDecoded(R.Fields, Slots, R.Done);
    }
}

TEST(CodecEncoding, CallersOwnTypesAndReadingInSteps) {
    // Exactly the size of the encoding: 9 bytes for the number, 4 for the text and 2 for the flag.
    char Buf[15];
    ASSERT_EQ(Tokenize(Buf, "%L%S%B", 42, "abc", 1), 15);

    int32_t L = 0;
    // Room for "abc" and its zero byte, pre-filled so that a decoder that stores nothing fails the
    // comparison.
    char S[4] = "###";
    int8_t B = 0;
    EXPECT_EQ(DeTokenize(Buf, "%L%S%B", &L, S, &B), 15);
    EXPECT_EQ(L, 42);
    EXPECT_STREQ(S, "abc");
    EXPECT_EQ(B, 1);

    char S2[4] = "###";
    int8_t B2 = 0;
    // 9 is where the number field ends, eight characters and a zero byte; the result is again a
    // position from the start of Buf.
    EXPECT_EQ(DeTokenizeWithOffset(Buf, "%S%B", 9, S2, &B2), 15);
    EXPECT_STREQ(S2, "abc");
    EXPECT_EQ(B2, 1);

    // An empty format consumes nothing and gives back the start offset.
    EXPECT_EQ(DeTokenize(Buf, ""), 0);
    EXPECT_EQ(DeTokenizeWithOffset(Buf, "", 9), 9);

    char C = 0;
    uint8_t X = 0;
    ASSERT_EQ(Tokenize(Buf, "%C%X", 'z', 200), 4);
    EXPECT_EQ(DeTokenize(Buf, "%C%X", &C, &X), 4);
    EXPECT_EQ(C, 'z');
    EXPECT_EQ(X, 200);
}

// ---------------------------------------------------------------------------
// Number texts against printf and scanf
// ---------------------------------------------------------------------------

TEST(CodecNumbers, EveryValueMatchesPrintfAndComesBack) {
    // A fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937 Rng(20240917);
    std::vector<uint32_t> Bits = {0u,         1u,          9u,          10u,         99999999u,
                                  100000000u, 0x7fffffffu, 0x80000000u, 0xffffffffu, 0xfffffffeu};
    // Shifted draws cover every text length, not only the long ones.
    for (int I = 0; I < 20000; ++I)
        Bits.push_back(static_cast<uint32_t>(Rng()) >> (Rng() % 32));
    for (const uint32_t B : Bits) {
        for (const bool Negate : {false, true}) {
            // Negating in unsigned arithmetic is defined for every value: 1 becomes 0xffffffff,
            // which is -1 as L, and 0x80000000 stays itself, where negating the signed value would
            // overflow.
            const uint32_t U = Negate ? 0u - B : B;
            const int32_t L = static_cast<int32_t>(U);
            SCOPED_TRACE("L " + std::to_string(L) + ", U " + std::to_string(U));
            char Want[16], Got[16];

            std::snprintf(Want, sizeof Want, "%8d", L);
            int32_t Rc = Tokenize(Got, "%L", L);
            // Checked first, and fatally, because Rc is the length of the comparison that follows.
            ASSERT_EQ(Rc, static_cast<int32_t>(std::strlen(Want) + 1));
            ASSERT_EQ(std::memcmp(Got, Want, Rc), 0) << Got;
            // The complement differs from L whatever L is, so a decoder that stores nothing cannot
            // pass.
            int32_t BackL = ~L;
            ASSERT_EQ(DeTokenize(Got, "%L", &BackL), Rc);
            ASSERT_EQ(BackL, L);

            std::snprintf(Want, sizeof Want, "%8x", U);
            Rc = Tokenize(Got, "%U", U);
            // 32 bits need at most eight hex digits and shorter texts are padded to eight, so a U
            // field is 9 bytes for any value.
            ASSERT_EQ(Rc, 9);
            ASSERT_EQ(std::memcmp(Got, Want, Rc), 0) << Got;
            uint32_t BackU = ~U;
            ASSERT_EQ(DeTokenize(Got, "%U", &BackU), 9);
            ASSERT_EQ(BackU, U);
        }
    }
}

TEST(CodecNumbers, ParsingMatchesScanf) {
    // Texts a peer could send: white space, signs, digits, hex letters in
    // both cases, 0x prefixes and junk, in random order.
    const std::string Space = " \t\n\v\f\r";
    const std::string Alphabet = Space + "+-0123456789abcdefABCDEFxXg.";
    std::mt19937 Rng(7);
    for (int I = 0; I < 50000; ++I) {
        // Up to three blanks, each then replaced by a random white-space character.
        std::string Text(Rng() % 4, ' ');
        for (char &Ch : Text)
            Ch = Space[Rng() % Space.size()];
        // An L text stays within scanf's 8-character width after the white
        // space (beyond it the decoder converts the whole text on purpose);
        // a U text may be longer, where "%8x" stops after 8 characters.
        const bool Hex = (I & 1) != 0;
        // 0 to 12 characters for U, so some texts exceed the width of 8, and 0 to 8 for L.
        const std::size_t Body = Rng() % (Hex ? 13 : 9);
        for (std::size_t K = 0; K < Body; ++K)
            Text += Alphabet[Rng() % Alphabet.size()];
        SCOPED_TRACE("text \"" + Text + "\"");
        // The decoder steps over the whole text and its zero byte however early the number ends:
        // "-7 8" takes 5 bytes although only "-7" is converted.
        const int32_t Consumed = static_cast<int32_t>(Text.size() + 1);
        if (Hex) {
            unsigned Want = 0; // left alone when scanf finds no number
            std::sscanf(Text.c_str(), "%8x", &Want);
            // Where scanf finds no number, Want stays 0 and the decoder has to store 0 itself;
            // with the sentinel, leaving the variable alone would fail.
            uint32_t Got = 0xa5a5a5a5u;
            ASSERT_EQ(DeTokenize(Text.c_str(), "%U", &Got), Consumed);
            ASSERT_EQ(Got, Want);
        } else {
            int Want = 0;
            std::sscanf(Text.c_str(), "%8d", &Want);
            int32_t Got = 0x5a5a5a5a;
            ASSERT_EQ(DeTokenize(Text.c_str(), "%L", &Got), Consumed);
            ASSERT_EQ(Got, Want);
        }
    }
}

// Here the decoder differs from "%8d": digits past the eighth count, and values out of range go to
// the nearest limit.
TEST(CodecNumbers, LongDecimalTextsAreConvertedWhole) {
    struct Row {
        const char *Text;
        int32_t Value;
    };
    // Leading zeros are no overflow, so the long "+000...1234x" gives 1234, and conversion stops
    // at the first character that is no digit. 4294967296 would be 0 if cut to 32 bits, but it has
    // to saturate.
    const Row Rows[] = {
        {"123456789", 123456789}, // "%8d" would give 12345678
        {"-123456789", -123456789},
        {"   2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"+000000000000000000001234x", 1234},
        {"2147483648", INT32_MAX}, // out of range: saturates
        {"-2147483649", INT32_MIN},
        {"4294967296", INT32_MAX},
        {"99999999999999999999999", INT32_MAX},
        {"-99999999999999999999999", INT32_MIN},
        {"", 0}, // no number: 0
        {"   ", 0},
        {"-", 0},
        {"+x", 0},
        {"abc", 0},
        {"\t\n-7 8", -7},
    };
    for (const Row &R : Rows) {
        SCOPED_TRACE(R.Text);
        // A field after the number decodes from the right place.
        const std::vector<char> In = Exactly(std::string(R.Text) + '\0' + "\x05\0"s);
        int32_t L = 0x5a5a5a5a;
        uint8_t After = 0;
        // The text's length plus 3: its own zero byte and the two bytes of the X field.
        EXPECT_EQ(DeTokenize(In.data(), "%L%X", &L, &After), static_cast<int32_t>(std::strlen(R.Text) + 3));
        EXPECT_EQ(L, R.Value);
        EXPECT_EQ(After, 5);
    }
}

// ---------------------------------------------------------------------------
// Random mixed formats
// ---------------------------------------------------------------------------

TEST(CodecRoundTrip, RandomMixedFormats) {
    // Fixed seed, so that the case number in the trace identifies the same format on every run.
    std::mt19937 Rng(1234567);
    const char Directives[] = {'B', 'C', 'X', 'L', 'U', 'S'};
    // These pairs take no argument and produce no bytes. Lower-case l and s are among them, since
    // directives are case-sensitive.
    const char *Unlisted[] = {"%D", "%%", "%7", "%l", "%s", "%Z"};
    for (int Case = 0; Case < 3000; ++Case) {
        // Each field brings its own piece of format, sometimes with unlisted
        // directives in front; a tail of them may end the format.
        std::vector<Field> Fields(Rng() % (kMaxArgs + 1));
        // Kept apart, one for each field, so that the format can later be split between fields for
        // decoding in steps.
        std::vector<std::string> Pieces;
        for (Field &F : Fields) {
            F.Dir = Directives[Rng() % 6];
            std::string Piece;
            // Each further pair comes with a chance of one in four, so most fields have none and a
            // few have several in a row.
            while (Rng() % 4 == 0)
                Piece += Unlisted[Rng() % 6];
            Pieces.push_back(Piece + '%' + F.Dir);
            switch (F.Dir) {
            case 'L': {
                // The random shift spreads the values over all lengths, from one digit to the full
                // 32 bits.
                uint32_t Bits = static_cast<uint32_t>(Rng()) >> (Rng() % 32);
                if (Rng() % 2)
                    Bits = 0u - Bits;
                F.Value = static_cast<int32_t>(Bits);
                break;
            }
            case 'U':
                F.Value = static_cast<uint32_t>(Rng()) >> (Rng() % 32);
                break;
            case 'S': {
                // About one text in twenty may have up to 2999 characters, the others at most 23.
                const std::size_t Length = Rng() % 20 == 0 ? Rng() % 3000 : Rng() % 24;
                // Characters run from 1 to 255, never 0, because a zero byte would end the field
                // early.
                for (std::size_t K = 0; K < Length; ++K)
                    F.Text += static_cast<char>(1 + Rng() % 255);
                break;
            }
            default:
                F.Value = static_cast<int>(Rng() % 256);
                break;
            }
        }
        std::string Tail;
        while (Rng() % 4 == 0)
            Tail += Unlisted[Rng() % 6];
        std::string Format;
        for (const std::string &P : Pieces)
            Format += P;
        Format += Tail;
        SCOPED_TRACE("case " + std::to_string(Case) + ": " + Format);

        const std::string Want = Reference(Fields);
        const int32_t Size = static_cast<int32_t>(Want.size());
        // With no fields there is nothing to compare, but Tokenize still writes one zero byte, so
        // the buffer is never empty. Otherwise it has the exact size of the result.
        std::vector<char> Out(Want.empty() ? 1 : Want.size(), '#');
        ASSERT_EQ(EncodeFields(Out.data(), Format, Fields), Size);
        ASSERT_EQ(std::string(Out.data(), Want.size()), Want);

        std::vector<Slot> Slots = SlotsFor(Fields);
        ASSERT_EQ(DecodeFields(Out.data(), Format, -1, Fields, Slots), Size);
        ExpectDecoded(Fields, Slots, Fields.size());

        // Again in several calls, each starting where the last one ended.
        Slots = SlotsFor(Fields);
        // Starting at 0 and not below makes DecodeFields use DeTokenizeWithOffset from the first
        // part on.
        int32_t Offset = 0;
        for (std::size_t First = 0; First < Fields.size();) {
            // From 1 up to all that are left, so the loop moves on each time: with 5 fields and
            // First at 3, Count is 1 or 2.
            const std::size_t Count = 1 + Rng() % (Fields.size() - First);
            const std::vector<Field> Part(Fields.begin() + First, Fields.begin() + First + Count);
            // Separate slots for each part, since WithSlots counts its fields from 0; they are
            // copied to their place in Slots afterwards.
            std::vector<Slot> PartSlots = SlotsFor(Part);
            std::string PartFormat;
            for (std::size_t K = First; K < First + Count; ++K)
                PartFormat += Pieces[K];
            Offset = DecodeFields(Out.data(), PartFormat, Offset, Part, PartSlots);
            // Must stop the test here: a negative Offset passed on to the next round would make
            // DecodeFields start again from the beginning with DeTokenize.
            ASSERT_GE(Offset, 0);
            for (std::size_t K = 0; K < Count; ++K)
                Slots[First + K] = PartSlots[K];
            First += Count;
        }
        // Tail holds only pairs that consume nothing, or is empty, so the offset must come back
        // unchanged and equal the full size.
        EXPECT_EQ(DeTokenizeWithOffset(Out.data(), Tail.c_str(), Offset), Size);
        ExpectDecoded(Fields, Slots, Fields.size());
    }
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

TEST(CodecFailures, ResultsAndMessagesWhateverDebugFlagSays) {
    char Out[32];
    // The number starts at 0 and the text at 9, the offset used by the rows below that read only
    // %S.
    const char In[] = "       7\0abc\0"; // one L field, one S field
    int32_t L = 0;
    uint32_t U = 0;
    char S[8];
    int8_t B = 0;
    // Four bytes on the heap, so a decoder that looks beyond the character after the lone '%'
    // leaves the block.
    const std::vector<char> LoneSign = Exactly("%L%"s + '\0');
    struct Row {
        const char *What;
        std::function<int32_t()> Call;
        // The exact text printed; empty means that the call fails silently.
        std::string Message;
    };
    // The rows also fix which check comes first: with both pointers null the decoders name the
    // format, and a null buffer is an error even if the format is empty. Tokenize refuses null
    // pointers without a message, whereas the decoders print one for the format and the buffer but
    // not for a null destination.
    const Row Rows[] = {
        {"Tokenize, null format", [&] { return Tokenize(Out, nullptr, 1); }, ""},
        {"Tokenize, null format and buffer", [&] { return Tokenize(nullptr, nullptr); }, ""},
        {"Tokenize, null buffer", [&] { return Tokenize(nullptr, "%L", 1); }, ""},
        {"Tokenize, null buffer, empty format", [&] { return Tokenize(nullptr, ""); }, ""},
        {"Tokenize, null S value", [&] { return Tokenize(Out, "%S", static_cast<const char *>(nullptr)); },
         ""},
        {"Tokenize, space", [&] { return Tokenize(Out, "%L %L", 1, 2); }, kInvalidFormat},
        {"Tokenize, %%L", [&] { return Tokenize(Out, "%%L", 1); }, kInvalidFormat},
        {"Tokenize, lone %", [&] { return Tokenize(Out, LoneSign.data(), 1); }, kInvalidFormat},
        {"Tokenize, only %", [&] { return Tokenize(Out, "%"); }, kInvalidFormat},
        {"DeTokenize, null format", [&] { return DeTokenize(In, nullptr, &L); }, "Format string is NULL\n"},
        {"DeTokenize, null format and buffer", [&] { return DeTokenize(nullptr, nullptr, &L); },
         "Format string is NULL\n"},
        {"DeTokenize, null buffer", [&] { return DeTokenize(nullptr, "%L", &L); }, "Buffer is NULL\n"},
        {"DeTokenize, null buffer, empty format", [&] { return DeTokenize(nullptr, ""); },
         "Buffer is NULL\n"},
        {"WithOffset, null format and buffer", [&] { return DeTokenizeWithOffset(nullptr, nullptr, 0, &L); },
         "Format string is NULL\n"},
        {"WithOffset, null buffer", [&] { return DeTokenizeWithOffset(nullptr, "%S", 9, S); },
         "Buffer is NULL\n"},
        {"DeTokenize, space", [&] { return DeTokenize(In, "%L %S", &L, S); }, kInvalidFormat},
        {"DeTokenize, %%L", [&] { return DeTokenize(In, "%%L", &L); }, kInvalidFormat},
        {"DeTokenize, lone %", [&] { return DeTokenize(In, LoneSign.data(), &L); }, kInvalidFormat},
        {"WithOffset, lone %", [&] { return DeTokenizeWithOffset(In, "%S%", 9, S); }, kInvalidFormat},
        {"DeTokenize, null L pointer", [&] { return DeTokenize(In, "%L", static_cast<int32_t *>(nullptr)); },
         ""},
        {"DeTokenize, null U pointer", [&] { return DeTokenize(In, "%U", static_cast<uint32_t *>(nullptr)); },
         ""},
        {"DeTokenize, null B pointer", [&] { return DeTokenize(In, "%B", static_cast<int8_t *>(nullptr)); },
         ""},
        {"DeTokenize, null S pointer",
         [&] { return DeTokenize(In, "%L%S", &L, static_cast<char *>(nullptr)); }, ""},
        {"WithOffset, negative offset", [&] { return DeTokenizeWithOffset(In, "%U", -1, &U); }, ""},
        {"WithOffset, INT32_MIN offset", [&] { return DeTokenizeWithOffset(In, "%B", INT32_MIN, &B); }, ""},
    };
    // The messages must be the same for every flag value, so the whole table runs once for each.
    for (const int32_t Flag : {0, 1, 2}) {
        DEBUG_FLAG = Flag;
        for (const Row &R : Rows) {
            SCOPED_TRACE(std::string(R.What) + ", DEBUG_FLAG " + std::to_string(Flag));
            int32_t Rc = 0;
            const std::string Said = CaptureStdout([&] { Rc = R.Call(); });
            EXPECT_EQ(Rc, LSP_ERROR_BAD_DATA);
            EXPECT_EQ(Said, R.Message);
        }
    }
    // DEBUG_FLAG is global, so it is set back for the tests that follow. The loop uses only EXPECT
    // checks, which do not return early, so this line is reached.
    DEBUG_FLAG = 0;
}

TEST(CodecFailures, WorkDoneBeforeAFailureStays) {
    char Out[64];
    std::memset(Out, '#', sizeof Out);
    // A null format writes nothing at all, not even the leading zero byte.
    EXPECT_EQ(Tokenize(Out, nullptr), LSP_ERROR_BAD_DATA);
    EXPECT_EQ(Out[0], '#');

    const std::string Done = "       7\0abc\0      1f\0"s;
    EXPECT_EQ(Tokenize(Out, "%L%S%U %B", 7, "abc", 0x1fu, 1), LSP_ERROR_BAD_DATA);
    // Three fields make 9 + 4 + 9 = 22 bytes. The 23rd must still be '#': the space after %U stops
    // the encoder before it writes anything for %B.
    EXPECT_EQ(std::string(Out, Done.size() + 1), Done + '#');
    std::memset(Out, '#', sizeof Out);
    EXPECT_EQ(Tokenize(Out, "%L%S%S", 7, "abc", static_cast<const char *>(nullptr)), LSP_ERROR_BAD_DATA);
    // The first two fields take 13 bytes, and the '#' after them shows that the null text wrote
    // nothing, not even a zero byte.
    EXPECT_EQ(std::string(Out, 14), "       7\0abc\0#"s);

    // Decoding: earlier values are stored, later pointers never written,
    // for every kind of directive that fails.
    const std::string Bytes = Done + "\x01\0"s;
    struct Case {
        const char *Format;
        int8_t B; // what the %B destination holds afterwards
    };
    // In the first format the space comes before %B, so its destination keeps 9. In the second %B
    // is complete when the lone '%' fails, so it holds the 1 from Bytes.
    for (const Case &C : {Case{"%L%S%U %B", 9}, Case{"%L%S%U%B%", 1}}) {
        SCOPED_TRACE(C.Format);
        int32_t L = 0;
        char S[4] = "###";
        uint32_t U = 0;
        int8_t B = 9;
        int32_t Rc = 0;
        const std::string Said =
            CaptureStdout([&] { Rc = DeTokenize(Bytes.data(), C.Format, &L, S, &U, &B); });
        EXPECT_EQ(Rc, LSP_ERROR_BAD_DATA);
        EXPECT_EQ(Said, kInvalidFormat);
        EXPECT_EQ(L, 7);
        EXPECT_STREQ(S, "abc");
        EXPECT_EQ(U, 0x1fu);
        EXPECT_EQ(B, C.B);
    }
    for (const char Dir : {'B', 'C', 'X', 'L', 'U', 'S'}) {
        SCOPED_TRACE(std::string("null pointer for %") + Dir);
        const std::string Format = "%L%"s + Dir;
        // The sixteen zero bytes give the second directive a well-formed field whichever it is: an
        // empty text, an empty number text or a zero byte with its end. That leaves the null
        // pointer as the only cause of failure.
        const std::string In = "      -3\0"s + std::string(16, '\0');
        int32_t L = 0;
        int32_t Rc = 0;
        // The null must have the pointer type of its directive, as a variadic call converts
        // nothing; B, C, X and S share char *.
        if (Dir == 'L')
            Rc = DeTokenize(In.data(), Format.c_str(), &L, static_cast<int32_t *>(nullptr));
        else if (Dir == 'U')
            Rc = DeTokenize(In.data(), Format.c_str(), &L, static_cast<uint32_t *>(nullptr));
        else
            Rc = DeTokenize(In.data(), Format.c_str(), &L, static_cast<char *>(nullptr));
        EXPECT_EQ(Rc, LSP_ERROR_BAD_DATA);
        EXPECT_EQ(L, -3);
    }
}

// The limit is LSP_MAX_PAYLOAD bytes for a field with its zero byte. It holds for number texts
// too, since the decoder has to find their end before it converts them.
TEST(CodecFailures, TextFieldsStopAtTheScratchAreaSize) {
    // 16383 characters and the zero byte: the longest text that fits.
    constexpr std::size_t kFits = LSP_MAX_PAYLOAD - 1;
    std::vector<char> In(kFits + 1, 'a');
    In[kFits] = '\0';
    std::vector<char> S(kFits + 1, '#');
    EXPECT_EQ(DeTokenize(In.data(), "%S", S.data()), static_cast<int32_t>(kFits + 1));
    EXPECT_EQ(std::string(S.data()), std::string(kFits, 'a'));

    // One more character and no zero byte anywhere in the buffer: refused
    // without reading past the buffer or writing to the destination.
    const std::string Fills[] = {"a", " ", "7"};
    for (const std::string &Fill : Fills) {
        SCOPED_TRACE("filled with '" + Fill + "'");
        // The block ends exactly where the search for a zero byte has to give up, so one more byte
        // read shows up under AddressSanitizer.
        const std::vector<char> Long(LSP_MAX_PAYLOAD, Fill[0]);
        std::fill(S.begin(), S.end(), '#');
        int32_t L = 0x5a5a5a5a;
        uint32_t U = 0xa5a5a5a5u;
        // Results are collected inside the capture and checked after it, because a failed check
        // prints to standard output and would end up in Said.
        int32_t Rc[3];
        const std::string Said = CaptureStdout([&] {
            Rc[0] = DeTokenize(Long.data(), "%S", S.data());
            Rc[1] = DeTokenize(Long.data(), "%L", &L);
            Rc[2] = DeTokenize(Long.data(), "%U", &U);
        });
        for (const int32_t R : Rc)
            EXPECT_EQ(R, LSP_ERROR_BAD_DATA);
        // Unlike a bad format, an over-long field is refused without a message.
        EXPECT_EQ(Said, "");
        EXPECT_EQ(S[0], '#');
        EXPECT_EQ(L, 0x5a5a5a5a);
        EXPECT_EQ(U, 0xa5a5a5a5u);
    }

    // An over-long field after a good one: the good one is kept.
    std::vector<char> Mixed(9 + LSP_MAX_PAYLOAD, 'b');
    // 9 bytes are the eight characters and the literal's own zero byte, which closes the field.
    std::memcpy(Mixed.data(), "      12", 9);
    int32_t L = 0;
    std::fill(S.begin(), S.end(), '#');
    EXPECT_EQ(DeTokenize(Mixed.data(), "%L%S", &L, S.data()), LSP_ERROR_BAD_DATA);
    EXPECT_EQ(L, 12);
    EXPECT_EQ(S[0], '#');
}

} // namespace
