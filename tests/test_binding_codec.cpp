// test_binding_codec.cpp - the binding's typed codec against the C codec:
// the same bytes as Tokenize for every directive, the same values as
// DeTokenize, and no read past a payload however it is cut or filled.
#include "kwelsp.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What Tokenize writes for Format and one value.
template <typename T> std::string Tokenized(const char *Format, T Value) {
    // A text of max_payload - 1 characters and its zero byte take max_payload bytes, the largest
    // field these tests write, so the 64 extra bytes are slack.
    std::vector<char> Out(kwelsp::max_payload + 64);
    const int32_t N = Tokenize(Out.data(), Format, Value);
    EXPECT_GE(N, 0);
    // A negative count becomes an empty string. The failed call is already reported by EXPECT_GE,
    // and the cast to size_t can't turn it into a huge length.
    return std::string(Out.data(), static_cast<std::size_t>(N > 0 ? N : 0));
}

// A copy of Bytes in a heap block of exactly its size, so that a read past
// its end is caught by the sanitizers.
std::vector<unsigned char> Exact(const std::string &Bytes) {
    // A std::string keeps a terminating zero after its last byte, so a decoder reading one byte
    // too far would find it and seem to work. A vector has no such byte.
    return std::vector<unsigned char>(Bytes.begin(), Bytes.end());
}

// encode picks the directive from the C++ type of each argument, while Tokenize is told it in the
// format. Each block feeds one type to both and compares the bytes, with values from the ends of
// the range.
TEST(BindingCodec, EachDirectiveByteForByteAsTokenize) {
    for (const bool B : {false, true}) {
        SCOPED_TRACE(B);
        EXPECT_EQ(kwelsp::encode(B), Tokenized("%B", static_cast<int>(B)));
    }
    // A zero character must be written as a value and not taken for the end of a field, and 0xe9
    // is negative where char is signed, so it shows any sign extension.
    for (const char C : {'z', '\0', '\x7f', static_cast<char>(0xe9)}) {
        SCOPED_TRACE(static_cast<int>(C));
        EXPECT_EQ(kwelsp::encode(C), Tokenized("%C", static_cast<int>(C)));
    }
    for (const std::uint8_t X : {0, 1, 200, 255}) {
        SCOPED_TRACE(static_cast<int>(X));
        EXPECT_EQ(kwelsp::encode(X), Tokenized("%X", static_cast<int>(X)));
    }
    // A number is padded with blanks to 8 characters. 99999999 and -9999999 fill that width
    // exactly, 123456789 needs 9 characters and INT32_MIN 11, so the list covers padded, full and
    // wider fields.
    for (const std::int32_t L : {0, 42, -5, 99999999, -9999999, 123456789, INT32_MAX, INT32_MIN}) {
        SCOPED_TRACE(L);
        EXPECT_EQ(kwelsp::encode(L), Tokenized("%L", L));
    }
    for (const std::uint32_t U : {0u, 255u, 0xdeadbeefu, UINT32_MAX}) {
        SCOPED_TRACE(U);
        EXPECT_EQ(kwelsp::encode(U), Tokenized("%U", U));
    }
    // With its closing zero byte this text is exactly max_payload bytes long.
    const std::string Long(kwelsp::max_payload - 1, 's');
    for (const std::string &S : {std::string(), std::string("abc"), Long}) {
        SCOPED_TRACE(S.size());
        // The same text goes in as a string, a view and a plain pointer. A view promises no zero
        // after its last character, so the encoder has to add the terminator itself.
        EXPECT_EQ(kwelsp::encode(S), Tokenized("%S", S.c_str()));
        EXPECT_EQ(kwelsp::encode(std::string_view(S)), Tokenized("%S", S.c_str()));
        EXPECT_EQ(kwelsp::encode(S.c_str()), Tokenized("%S", S.c_str()));
    }
    // The known example: "%L%S%B" with 42, "abc", 1 is 15 bytes.
    const std::string Example("      42\0abc\0\1\0", 15);
    // The number takes 8 characters and a zero (9 bytes), the text 3 and a zero (4), the flag one
    // byte and a zero (2), which makes 15. Example is built with an explicit length because it has
    // zero bytes inside.
    EXPECT_EQ(kwelsp::encode(42, "abc", true), Example);
    char Buffer[64];
    // This must be an ASSERT: the next line reads 15 bytes of Buffer, which are uninitialised if
    // Tokenize wrote less.
    ASSERT_EQ(Tokenize(Buffer, "%L%S%B", 42, "abc", 1), 15);
    EXPECT_EQ(std::string(Buffer, 15), Example);
    EXPECT_EQ(kwelsp::encode(), "");
}

