// bench_ipc.cpp - the two measurements between a parent and a child made
// with fork: ping-pong round trips and one-way streaming. Each row runs one
// transport at one payload size with one waiting strategy; the rows of one
// size and strategy follow each other, so that they compare within a run.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "bench.h"

namespace bench {

namespace {

// What the child tells the parent at the end of a row.
struct ChildReport {
    int32_t Ok;
    int64_t Retries;
    char Why[240];
};

volatile sig_atomic_t ChildPid = 0;
char CurrentRow[128] = "";

void OnRowTimeout(int) {
    static const char Text[] = "kwelsp-bench: timed out: ";
    ssize_t Ignored = ::write(STDERR_FILENO, Text, sizeof Text - 1);
    Ignored = ::write(STDERR_FILENO, CurrentRow, std::strlen(CurrentRow));
    Ignored = ::write(STDERR_FILENO, "\n", 1);
    (void)Ignored;
    if (ChildPid > 0)
        ::kill(ChildPid, SIGKILL);
    ::_exit(3);
}

bool WriteAll(int Fd, const void *Data, std::size_t Size) {
    const char *P = static_cast<const char *>(Data);
    while (Size > 0) {
        const ssize_t N = ::write(Fd, P, Size);
        if (N < 0 && errno == EINTR)
            continue;
        if (N <= 0)
            return false;
        P += N;
        Size -= static_cast<std::size_t>(N);
    }
    return true;
}

bool ReadAll(int Fd, void *Data, std::size_t Size) {
    char *P = static_cast<char *>(Data);
    while (Size > 0) {
        const ssize_t N = ::read(Fd, P, Size);
        if (N < 0 && errno == EINTR)
            continue;
        if (N <= 0)
            return false;
        P += N;
        Size -= static_cast<std::size_t>(N);
    }
    return true;
}

// Both sides have opened their ends before either sends: a FIFO whose last
// descriptor closes drops what it held, and the library's close removes the
// name that the late side would open.
// A side that could not open says so, and neither side then waits for
// frames that will never come.
bool Barrier(int Control, bool Ready = true) {
    const char Byte = Ready ? 'r' : 'x';
    char Got = 0;
    return WriteAll(Control, &Byte, 1) && ReadAll(Control, &Got, 1) && Ready && Got == 'r';
}

void PutSequence(Frame &F, int32_t Seq) {
    F.header()->LocalSequenceNumber = Seq;
    std::memcpy(F.payload(), &Seq, sizeof Seq);
}

int32_t PayloadSequence(const unsigned char *Payload) {
    int32_t Seq;
    std::memcpy(&Seq, Payload, sizeof Seq);
    return Seq;
}

int32_t PayloadSequence(Frame &F) {
    return PayloadSequence(F.payload());
}

// Sends F, waiting for room first; counts retries in the channel end.
bool SendFrame(ChannelEnd &E, Frame &F, Wait How) {
    for (;;) {
        if (!E.WaitWritable(How, F.size())) {
            if (E.Error.empty())
                E.Error = "wait for room failed";
            return false;
        }
        switch (E.Send(F)) {
        case SendResult::Sent:
            return true;
        case SendResult::Retry:
            continue;
        case SendResult::Failed:
            return false;
        }
    }
}

// Receives one frame into F and checks its length: the payload length the
// transport returned and the header's DataLength must both be Payload.
// With InPlace the payload may stay in the channel end's buffer, where InPlace
// then points.
bool ReceiveFrame(ChannelEnd &E, Frame &F, Wait How, long Payload, const unsigned char **InPlace = nullptr) {
    long Got;
    if (How == Wait::Spin) {
        Got = E.ReceiveSpinning(F);
        if (InPlace)
            *InPlace = F.payload();
    } else {
        if (!E.WaitReadable(How)) {
            if (E.Error.empty())
                E.Error = "wait for data failed";
            return false;
        }
        Got = InPlace ? E.ReceiveInPlace(F, *InPlace) : E.Receive(F);
    }
    if (Got < 0)
        return false;
    if (Got != Payload || F.header()->DataLength != Payload) {
        E.Error = "frame of " + std::to_string(Got) + " bytes (header says " +
                  std::to_string(F.header()->DataLength) + "), expected " + std::to_string(Payload);
        return false;
    }
    return true;
}

// Standard output sent to /dev/null while it lives, and back after: every
// row runs under one, in both processes. In a spin row every receive on an
// empty pipe prints the library's two messages of an empty poll, and in any
// row a receive whose frame's rest is still on its way (its sender met a
// full pipe) prints one for each read that found nothing yet: they go
// nowhere, and the cost of making them is part of what the row measures
// (KWELSP_MESSAGES=off measures the row without it).
class QuietStdout {
public:
    explicit QuietStdout(bool Quiet) {
        if (!Quiet)
            return;
        std::fflush(stdout);
        const int Null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        Saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        if (Null >= 0 && Saved_ >= 0)
            ::dup2(Null, STDOUT_FILENO);
        if (Null >= 0)
            ::close(Null);
    }
    ~QuietStdout() {
        if (Saved_ < 0)
            return;
        std::fflush(stdout);
        ::dup2(Saved_, STDOUT_FILENO);
        ::close(Saved_);
    }
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

private:
    int Saved_ = -1;
};

struct Side {
    Transport &T;
    Wait How;
    long Payload;
    long Warmup;
    long Count;
    // Child processes, each running the child's body (several senders into
    // one receiver); Index is the one running it.
    int Children = 1;
    int Index = 0;
};

using SideBody = std::function<bool(const Side &, ChannelEnd &, int Control, std::string &Why)>;

// Runs one row: Child in S.Children forked children, Parent here; returns
// the parent's verdict, with the children's reports merged in (their
// retries added up).
bool RunRow(const Options &O, const Side &S, const std::string &Dir, const SideBody &Parent,
            const SideBody &Child, ChildReport &Report, std::string &Why) {
    if (!S.T.Prepare(Dir, static_cast<std::size_t>(S.Payload))) {
        Why = "prepare failed: " + (S.T.Error.empty() ? std::string(std::strerror(errno)) : S.T.Error);
        S.T.Cleanup();
        return false;
    }
    const int Count = std::max(1, S.Children);
    std::vector<int> Controls; // the parent's ends, one per child
    std::vector<pid_t> Pids;
    auto Abandon = [&](const char *What) {
        Why = What;
        for (pid_t Pid : Pids) {
            ::kill(Pid, SIGKILL);
            while (::waitpid(Pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        for (int Fd : Controls)
            ::close(Fd);
        S.T.Cleanup();
        return false;
    };
    const QuietStdout Quiet(true);
    for (int K = 0; K < Count; ++K) {
        int Control[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Control) != 0)
            return Abandon("socketpair failed");
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t Pid = ::fork();
        if (Pid < 0) {
            ::close(Control[0]);
            ::close(Control[1]);
            return Abandon("fork failed");
        }
        if (Pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(Control[0]);
            for (int Fd : Controls)
                ::close(Fd);
            if (O.Pin)
                PinToCpu((AllowedCpuCount() >= 3 ? 2 + K : 1 + K) % AllowedCpuCount());
            Side Mine = S;
            Mine.Index = K;
            ChildReport R{};
            std::string ChildWhy;
            {
                std::unique_ptr<ChannelEnd> E = S.T.Open(1);
                if (!E) {
                    ChildWhy = "child open failed: " + S.T.Error;
                    Barrier(Control[1], false);
                } else {
                    R.Ok = Child(Mine, *E, Control[1], ChildWhy) ? 1 : 0;
                    R.Retries = E->Retries;
                    if (!R.Ok && ChildWhy.empty())
                        ChildWhy = E->Error;
                    // Keep the channel end until the parent has taken every
                    // frame: a sender closing early may drop what it still
                    // queues (ZeroMQ does, after its linger time).
                    char Done = 0;
                    ReadAll(Control[1], &Done, 1);
                }
            }
            std::snprintf(R.Why, sizeof R.Why, "%s", ChildWhy.c_str());
            WriteAll(Control[1], &R, sizeof R);
            ::_exit(R.Ok ? 0 : 1);
        }
        ::close(Control[1]);
        Controls.push_back(Control[0]);
        Pids.push_back(Pid);
    }

    ChildPid = Pids[0];
    bool Ok = false;
    {
        std::unique_ptr<ChannelEnd> E = S.T.Open(0);
        if (!E) {
            Why = "open failed: " + S.T.Error;
            for (int Fd : Controls)
                Barrier(Fd, false);
        } else {
            // Every child but the first meets the parent here; the first
            // meets it in Parent's own barrier, once it is ready.
            bool Met = true;
            for (std::size_t K = 1; K < Controls.size(); ++K)
                Met = Barrier(Controls[K]) && Met;
            Ok = Met && Parent(S, *E, Controls[0], Why);
            if (!Met && Why.empty())
                Why = "a sender could not open";
            if (!Ok && Why.empty())
                Why = E->Error;
            if (Ok) {
                const char Done = 'd';
                for (int Fd : Controls)
                    WriteAll(Fd, &Done, 1);
            }
        }
    }
    if (!Ok)
        for (pid_t Pid : Pids)
            ::kill(Pid, SIGKILL); // it may be spinning on a frame that never comes
    std::memset(&Report, 0, sizeof Report);
    Report.Ok = 1;
    bool Reported = true;
    for (std::size_t K = 0; K < Controls.size(); ++K) {
        ChildReport One{};
        const bool Got = ReadAll(Controls[K], &One, sizeof One);
        ::close(Controls[K]);
        Reported = Reported && Got;
        Report.Retries += One.Retries;
        if (Got && !One.Ok && Report.Ok) {
            Report.Ok = 0;
            std::memcpy(Report.Why, One.Why, sizeof Report.Why);
        }
    }
    for (pid_t Pid : Pids) {
        int Status = 0;
        while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
        }
    }
    ChildPid = 0;
    S.T.Cleanup();
    if (Ok && (!Reported || !Report.Ok)) {
        Why = std::string("child: ") + (Reported ? Report.Why : "no report");
        Ok = false;
    } else if (!Ok && Reported && Report.Why[0] != '\0') {
        Why += std::string(" (child: ") + Report.Why + ")";
    }
    return Ok;
}

// ---------------------------------------------------------------------------
// Ping-pong

bool PingParent(const Side &S, ChannelEnd &E, int Control, std::string &Why, std::vector<uint32_t> &Samples) {
    if (!Barrier(Control)) {
        Why = "the other side could not open";
        return false;
    }
    Frame Out(static_cast<std::size_t>(S.Payload));
    Frame In(static_cast<std::size_t>(S.Payload));
    Out.header()->DataLength = static_cast<int32_t>(S.Payload);
    Samples.clear();
    Samples.reserve(static_cast<std::size_t>(S.Count));
    const long Total = S.Warmup + S.Count;
    for (long I = 0; I < Total; ++I) {
        PutSequence(Out, static_cast<int32_t>(I));
        const uint64_t T0 = NowNs();
        if (!SendFrame(E, Out, S.How) || !ReceiveFrame(E, In, S.How, S.Payload))
            return false;
        const uint64_t T1 = NowNs();
        if (PayloadSequence(In) != I || In.header()->LocalSequenceNumber != I) {
            Why =
                "echo of round trip " + std::to_string(I) + " carried " + std::to_string(PayloadSequence(In));
            return false;
        }
        if (I >= S.Warmup)
            Samples.push_back(static_cast<uint32_t>(T1 - T0));
    }
    return true;
}

bool PingChild(const Side &S, ChannelEnd &E, int Control, std::string &Why) {
    if (!Barrier(Control)) {
        Why = "the other side could not open";
        return false;
    }
    Frame F(static_cast<std::size_t>(S.Payload));
    const long Total = S.Warmup + S.Count;
    for (long I = 0; I < Total; ++I)
        if (!ReceiveFrame(E, F, S.How, S.Payload) || !SendFrame(E, F, S.How))
            return false;
    return true;
}

// ---------------------------------------------------------------------------
// Streaming: the child sends, the parent receives and checks every frame.

// With several senders each sends its share of the warmup and of the
// count, its index in SrcHandle and its own sequence numbers.
long WarmupPerSender(const Side &S) {
    return S.Warmup / std::max(1, S.Children);
}
long CountPerSender(const Side &S) {
    return std::max(1L, S.Count / std::max(1, S.Children));
}

bool StreamParent(const Side &S, ChannelEnd &E, int Control, std::string &Why, double &Seconds) {
    if (!Barrier(Control)) {
        Why = "the other side could not open";
        return false;
    }
    Frame F(static_cast<std::size_t>(S.Payload));
    const int Senders = std::max(1, S.Children);
    const long Warmup = WarmupPerSender(S) * Senders;
    const long Total = (WarmupPerSender(S) + CountPerSender(S)) * Senders;
    std::vector<int32_t> Next(static_cast<std::size_t>(Senders), 0);
    uint64_t T0 = NowNs();
    for (long I = 0; I < Total; ++I) {
        const unsigned char *Payload = nullptr;
        if (!ReceiveFrame(E, F, S.How, S.Payload, &Payload))
            return false;
        const int32_t From = F.header()->SrcHandle;
        if (From < 0 || From >= Senders) {
            Why = "frame " + std::to_string(I) + " came from sender " + std::to_string(From);
            return false;
        }
        int32_t &Want = Next[static_cast<std::size_t>(From)];
        if (PayloadSequence(Payload) != Want || F.header()->LocalSequenceNumber != Want) {
            Why = "frame " + std::to_string(Want) + " of sender " + std::to_string(From) +
                  " carried sequence number " + std::to_string(PayloadSequence(Payload));
            return false;
        }
        ++Want;
        if (I + 1 == Warmup)
            T0 = NowNs();
    }
    Seconds = static_cast<double>(NowNs() - T0) / 1e9;
    return true;
}

bool StreamChild(const Side &S, ChannelEnd &E, int Control, std::string &Why) {
    if (!Barrier(Control)) {
        Why = "the other side could not open";
        return false;
    }
    Frame F(static_cast<std::size_t>(S.Payload));
    F.header()->DataLength = static_cast<int32_t>(S.Payload);
    F.header()->SrcHandle = S.Index;
    const long Total = WarmupPerSender(S) + CountPerSender(S);
    for (long I = 0; I < Total; ++I) {
        PutSequence(F, static_cast<int32_t>(I));
        if (!SendFrame(E, F, S.How))
            return false;
    }
    if (!E.Flush(S.How)) {
        if (E.Error.empty())
            E.Error = "flush failed";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------

Wait WaitFromName(const std::string &Name) {
    return Name == "busy" ? Wait::Busy : Name == "spin" ? Wait::Spin : Wait::Block;
}

// One transport's row in a group, with what its rounds gathered.
struct Entry {
    Row R;
    std::unique_ptr<Transport> T;
    std::vector<uint32_t> Samples; // round trips, ns
    std::vector<double> Rates;     // streaming, messages per second per round
    long Retries = 0;
};

// Makes the entry for a row; a transport that is not built or cannot carry
// this size leaves the row skipped with the reason.
Entry MakeEntry(const char *Test, long Size, const std::string &WaitName, const std::string &Name) {
    Entry E;
    E.R.Test = Test;
    E.R.Size = SizeLabel(Size);
    E.R.Wait = WaitName;
    E.R.Transport = Name;
    // The binding is measured against the C calls it is built on; several
    // senders against the pipe with one.
    E.R.Reference = Name == "kwelsp-cxx" ? "kwelsp" : "raw-pipe";
    const bool Several = std::strcmp(Test, "streams") == 0;
    if (Several && Name != "kwelsp-cxx")
        E.R.ReferenceTest = "stream";
    E.T = MakeTransport(Name);
    if (!E.T) {
        E.R.Skipped = true;
        E.R.Note = NotBuiltReason(Name);
        return E;
    }
    if (WaitName == "spin" && !E.T->Spins()) {
        E.R.Skipped = true;
        E.R.Note = "skipped: receives only after a poll";
        E.T.reset();
        return E;
    }
    std::string Why = E.T->Unusable(static_cast<std::size_t>(Size));
    if (Why.empty() && Several)
        Why = E.T->NoSeveralSenders(static_cast<std::size_t>(Size));
    if (!Why.empty()) {
        E.R.Skipped = true;
        E.R.Note = "skipped: " + Why;
        E.T.reset();
    }
    return E;
}

void Fail(Entry &E, const std::string &Why) {
    E.R.Note = "FAILED: " + Why;
    E.R.Skipped = true;
    E.T.reset();
    CountFailure();
    Note("  %s %s %s %s: %s\n", E.R.Test.c_str(), E.R.Size.c_str(), E.R.Wait.c_str(), E.R.Transport.c_str(),
         Why.c_str());
}

void InstallTimeout() {
    struct sigaction A {};
    A.sa_handler = OnRowTimeout;
    sigemptyset(&A.sa_mask);
    ::sigaction(SIGALRM, &A, nullptr);
}

// Runs the rows of one size and waiting strategy in rounds: every round runs
// each transport once for its share of the count, so that the machine's
// drift falls on all of them alike.
template <typename RoundFn>
void RunGroup(const Options &O, std::vector<Entry> &Group, long Total, RoundFn Round) {
    const long Rounds = std::max(1L, std::min<long>(O.Rounds, Total));
    for (long K = 0; K < Rounds; ++K) {
        const long Share = Total / Rounds + (K < Total % Rounds ? 1 : 0);
        for (Entry &E : Group) {
            if (!E.T)
                continue;
            std::snprintf(CurrentRow, sizeof CurrentRow, "%s %s %s %s round %ld", E.R.Test.c_str(),
                          E.R.Size.c_str(), E.R.Wait.c_str(), E.R.Transport.c_str(), K + 1);
            ::alarm(O.RowTimeout);
            std::string Why;
            const bool Ok = Round(E, Share, Why);
            ::alarm(0);
            if (!Ok)
                Fail(E, Why);
        }
    }
}

std::vector<Entry> MakeGroup(const Options &O, const char *Test, long Size, const std::string &WaitName) {
    std::vector<Entry> Group;
    for (const std::string &Name : O.Transports) {
        Entry E = MakeEntry(Test, Size, WaitName, Name);
        // Batching rows stream only; in a round trip they would be the
        // unbatched transport with a copy more.
        if (std::strcmp(Test, "rtt") == 0 && E.T && E.T->Batches())
            continue;
        Group.push_back(std::move(E));
    }
    Note("%s %s %s\n", Test, SizeLabel(Size).c_str(), WaitName.c_str());
    return Group;
}

} // namespace

void RunRoundTrips(const Options &O, Table &T) {
    TempDir Dir;
    InstallTimeout();
    for (long Size : O.Sizes)
        for (const std::string &WaitName : O.Waits) {
            std::vector<Entry> Group = MakeGroup(O, "rtt", Size, WaitName);
            RunGroup(O, Group, O.RoundTrips, [&](Entry &E, long Count, std::string &Why) {
                const Side S{*E.T, WaitFromName(WaitName), Size, O.Warmup, Count};
                const SideBody Parent = [&E](const Side &Sd, ChannelEnd &Ep, int C, std::string &W) {
                    std::vector<uint32_t> Round;
                    const bool Ok = PingParent(Sd, Ep, C, W, Round);
                    E.Samples.insert(E.Samples.end(), Round.begin(), Round.end());
                    return Ok;
                };
                ChildReport Report{};
                return RunRow(O, S, Dir.path(), Parent, PingChild, Report, Why);
            });
            for (Entry &E : Group) {
                if (E.T) {
                    E.R.A = {"median", Quantile(E.Samples, 0.5) / 1000.0, "us", 0, true};
                    E.R.B = {"p99", Quantile(E.Samples, 0.99) / 1000.0, "us", 0, true};
                }
                T.Add(E.R);
            }
        }
}

namespace {

// The streaming rows of one test: Senders children send, the parent takes
// every frame.
void RunStreamingRows(const Options &O, Table &T, const char *Test, int Senders) {
    TempDir Dir;
    InstallTimeout();
    for (long Size : O.Sizes)
        for (const std::string &WaitName : O.Waits) {
            std::vector<Entry> Group = MakeGroup(O, Test, Size, WaitName);
            RunGroup(O, Group, O.StreamMessages, [&](Entry &E, long Count, std::string &Why) {
                const Side S{*E.T, WaitFromName(WaitName), Size, O.Warmup, Count, Senders, 0};
                double Seconds = 0;
                const SideBody Parent = [&Seconds](const Side &Sd, ChannelEnd &Ep, int C, std::string &W) {
                    return StreamParent(Sd, Ep, C, W, Seconds);
                };
                ChildReport Report{};
                const bool Ok = RunRow(O, S, Dir.path(), Parent, StreamChild, Report, Why);
                if (Ok) {
                    E.Rates.push_back(static_cast<double>(CountPerSender(S) * Senders) / Seconds);
                    E.Retries += static_cast<long>(Report.Retries);
                }
                return Ok;
            });
            for (Entry &E : Group) {
                if (E.T) {
                    std::sort(E.Rates.begin(), E.Rates.end());
                    const double Rate = E.Rates[E.Rates.size() / 2];
                    E.R.A = {"rate", Rate / 1000.0, "kmsg/s", 0, true};
                    E.R.B = {"payload", Rate * static_cast<double>(Size) / 1e6, "MB/s", 0, true};
                    E.R.Note = E.T->RetryName() + ": " + std::to_string(E.Retries);
                }
                T.Add(E.R);
            }
        }
}

} // namespace

void RunStreaming(const Options &O, Table &T) {
    RunStreamingRows(O, T, "stream", 1);
}

void RunSeveralSenders(const Options &O, Table &T) {
    RunStreamingRows(O, T, "streams", O.Senders);
}

} // namespace bench
