// bench_table.cpp - the result table: ratios to each row's reference, the
// printed table and the same rows as CSV.
#include <cmath>
#include <cstdio>
#include <string>

#include "bench.h"

namespace bench {

namespace {

// A reference matches on test, size, wait and transport name; a non-empty ReferenceTest replaces
// the row's own test, so a row can be measured against another test's. Skipped rows never match,
// and the first match in table order wins. The pointer goes into Rows, so it holds only while the
// vector is not resized.
const Row *FindReference(const std::vector<Row> &Rows, const Row &R) {
    for (const Row &C : Rows)
        if (!C.Skipped && C.Test == (R.ReferenceTest.empty() ? R.Test : R.ReferenceTest) &&
            C.Size == R.Size && C.Wait == R.Wait && C.Transport == R.Reference)
            return &C;
    return nullptr;
}

// For example, 30 us against a reference of 12 us gives 2.5. Without a positive reference value
// the ratio stays as it was, which also avoids dividing by zero.
void SetRatio(Figure &F, const Figure &Ref) {
    if (F.Present && Ref.Present && Ref.Value > 0)
        F.Ratio = F.Value / Ref.Value;
}

// Fewer decimals as the size grows: 3.14159 gives "3.14", 250.04 gives "250.0", 1234.6 gives
// "1235". The step is picked before rounding, so 999.96 prints as "1000.0".
std::string Number(double V) {
    char Text[32];
    const double A = std::fabs(V);
    if (A >= 1000)
        std::snprintf(Text, sizeof Text, "%.0f", V);
    else if (A >= 100)
        std::snprintf(Text, sizeof Text, "%.1f", V);
    else
        std::snprintf(Text, sizeof Text, "%.2f", V);
    return Text;
}

std::string ValueText(const Figure &F) {
    return F.Present ? Number(F.Value) + " " + F.Unit : std::string();
}

// A figure that is present but has no ratio shows "-"; an absent figure leaves the cell blank.
std::string RatioText(const Figure &F) {
    if (!F.Present || F.Ratio <= 0)
        return F.Present ? "-" : "";
    char Text[32];
    std::snprintf(Text, sizeof Text, "%.2fx", F.Ratio);
    return Text;
}

// CSV fields are quoted when they hold a comma or a quote.
std::string Csv(const std::string &Field) {
    if (Field.find_first_of(",\"") == std::string::npos)
        return Field;
    std::string Quoted = "\"";
    // Inner quotes are doubled: a "b" comes out as "a ""b""".
    for (char C : Field) {
        if (C == '"')
            Quoted += '"';
        Quoted += C;
    }
    return Quoted + "\"";
}

// F only decides whether the cell is filled; V is the value or the ratio.
std::string CsvNumber(const Figure &F, double V) {
    if (!F.Present)
        return "";
    char Text[48];
    std::snprintf(Text, sizeof Text, "%.6g", V);
    return Text;
}

} // namespace

// Needs the rows in place, the reference rows included, and must run before Print or WriteCsv for
// them to show ratios. A row that is its own reference gets 1.
void Table::ComputeRatios() {
    for (Row &R : Rows_) {
        if (R.Skipped || R.Reference.empty())
            continue;
        const Row *Ref = FindReference(Rows_, R);
        if (Ref == nullptr)
            continue;
        SetRatio(R.A, Ref->A);
        SetRatio(R.B, Ref->B);
    }
}

void Table::Print(std::FILE *Out) const {
    const char *Layout = "%-6s %-8s %-4s %-20s %-7s %13s %6s  %-7s %13s %6s  %s\n";
    std::fprintf(Out, Layout, "test", "size", "wait", "transport", "figure", "value", "x ref", "figure",
                 "value", "x ref", "note");
    std::string LastGroup;
    for (const Row &R : Rows_) {
        // Each row is compared only with the one before it, so rows of a group must be added next
        // to each other to print as one block.
        const std::string Group = R.Test + "/" + R.Size + "/" + R.Wait;
        if (!LastGroup.empty() && Group != LastGroup)
            std::fprintf(Out, "\n");
        LastGroup = Group;
        std::fprintf(Out, Layout, R.Test.c_str(), R.Size.c_str(), R.Wait.c_str(), R.Transport.c_str(),
                     R.A.Name.c_str(), ValueText(R.A).c_str(), RatioText(R.A).c_str(), R.B.Name.c_str(),
                     ValueText(R.B).c_str(), RatioText(R.B).c_str(), R.Note.c_str());
    }
}

bool Table::WriteCsv(const std::string &Path) const {
    std::FILE *Out = std::fopen(Path.c_str(), "w");
    if (Out == nullptr)
        return false;
    std::fprintf(Out, "test,size,wait,transport,reference,figure_a,value_a,unit_a,"
                      "ratio_a,figure_b,value_b,unit_b,ratio_b,skipped,note\n");
    for (const Row &R : Rows_) {
        // The order here must match the header line above.
        const std::string Fields[] = {R.Test,
                                      R.Size,
                                      R.Wait,
                                      R.Transport,
                                      R.Reference,
                                      R.A.Name,
                                      CsvNumber(R.A, R.A.Value),
                                      R.A.Unit,
                                      R.A.Ratio > 0 ? CsvNumber(R.A, R.A.Ratio) : "",
                                      R.B.Name,
                                      CsvNumber(R.B, R.B.Value),
                                      R.B.Unit,
                                      R.B.Ratio > 0 ? CsvNumber(R.B, R.B.Ratio) : "",
                                      R.Skipped ? "1" : "0",
                                      R.Note};
        bool First = true;
        for (const std::string &F : Fields) {
            std::fprintf(Out, "%s%s", First ? "" : ",", Csv(F).c_str());
            First = false;
        }
        std::fprintf(Out, "\n");
    }
    // fclose writes out what is still buffered, so an error there also returns false.
    return std::fclose(Out) == 0;
}

// 4096 gives "4KiB", but 1536 stays "1536B".
std::string SizeLabel(long Bytes) {
    if (Bytes >= 1024 && Bytes % 1024 == 0)
        return std::to_string(Bytes / 1024) + "KiB";
    return std::to_string(Bytes) + "B";
}

} // namespace bench
