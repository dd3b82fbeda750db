// benchmate-records: the station's test records from the command line, the same records the
// "查询测试记录" window shows, found as benchmate-pool finds the station's files.
//
//   benchmate-records [--documents DIR] search KEY
//   benchmate-records [--documents DIR] export --from DATE --to DATE [--out FILE]
//
// Exit status: 0 done; 1 failed (the records cannot be read, the file cannot be written);
// 2 usage error.
#include "app/BenchmateApp.h"
#include "app/ConfigIni.h"
#include "app/Folders.h"
#include "app/PoolSetting.h"
#include "app/ProgramVersion.h"
#include "storage/CsvFields.h"
#include "storage/StorageSite.h"
#include "storage/TestRecordCsv.h"
#include "storage/TestRecordFile.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Search asks the source for one entry more than this, so an extra entry shows the list was cut.
constexpr size_t kMaxSearchRows = 5000;

void Usage(FILE* to)
{
    fputs("usage: benchmate-records [--documents DIR] COMMAND ...\n"
          "  search KEY              the camera tests whose serial number, P2P ID or MAC\n"
          "        address is KEY, or when none is, begins with KEY (letter case ignored; a\n"
          "        P2P ID's isolation suffix @001 is left out), each with its status lines\n"
          "  export --from DATE --to DATE [--out FILE]\n"
          "        the tests started from DATE to DATE (both included, YYYY-MM-DD) as CSV:\n"
          "        one header row, one row per test (UTF-8 with BOM); standard output\n"
          "        without --out\n"
          "Exit status: 0 done, 1 failed, 2 usage error.\n"
          "benchmate-records --help | --version\n",
          to);
}

int UsageError(const std::string& why)
{
    fprintf(stderr, "benchmate-records: %s (benchmate-records --help lists the commands)\n", why.c_str());
    return kExitUsage;
}

// The reason goes both to standard error and to the debug log; the result is 1.
int Failed(const std::string& why)
{
    fprintf(stderr, "benchmate-records: %s\n", why.c_str());
    AfxGetBenchmateApp().WriteLog("%s", why.c_str());
    return kExitFailed;
}

// The source first lists matches, then each listed id is read again in full for its facts and
// status lines; a failed read ends the whole search with 1, after some rows may already have been
// printed.
int Search(ITestRecordSource& source, const std::vector<std::string>& args)
{
    if (args.size() != 1 || args[0].empty()) {
        return UsageError("search needs KEY");
    }
    std::vector<TestRecord> found;
    std::string why;
    if (!source.Search(args[0], kMaxSearchRows + 1, found, why)) {
        return Failed("search: " + why);
    }
    printf("Id\tStart\tEnd\tWindow\tSerial\tModel\tP2PID\tMAC\tFirmware\tEnded\tVerdict\tStation\tOperator\n");
    size_t n = 0;
    for (const TestRecord& listed : found) {
        // The 5001st entry, present only when the source found more, prints the notice and stops,
        // so at most 5000 tests are printed.
        if (++n > kMaxSearchRows) {
            fprintf(stderr, "benchmate-records: search: stopped after %zu tests\n", kMaxSearchRows);
            break;
        }
        TestRecord r;
        if (!source.Read(listed.id, r, why)) {
            return Failed("search: " + why);
        }
        printf("%lld\t%s\t%s\t%d\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", static_cast<long long>(r.id),
               FormatRecordTime(r.head.startMs).c_str(), FormatRecordTime(r.endMs).c_str(), r.head.window,
               r.head.serial.c_str(), r.head.model.c_str(), r.head.p2pId.c_str(), r.Fact(TestFact::Mac).c_str(),
               r.Fact(TestFact::Firmware).c_str(), TestRecordEnding(r).c_str(), r.Fact(TestFact::Verdict).c_str(),
               r.head.station.c_str(), r.head.operatorName.c_str());
        // Each status line follows its test, indented by one tab.
        for (const std::string& line : TestRecordLines(r)) {
            printf("\t%s\n", line.c_str());
        }
    }
    // An earlier write error, or a failed final flush, turns a finished listing into exit status
    // 1.
    return ferror(stdout) != 0 || fflush(stdout) != 0 ? Failed("search: standard output cannot be written") : kExitOk;
}

