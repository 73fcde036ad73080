// The kwelsp tool, driven as a user drives it: its real binary started with
// fork/exec, standard output and standard error captured apart, exit codes
// checked. FIFOs live in a temp dir; where a service would hold a FIFO open
// the test holds it, so messages wait there between commands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kwelsp.h"
#include "kwelsp_other_users.h"
#include "kwelsp_process.h"
#include "kwelsp_test_util.h"

using kwelsp_test::Exists;
using kwelsp_test::Outcome;
using kwelsp_test::Process;
using kwelsp_test::TempDir;

namespace {

// The path comes from a macro set when the test is compiled, so the tests start that particular
// binary.
const char kTool[] = KWELSP_TOOL_PATH;

// Runs one command to its end and returns its exit code and both output streams. The empty string
// is the command's standard input, and Env holds NAME=value entries such as the TMPDIR one in the
// demo test. It blocks until the tool exits, so commands that run until a signal or a later
// message are started through Process directly.
Outcome Kwelsp(const std::vector<std::string> &Args, const std::vector<std::string> &Env = {}) {
    return Process(kTool, Args, "", Env).Wait();
}

// The value jq computes from Json with Filter (compact, one line).
std::string Jq(const std::string &Filter, const std::string &Json) {
    // With -c each result takes one line, so several JSON lines in Json give several result lines.
    Outcome R = Process("jq", {"-c", Filter}, Json).Wait();
    // A failed jq is recorded without ending the test: the caller still gets whatever was printed,
    // and its own comparison then shows the difference.
    EXPECT_EQ(R.Exit, 0) << "jq rejected: " << Json << R.Err;
    // Only the newlines at the end go. Those between results stay, which lets a caller compare
    // against text such as "1\n2\n3".
    while (!R.Out.empty() && R.Out.back() == '\n')
        R.Out.pop_back();
    return R.Out;
}

// Polls Ready up to 1000 times with 5 ms between tries, so it gives up after roughly five seconds
// at the least. The result must be checked by the caller, because running out of tries is reported
// as false and not as a test failure.
bool WaitUntil(const std::function<bool()> &Ready) {
    for (int I = 0; I < 1000; ++I) {
        if (Ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Some process holds the FIFO open for reading: opening it for writing
// without blocking succeeds only then.
bool HasReader(const std::string &Fifo) {
    // With no reader the open fails with ENXIO, and a missing path fails too, so both give false.
    // O_NONBLOCK matters here: a plain write-only open would wait until a reader came.
    const int Fd = ::open(Fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (Fd < 0)
        return false;
    ::close(Fd);
    return true;
}

// Counts newline characters, so text after the last newline is not counted as a line.
std::size_t Lines(const std::string &Text) {
    std::size_t N = 0;
    for (char C : Text)
        N += C == '\n';
    return N;
}

// A FIFO in a temp dir, held open by the test as a service would hold it.
class ToolFifo : public ::testing::Test {
protected:
    void SetUp() override {
        Fifo = Dir.fifo("svc");
        // Read-write mode makes the test both a reader and a writer of the FIFO, so bytes sent by
        // one command stay queued until a later one reads them. O_NONBLOCK lets the tests drain or
        // fill the FIFO in a loop that ends with a failed call instead of hanging.
        Holder = ::open(Fifo.c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(Holder, 0);
    }
    void TearDown() override { ::close(Holder); }
    // A poll with a timeout of zero returns 0 when nothing is queued. Holder is also a writer, so
    // the FIFO does not report a hang-up after the other writers have closed, which would
    // otherwise count as an event.
    bool Empty() const {
        struct pollfd P = {Holder, POLLIN, 0};
        return ::poll(&P, 1, 0) == 0;
    }
    // Sends, then receives one message with the extra recv arguments.
    std::string SendThenReceive(const std::vector<std::string> &SendArgs,
                                const std::vector<std::string> &RecvArgs) {
        // The name goes first and the caller's arguments after it, so SendArgs may hold options, a
        // format, "--" and values in the order the tool expects them.
        std::vector<std::string> S = {"send", Fifo};
        S.insert(S.end(), SendArgs.begin(), SendArgs.end());
        const Outcome Sent = Kwelsp(S);
        EXPECT_EQ(Sent.Exit, 0) << Sent.Err;
        // A successful send is silent on standard output, so scripts can rely on its exit code.
        EXPECT_EQ(Sent.Out, "");
        // The count ends recv after one message, and the timeout bounds the wait at five seconds
        // if the message does not come.
        std::vector<std::string> R = {"recv", Fifo, "--count", "1", "--timeout", "5000"};
        R.insert(R.end(), RecvArgs.begin(), RecvArgs.end());
        const Outcome Got = Kwelsp(R);
        EXPECT_EQ(Got.Exit, 0) << Got.Err;
        // One message must print as exactly one line, in text and in JSON alike. The callers
        // depend on this when they search the line or feed it to jq.
        EXPECT_EQ(Lines(Got.Out), 1u) << Got.Out;
        return Got.Out;
    }

    TempDir Dir;
    std::string Fifo;
    // -1 stands for no open descriptor until SetUp has run.
    int Holder = -1;
};

// Sends each value twice, once to check the text form and once to check the JSON form, since a
// receive takes the message out of the FIFO.
TEST_F(ToolFifo, EachDirectiveRoundTrips) {
    struct Row {
        const char *Format;
        std::string Value;
        const char *Line; // what recv prints for the value
        const char *Json; // the value in recv --json
    };
    // The rows cover the ends of the ranges and the characters that need escaping. Input spelling
    // is not kept: "0x10" for %X comes back as 16, and "0" for %B as false. %U prints as
    // hexadecimal in text but as a decimal number in JSON. The two bytes \xc3\xa9 are escaped one
    // by one in text, while JSON carries them as one UTF-8 character.
    const Row Rows[] = {
        {"%B", "true", "B=true", "true"},
        {"%B", "0", "B=false", "false"},
        {"%C", "%", "C='%'", "\"%\""},
        {"%C", "\"", "C='\\\"'", "\"\\\"\""},
        {"%X", "255", "X=255", "255"},
        {"%X", "0x10", "X=16", "16"},
        {"%L", "-2147483648", "L=-2147483648", "-2147483648"},
        {"%L", "2147483647", "L=2147483647", "2147483647"},
        {"%U", "4294967295", "U=0xffffffff", "4294967295"},
        {"%U", "0xDEADBEEF", "U=0xdeadbeef", "3735928559"},
        {"%S", "", "S=\"\"", "\"\""},
        {"%S", "tab\tq\"b\\ \xc3\xa9", "S=\"tab\\tq\\\"b\\\\ \\xc3\\xa9\"", "\"tab\\tq\\\"b\\\\ \xc3\xa9\""},
    };
    for (const Row &R : Rows) {
        SCOPED_TRACE(std::string(R.Format) + " " + R.Value);
        // "--" ends the options, so that a value such as -2147483648 is taken as a value and not
        // as an unknown option.
        const std::string Line = SendThenReceive({R.Format, "--", R.Value}, {"--format", R.Format});
        // The leading space and the newline pin the match to a whole last field: "X=25" could not
        // pass for "X=255".
        EXPECT_NE(Line.find(std::string(" ") + R.Line + "\n"), std::string::npos) << Line;
        const std::string Json = SendThenReceive({R.Format, "--", R.Value}, {"--format", R.Format, "--json"});
        EXPECT_EQ(Jq(".values", Json), std::string("[") + R.Json + "]");
    }
    // Every message sent in the loop was received whole. A leftover byte would show up here.
    EXPECT_TRUE(Empty());
}

TEST_F(ToolFifo, HeaderFieldsAndRawPayload) {
    // Values differ in sign and size from field to field, so two fields swapped in the header
    // would be noticed.
    const std::vector<std::string> Send = {"--op", "0x10", "--src", "-3",     "--lsn", "7",   "--rsn",
                                           "-8",   "--rc", "-105",  "%L%S%B", "42",    "abc", "true"};
    const std::string Json = SendThenReceive(Send, {"--json", "--format", "%L%S%B"});
    // The payload is 15 bytes. %L 42 is padded with six spaces to eight characters and closed by a
    // zero byte (9 bytes), %S abc takes 3 + 1, and %B true is 01 00. In hex that is
    // 2020202020203432 00, 616263 00, 0100. Data stays 0 because no option sets it.
    EXPECT_EQ(Jq("[.SrcHandle,.LocalSequenceNumber,.RemoteSequenceNumber,.opCode,"
                 ".ReturnCode,.DataLength,.Data,.payload_hex,.values]",
                 Json),
              "[-3,7,-8,16,-105,15,0,\"202020202020343200616263000100\",[42,\"abc\",true]]");
    // The sender writes to its own handle: DestHandle is a descriptor.
    EXPECT_GE(std::stoi(Jq(".DestHandle", Json)), 0);

    // Without --format recv cannot decode fields, so it prints the raw payload with its zero and
    // control bytes escaped.
    const std::string Line = SendThenReceive(Send, {});
    EXPECT_NE(Line.find("src=-3 "), std::string::npos) << Line;
    EXPECT_NE(Line.find(" lsn=7 rsn=-8 op=16 rc=-105 len=15 data=0x00000000 "
                        "payload=\"      42\\0abc\\0\\x01\\0\"\n"),
              std::string::npos)
        << Line;

    // No format, no payload: a bare header.
    const std::string Bare = SendThenReceive({"--op", "3"}, {"--json"});
    // DataLength 0 and an empty hex string show that leaving out the format sends no payload at
    // all, not even a terminating zero.
    EXPECT_EQ(Jq("[.opCode,.DataLength,.payload_hex]", Bare), "[3,0,\"\"]");
}

TEST_F(ToolFifo, MessagesArriveInOrderAndFormatMismatchIsReported) {
    // Three separate processes send one after another. Each frame survives the exit of its sender
    // because Holder keeps the FIFO open.
    for (const char *V : {"1", "2", "3"})
        ASSERT_EQ(Kwelsp({"send", Fifo, "%L", V}).Exit, 0);
    const Outcome Three = Kwelsp({"recv", Fifo, "-n", "3", "-t", "5000", "-f", "%L", "-j"});
    ASSERT_EQ(Three.Exit, 0) << Three.Err;
    // recv -j writes one JSON object per message, so jq answers with one line per message, in the
    // order of arrival.
    EXPECT_EQ(Jq(".values[0]", Three.Out), "1\n2\n3");

    // A format that asks for more than the payload holds stops at its end.
    ASSERT_EQ(Kwelsp({"send", Fifo, "%S", "abc"}).Exit, 0);
    // "abc" and its zero byte fill offsets 0 to 3, so the second field would start at 4, where the
    // payload ends. The field already decoded is kept in values. The exit code is still 0: recv
    // counts the message as received, unlike dump, which fails on a mismatch.
    const Outcome Longer = Kwelsp({"recv", Fifo, "-n", "1", "-t", "5000", "-f", "%S%L%S", "-j"});
    ASSERT_EQ(Longer.Exit, 0) << Longer.Err;
    EXPECT_EQ(Jq("[.values,.error]", Longer.Out),
              "[[\"abc\"],\"field 2 (%L) at payload offset 4 runs past the end of the payload\"]");
}

TEST_F(ToolFifo, LargestPayloadIsAcceptedAndArrivesWhole) {
    // One %S field of 16383 characters and its zero byte: 16384 bytes.
    const std::string Text(LSP_MAX_PAYLOAD - 1, 'a');
    // The frame is 32 + 16384 bytes and must fit in the FIFO as a whole, because send has finished
    // before recv starts to read.
    const std::string Json = SendThenReceive({"%S", Text}, {"--json", "--format", "%S"});
    EXPECT_EQ(Jq("[.DataLength,(.values[0]|length)]", Json), "[16384,16383]");
}

// Exit code 2 marks a command line the tool cannot accept, as opposed to 1 for a command that was
// understood but failed.
TEST_F(ToolFifo, BadUsageExitsTwoAndSendsNothing) {
    // One character more than the longest %S value that still fits with its zero byte.
    const std::string Long(LSP_MAX_PAYLOAD, 'a');
    // A name this long is refused as bad usage, with exit code 2, and not as a failed open, which
    // would give 1.
    const std::string LongName(300, 'n');
    struct Row {
        std::vector<std::string> Args;
        std::string Message;
    };
    const std::string F = Fifo;
    // Many rows sit just outside a limit: 256 for %X, 2147483648 for %L, 0x100000000 for %U. The
    // text \xc3\xa9 is one character but two bytes, so %C refuses it. In the oversize row %B takes
    // 2 bytes and %S takes 16384 + 1, which makes 16387, and the message quotes only the first 32
    // characters of the value. "--" before -1 lets the value reach the range check instead of
    // being stopped as an unknown option.
    const Row Rows[] = {
        {{"send", F, "%B", "2"}, "bad value '2' for %B (value 1): %B takes 0, 1, true or false"},
        {{"send", F, "%B", "yes"}, "bad value 'yes' for %B"},
        {{"send", F, "%C", "ab"}, "bad value 'ab' for %C (value 1): %C takes exactly one byte"},
        {{"send", F, "%C", "\xc3\xa9"}, "bad value '\xc3\xa9' for %C (value 1): %C takes exactly one byte"},
        {{"send", F, "%C", ""}, "bad value '' for %C"},
        {{"send", F, "%X", "256"}, "bad value '256' for %X (value 1): %X takes a number from 0 to 255"},
        {{"send", F, "%X", "--", "-1"}, "bad value '-1' for %X"},
        {{"send", F, "%L%L", "1", "2147483648"}, "bad value '2147483648' for %L (value 2)"},
        {{"send", F, "%L", "12abc"}, "bad value '12abc' for %L"},
        {{"send", F, "%L", " 5"}, "bad value ' 5' for %L"},
        {{"send", F, "%U", "--", "-1"}, "bad value '-1' for %U"},
        {{"send", F, "%U", "0x100000000"}, "bad value '0x100000000' for %U"},
        {{"send", F, "%U", "0x"}, "bad value '0x' for %U"},
        {{"send", F, "%L%S", "5"}, "too few values: format '%L%S' takes 2, got 1 (missing a value for %S)"},
        {{"send", F, "%L", "5", "6"}, "too many values: format '%L' takes 1, and '6' is one more"},
        {{"send", F, "%L%Q", "5"}, "bad format '%L%Q': unknown directive '%Q' at offset 2"},
        {{"send", F, "%L%", "5"}, "bad format '%L%': a lone '%' ends the format"},
        {{"send", F, "L"}, "bad format 'L': 'L' at offset 0 is not a directive"},
        {{"send", F, "%B%S", "1", Long},
         "value 2 ('" + std::string(32, 'a') +
             "... (16384 characters)') for %S brings the "
             "payload to 16387 bytes, over the limit of 16384"},
        {{"send", F, "%L", "-5"}, "unknown option '-5': a negative value goes after '--'"},
        {{"send", F, "--op", "x"}, "bad value 'x' for --op: expected an unsigned 32-bit number"},
        {{"send", F, "--lsn"}, "option '--lsn' needs a value"},
        {{"send", F, "--bogus"}, "unknown option, or a value given to an option that takes none: '--bogus'"},
        {{"send"}, "missing NAME"},
        {{"send", LongName}, "bad name"},
        {{"recv"}, "expected one NAME, got 0"},
        {{"recv", F, "--count", "0"}, "bad count '0'"},
        {{"recv", F, "--timeout", "-5"}, "bad timeout '-5'"},
        {{"recv", F, "--format", "%Z"}, "bad format '%Z'"},
        {{"dump"}, "expected one FILE, got 0"},
        {{"echo", F}, "expected IN and OUT, got 1 name(s)"},
        {{"echo", F, F}, "IN and OUT must differ"},
        {{"demo", "--count", "0"}, "bad count '0'"},
        {{"codes", "x"}, "bad code 'x': expected a signed 32-bit number"},
        {{"frob"}, "unknown command 'frob'"},
    };
    for (const Row &R : Rows) {
        SCOPED_TRACE(R.Message);
        const Outcome O = Kwelsp(R.Args);
        EXPECT_EQ(O.Exit, 2);
        // The expected text is searched for, not compared as a whole, so a row may give just the
        // beginning of its message.
        EXPECT_NE(O.Err.find("kwelsp: " + R.Message), std::string::npos) << O.Err;
        EXPECT_EQ(O.Out, "");
        // Holder would keep any frame that was sent, so an empty FIFO after each row proves the
        // command stopped before writing to it.
        EXPECT_TRUE(Empty());
    }
}

TEST(ToolHelp, EveryCommandHasHelp) {
    for (const char *Command : {"send", "recv", "dump", "codes", "echo", "demo"}) {
        SCOPED_TRACE(Command);
        const Outcome O = Kwelsp({Command, "--help"});
        EXPECT_EQ(O.Exit, 0);
        // rfind with position 0 can match only at the start of the text, so help must begin with
        // the usage line and go to standard output, not standard error.
        EXPECT_EQ(O.Out.rfind(std::string("Usage: kwelsp ") + Command + " ", 0), 0u) << O.Out;
        EXPECT_EQ(O.Err, "");
    }
    const Outcome Top = Kwelsp({"--help"});
    EXPECT_EQ(Top.Exit, 0);
    EXPECT_NE(Top.Out.find("Usage: kwelsp COMMAND"), std::string::npos);
}

// The one table in kwelsp.h, row by row, as "kwelsp codes" must print it.
std::vector<std::string> CodeRows() {
    // KWELSP_RESULT_CODES applies the macro it is given to each entry of the table, and CODE_ROW
    // turns an entry into one printed line. A code added to the table is therefore expected by the
    // tests without a change here.
    std::vector<std::string> Rows;
    // snprintf cuts a row that does not fit, newline included, so a name and meaning that together
    // outgrow this buffer need a larger one.
    char Line[256];
#define CODE_ROW(NAME, VALUE, TEXT)                                                                          \
    std::snprintf(Line, sizeof Line, "%-6d %-28s %s\n", VALUE, #NAME, TEXT);                                 \
    Rows.push_back(Line);
    KWELSP_RESULT_CODES(CODE_ROW)
#undef CODE_ROW
    return Rows;
}

TEST(ToolCodes, EveryCodeWithItsNameAndMeaning) {
    const std::vector<std::string> Rows = CodeRows();
    const Outcome All = Kwelsp({"codes"});
    EXPECT_EQ(All.Exit, 0) << All.Err;
    std::string Expected;
    for (const std::string &R : Rows)
        Expected += R;
    // Whole output against whole table: a missing, extra or reordered row fails, and so does
    // different column padding.
    EXPECT_EQ(All.Out, Expected);
    // CodeRows takes its text from the same header as the table, so this row is written out by
    // hand to pin the actual wording and column widths.
    EXPECT_NE(All.Out.find("-114   LSP_ERROR_SEND_RETRIES       the frame was still incomplete "
                           "after 100 further writes\n"),
              std::string::npos)
        << All.Out;

    // The rows come out in the order of the arguments. "--" is needed because the codes are
    // negative.
    const Outcome Some = Kwelsp({"codes", "--", "-2005", "-105"});
    EXPECT_EQ(Some.Exit, 0) << Some.Err;
    EXPECT_EQ(Some.Out, "-2005  LSP_ERROR_INVALID_HANDLE     the handle is negative or not "
                        "registered\n-105   LSP_ERROR_BAD_DATA           a frame or argument "
                        "is malformed\n");

    // Unnamed numbers are said to be so, and the named ones still shown.
    const Outcome Unnamed = Kwelsp({"codes", "--", "-1", "-114", "7"});
    // One unnamed number is enough for exit code 1, although the named one is still printed.
    // Compare "x" as an argument, which is not a number and gives 2.
    EXPECT_EQ(Unnamed.Exit, 1);
    // Index 7 must be the row of -114. Inserting or removing a row ahead of it in the table means
    // changing this index.
    EXPECT_EQ(Unnamed.Out, Rows[7]);
    // Each unnamed number gets its own line on standard error, and -1 gets an added explanation.
    EXPECT_EQ(Unnamed.Err, "kwelsp: -1 is not a named result code (-1 is a failed system call "
                           "passed through)\nkwelsp: 7 is not a named result code\n");
}

TEST_F(ToolFifo, RecvTimesOutWithoutPollingTheEmptyPipe) {
    const Outcome O = Kwelsp({"recv", Fifo, "--timeout", "200"});
    EXPECT_EQ(O.Exit, 1);
    // A receive on the empty FIFO would have printed the library's read
    // error: recv waited in poll instead.
    EXPECT_EQ(O.Err, "kwelsp: no message on " + Fifo + " within 200 ms\n");
    EXPECT_EQ(O.Out, "");

    // --timeout 0 still looks once.
    ASSERT_EQ(Kwelsp({"send", Fifo, "%L", "1"}).Exit, 0);
    // The same command is run twice: the first finds the waiting message and exits 0, the second
    // finds the FIFO empty and exits 1 without waiting.
    EXPECT_EQ(Kwelsp({"recv", Fifo, "--timeout", "0", "--count", "1"}).Exit, 0);
    EXPECT_EQ(Kwelsp({"recv", Fifo, "--timeout", "0", "--count", "1"}).Exit, 1);
}

// Writes broken frames straight into the FIFO through Holder, bypassing send, to see how recv
// reports them.
TEST_F(ToolFifo, DamagedFramesAreSkippedWithAReason) {
    struct Row {
        const char *What;
        // How much of the 32-byte header is written. It must not exceed the size of the struct,
        // since that many bytes are copied out of it.
        std::size_t HeaderBytes;
        // What the header claims, independent of PayloadBytes, which is what really follows it.
        int32_t DataLength;
        std::size_t PayloadBytes;
        std::string Message;
    };
    // The cases are 10 of 32 header bytes, 3 of 10 announced payload bytes, and a length of 20000,
    // which is above the limit of 16384.
    const Row Rows[] = {
        {"short header", 10, 0, 0, "short frame: the message arrived cut off"},
        {"short payload", 32, 10, 3, "short frame: the message arrived cut off"},
        {"impossible length", 32, 20000, 0,
         "the header announces more than 16384 payload bytes: payload not read, the stream "
         "is out of step"},
    };
    for (const Row &R : Rows) {
        SCOPED_TRACE(R.What);
        LSP_HEADER_PACKET H;
        // Clears the struct as a whole so that the bytes copied from it below are all defined and
        // every field not set is 0.
        std::memset(&H, 0, sizeof H);
        H.DataLength = R.DataLength;
        std::string Bytes(reinterpret_cast<const char *>(&H), R.HeaderBytes);
        Bytes.append(R.PayloadBytes, 'p');
        ASSERT_EQ(::write(Holder, Bytes.data(), Bytes.size()), static_cast<ssize_t>(Bytes.size()));
        // A damaged frame does not count towards -n 1. recv reports it, goes on waiting for a good
        // one, and fails when the 300 ms are over.
        const Outcome O = Kwelsp({"recv", Fifo, "-n", "1", "-t", "300"});
        EXPECT_EQ(O.Exit, 1);
        EXPECT_EQ(O.Out, "");
        EXPECT_EQ(O.Err, "kwelsp: " + Fifo + ": damaged frame skipped: " + R.Message +
                             "\nkwelsp: no message on " + Fifo + " within 300 ms\n");
        // Throws away whatever recv left behind, so that the next row starts at a frame boundary.
        // The loop ends because a read on the empty non-blocking Holder returns -1.
        char Drain[64];
        while (::read(Holder, Drain, sizeof Drain) > 0) {
        }
    }
}

TEST_F(ToolFifo, SendFailures) {
    // Nobody holds this FIFO: the message would vanish with the sender.
    const std::string Lonely = Dir.fifo("lonely");
    // Lonely exists but is held by nobody, so there is no reader to keep the frame, and send must
    // refuse.
    const Outcome NoReader = Kwelsp({"send", Lonely, "%L", "1"});
    EXPECT_EQ(NoReader.Exit, 1);
    EXPECT_NE(NoReader.Err.find("kwelsp: no process has the FIFO " + Lonely + " open"), std::string::npos)
        << NoReader.Err;

    // A full FIFO: nothing is written, and the message says why.
    const std::vector<char> Chunk(4096, 'x');
    // Nothing reads here, so the FIFO fills up until the non-blocking write fails and ends the
    // loop. With a blocking descriptor the test would hang at this point.
    while (::write(Holder, Chunk.data(), Chunk.size()) > 0) {
    }
    // Even this small frame of 32 + 9 bytes no longer fits. send reports that at once instead of
    // waiting for room.
    const Outcome Full = Kwelsp({"send", Fifo, "%L", "1"});
    EXPECT_EQ(Full.Exit, 1);
    EXPECT_NE(Full.Err.find("kwelsp: could not send to " + Fifo + ": pipe full"), std::string::npos)
        << Full.Err;
}

// What stands at a path: its type bits and size, or nothing.
struct Standing {
    bool Exists = false;
    mode_t Type = 0;
    off_t Size = 0;
    // Two absent paths compare equal, since both keep the default values. Permission bits, inode
    // and contents take no part in the comparison.
    bool operator==(const Standing &O) const {
        return Exists == O.Exists && Type == O.Type && Size == O.Size;
    }
};

// lstat describes a symbolic link itself and not its target. If the call fails for whatever
// reason, the path counts as absent.
Standing At(const std::string &Path) {
    Standing S;
    struct stat St;
    if (::lstat(Path.c_str(), &St) == 0) {
        S.Exists = true;
        S.Type = St.st_mode & S_IFMT;
        S.Size = St.st_size;
    }
    return S;
}

// Points each command at the wrong kind of path and checks that it explains itself, exits 1 and
// leaves the path as it was.
TEST(ToolFile, NoCommandServesOrMakesAnOrdinaryFile) {
    TempDir Dir;
    const std::string Missing = Dir.path("missing");
    const std::string Log = Dir.path("log");
    {
        const int Fd = ::open(Log.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(Fd, 0);
        // Ten bytes that do not form a frame give the file a known size, so an appended frame
        // would change what At reports.
        ASSERT_EQ(::write(Fd, "not frames", 10), 10);
        ::close(Fd);
    }
    const std::string Subdir = Dir.path("dir");
    ASSERT_EQ(::mkdir(Subdir.c_str(), 0700), 0);
    const std::string Fifo = Dir.fifo("fifo");
    // The test acts as the process that already reads this FIFO. The last echo row depends on it,
    // because --mkfifo must not take over a FIFO in use.
    const int Holder = ::open(Fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(Holder, 0);

    struct Row {
        std::vector<std::string> Args;
        std::string Path; // must stand as it stood before
        std::string Message;
    };
    const std::string DumpHint = " (a frame log is read with 'kwelsp dump')";
    // Path is the one compared before and after, which need not be the path the message is about:
    // in the last row the message names Fifo, while Missing must stay absent. In the row with
    // Missing and Log under --mkfifo, OUT is unusable, so no FIFO may remain at IN either.
    const Row Rows[] = {
        {{"send", Missing, "%L", "1"},
         Missing,
         "nothing is at " + Missing +
             ": no service has published this name; nothing was "
             "sent (--append-log writes the frame to a frame log file instead)"},
        {{"send", Log, "%L", "1"},
         Log,
         Log + " is an ordinary file, not a FIFO" + DumpHint + "; nothing was sent"},
        {{"send", Subdir}, Subdir, Subdir + " is a directory, not a FIFO; nothing was sent"},
        {{"send", Fifo, "--append-log", "%L", "1"},
         Fifo,
         Fifo + " is a FIFO, not a frame log (an ordinary file): send to it without "
                "--append-log"},
        {{"send", Subdir, "--append-log"},
         Subdir,
         Subdir + " is a directory, not a frame log (an ordinary file)"},
        {{"recv", Missing, "--timeout", "0"},
         Missing,
         "nothing is at " + Missing +
             ": no service has published this name (--mkfifo "
             "publishes a FIFO there)"},
        {{"recv", Log, "--timeout", "0"}, Log, Log + " is an ordinary file, not a FIFO" + DumpHint},
        {{"recv", Log, "--mkfifo", "--timeout", "0"},
         Log,
         Log + " is an ordinary file, not a FIFO" + DumpHint},
        {{"recv", Subdir, "--mkfifo", "--timeout", "0"}, Subdir, Subdir + " is a directory, not a FIFO"},
        {{"echo", Log, Fifo, "--count", "1"}, Log, Log + " is an ordinary file, not a FIFO" + DumpHint},
        {{"echo", Fifo, Missing, "--count", "1"}, Missing, "nothing is at " + Missing},
        {{"echo", Missing, Log, "--mkfifo", "--count", "1"}, Log, Log + " is an ordinary file, not a FIFO"},
        {{"echo", Fifo, Missing, "--mkfifo", "--count", "1"},
         Missing,
         Fifo + " is a FIFO another process reads"},
    };
    for (const Row &R : Rows) {
        SCOPED_TRACE(R.Args[0] + " " + R.Message);
        const Standing Before = At(R.Path);
        const Outcome O = Kwelsp(R.Args);
        EXPECT_EQ(O.Exit, 1);
        // Matches at the start of standard error only, so a row can leave out the end of a long
        // message.
        EXPECT_EQ(O.Err.rfind("kwelsp: " + R.Message, 0), 0u) << O.Err;
        EXPECT_EQ(O.Out, "");
        EXPECT_TRUE(At(R.Path) == Before);
        EXPECT_FALSE(Exists(Missing)); // nothing made is left behind
    }
    // The FIFO that echo would have served took nothing and was left alone.
    struct pollfd P = {Holder, POLLIN, 0};
    // Covers the send rows as well: a frame written to Fifo by any row would still be queued in
    // Holder.
    EXPECT_EQ(::poll(&P, 1, 0), 0);
    EXPECT_TRUE(At(Fifo).Type == S_IFIFO);
    ::close(Holder);
}

TEST(ToolFile, AppendLogWritesAFrameLogThatDumpReads) {
    TempDir Dir;
    const std::string Log = Dir.path("log");
    // The log does not exist yet, so the first --append-log creates it and the second send adds to
    // it.
    const Outcome Sent = Kwelsp({"send", Log, "--append-log", "--lsn", "1", "%L%S", "42", "abc"});
    ASSERT_EQ(Sent.Exit, 0) << Sent.Err;
    EXPECT_EQ(Sent.Err, "");
    EXPECT_TRUE(At(Log).Type == S_IFREG);
    ASSERT_EQ(Kwelsp({"send", Log, "--append-log", "--lsn", "2", "%L%S", "43", "def"}).Exit, 0);
    // Each frame is a 32-byte header and 13 payload bytes: 9 for %L, and 3 + 1 for a three-letter
    // %S. Two frames make 90 bytes, so nothing is stored between or after them.
    EXPECT_EQ(At(Log).Size, 2 * (32 + 13));

    const Outcome Dump = Kwelsp({"dump", Log, "-f", "%L%S"});
    EXPECT_EQ(Dump.Exit, 0) << Dump.Err;
    EXPECT_EQ(Lines(Dump.Out), 2u);
    EXPECT_NE(Dump.Out.find("lsn=1 rsn=0 op=0 rc=0 len=13 data=0x00000000 L=42 S=\"abc\"\n"),
              std::string::npos)
        << Dump.Out;
    EXPECT_NE(Dump.Out.find("lsn=2 rsn=0 op=0 rc=0 len=13 data=0x00000000 L=43 S=\"def\"\n"),
              std::string::npos)
        << Dump.Out;
    EXPECT_TRUE(Exists(Log)); // dump does not remove the name

    // A FIFO is no frame log; dump says so at once instead of waiting.
    const Outcome NotALog = Kwelsp({"dump", Dir.fifo("fifo")});
    // No process has this FIFO open, so a blocking open for reading would wait for a writer and
    // the test would not finish.
    EXPECT_EQ(NotALog.Exit, 1);
    EXPECT_NE(NotALog.Err.find("is not an ordinary file"), std::string::npos) << NotALog.Err;
}

// One frame in the middle does not fit the format. The frames after it must still be shown, and
// the mismatch must still decide the exit code.
TEST(ToolDump, FormatMismatchShowsEveryFrameAndFails) {
    TempDir Dir;
    const std::string Log = Dir.path("log");
    ASSERT_EQ(Kwelsp({"send", Log, "--append-log", "%L%S", "1", "abc"}).Exit, 0);
    ASSERT_EQ(Kwelsp({"send", Log, "--append-log", "%S", "abc"}).Exit, 0);
    ASSERT_EQ(Kwelsp({"send", Log, "--append-log", "%L%S", "3", "ghi"}).Exit, 0);
    ASSERT_EQ(Kwelsp({"send", Log, "--append-log"}).Exit, 0); // no payload: nothing to decode

    const Outcome O = Kwelsp({"dump", Log, "--format", "%L%S", "--json"});
    EXPECT_EQ(O.Exit, 1);
    // Only the second frame counts as failed. The bare fourth one has nothing to decode, but it is
    // included in the total of 4.
    EXPECT_EQ(O.Err, "kwelsp: " + Log + ": 1 of 4 frames did not decode under '%L%S'\n");
    // Under %L%S the second payload begins with "abc" where a number is expected, so it fails at
    // field 1 and offset 0 with no values decoded.
    EXPECT_EQ(Jq("[.values, .error]", O.Out), "[[1,\"abc\"],null]\n"
                                              "[[],\"field 1 (%L) at payload offset 0 is not a number\"]\n"
                                              "[[3,\"ghi\"],null]\n[[],null]");

    // Without a format there is nothing to mismatch.
    EXPECT_EQ(Kwelsp({"dump", Log}).Exit, 0);
    // The same log that just passed without a format fails with one, in text output as well as in
    // JSON.
    EXPECT_EQ(Kwelsp({"dump", Log, "--format", "%L%S"}).Exit, 1);
}

TEST(ToolDump, DamagedTailIsReportedWithItsOffset) {
    struct Row {
        const char *What;
        // The length written into the tail's header, whatever number of payload bytes really
        // follows.
        int32_t DataLength;
        std::size_t HeaderBytes;  // of the tail frame
        std::size_t PayloadBytes; // after a whole header
        // What dump must return: 1 for a damaged tail, 0 where the tail is a valid frame.
        int Exit;
        std::string Message;
    };
    // Two frames of 32 + 13 bytes come first: the tail starts at 90.
    const Row Rows[] = {
        {"short header", 0, 10, 0, 1, "truncated frame at offset 90: 10 of 32 header bytes"},
        {"short payload", 20, 32, 5, 1, "truncated frame at offset 90: 5 of 20 payload bytes"},
        {"impossible length", 20000, 32, 0, 1,
         "impossible DataLength 20000 in the frame at offset 90 (at most 16384)"},
        {"negative length is no payload", -7, 32, 0, 0, ""},
    };
    for (const Row &R : Rows) {
        SCOPED_TRACE(R.What);
        TempDir Dir;
        const std::string Log = Dir.path("log");
        ASSERT_EQ(Kwelsp({"send", Log, "--append-log", "%L%S", "1", "abc"}).Exit, 0);
        ASSERT_EQ(Kwelsp({"send", Log, "--append-log", "%L%S", "2", "def"}).Exit, 0);
        LSP_HEADER_PACKET Tail;
        std::memset(&Tail, 0, sizeof Tail);
        // Marks the tail so that the jq filter below can pick it out, since the two frames sent
        // before it have opCode 0.
        Tail.opCode = 9;
        Tail.DataLength = R.DataLength;
        std::string Bytes(reinterpret_cast<const char *>(&Tail), R.HeaderBytes);
        Bytes.append(R.PayloadBytes, 'p');
        // Appending puts the hand-made bytes directly after the two good frames.
        const int Fd = ::open(Log.c_str(), O_WRONLY | O_APPEND);
        ASSERT_EQ(::write(Fd, Bytes.data(), Bytes.size()), static_cast<ssize_t>(Bytes.size()));
        ::close(Fd);

        const Outcome O = Kwelsp({"dump", Log, "--format", "%L%S", "--json"});
        EXPECT_EQ(O.Exit, R.Exit);
        // Each of the two results is 9 characters long, and the newline between them makes 19. The
        // cut drops the third line, which appears only when the tail itself is printed as a frame.
        EXPECT_EQ(Jq(".values", O.Out).substr(0, 19), "[1,\"abc\"]\n[2,\"def\"]");
        if (R.Exit == 0) {
            EXPECT_EQ(O.Err, "");
            // No payload: nothing to decode, and no complaint about the format.
            EXPECT_EQ(Jq("select(.opCode == 9) | [.DataLength,.payload_hex,.values,.error]", O.Out),
                      "[-7,\"\",[],null]");
        } else {
            // The two good frames are still printed, and the damaged tail adds no record of its
            // own.
            EXPECT_EQ(Lines(O.Out), 2u);
            EXPECT_EQ(O.Err, "kwelsp: " + Log + ": " + R.Message + "\n");
        }
    }
}

// recv removes the FIFO it made when it is stopped by SIGTERM or SIGINT, and treats both as a
// normal end.
TEST(ToolPublish, MkfifoRemovesTheNameOnSignals) {
    for (const int Sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(Sig));
        TempDir Dir;
        const std::string Name = Dir.path("svc");
        // Without a count or a timeout this recv runs until it is signalled.
        Process Recv(kTool, {"recv", Name, "--mkfifo", "--format", "%L"});
        // Sending any earlier would fail, either because the name does not exist or because no
        // process reads it yet.
        ASSERT_TRUE(WaitUntil([&] { return Exists(Name) && HasReader(Name); }));
        struct stat St;
        ASSERT_EQ(::lstat(Name.c_str(), &St), 0);
        EXPECT_TRUE(S_ISFIFO(St.st_mode));
        ASSERT_EQ(Kwelsp({"send", Name, "%L", "5"}).Exit, 0);
        // The signal may be sent only after the message has been printed, or recv could end before
        // reading it. This also shows that output appears while recv is still running, not just at
        // its exit.
        ASSERT_TRUE(WaitUntil([&] { return Recv.Output().find("L=5\n") != std::string::npos; }));
        Recv.Signal(Sig);
        const Outcome O = Recv.Wait();
        // A process killed by the signal's default action would leave its FIFO behind. Exit code 0
        // and the missing name together show an orderly shutdown.
        EXPECT_EQ(O.Exit, 0) << O.Err;
        EXPECT_FALSE(Exists(Name));
    }
}

TEST(ToolPublish, MkfifoLeavesANameItDidNotMake) {
    TempDir Dir;
    const std::string Theirs = Dir.fifo("theirs");
    const int Holder = ::open(Theirs.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(Holder, 0);
    // This message stays queued while the next command is refused. The plain recv after that
    // succeeds only if the refused one did not consume it.
    ASSERT_EQ(Kwelsp({"send", Theirs, "%S", "x"}).Exit, 0);
    // Another process reads it: not published a second time...
    const Outcome Twice = Kwelsp({"recv", Theirs, "--mkfifo", "-n", "1", "-t", "5000"});
    EXPECT_EQ(Twice.Exit, 1);
    EXPECT_NE(Twice.Err.find("is a FIFO another process reads"), std::string::npos) << Twice.Err;
    // ...but read where it is, and left there.
    EXPECT_EQ(Kwelsp({"recv", Theirs, "-n", "1", "-t", "5000"}).Exit, 0);
    EXPECT_TRUE(Exists(Theirs));
    ::close(Holder);

    // A stale FIFO nobody reads (a killed service's) is replaced by a fresh
    // one, which is then the tool's to remove.
    const std::string Stale = Dir.fifo("stale");
    struct stat Before;
    ASSERT_EQ(::lstat(Stale.c_str(), &Before), 0);
    Process Fresh(kTool, {"recv", Stale, "--mkfifo", "-n", "1"});
    // Nobody holds the stale FIFO, so a reader can appear only once the new recv has opened the
    // name.
    ASSERT_TRUE(WaitUntil([&] { return HasReader(Stale); }));
    struct stat After;
    ASSERT_EQ(::lstat(Stale.c_str(), &After), 0);
    // A different inode number shows that another file now stands at the path, and that the old
    // FIFO was not simply reused.
    EXPECT_NE(After.st_ino, Before.st_ino);
    // A bare header is a complete message, enough to satisfy -n 1 and let recv finish.
    ASSERT_EQ(Kwelsp({"send", Stale}).Exit, 0);
    EXPECT_EQ(Fresh.Wait().Exit, 0);
    EXPECT_FALSE(Exists(Stale));

    // Its own FIFO goes also when recv ends by its count.
    const std::string Mine = Dir.path("mine");
    // Here recv leaves by its count and not by a signal, so removal of the name is checked on that
    // path too.
    Process Recv(kTool, {"recv", Mine, "--mkfifo", "-n", "1"});
    ASSERT_TRUE(WaitUntil([&] { return Exists(Mine) && HasReader(Mine); }));
    ASSERT_EQ(Kwelsp({"send", Mine}).Exit, 0);
    EXPECT_EQ(Recv.Wait().Exit, 0);
    EXPECT_FALSE(Exists(Mine));
}

// echo copies header fields and payload from IN to OUT, for a message with a payload and for one
// without.
TEST(ToolEcho, SendsEachMessageBack) {
    TempDir Dir;
    const std::string In = Dir.path("in"), Out = Dir.path("out");
    Process Echo(kTool, {"echo", In, Out, "--mkfifo"});
    // Both FIFOs need a reader before the first send. echo holds OUT open itself, so its replies
    // wait there until the recv below collects them.
    ASSERT_TRUE(WaitUntil([&] { return HasReader(In) && HasReader(Out); }));
    ASSERT_EQ(Kwelsp({"send", In, "--lsn", "4", "--op", "2", "%L%S", "9", "x"}).Exit, 0);
    ASSERT_EQ(Kwelsp({"send", In, "--lsn", "5"}).Exit, 0);
    const Outcome Replies = Kwelsp({"recv", Out, "-n", "2", "-t", "5000", "-j"});
    ASSERT_EQ(Replies.Exit, 0) << Replies.Err;
    // The first payload is 9 bytes for %L 9 (seven spaces, the digit, a zero byte) and 2 for "x",
    // 11 in all. The replies keep the order of the requests.
    EXPECT_EQ(Jq("[.LocalSequenceNumber,.opCode,.DataLength,.payload_hex]", Replies.Out),
              "[4,2,11,\"2020202020202039007800\"]\n[5,0,0,\"\"]");
    Echo.Signal(SIGTERM);
    EXPECT_EQ(Echo.Wait().Exit, 0);
    // Both names were made by this echo under --mkfifo, so both have to be gone after it stops.
    EXPECT_FALSE(Exists(In));
    EXPECT_FALSE(Exists(Out));
}

TEST(ToolEcho, ServesFifosItDidNotMakeAndLeavesThem) {
    TempDir Dir;
    const std::string In = Dir.fifo("in"), Out = Dir.fifo("out");
    // The service that published the names holds them open.
    const int HoldIn = ::open(In.c_str(), O_RDWR | O_NONBLOCK);
    const int HoldOut = ::open(Out.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(HoldIn, 0);
    ASSERT_GE(HoldOut, 0);
    // There is no --mkfifo here, so echo uses the names as they stand and must leave them. The
    // count makes it end by itself after one message.
    Process Echo(kTool, {"echo", In, Out, "--count", "1"});
    ASSERT_EQ(Kwelsp({"send", In, "--lsn", "3", "%S", "ping"}).Exit, 0);
    const Outcome Echoed = Echo.Wait();
    EXPECT_EQ(Echoed.Exit, 0) << Echoed.Err;
    const Outcome Reply = Kwelsp({"recv", Out, "-n", "1", "-t", "5000", "-f", "%S", "-j"});
    ASSERT_EQ(Reply.Exit, 0) << Reply.Err;
    EXPECT_EQ(Jq("[.LocalSequenceNumber,.values]", Reply.Out), "[3,[\"ping\"]]");
    // echo has exited by now, so a FIFO still standing here was not removed on its way out.
    EXPECT_TRUE(At(In).Type == S_IFIFO);
    EXPECT_TRUE(At(Out).Type == S_IFIFO);
    ::close(HoldIn);
    ::close(HoldOut);
}

TEST(ToolDemo, RunsAndRemovesEverything) {
    TempDir Dir;
    // Points the demo's temporary files at a directory that belongs to this test, so the last
    // check can look there for leftovers.
    const std::string Tmp = "TMPDIR=" + Dir.path();
    const Outcome O = Kwelsp({"demo"}, {Tmp});
    EXPECT_EQ(O.Exit, 0) << O.Err;
    EXPECT_EQ(O.Err, "");
    // Each text stops at "round trip " because the time after it differs from run to run. The 21
    // bytes are 9 for %L, 9 + 1 for "request 1" and 2 for %B.
    for (const char *Exchange : {"#1  sent L=-1500 S=\"request 1\" B=true (21 bytes)  reply "
                                 "L=-1500 S=\"request 1\" B=true  round trip ",
                                 "#5  sent L=2500 S=\"request 5\" B=true (21 bytes)  reply "
                                 "L=2500 S=\"request 5\" B=true  round trip "})
        EXPECT_NE(O.Out.find(Exchange), std::string::npos) << O.Out;
    EXPECT_NE(O.Out.find("5 of 5 replies matched their requests"), std::string::npos) << O.Out;
    // The exact count catches stray output on a successful run. It has to change if the demo
    // prints another line.
    EXPECT_EQ(Lines(O.Out), 8u) << O.Out;

    // Traces go to standard error; standard output keeps only results.
    const Outcome Traced = Kwelsp({"demo", "--count", "2", "--trace"}, {Tmp});
    EXPECT_EQ(Traced.Exit, 0) << Traced.Err;
    EXPECT_NE(Traced.Err.find("We have arrived in SendLSPDataRaw()\n"), std::string::npos);
    // The binding reads frames itself: only the sends go through a traced
    // library call.
    EXPECT_NE(Traced.Err.find("SendLSPDataRaw Outgoing Local SequenceNumber is 2\n"), std::string::npos);
    EXPECT_EQ(Traced.Out.find("SendLSPDataRaw"), std::string::npos) << Traced.Out;
    EXPECT_NE(Traced.Out.find("2 of 2 replies matched"), std::string::npos) << Traced.Out;

    // Nothing is left in the temp dir: no directory, no FIFO.
    EXPECT_EQ(Process("find", {Dir.path(), "-mindepth", "1"}).Wait().Out, "");
}

// The attack: another user plants a FIFO in a shared directory (as /tmp)
// and reads it. send refuses it, naming its owner, and sends nothing; with
// --owner naming that user (by name or uid) the frame goes.
TEST(ToolOwner, SendRefusesAFifoOfAnotherUserUnlessNamedItsOwner) {
    // Needs one account other than the user running the test. Where none can be used the test is
    // skipped, with the reason given.
    kwelsp_test::OtherUsers Users(1);
    if (!Users.Available())
        GTEST_SKIP() << Users.WhyNot();
    const kwelsp_test::TestUser &Attacker = Users[0];
    TempDir Dir;
    // Search permission for others lets the second user reach the shared directory below without
    // being able to list this one.
    ASSERT_EQ(::chmod(Dir.path().c_str(), 0711), 0);
    const std::string Shared = Dir.path("tmp");
    ASSERT_EQ(::mkdir(Shared.c_str(), 0700), 0);
    // mkdir applies the umask to its mode, but chmod does not, so the world-writable and sticky
    // bits are set in a second step.
    ASSERT_EQ(::chmod(Shared.c_str(), 01777), 0);
    const std::string Planted = Shared + "/svc";
    // Said carries the child's answers to the test, and Go carries the test's signal to the child.
    // Together they fix the order: FIFO ready, then all sends, then the count.
    int Said[2], Go[2];
    ASSERT_EQ(::pipe(Said), 0);
    ASSERT_EQ(::pipe(Go), 0);
    // The attacker: plants the FIFO, reads it, and when told, says how many
    // bytes reached it.
    const pid_t Mallory = kwelsp_test::StartChildAs(Attacker, [&] {
        ::close(Said[0]);
        ::close(Go[1]);
        // The second call sets 0622 exactly, since the umask would take the write bits for others
        // from the mkfifo mode, and the test's user could then not open the FIFO at all. The
        // numbers returned tell apart which step of the child failed.
        if (::mkfifo(Planted.c_str(), 0622) != 0 || ::chmod(Planted.c_str(), 0622) != 0)
            return 1;
        // Open for reading and writing, the child counts as a reader and keeps the frames queued.
        // It never reads them, so the count at the end covers everything that arrived.
        const int Fd = ::open(Planted.c_str(), O_RDWR | O_NONBLOCK);
        char Byte;
        // Sends one byte to say that the FIFO is ready, then blocks until the test writes to Go
        // after its last send.
        if (Fd < 0 || ::write(Said[1], "r", 1) != 1 || ::read(Go[0], &Byte, 1) != 1)
            return 2;
        // Stays -1 if the ioctl fails, a value that cannot be mistaken for a byte count.
        int Queued = -1;
        ::ioctl(Fd, FIONREAD, &Queued);
        return ::write(Said[1], &Queued, sizeof Queued) == sizeof Queued ? 0 : 3;
    });
    ::close(Said[1]);
    ::close(Go[0]);
    char Ready = 0;
    // The test has closed its own copy of the writing end, so if the child dies early this read
    // returns 0 and fails instead of waiting for good.
    ASSERT_EQ(::read(Said[0], &Ready, 1), 1);

    const Outcome Refused = Kwelsp({"send", Planted, "%S", "password=hunter2"});
    EXPECT_EQ(Refused.Exit, 1);
    EXPECT_EQ(Refused.Err, "kwelsp: " + Planted + " belongs to another user, uid " +
                               std::to_string(Attacker.Uid) + " (" + Attacker.Name +
                               "): nothing was sent (a FIFO is trusted when it is yours, root's or its "
                               "directory owner's; --owner USER names the user whose service this is)\n");
    // --owner admits the named user and not just any owner: the FIFO belongs to neither root nor
    // an account that was named, so it is refused again.
    const Outcome Wrong = Kwelsp({"send", Planted, "--owner", "0", "%S", "password=hunter2"});
    EXPECT_EQ(Wrong.Exit, 1);
    EXPECT_NE(Wrong.Err.find("not to the owner given, uid 0 (root)"), std::string::npos) << Wrong.Err;
    const Outcome Bad = Kwelsp({"send", Planted, "--owner", "no-such-user-here", "%S", "x"});
    // A user name that does not exist is bad usage, hence 2 and not the 1 of a refused FIFO.
    EXPECT_EQ(Bad.Exit, 2) << Bad.Err;
    // The same account is given once by name and once by number, so two frames are delivered.
    for (const std::string &Named : {Attacker.Name, std::to_string(Attacker.Uid)}) {
        const Outcome Meant = Kwelsp({"send", Planted, "--owner", Named, "%S", "meant"});
        EXPECT_EQ(Meant.Exit, 0) << Meant.Err;
    }
    // Releases the child to take its count, now that all commands have finished.
    ASSERT_EQ(::write(Go[1], "x", 1), 1);
    int Queued = -1;
    ASSERT_EQ(::read(Said[0], &Queued, sizeof Queued), static_cast<ssize_t>(sizeof Queued));
    // Each accepted frame is a 32-byte header and 6 payload bytes, because sizeof includes the
    // zero byte of "meant". Two of them make 76, and a refused frame that got through would raise
    // the sum.
    EXPECT_EQ(Queued, 2 * static_cast<int>(LSP_HEADER_SIZE + sizeof "meant")) << "the refused secret arrived";
    EXPECT_EQ(kwelsp_test::WaitChild(Mallory), 0);
    ::close(Said[0]);
    ::close(Go[1]);
}

} // namespace
