// kwelsp_values.cpp - format checking and value parsing for the tool.
// Everything here is decided before anything is encoded or opened.
#include "kwelsp_values.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kwelsp.h"

namespace kwelsp_tool {

namespace {

// "%B %C %X %L %U %S", for messages.
std::string DirectiveList() {
    // The list is built from the library's own table, so messages name a new directive without a
    // change here.
    std::string List;
#define KWELSP_LIST_DIRECTIVE(LETTER, KIND, ENCODE_TYPE, DECODE_TYPE, DESCRIPTION)                           \
    List += List.empty() ? "%" : " %";                                                                       \
    List += LETTER;
    KWELSP_FIELD_DIRECTIVES(KWELSP_LIST_DIRECTIVE)
#undef KWELSP_LIST_DIRECTIVE
    return List;
}

// strtoll/strtoull accept leading white space, a sign on unsigned numbers
// and trailing junk; the tool takes none of those.
bool StartsLikeNumber(const char *Text, bool AllowMinus) {
    // Null and empty text are refused first, so the reads below stay inside the string.
    if (Text == nullptr || *Text == '\0')
        return false;
    // At most one sign is stepped over, and a digit must follow it, so "+-5" fails. With
    // AllowMinus false a '-' fails the digit test too; strtoull would otherwise turn "-1" into its
    // largest value.
    const char *P = Text;
    if (*P == '-' && AllowMinus)
        ++P;
    else if (*P == '+')
        ++P;
    return *P >= '0' && *P <= '9';
}

// Out is written only on success. Min counts only when Signed is true; the unsigned branch has
// zero as its floor, and its callers pass a Max that is not negative, so the cast of Max keeps its
// value.
bool ParseWhole(const char *Text, int Base, bool Signed, int64_t Min, int64_t Max, int64_t &Out) {
    if (!StartsLikeNumber(Text, Signed))
        return false;
    char *End = nullptr;
    // On overflow strtoll and strtoull return a clamped number and report it only through errno,
    // which they never clear themselves.
    errno = 0;
    if (Signed) {
        const long long V = std::strtoll(Text, &End, Base);
        // End must have reached the terminator, which refuses text such as "12x".
        if (errno != 0 || *End != '\0' || V < Min || V > Max)
            return false;
        Out = V;
    } else {
        const unsigned long long V = std::strtoull(Text, &End, Base);
        if (errno != 0 || *End != '\0' || V > static_cast<unsigned long long>(Max))
            return false;
        Out = static_cast<int64_t>(V);
    }
    return true;
}

// Decimal, or hexadecimal after 0x/0X (at least one digit after the prefix:
// strtoull would read "0x" alone as the number 0).
bool ParseDecimalOrHex(const char *Text, int64_t Max, int64_t &Out) {
    if (Text != nullptr && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
        const char *Digits = Text + 2;
        // Checking every character first keeps out what strtoull itself would take in base 16: a
        // space, a sign or a second prefix, as in "0x0x10". With that settled the call below needs
        // no end pointer.
        if (*Digits == '\0' || std::strspn(Digits, "0123456789abcdefABCDEF") != std::strlen(Digits))
            return false;
        errno = 0;
        const unsigned long long V = std::strtoull(Digits, nullptr, 16);
        if (errno != 0 || V > static_cast<unsigned long long>(Max))
            return false;
        Out = static_cast<int64_t>(V);
        return true;
    }
    // Base 10 is fixed, so "010" is ten and not octal eight. A signed "+0x10" also lands here and
    // fails at the 'x'.
    return ParseWhole(Text, 10, false, 0, Max, Out);
}

} // namespace

// The cases come from the library's table. ParseFormat reads 0 as "no such directive", so it must
// not become the value of a real kind.
int DirectiveKind(char Letter) {
    switch (Letter) {
#define KWELSP_DIRECTIVE_KIND(LETTER, KIND, ENCODE_TYPE, DECODE_TYPE, DESCRIPTION)                           \
    case LETTER:                                                                                             \
        return KIND;
        KWELSP_FIELD_DIRECTIVES(KWELSP_DIRECTIVE_KIND)
#undef KWELSP_DIRECTIVE_KIND
    default:
        return 0;
    }
}

bool ParseFormat(const char *Format, std::string &Directives, std::string &Error) {
    Directives.clear();
    // Each directive is two characters: "%L%S" gives L at 0 and S at 2, and the loop ends on the
    // terminator at 4.
    for (std::size_t I = 0; Format[I] != '\0'; I += 2) {
        const char Lead = Format[I];
        const char Letter = Format[I + 1];
        char Where[64];
        std::snprintf(Where, sizeof Where, " at offset %zu", I);
        if (Lead != '%') {
            std::string Letters = DirectiveList();
            // Drops the percent signs, since the message already says that '%' comes first.
            Letters.erase(std::remove(Letters.begin(), Letters.end(), '%'), Letters.end());
            Error = std::string("'") + Lead + "'" + Where +
                    " is not a directive: each directive is '%' and one of " + Letters;
            return false;
        }
        // Tested before the table lookup, which would also refuse a terminator but put it into the
        // message as a letter.
        if (Letter == '\0') {
            Error = std::string("a lone '%' ends the format");
            return false;
        }
        if (DirectiveKind(Letter) == 0) {
            Error = std::string("unknown directive '%") + Letter + "'" + Where + ": the directives are " +
                    DirectiveList();
            return false;
        }
        Directives.push_back(Letter);
    }
    return true;
}

// Out is reset first, so nothing of an earlier value survives, even on failure.
bool ParseValue(char Directive, const char *Text, Value &Out, std::string &Error) {
    Out = Value();
    Out.Directive = Directive;
    const std::string Which = std::string("%") + Directive;
    // Two byte fields read better from a command line as what they hold.
    if (Directive == 'B') {
        if (std::strcmp(Text, "1") == 0 || std::strcmp(Text, "true") == 0) {
            Out.Number = 1;
            return true;
        }
        if (std::strcmp(Text, "0") == 0 || std::strcmp(Text, "false") == 0) {
            Out.Number = 0;
            return true;
        }
        Error = Which + " takes 0, 1, true or false";
        return false;
    }
    if (Directive == 'C') {
        // The first test makes reading Text[1] valid. The cast keeps bytes above 127 positive
        // where char is signed: byte 0xE9 becomes 233.
        if (Text[0] != '\0' && Text[1] == '\0') {
            Out.Number = static_cast<unsigned char>(Text[0]);
            return true;
        }
        Error = Which + " takes exactly one byte";
        return false;
    }
    // B and C have returned by now; the other letters need only their kind, so a new letter of a
    // known kind works without a case of its own.
    switch (DirectiveKind(Directive)) {
    case LSP_FIELD_BYTE:
        if (ParseDecimalOrHex(Text, UINT8_MAX, Out.Number))
            return true;
        Error = Which + " takes a number from 0 to 255";
        return false;
    case LSP_FIELD_DECIMAL:
        if (ParseWhole(Text, 10, true, INT32_MIN, INT32_MAX, Out.Number))
            return true;
        Error = Which + " takes a decimal number from -2147483648 to 2147483647";
        return false;
    case LSP_FIELD_HEX:
        if (ParseDecimalOrHex(Text, UINT32_MAX, Out.Number))
            return true;
        Error = Which + " takes a number from 0 to 4294967295, decimal or 0x hex";
        return false;
    case LSP_FIELD_TEXT:
        Out.Text = Text;
        return true;
    default:
        Error = "unknown directive '" + Which + "'";
        return false;
    }
}

// The range is checked in 64 bits before narrowing, and Out keeps its old value on failure.
bool ParseSigned32(const char *Text, int32_t &Out) {
    int64_t V = 0;
    if (!ParseWhole(Text, 10, true, INT32_MIN, INT32_MAX, V))
        return false;
    Out = static_cast<int32_t>(V);
    return true;
}

bool ParseUnsigned32(const char *Text, uint32_t &Out) {
    int64_t V = 0;
    if (!ParseDecimalOrHex(Text, UINT32_MAX, V))
        return false;
    Out = static_cast<uint32_t>(V);
    return true;
}

// Unlike ParseUnsigned32 this takes no hex: "0x10" stops at the 'x' and is refused.
bool ParseCount(const char *Text, int32_t &Out) {
    int64_t V = 0;
    if (!ParseWhole(Text, 10, false, 0, INT32_MAX, V))
        return false;
    Out = static_cast<int32_t>(V);
    return true;
}

} // namespace kwelsp_tool