// One payload with every directive is read by both decoders, and the C results are compared with
// the binding's, so an error shared by encode and decode of the binding would still show.
TEST(BindingCodec, DecodeGivesWhatDeTokenizeGives) {
    // A non-const array must still be encoded as text. A pointer also converts to bool, so the
    // wrong overload would quietly write a flag instead.
    char Mutable[] = "mutable";
    const std::string Payload = kwelsp::encode(true, 'q', std::uint8_t{200}, std::int32_t{-123456789},
                                               0xcafef00du, std::string("text"), Mutable);
    const std::vector<unsigned char> In = Exact(Payload);
    // The bytes carry no type tags, so the types must be listed in the order in which the fields
    // were written.
    auto [B, C, X, L, U, S, S2] =
        kwelsp::decode<bool, char, std::uint8_t, std::int32_t, std::uint32_t, std::string, std::string>(In);
    EXPECT_EQ(B, true);
    EXPECT_EQ(C, 'q');
    EXPECT_EQ(X, 200);
    EXPECT_EQ(L, -123456789);
    EXPECT_EQ(U, 0xcafef00du);
    EXPECT_EQ(S, "text");
    EXPECT_EQ(S2, "mutable");

    int8_t CB = 0;
    char CC = 0;
    uint8_t CX = 0;
    int32_t CL = 0;
    uint32_t CU = 0;
    // DeTokenize is given no buffer sizes, so these must be large enough for the texts; "mutable"
    // and its zero need 8 of the 16 bytes.
    char CS[16] = {}, CS2[16] = {};
    EXPECT_EQ(DeTokenize(Payload.c_str(), "%B%C%X%L%U%S%S", &CB, &CC, &CX, &CL, &CU, CS, CS2),
              static_cast<int32_t>(Payload.size()));
    EXPECT_EQ(CB, 1);
    EXPECT_EQ(CC, C);
    EXPECT_EQ(CX, X);
    EXPECT_EQ(CL, L);
    EXPECT_EQ(CU, U);
    EXPECT_EQ(S, CS);
    EXPECT_EQ(S2, CS2);
}

