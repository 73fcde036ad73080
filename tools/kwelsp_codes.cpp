// kwelsp_codes.cpp - "kwelsp codes": the library's result codes with their
// names and meanings, all of them or the ones asked for.
#include <getopt.h>

#include <cstdio>

#include "kwelsp.h"
#include "kwelsp_results.h"
#include "kwelsp_tool.h"
#include "kwelsp_values.h"

namespace kwelsp_tool {

namespace {

// Prints result codes as aligned rows, either by expanding the library's code table or by looking
// up each argument. Both ways end in PrintCode; a number without a name only marks the exit
// status, while text that is no number ends the run.
const char kCodesHelp[] =
    "Usage: kwelsp codes [CODE...]\n"
    "Print the library's result codes, one per line: the number, its name and\n"
    "what it means, in three columns. With CODE arguments (negative numbers after '--'), print\n"
    "those only; a number that is no named code exits 1.\n"
    "\n"
    "  -h, --help   show this help\n"
    "\n"
    "A negative result without a name is -1 (a failed system call passed\n"
    "through). The ReturnCode of a received header is whatever its sender put\n"
    "there; services often use these codes.\n";

// Code must have a name, since ResultName gives null otherwise and %s cannot take that; table
// entries and the check in CodesMain ensure it.
void PrintCode(int32_t Code) {
    std::fprintf(Results(), "%-6ld %-28s %s\n", static_cast<long>(Code), ResultName(Code),
                 ResultMeaning(Code).c_str());
}

} // namespace

int CodesMain(int argc, char **argv) {
    static const struct option kOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    // Any option ends the command on the first pass. A code such as -2005 would be read as option
    // '2' unless "--" precedes it.
    for (int C; (C = getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1;) {
        if (C != 'h')
            return BadOption("codes", argv, C);
        std::fputs(kCodesHelp, Results());
        return kExitOk;
    }
    if (optind == argc) {
// The semicolon belongs to the macro because the table expands to one use after another.
#define KWELSP_PRINT_CODE(NAME, VALUE, TEXT) PrintCode(VALUE);
        KWELSP_RESULT_CODES(KWELSP_PRINT_CODE)
#undef KWELSP_PRINT_CODE
        return kExitOk;
    }
    int Result = kExitOk;
    for (int I = optind; I < argc; ++I) {
        int32_t Code = 0;
        if (!ParseSigned32(argv[I], Code))
            return Usage("codes", "bad code '%s': expected a signed 32-bit number", argv[I]);
        // Result is never set back, so -1 followed by a named code prints the second one's row and
        // still fails.
        if (ResultName(Code) != nullptr)
            PrintCode(Code);
        else
            Result = Failure("%s is not a named result code%s", argv[I],
                             Code == -1 ? " (-1 is a failed system call passed through)" : "");
    }
    return Result;
}

} // namespace kwelsp_tool
