// bench_codec.cpp - the field codec in-process, under Google Benchmark:
// nanoseconds per Tokenize, DeTokenize and DeTokenizeWithOffset call, beside
// an encoder and a decoder made of snprintf and sscanf that write and read
// the same bytes (checked once before anything is timed). Where Google
// Benchmark is not installed for the target (Debian ships it for x86_64
// only), the rows are listed as skipped.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "bench.h"
#include "kwelsptransport.h"

#ifdef KWELSP_BENCH_HAVE_GBENCH
#include <benchmark/benchmark.h>
#endif

namespace bench {

namespace {

// Serves both as the row's size label and as the format handed to the library, so editing it
// changes what is measured. The long case keeps the two apart: kLongLabel is only a label,
// kLongFormat is the format.
const char *const kShortLabel = "%L%S%B";
const char *const kLongLabel = "12fields";

#ifdef KWELSP_BENCH_HAVE_GBENCH

// ---------------------------------------------------------------------------
// The values, and the libc counterparts of the codec for both formats.

constexpr std::size_t kBufferSize = LSP_MAX_PAYLOAD + 1;

struct ShortValues {
    int32_t L;
    char S[64];
    int8_t B;
};

const ShortValues kShort = {123456, "kwelsp.service", 1};

constexpr const char *kLongFormat = "%L%U%S%B%C%X%L%U%S%L%S%B";

// Members stand in the order of the fields in kLongFormat, and kLong fills them by position, so
// the format, this struct, both encoders and the decoders have to change together.
struct LongValues {
    int32_t L1;
    uint32_t U1;
    char S1[64];
    int8_t B1;
    char C;
    unsigned char X;
    int32_t L2;
    uint32_t U2;
    char S2[64];
    int32_t L3;
    char S3[64];
    int8_t B2;
};

// The values reach the edges of the fields: 0xdeadbeef and 99999999 fill eight columns, 255 and
// -17 need padding, 200 does not fit a signed byte, S3 contains blanks, and B2 is a zero byte that
// looks like a field's end.
const LongValues kLong = {42,
                          0xdeadbeefu,
                          "install",
                          1,
                          'y',
                          200,
                          -17,
                          255u,
                          "/opt/kwelsp/component.tar",
                          99999999,
                          "version 1.2.3 (stable)",
                          0};

// One snprintf for the whole field string: "%c" with 0 writes the zero byte
// that ends each field.
int EncodeShortLibc(char *Out, const ShortValues &V) {
    // The result counts the embedded zeros but not the terminator snprintf appends. For kShort
    // that is 8+1 for "  123456", 14+1 for the text and 1+1 for the byte: 26 returned, 27 written,
    // hence the extra byte in kBufferSize.
    return std::snprintf(Out, kBufferSize, "%8d%c%s%c%c%c", V.L, 0, V.S, 0, V.B & 0xff, 0);
}

// For kLong the fields add up to 110 bytes: five numbers of 9, texts of 8, 26 and 23, and four
// bytes of 2, each with its zero included.
int EncodeLongLibc(char *Out, const LongValues &V) {
    return std::snprintf(Out, kBufferSize, "%8d%c%8x%c%s%c%c%c%c%c%c%c%8d%c%8x%c%s%c%8d%c%s%c%c%c", V.L1, 0,
                         V.U1, 0, V.S1, 0, V.B1 & 0xff, 0, V.C & 0xff, 0, V.X, 0, V.L2, 0, V.U2, 0, V.S2, 0,
                         V.L3, 0, V.S3, 0, V.B2 & 0xff, 0);
}

// sscanf converts the numbers; texts and bytes are copied as they stand.
// Each returns the offset past the field it read.
int ScanL(const char *In, int Off, int32_t *V) {
    int X = 0;
    // Leading blanks are skipped and do not count towards the width of 8. The value has to lie
    // between -9999999 and 99999999 to be read back whole, since the encoder's "%8d" is only a
    // minimum width.
    std::sscanf(In + Off, "%8d", &X);
    *V = X;
    // Padding belongs to the field, so its string length gives the step: "  123456" moves the
    // offset by 8+1 = 9.
    return Off + static_cast<int>(std::strlen(In + Off)) + 1;
}
// Eight hex digits hold the largest uint32_t, so unlike the decimal fields this one has no range
// limit.
int ScanU(const char *In, int Off, uint32_t *V) {
    unsigned X = 0;
    std::sscanf(In + Off, "%8x", &X);
    *V = X;
    return Off + static_cast<int>(std::strlen(In + Off)) + 1;
}
// Copies up to and including the zero, with no bound of its own: V must have room for the text.
// Blanks survive, where sscanf's "%s" would cut "version 1.2.3 (stable)" down to "version".
int CopyS(const char *In, int Off, char *V) {
    const std::size_t N = std::strlen(In + Off) + 1;
    std::memcpy(V, In + Off, N);
    return Off + static_cast<int>(N);
}
// The step is a fixed 2 because the byte itself may be zero. B2 of kLong sits at offset 108 and
// ends at 110; a step taken from strlen would stop at 109. Copying the raw byte also keeps its
// bits whatever the signedness of T.
template <typename T> int CopyByte(const char *In, int Off, T *V) {
    std::memcpy(V, In + Off, 1);
    return Off + 2;
}

// Each offset feeds the next read, 0, 9, 24, and the final 26 is the length consumed, which Verify
// holds against the length written.
int DecodeShortLibc(const char *In, ShortValues &V) {
    int Off = ScanL(In, 0, &V.L);
    Off = CopyS(In, Off, V.S);
    return CopyByte(In, Off, &V.B);
}

int DecodeLongLibc(const char *In, LongValues &V) {
    int Off = ScanL(In, 0, &V.L1);
    Off = ScanU(In, Off, &V.U1);
    Off = CopyS(In, Off, V.S1);
    Off = CopyByte(In, Off, &V.B1);
    Off = CopyByte(In, Off, &V.C);
    Off = CopyByte(In, Off, &V.X);
    Off = ScanL(In, Off, &V.L2);
    Off = ScanU(In, Off, &V.U2);
    Off = CopyS(In, Off, V.S2);
    Off = ScanL(In, Off, &V.L3);
    Off = CopyS(In, Off, V.S3);
    return CopyByte(In, Off, &V.B2);
}

// The library's side of the same four operations.
int EncodeShortLib(char *Out, const ShortValues &V) {
    // No buffer size is passed here, unlike in the snprintf encoder, so the caller must provide an
    // Out large enough for the fields.
    return Tokenize(Out, kShortLabel, V.L, V.S, static_cast<int>(V.B));
}
int EncodeLongLib(char *Out, const LongValues &V) {
    return Tokenize(Out, kLongFormat, V.L1, V.U1, V.S1, static_cast<int>(V.B1), static_cast<int>(V.C),
                    static_cast<int>(V.X), V.L2, V.U2, V.S2, V.L3, V.S3, static_cast<int>(V.B2));
}
int DecodeShortLib(const char *In, ShortValues &V) {
    return DeTokenize(In, kShortLabel, &V.L, V.S, &V.B);
}
int DecodeShortLibOffset(const char *In, ShortValues &V) {
    return DeTokenizeWithOffset(In, kShortLabel, 0, &V.L, V.S, &V.B);
}
int DecodeLongLib(const char *In, LongValues &V) {
    return DeTokenize(In, kLongFormat, &V.L1, &V.U1, V.S1, &V.B1, &V.C, &V.X, &V.L2, &V.U2, V.S2, &V.L3, V.S3,
                      &V.B2);
}
int DecodeLongLibOffset(const char *In, LongValues &V) {
    return DeTokenizeWithOffset(In, kLongFormat, 0, &V.L1, &V.U1, V.S1, &V.B1, &V.C, &V.X, &V.L2, &V.U2, V.S2,
                                &V.L3, V.S3, &V.B2);
}

// Compares member by member: strcmp ignores what follows the text's zero in the array, and padding
// inside the struct never counts.
bool SameShort(const ShortValues &A, const ShortValues &B) {
    return A.L == B.L && std::strcmp(A.S, B.S) == 0 && A.B == B.B;
}
bool SameLong(const LongValues &A, const LongValues &B) {
    return A.L1 == B.L1 && A.U1 == B.U1 && std::strcmp(A.S1, B.S1) == 0 && A.B1 == B.B1 && A.C == B.C &&
           A.X == B.X && A.L2 == B.L2 && A.U2 == B.U2 && std::strcmp(A.S2, B.S2) == 0 && A.L3 == B.L3 &&
           std::strcmp(A.S3, B.S3) == 0 && A.B2 == B.B2;
}

// Both encoders must write the same bytes, and every decoder must read them
// back to the values and consume the whole string. Empty when they do.
template <typename V>
std::string Verify(const V &Values, int (*LibcEncode)(char *, const V &), int (*LibEncode)(char *, const V &),
                   int (*const Decoders[3])(const char *, V &), bool (*Same)(const V &, const V &)) {
    static char A[kBufferSize], B[kBufferSize];
    // Static buffers start out zeroed, which would hide a field-ending zero that an encoder failed
    // to write. The filler makes such a gap show up in the comparison.
    std::memset(A, 0x5a, sizeof A);
    std::memset(B, 0x5a, sizeof B);
    const int NA = LibcEncode(A, Values);
    const int NB = LibEncode(B, Values);
    // The length checks come first, so memcmp never gets a negative count turned into a huge size.
    // Only NA bytes are compared, which leaves out snprintf's extra terminator.
    if (NA != NB || NA <= 0 || std::memcmp(A, B, static_cast<std::size_t>(NA)) != 0)
        return "Tokenize wrote " + std::to_string(NB) + " bytes that differ from snprintf's " +
               std::to_string(NA);
    const char *Names[3] = {"sscanf decoder", "DeTokenize", "DeTokenizeWithOffset"};
    // Decoders are matched to Names by position, so callers must pass them in that order.
    for (int I = 0; I < 3; ++I) {
        V Got{};
        const int N = Decoders[I](B, Got);
        if (N != NB || !Same(Got, Values))
            return std::string(Names[I]) + " did not read the values back";
    }
    return {};
}

// ---------------------------------------------------------------------------
// Google Benchmark: one benchmark per operation and format.

template <typename V, int (*Encode)(char *, const V &)>
void BenchEncode(benchmark::State &State, const V *Values) {
    // The encoder is a template argument, so each instantiation calls a function known at compile
    // time instead of going through a pointer inside the timed loop.
    static char Out[kBufferSize];
    for (auto _ : State) {
        benchmark::DoNotOptimize(Encode(Out, *Values));
        benchmark::ClobberMemory();
    }
}

template <typename V, int (*Encode)(char *, const V &), int (*Decode)(const char *, V &)>
void BenchDecode(benchmark::State &State, const V *Values) {
    static char In[kBufferSize];
    // Encoding happens once, before the loop starts the clock. The registered decoders all get the
    // libc encoder's bytes, which Verify has found equal to the library's.
    Encode(In, *Values);
    V Got{};
    for (auto _ : State) {
        benchmark::DoNotOptimize(Decode(In, Got));
        benchmark::ClobberMemory();
    }
}

// Collects each benchmark's median (or its single run) instead of printing.
class Collector : public benchmark::BenchmarkReporter {
public:
    // Returning false would make the library stop before running the benchmarks.
    bool ReportContext(const Context &) override { return true; }
    void ReportRuns(const std::vector<Run> &Runs) override {
        for (const Run &R : Runs) {
            // A failed run leaves no entry in Median, which RunCodec later turns into a failed
            // row.
            if (R.error_occurred)
                continue;
            const std::string Name = R.run_name.function_name;
            // With several repetitions the library adds aggregate runs, and only the median is
            // kept. With one repetition there are no aggregates, so the single iteration run is
            // taken instead.
            if (R.run_type == Run::RT_Aggregate && R.aggregate_name == "median")
                Median[Name] = R.GetAdjustedRealTime();
            else if (R.run_type == Run::RT_Iteration && R.repetitions <= 1)
                Median[Name] = R.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> Median;
};

struct Case {
    const char *Label;     // format label: the row's size column
    const char *Operation; // row's transport column
    const char *Reference; // the libc row it is compared with
};

// RegisterAll addresses these entries by index, so inserting or reordering one means changing it
// too. The libc entries name themselves as reference and so serve as the baseline of their format.
const Case kCases[] = {
    {kShortLabel, "snprintf", "snprintf"},
    {kShortLabel, "Tokenize", "snprintf"},
    {kShortLabel, "sscanf", "sscanf"},
    {kShortLabel, "DeTokenize", "sscanf"},
    {kShortLabel, "DeTokenizeWithOffset", "sscanf"},
    {kLongLabel, "snprintf", "snprintf"},
    {kLongLabel, "Tokenize", "snprintf"},
    {kLongLabel, "sscanf", "sscanf"},
    {kLongLabel, "DeTokenize", "sscanf"},
    {kLongLabel, "DeTokenizeWithOffset", "sscanf"},
};

// Used for registering and for looking up the result, so the two always agree. The label keeps the
// formats apart: "%L%S%B/Tokenize" and "12fields/Tokenize".
std::string BenchName(const Case &C) {
    return std::string(C.Label) + "/" + C.Operation;
}

void RegisterAll() {
    // The benchmarks run after this function has returned, so they are given pointers to the
    // namespace-scope constants.
    const ShortValues *S = &kShort;
    const LongValues *L = &kLong;
    using benchmark::RegisterBenchmark;
    RegisterBenchmark(BenchName(kCases[0]).c_str(), BenchEncode<ShortValues, EncodeShortLibc>, S);
    RegisterBenchmark(BenchName(kCases[1]).c_str(), BenchEncode<ShortValues, EncodeShortLib>, S);
    RegisterBenchmark(BenchName(kCases[2]).c_str(),
                      BenchDecode<ShortValues, EncodeShortLibc, DecodeShortLibc>, S);
    RegisterBenchmark(BenchName(kCases[3]).c_str(), BenchDecode<ShortValues, EncodeShortLibc, DecodeShortLib>,
                      S);
    RegisterBenchmark(BenchName(kCases[4]).c_str(),
                      BenchDecode<ShortValues, EncodeShortLibc, DecodeShortLibOffset>, S);
    RegisterBenchmark(BenchName(kCases[5]).c_str(), BenchEncode<LongValues, EncodeLongLibc>, L);
    RegisterBenchmark(BenchName(kCases[6]).c_str(), BenchEncode<LongValues, EncodeLongLib>, L);
    RegisterBenchmark(BenchName(kCases[7]).c_str(), BenchDecode<LongValues, EncodeLongLibc, DecodeLongLibc>,
                      L);
    RegisterBenchmark(BenchName(kCases[8]).c_str(), BenchDecode<LongValues, EncodeLongLibc, DecodeLongLib>,
                      L);
    RegisterBenchmark(BenchName(kCases[9]).c_str(),
                      BenchDecode<LongValues, EncodeLongLibc, DecodeLongLibOffset>, L);
}

#endif // KWELSP_BENCH_HAVE_GBENCH

// Wait is the same "-" in each codec row because ratios are matched on test, size and wait.
Row CodecRow(const char *Label, const char *Operation, const char *Reference) {
    Row R;
    R.Test = "codec";
    R.Size = Label;
    R.Wait = "-";
    R.Transport = Operation;
    R.Reference = Reference;
    return R;
}

} // namespace

void RunCodec(const Options &O, Table &T) {
#ifndef KWELSP_BENCH_HAVE_GBENCH
    (void)O;
    Row R = CodecRow(kShortLabel, "all", "");
    R.Skipped = true;
    R.Note = "skipped: Google Benchmark not found for this target";
    T.Add(R);
    R.Size = kLongLabel;
    T.Add(R);
#else
    int (*const ShortDecoders[3])(const char *, ShortValues &) = {DecodeShortLibc, DecodeShortLib,
                                                                  DecodeShortLibOffset};
    int (*const LongDecoders[3])(const char *, LongValues &) = {DecodeLongLibc, DecodeLongLib,
                                                                DecodeLongLibOffset};
    const std::string Problems[2] = {
        Verify(kShort, EncodeShortLibc, EncodeShortLib, ShortDecoders, SameShort),
        Verify(kLong, EncodeLongLibc, EncodeLongLib, LongDecoders, SameLong)};
    // One bad format stops both: the format that passed is listed as "not run", and the pair
    // counts as one failure.
    if (!Problems[0].empty() || !Problems[1].empty()) {
        for (int I = 0; I < 2; ++I) {
            Row R = CodecRow(I == 0 ? kShortLabel : kLongLabel, "all", "");
            R.Skipped = true;
            R.Note = Problems[I].empty() ? "not run" : "FAILED: " + Problems[I];
            T.Add(R);
        }
        CountFailure();
        return;
    }

    Note("codec\n");
    static bool Registered = false;
    // Registrations and flags live in the library for the whole process. A second call would
    // otherwise register the benchmarks twice; it therefore also keeps the first call's minimum
    // time and repetitions.
    if (!Registered) {
        RegisterAll();
        // The options travel as command-line flags, for example "--benchmark_min_time=0.200000"
        // for 0.2. Initialize takes them as a mutable argv whose first entry is the program name.
        std::string MinTime = "--benchmark_min_time=" + std::to_string(O.CodecMinTime);
        std::string Reps = "--benchmark_repetitions=" + std::to_string(O.CodecRepetitions);
        std::string Zero = "kwelsp-bench";
        char *Argv[] = {&Zero[0], &MinTime[0], &Reps[0], nullptr};
        int Argc = 3;
        benchmark::Initialize(&Argc, Argv);
        Registered = true;
    }
    Collector C;
    benchmark::RunSpecifiedBenchmarks(&C);

    // Rows follow kCases, not the order in which results arrived, and a case without a result
    // still gets a row and counts as a failure.
    for (const Case &K : kCases) {
        Row R = CodecRow(K.Label, K.Operation, K.Reference);
        const auto It = C.Median.find(BenchName(K));
        if (It == C.Median.end()) {
            R.Skipped = true;
            R.Note = "FAILED: no result";
            CountFailure();
        } else {
            // The time is in nanoseconds, the library's default unit, which no registration
            // changes. The ratio stays 0 until ComputeRatios fills it.
            R.A = {"time", It->second, "ns", 0, true};
        }
        T.Add(R);
    }
#endif
}

} // namespace bench