// Each line of the case file holds a quoted text, then the value expected for %L and the one for
// %U, with the word bad where the text is no number for that directive.
TEST(BindingCodec, NumberFieldsAreNumbersOrBadNumber) {
    // A number is, after the encoder's leading blanks, an optional sign
    // ('-' for %L only) and digits to the field's end (for %U at most 8
    // characters), within the type's range. Where it is one, the binding
    // reads what the C decoder reads;
    // anything else is bad_number, where the C decoder keeps giving a
    // value (0, or a part of the text).
    // The cases, shared with the Python tests.
    const std::string Cases =
        std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) + "/cases/number_fields.txt";
    std::ifstream In(Cases);
    ASSERT_TRUE(In) << Cases;
    struct Row {
        std::string Text;
        bool L, U; // a number for %L, for %U
        std::int32_t LValue;
        std::uint32_t UValue;
    };
    std::vector<Row> Rows;
    for (std::string Line; std::getline(In, Line);) {
        if (Line.empty() || Line[0] == '#')
            continue;
        // Taking the first and the last quote lets the text contain quotes of its own. A line with
        // a single quote finds the same position twice, and Close > Open then refuses it.
        const std::size_t Open = Line.find('"'), Close = Line.rfind('"');
        ASSERT_TRUE(Open != std::string::npos && Close > Open) << Line;
        Row R;
        // A backslash followed by t gives a tab, and before another character it gives that
        // character, so \" is a quote. A backslash right before the closing quote has nothing to
        // escape and stands for itself.
        for (std::size_t I = Open + 1; I < Close; ++I) {
            if (Line[I] == '\\' && I + 1 < Close) {
                ++I;
                R.Text.push_back(Line[I] == 't' ? '\t' : Line[I]);
            } else {
                R.Text.push_back(Line[I]);
            }
        }
        std::istringstream Fields(Line.substr(Close + 1));
        std::string L, U;
        ASSERT_TRUE(Fields >> L >> U) << Line;
        R.L = L != "bad";
        R.U = U != "bad";
        R.LValue = R.L ? static_cast<std::int32_t>(std::stoll(L)) : 0;
        R.UValue = R.U ? static_cast<std::uint32_t>(std::stoull(U)) : 0;
        Rows.push_back(R);
    }
    // Without a minimum, a file that lost its rows would leave the loop below with nothing to
    // check and the test would pass.
    ASSERT_GE(Rows.size(), 10u) << "too few cases in " << Cases;
    for (const Row &R : Rows) {
        SCOPED_TRACE("\"" + R.Text + "\"");
        // The zero has to be added as a char. Appending the literal "\0" would add nothing, since
        // it reads as an empty C string.
        const std::string Field = R.Text + '\0';
        int32_t CL = 1;
        uint32_t CU = 1;
        ASSERT_GT(DeTokenize(Field.c_str(), "%L", &CL), 0); // the C decoder still takes every text
        ASSERT_GT(DeTokenize(Field.c_str(), "%U", &CU), 0);
        // Both decodes of a row share this code and neither clears it first. A row that is bad for
        // %L and good for %U therefore also proves that a successful decode resets it.
        std::error_code Ec;
        const std::int32_t L = std::get<0>(kwelsp::decode<std::int32_t>(Exact(Field), Ec));
        if (R.L) {
            EXPECT_FALSE(Ec) << Ec.message();
            EXPECT_EQ(L, R.LValue);
            EXPECT_EQ(L, CL);
        } else {
            EXPECT_EQ(Ec, kwelsp::errc::bad_number);
        }
        const std::uint32_t U = std::get<0>(kwelsp::decode(KWELSP_FORMAT("%U"), Exact(Field), Ec));
        if (R.U) {
            EXPECT_FALSE(Ec) << Ec.message();
            EXPECT_EQ(U, R.UValue);
            EXPECT_EQ(U, CU);
        } else {
            EXPECT_EQ(Ec, kwelsp::errc::bad_number);
        }
    }
    // The throwing form names the field; nothing moves on failure.
    const std::string Payload = kwelsp::encode(1) + std::string("x\0", 2);
    try {
        (void)kwelsp::decode(KWELSP_FORMAT("%L%L"), Payload);
        ADD_FAILURE() << "decoded";
    } catch (const kwelsp::Error &E) {
        EXPECT_EQ(E.code(), kwelsp::errc::bad_number);
        // The first number takes bytes 0 to 8, so the second field starts at byte 9. Fields are
        // counted from 1 and bytes from 0.
        EXPECT_NE(std::string(E.what()).find("field 2 (%L) at byte 9"), std::string::npos) << E.what();
    }
    kwelsp::Decoder D(Payload);
    std::error_code Ec;
    (void)D.read<std::int32_t, std::int32_t>(Ec);
    EXPECT_EQ(Ec, kwelsp::errc::bad_number);
    // The first of the two numbers was readable, yet the position is still 0 and not 9: a read of
    // several fields moves only if all of them succeed.
    EXPECT_EQ(D.offset(), 0u);
    // A flag byte other than 0 and 1 is true.
    EXPECT_EQ(std::get<0>(kwelsp::decode<bool>(std::string("\2\0", 2))), true);
}

