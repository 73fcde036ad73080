// bench_scale.cpp - the cost of opening and then closing many transports,
// beside the system calls alone (open(2) with the library's flags, then
// close(2) and unlink(2), which the library's close also makes). The
// difference is the registry's: an open appends at the tail of a list it
// walks from the head, so its cost grows with the number already open.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench.h"
#include "kwelsptransport.h"

namespace bench {

namespace {

constexpr int kRepetitions = 3;
constexpr int kLibraryOpenFlags = O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK | O_DSYNC;

// Makes room for Count more descriptors, raising the hard limit if we may.
bool EnsureDescriptors(long Count) {
    rlimit L{};
    if (::getrlimit(RLIMIT_NOFILE, &L) != 0)
        return false;
    const rlim_t Needed = static_cast<rlim_t>(Count) + 64;
    if (L.rlim_cur >= Needed)
        return true;
    if (L.rlim_max < Needed)
        L.rlim_max = Needed;
    L.rlim_cur = Needed;
    return ::setrlimit(RLIMIT_NOFILE, &L) == 0;
}

std::vector<std::string> MakeFifos(const std::string &Dir, long Count) {
    std::vector<std::string> Paths;
    Paths.reserve(static_cast<std::size_t>(Count));
    for (long I = 0; I < Count; ++I) {
        Paths.push_back(Dir + "/s" + std::to_string(I));
        if (::mkfifo(Paths.back().c_str(), 0600) != 0)
            return {};
    }
    return Paths;
}

struct Cost {
    double OpenUs = 0;  // per transport
    double CloseUs = 0; // per transport
    bool Ok = false;
};

Cost MeasureRaw(const std::vector<std::string> &Paths) {
    Cost C;
    std::vector<int> Fds;
    Fds.reserve(Paths.size());
    const uint64_t T0 = NowNs();
    for (const std::string &P : Paths)
        Fds.push_back(::open(P.c_str(), kLibraryOpenFlags, 0600));
    const uint64_t T1 = NowNs();
    for (std::size_t I = 0; I < Paths.size(); ++I) {
        ::close(Fds[I]);
        ::unlink(Paths[I].c_str());
    }
    const uint64_t T2 = NowNs();
    C.Ok = std::none_of(Fds.begin(), Fds.end(), [](int Fd) { return Fd < 0; });
    C.OpenUs = static_cast<double>(T1 - T0) / 1e3 / static_cast<double>(Paths.size());
    C.CloseUs = static_cast<double>(T2 - T1) / 1e3 / static_cast<double>(Paths.size());
    return C;
}

// Closes in the order of opening, so each close finds its entry at the head.
Cost MeasureLibrary(const std::vector<std::string> &Paths) {
    Cost C;
    std::vector<int32_t> Handles;
    Handles.reserve(Paths.size());
    const uint64_t T0 = NowNs();
    for (const std::string &P : Paths)
        Handles.push_back(OpenLSPTransport(P.c_str()));
    const uint64_t T1 = NowNs();
    for (int32_t H : Handles)
        CloseLSPTransport(H);
    const uint64_t T2 = NowNs();
    C.Ok = std::none_of(Handles.begin(), Handles.end(), [](int32_t H) { return H < 0; }) &&
           HandleMapperPtr == nullptr;
    C.OpenUs = static_cast<double>(T1 - T0) / 1e3 / static_cast<double>(Paths.size());
    C.CloseUs = static_cast<double>(T2 - T1) / 1e3 / static_cast<double>(Paths.size());
    return C;
}

double Median(std::vector<double> V) {
    std::sort(V.begin(), V.end());
    return V[V.size() / 2];
}

} // namespace

void RunScale(const Options &O, Table &T) {
    TempDir Dir;
    for (long Count : O.ScaleCounts) {
        Row Raw, Lib;
        Raw.Test = Lib.Test = "scale";
        Raw.Size = Lib.Size = std::to_string(Count);
        Raw.Wait = Lib.Wait = "-";
        Raw.Transport = "raw-open-close";
        Lib.Transport = "kwelsp";
        Raw.Reference = Lib.Reference = "raw-open-close";
        if (!EnsureDescriptors(Count)) {
            Raw.Skipped = Lib.Skipped = true;
            Raw.Note = Lib.Note = "skipped: RLIMIT_NOFILE cannot be raised to " + std::to_string(Count + 64);
            T.Add(Raw);
            T.Add(Lib);
            continue;
        }
        Note("scale %ld\n", Count);
        std::vector<double> RawOpen, RawClose, LibOpen, LibClose;
        bool Ok = true;
        for (int Rep = 0; Rep < kRepetitions && Ok; ++Rep) {
            // The two alternate, on FIFOs made afresh (their closes remove them).
            std::vector<std::string> Paths = MakeFifos(Dir.path(), Count);
            const Cost R = Paths.empty() ? Cost{} : MeasureRaw(Paths);
            Paths = MakeFifos(Dir.path(), Count);
            const Cost L = Paths.empty() ? Cost{} : MeasureLibrary(Paths);
            Ok = R.Ok && L.Ok;
            RawOpen.push_back(R.OpenUs);
            RawClose.push_back(R.CloseUs);
            LibOpen.push_back(L.OpenUs);
            LibClose.push_back(L.CloseUs);
        }
        if (!Ok) {
            Lib.Skipped = true;
            Lib.Note = "FAILED: an open failed or the registry was not empty after the closes";
            CountFailure();
        } else {
            Raw.A = {"open", Median(RawOpen), "us", 0, true};
            Raw.B = {"close", Median(RawClose), "us", 0, true};
            Lib.A = {"open", Median(LibOpen), "us", 0, true};
            Lib.B = {"close", Median(LibClose), "us", 0, true};
            Lib.Note = "per transport; closed in opening order";
            Raw.Note = "per name: open(2); close(2)+unlink(2)";
        }
        T.Add(Raw);
        T.Add(Lib);
    }
}

} // namespace bench