int Export(ITestRecordSource& source, const std::vector<std::string>& args)
{
    std::string from;
    std::string to;
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        // Each of --from, --to and --out needs a non-empty value after it; a repeated option keeps
        // its last value.
        std::string* value = args[i] == "--from"  ? &from
                             : args[i] == "--to"  ? &to
                             : args[i] == "--out" ? &out
                                                  : nullptr;
        if (value == nullptr || i + 1 >= args.size() || args[i + 1].empty()) {
            return UsageError("unknown option or missing value: " + args[i]);
        }
        *value = args[++i];
    }
    int64_t fromMs = 0;
    int64_t toMs = 0;
    if (from.empty() || to.empty()) {
        return UsageError("export needs --from DATE and --to DATE");
    }
    if (!ParseRecordDate(from, fromMs) || !ParseRecordDate(to, toMs)) {
        return UsageError("DATE is YYYY-MM-DD");
    }
    // Equal dates are allowed and export that single day.
    if (toMs < fromMs) {
        return UsageError("--to is before --from");
    }
    // The start of the day after DATE: 36 hours on, back to that day's start, whatever daylight
    // saving does in between.
    const int64_t endMs = toMs + 36LL * 3600 * 1000;
    int64_t nextDayMs = 0;
    {
        time_t t = static_cast<time_t>(endMs / 1000);
        tm day{};
        localtime_r(&t, &day);
        char text[16];
        strftime(text, sizeof text, "%Y-%m-%d", &day);
        ParseRecordDate(text, nextDayMs);
    }

    // A file is written beside its final name and renamed over it once complete.
    const std::string temp = out.empty() ? std::string() : out + ".part";
    FILE* f = out.empty() ? stdout : fopen(temp.c_str(), "wb");
    if (f == nullptr) {
        return Failed("export: cannot write " + out);
    }
    // The buffer starts with the byte order mark and the header row, so both go out even when no
    // test matches.
    std::string buffer(kCsvByteOrderMark);
    AppendCsvLine(buffer, TestRecordCsvHeadings());
    bool written = true;
    size_t count = 0;
    std::string why;
    const bool read = source.Export(
        fromMs, nextDayMs,
        [&](const TestRecord& r) {
            AppendTestRecordCsvLine(buffer, r);
            ++count;
            // The buffer is written out at every 1 MiB (1 << 20 bytes); the lambda returns whether
            // every write so far has succeeded.
            if (buffer.size() >= (1u << 20)) {
                written = fwrite(buffer.data(), 1, buffer.size(), f) == buffer.size();
                buffer.clear();
            }
            return written;
        },
        why);
    // The remainder is written only while all earlier writes have succeeded.
    written = written && fwrite(buffer.data(), 1, buffer.size(), f) == buffer.size();
    // fflush comes first in each expression so it always runs, even after a failed write.
    written = fflush(f) == 0 && written;
    if (f != stdout) {
        // fsync and fclose run before the rename, so the final name only ever names a complete
        // file on disk.
        written = fsync(fileno(f)) == 0 && written;
        written = fclose(f) == 0 && written;
    }
    // On any failure the partial file is removed and an existing file at the final name is left as
    // it was; a read error is reported ahead of a write error.
    if (!read || !written) {
        if (!temp.empty()) {
            unlink(temp.c_str());
        }
        return Failed(!read ? "export: " + why : "export: cannot write " + (out.empty() ? "standard output" : out));
    }
    if (!temp.empty() && rename(temp.c_str(), out.c_str()) != 0) {
        unlink(temp.c_str());
        return Failed("export: cannot write " + out);
    }
    // The count goes to standard error, so the CSV on standard output holds nothing else.
    fprintf(stderr, "benchmate-records: %zu tests exported\n", count);
    return kExitOk;
}

} // namespace

int main(int argc, char* argv[])
{
    if (AnswerVersionOrHelp(argc, argv, "benchmate-records", Usage)) {
        return kExitOk;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    // --documents anywhere before or after the command
    for (size_t i = 0; i < args.size();) {
        if (args[i] == "--help" || args[i] == "-h") {
            Usage(stdout);
            return kExitOk;
        }
        if (args[i] == "--documents") {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                return UsageError("--documents needs DIR");
            }
            setenv("BENCHMATE_DOCUMENTS", args[i + 1].c_str(), 1);
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            continue;
        }
        ++i;
    }
    if (args.empty()) {
        return UsageError("no command");
    }
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "help") {
        Usage(stdout);
        return kExitOk;
    }
    if (command != "search" && command != "export") {
        return UsageError("unknown command: " + command);
    }

    // Only a station's own documents: a wrong folder must not get a new, empty working folder.
    const std::string documents = GetSharedDocumentsFolder();
    struct stat st {};
    // The stat check runs before SetUpFolders, so a wrong folder is a usage error rather than a
    // new working folder.
    if (::stat(WorkingFolderOf(documents).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return UsageError("no station's records under " + documents + " (" + WorkingFolderOf(documents) +
                          " does not exist); --documents names the folder that holds the station's crv");
    }
    CBenchmateApp& app = AfxGetBenchmateApp();
    app.SetUpFolders();
    app.StartToolLog("benchmate-records");
    const StorageSite site =
        WithPool(StorageSiteIn(app.m_workingFolder, std::make_shared<DebugLogSink>(app.DebugLog())),
                 ReadPoolSetting(CConfigIni::ForFolders(app.m_programFolder, app.m_workingFolder)));
    std::unique_ptr<ITestRecordSource> source = MakeTestRecordSource(site);
    // Only search and export reach this point; the log is stopped before the status is returned.
    const int status = command == "search" ? Search(*source, args) : Export(*source, args);
    app.StopDebugLog();
    return status;
}