TEST(BindingCodec, EveryCutOfAPayloadIsAMissingField) {
    const std::string Payload = kwelsp::encode(42, "abc", true, 'c', std::uint8_t{7}, 5u);
    // Cut runs over every proper prefix, from nothing to all but the last byte. At 8 the digits of
    // 42 are complete and only their zero byte is gone, which must still count as a missing field.
    for (std::size_t Cut = 0; Cut < Payload.size(); ++Cut) {
        SCOPED_TRACE(Cut);
        const std::vector<unsigned char> In = Exact(Payload.substr(0, Cut));
        std::error_code Ec;
        (void)kwelsp::decode<std::int32_t, std::string, bool, char, std::uint8_t, std::uint32_t>(In, Ec);
        EXPECT_EQ(Ec, kwelsp::errc::field_missing);
        // The extra parentheses keep the commas of the template arguments from being split into
        // separate macro arguments.
        EXPECT_THROW((kwelsp::decode<std::int32_t, std::string, bool, char, std::uint8_t, std::uint32_t>(In)),
                     kwelsp::Error);
    }
    std::error_code Ec;
    const auto Whole = kwelsp::decode<std::int32_t, std::string, bool, char, std::uint8_t, std::uint32_t>(
        Exact(Payload), Ec);
    EXPECT_FALSE(Ec);
    // The control for the loop above: uncut, the same field list decodes, so the failures come
    // from the cuts.
    EXPECT_EQ(Whole, std::make_tuple(42, std::string("abc"), true, 'c', std::uint8_t{7}, 5u));
}

TEST(BindingCodec, HostilePayloadsStayInside) {
    // No zero byte anywhere: the C decoder would read on; the binding stops.
    const std::vector<unsigned char> NoZero(kwelsp::max_payload, 'x');
    const std::vector<unsigned char> OneByte(1, 1);
    const std::vector<unsigned char> Empty;
    for (const auto *In : {&NoZero, &OneByte, &Empty}) {
        SCOPED_TRACE(In->size());
        std::error_code Ec;
        (void)kwelsp::decode<std::string>(*In, Ec);
        EXPECT_EQ(Ec, kwelsp::errc::field_missing);
        (void)kwelsp::decode<std::int32_t>(*In, Ec);
        EXPECT_EQ(Ec, kwelsp::errc::field_missing);
        (void)kwelsp::decode<std::uint32_t>(*In, Ec);
        EXPECT_EQ(Ec, kwelsp::errc::field_missing);
        (void)kwelsp::decode<bool>(*In, Ec);
        // A flag is judged by length alone, with no search for a zero byte. The long run of x is
        // therefore not reported as missing, while inputs of 0 and 1 bytes are.
        EXPECT_EQ(Ec == kwelsp::errc::field_missing, In->size() < 2);
    }
    // A text longer than the C decoder's window, ending inside the payload.
    std::string Huge(kwelsp::max_payload + 10, '7');
    Huge.push_back('\0');
    std::error_code Ec;
    // max_payload does not limit decoding: the text is returned whole although it is longer.
    EXPECT_EQ(std::get<0>(kwelsp::decode<std::string>(Huge, Ec)).size(), kwelsp::max_payload + 10);
    EXPECT_FALSE(Ec);
    (void)kwelsp::decode<std::int32_t>(Huge, Ec);
    // The field does end in a zero byte, so it is not missing, but that many sevens are far
    // outside the range of int32_t.
    EXPECT_EQ(Ec, kwelsp::errc::bad_number);
}

