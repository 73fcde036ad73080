// kwelsp_tool.h - what the parts of the kwelsp command-line tool share: the
// result stream, error reporting with the tool's exit codes, and the entry
// point of each subcommand.
#ifndef KWELSP_TOOL_H
#define KWELSP_TOOL_H

#include <cstdio>

namespace kwelsp_tool {

// Exit codes of every subcommand.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Where results go: the process's original standard output. The library
// prints its own messages on standard output, so main() moves those to
// standard error and keeps the original descriptor for results only.
std::FILE *Results();

// "kwelsp: " and the message on standard error. Failure() returns
// kExitFailure, Usage() kExitUsage after a hint to the command's --help.
void Error(const char *Format, ...) __attribute__((format(printf, 1, 2)));
int Failure(const char *Format, ...) __attribute__((format(printf, 1, 2)));
int Usage(const char *Command, const char *Format, ...) __attribute__((format(printf, 2, 3)));

// Reports what getopt_long found wrong (Result is its '?' or ':', with
// opterr 0 and a ':' leading the short options) as a usage error.
int BadOption(const char *Command, char **argv, int Result);

// Subcommands: argv[0] is the subcommand's name.
int SendMain(int argc, char **argv);
int RecvMain(int argc, char **argv);
int DumpMain(int argc, char **argv);
int CodesMain(int argc, char **argv);
int EchoMain(int argc, char **argv);
int DemoMain(int argc, char **argv);
int CallMain(int argc, char **argv);
int ServeMain(int argc, char **argv);
// The relay (tools/relay/); a message and failure where built without ZeroMQ.
int RelayMain(int argc, char **argv);

} // namespace kwelsp_tool

#endif // KWELSP_TOOL_H