TEST(BindingCodec, DecoderReadsInSteps) {
    const std::string Payload = kwelsp::encode(42, "abc", true);
    kwelsp::Decoder D(Payload);
    std::int32_t L = 0;
    D.read(L);
    EXPECT_EQ(L, 42);
    EXPECT_EQ(D.offset(), 9u); // as DeTokenizeWithOffset continues at 9
    EXPECT_EQ(D.remaining(), 6u);
    // The text moves the position from 9 to 13 and the flag from 13 to 15, the end of the payload.
    auto [S, B] = D.read<std::string, bool>();
    EXPECT_EQ(S, "abc");
    EXPECT_TRUE(B);
    EXPECT_EQ(D.offset(), 15u);
    EXPECT_EQ(D.remaining(), 0u);
    std::error_code Ec;
    // A value no field supplies, to show below that a failed read leaves its target alone.
    char C = 'k';
    EXPECT_FALSE(D.read(C, Ec));
    EXPECT_EQ(Ec, kwelsp::errc::field_missing);
    EXPECT_EQ(C, 'k');
    EXPECT_EQ(D.offset(), 15u); // a failed read moves nothing
    EXPECT_THROW(D.read(C), kwelsp::Error);

    // Starting at an offset, as DeTokenizeWithOffset does.
    kwelsp::Decoder From9(Payload, 9);
    EXPECT_EQ((From9.read<std::string, bool>()), std::make_tuple(std::string("abc"), true));
    // The start lies beyond the 15 bytes. Computed as 15 - 100 in an unsigned type, remaining()
    // would wrap to a huge number, so it must report 0.
    kwelsp::Decoder Past(Payload, 100);
    EXPECT_FALSE(Past.read(C, Ec));
    EXPECT_EQ(Past.remaining(), 0u);
}

TEST(BindingCodec, TextsThatCannotBeFields) {
    std::error_code Ec;
    const std::string WithZero("a\0b", 3);
    // The number in front was fine, but nothing of it is returned: encode gives a whole payload or
    // an empty string.
    EXPECT_EQ(kwelsp::encode(Ec, 1, WithZero), "");
    EXPECT_EQ(Ec, kwelsp::errc::zero_in_text);
    EXPECT_THROW((void)kwelsp::encode(std::string_view(WithZero)), kwelsp::Error);
    // A null pointer has to end in an error code, not in a read through it.
    const char *Null = nullptr;
    (void)kwelsp::encode(Ec, Null);
    EXPECT_EQ(Ec, kwelsp::library_error(LSP_ERROR_BAD_DATA));
    EXPECT_EQ(kwelsp::encode(Ec, std::string_view("fine")), std::string("fine\0", 5));
    EXPECT_FALSE(Ec);
}

TEST(BindingCodec, AFailedDecodeNamesTheFieldItStoppedAt) {
    // 42 ends at byte 9; the text that follows has no zero byte.
    const std::string Cut = kwelsp::encode(42) + "ab";
    // Each row reaches the decoder through a different interface, and each must report the same
    // kind of place. The lambdas hold Cut by reference, so it has to outlive the table.
    const struct {
        const char *What;
        std::function<void()> Decode;
        const char *Place;
    } Rows[] = {
        {"typed", [&] { (void)kwelsp::decode<std::int32_t, std::string>(Cut); }, "field 2 (%S) at byte 9"},
        {"format", [&] { (void)kwelsp::decode(KWELSP_FORMAT("%L%S"), Cut); }, "field 2 (%S) at byte 9"},
        {"into",
         [&] {
             std::int32_t N;
             std::string S;
             (void)kwelsp::decode(KWELSP_FORMAT("%L%S"), Cut, N, S);
         },
         "field 2 (%S) at byte 9"},
        {"empty", [&] { (void)kwelsp::decode<bool>(std::string()); }, "field 1 (%B) at byte 0"},
    };
    for (const auto &Row : Rows) {
        SCOPED_TRACE(Row.What);
        try {
            Row.Decode();
            ADD_FAILURE() << "no exception";
        } catch (const kwelsp::Error &E) {
            EXPECT_EQ(E.code(), kwelsp::errc::field_missing);
            EXPECT_NE(std::string(E.what()).find(Row.Place), std::string::npos) << E.what();
        }
    }
    // Step by step, the count goes on over the reads.
    kwelsp::Decoder D(Cut);
    std::int32_t N = 0;
    std::string S;
    std::error_code Ec;
    EXPECT_TRUE(D.read(N, Ec));
    EXPECT_FALSE(D.read(S, Ec));
    // fields() counts completed reads, so it stays at 1 while failure() names field 2, the one
    // that could not be read.
    EXPECT_EQ(D.fields(), 1u);
    EXPECT_EQ(D.failure(), "field 2 (%S) at byte 9");
}

TEST(BindingCodecFormat, CheckedFormatsWriteWhatTokenizeWrites) {
    char Buffer[128];
    const int32_t N = Tokenize(Buffer, "%L%S%B%C%X%U", 42, "abc", 1, 'c', 200, 0xffu);
    ASSERT_GT(N, 0);
    // The length is passed because the fields are separated by zero bytes; without it the string
    // would end after the first number.
    const std::string Expected(Buffer, static_cast<std::size_t>(N));
    EXPECT_EQ(kwelsp::encode(KWELSP_FORMAT("%L%S%B%C%X%U"), 42, "abc", true, 'c', std::uint8_t{200}, 0xffu),
              Expected);
    // Narrower integers go to %L and %U without loss.
    const short Small = -3;
    const unsigned short Word = 65535;
    // 65535 must arrive as 65535 under both directives. Passed through a signed 16-bit type it
    // would become -1.
    EXPECT_EQ(kwelsp::encode(KWELSP_FORMAT("%L%L%U"), Small, Word, Word),
              kwelsp::encode(std::int32_t{-3}, std::int32_t{65535}, std::uint32_t{65535}));
    EXPECT_EQ(kwelsp::encode(KWELSP_FORMAT("")), "");

    std::error_code Ec;
    EXPECT_EQ(kwelsp::encode(Ec, KWELSP_FORMAT("%S"), std::string("a\0b", 3)), "");
    EXPECT_EQ(Ec, kwelsp::errc::zero_in_text);
    EXPECT_THROW((void)kwelsp::encode(KWELSP_FORMAT("%S"), std::string_view("a\0b", 3)), kwelsp::Error);
}

TEST(BindingCodecFormat, CheckedFormatsDecode) {
    const std::string Payload = kwelsp::encode(42, "abc", true);
    auto [L, S, B] = kwelsp::decode(KWELSP_FORMAT("%L%S%B"), Payload);
    // The variable types follow from the format string alone, and these checks fail the build if a
    // directive maps to another type.
    static_assert(std::is_same_v<decltype(L), std::int32_t>);
    static_assert(std::is_same_v<decltype(S), std::string>);
    static_assert(std::is_same_v<decltype(B), bool>);
    EXPECT_EQ(L, 42);
    EXPECT_EQ(S, "abc");
    EXPECT_TRUE(B);

    std::int32_t L2 = 0;
    std::string S2;
    bool B2 = false;
    // The form that fills variables returns the number of bytes read: 9 + 4 + 2 = 15.
    EXPECT_EQ(kwelsp::decode(KWELSP_FORMAT("%L%S%B"), Payload, L2, S2, B2), 15u);
    EXPECT_EQ(std::make_tuple(L2, S2, B2), std::make_tuple(42, std::string("abc"), true));

    // Cut short: the variables keep what was read before the missing field.
    const std::vector<unsigned char> Cut = Exact(Payload.substr(0, 14));
    std::error_code Ec;
    std::int32_t L3 = 0;
    std::string S3;
    bool B3 = false;
    // Of 14 bytes, the number uses 9 and the text 4. The flag needs 2 and only 1 is left, so the
    // count stops at 13, and the two values already stored are kept.
    EXPECT_EQ(kwelsp::decode(Ec, KWELSP_FORMAT("%L%S%B"), Cut, L3, S3, B3), 13u);
    EXPECT_EQ(Ec, kwelsp::errc::field_missing);
    EXPECT_EQ(L3, 42);
    EXPECT_EQ(S3, "abc");
    EXPECT_THROW((void)kwelsp::decode(KWELSP_FORMAT("%L%S%B"), Cut), kwelsp::Error);
    (void)kwelsp::decode(KWELSP_FORMAT("%L%S%B"), Cut, Ec);
    EXPECT_EQ(Ec, kwelsp::errc::field_missing);
}

} // namespace
