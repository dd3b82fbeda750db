// benchmate-pool: the pool imports, counts, clears, the hand-out search and the two conversion
// tools of the service windows, from the command line. Same core, same files and same debug log
// as the station; the texts are the station's own, printed in UTF-8.
//
//   benchmate-pool [--documents DIR] COMMAND ...      (see Usage below)
//
// Exit status: 0 done; 1 failed (unreadable source, nothing usable, write failed, a file the
// conversion could not read or write, a line it left out); 2 usage error; 3 import cancelled
// because an entry was already imported (--existing cancel).
#include "app/BenchmateApp.h"
#include "app/ConfigIni.h"
#include "app/Folders.h"
#include "app/PoolSetting.h"
#include "app/ProgramVersion.h"
#include "app/TextCodec.h"
#include "idservice/IdApplyProtocol.h"
#include "idservice/IdFileConvert.h"
#include "idservice/IdServiceSite.h"
#include "idservice/PoolImport.h"
#include "idservice/TuyaPids.h"
#include "storage/IdStore.h"
#include "storage/IdTypes.h"
#include "tools/pool/ConsoleFeedback.h"
#include "tools/pool/PgCommands.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exit codes shared by every handler; main returns whatever the chosen handler returns, so these
// become the process's exit status, and kExitCancelled comes only from Import.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCancelled = 3;

// Written to standard output for --help, -h and the help command, and passed to
// AnswerVersionOrHelp as its help printer.
void Usage(FILE* to)
{
    fputs("usage: benchmate-pool [--documents DIR] COMMAND ...\n"
          "  import TYPE PATH [--pid P] [--pid2 S] [--existing skip|cancel]\n"
          "        PATH is a folder for types 0, 6, 11, 12, 13, 14, else a file; --pid for\n"
          "        types 5 and 7, --pid2 for type 7 (defaults from config.ini [Tuya]);\n"
          "        --existing answers every 'already imported' question (default cancel)\n"
          "  count [TYPE]            pool sizes, of every pool without TYPE\n"
          "  clear TYPE              empties the pool (a shared pool: for every station)\n"
          "  search TYPE KEYWORD     hand-outs whose P2PID, serial or UUID holds KEYWORD\n"
          "  convert-conf FOLDER     FOLDER/*.conf names into FOLDER/_eyeplus_lined.txt\n"
          "  convert-csv [--out DIR] FILE...   Ali device CSV files into DIR/<dn>.cws\n"
          "        (default DIR: <documents>/kx20pro_available/YYYYMMDDHH/)\n"
          "  clears [N]              the shared pool's last N clears, newest first (default 50)\n"
          "  pg-init [--grant ROLE]  creates or upgrades the shared pool's tables ([Pool] Url);\n"
          "        --grant: the login ROLE may then hand out, import, clear, read and write\n"
          "        test records, never change or delete a hand-out\n"
          "  pg-import-local         copies this station's local pools and histories into\n"
          "        the shared pool; run again, it doubles nothing\n"
          "  pg-restore-check [--keep-out] LOG...   after a restore: the hand-outs the ID\n"
          "        services' debug logs name that the shared pool holds again (handed out\n"
          "        after the backup); --keep-out takes them out of the pool for good\n"
          "TYPE: a type code or its ID-apply name (3 or TUTK, 4607 or MACADDR).\n"
          "Exit status: 0 done, 1 failed, 2 usage error, 3 import cancelled.\n"
          "benchmate-pool --help | --version\n",
          to);
}

// Prints the reason on standard error and returns 2, so each handler can end with `return
// UsageError(...)`.
int UsageError(const std::string& why)
{
    fprintf(stderr, "benchmate-pool: %s (benchmate-pool --help lists the commands)\n", why.c_str());
    return kExitUsage;
}

bool IsPoolType(int type)
{
    return FindIdType(type) != nullptr;
}

// A text that is wholly a decimal number is taken as the code ("3" gives 3), with anything outside
// 0..65535 turned into -1; any other text, such as "TUTK" or "3x", is looked up as an ID-apply
// name. `type` is set even when the result is false, which happens only when FindIdType does not
// know the code.
bool ParseType(const std::string& text, int& type)
{
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    // The empty check matters because strtol on "" leaves `end` at the terminator with v = 0,
    // which would otherwise read as type 0.
    if (!text.empty() && end != nullptr && *end == '\0') {
        type = v >= 0 && v <= 65535 ? static_cast<int>(v) : -1;
    } else {
        type = TypeCodeFromWireName(text);
    }
    return IsPoolType(type);
}

// As the service windows do when they open: a missing pool file is created, older files are
// brought up to date, so the import and the look-ups find the columns they use. The shared pool
// is waited for (its link connects on a thread of its own); nullptr, said on standard error,
// when it cannot be reached.
std::unique_ptr<IIdStore> OpenStore(const IdServiceSite& site, int type = -1)
{
    std::unique_ptr<IIdStore> storage = MakeIdStore(site.storage);
    // An empty shared pool name means the store works on local files, and nothing is waited for.
    if (!storage->SharedPoolName().empty()) {
        // The first attempt to connect decides.
        auto told = std::make_shared<std::atomic<int>>(0); // 1 reachable, -1 not
        storage->SetReachabilityListener([told](bool reachable, const std::string&) {
            int none = 0;
            // The exchange succeeds only from 0, so the first report fixes the answer and later
            // reports cannot overwrite it.
            told->compare_exchange_strong(none, reachable ? 1 : -1);
        });
        // Polls every 20 ms for at most 15 s; a timeout leaves the counter at 0, which the test
        // below treats as unreachable.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (*told == 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The listener is removed before returning, so no later report reaches the counter.
        storage->SetReachabilityListener(nullptr);
        if (*told != 1) {
            fprintf(stderr, "benchmate-pool: the shared pool %s cannot be reached (the debug log says why)\n",
                    storage->SharedPoolName().c_str());
            return nullptr;
        }
    }
    // The default -1 skips the file check; Count opens the store without a type and checks each
    // type itself before counting it.
    if (type >= 0) {
        storage->CheckTypeFiles(type);
    }
    return storage;
}

// One tab-separated row in the column order of Count's header: code, wire name (empty when the
// type has none), label converted from GBK to UTF-8, and available count.
void PrintCount(IIdStore& storage, int type)
{
    const char* wire = WireNameOfType(type);
    printf("%d\t%s\t%s\t%d\n", type, wire != nullptr ? wire : "", GbkToUtf8(IdTypeLabel(type)).c_str(),
           storage.GetAvailableNum(type));
}

// Gives the text for each non-success result; a value outside the switch gets "failed".
const char* ResultText(ImportResult r)
{
    switch (r) {
    case ImportResult::Imported:
        return "imported";
    case ImportResult::BadFileName:
        return "no file name";
    case ImportResult::ParseFailed:
        return "the source could not be read";
    case ImportResult::NoEntries:
        return "the source holds no usable entry";
    case ImportResult::Cancelled:
        return "cancelled: an entry was already imported";
    case ImportResult::WriteFailed:
        return "the pool could not be written";
    case ImportResult::NoLabel:
        return "no pool for this type";
    }
    return "failed";
}

// Options may sit anywhere among TYPE and PATH. An option given last, with no value after it,
// falls through to the "--" branch and is a usage error. Every argument is checked before the
// store is opened, so a usage error never waits on the shared pool.
int Import(const IdServiceSite& site, const std::vector<std::string>& args)
{
    std::vector<std::string> positional;
    std::string pid, pid2, existing = "cancel";
    bool hasPid = false, hasPid2 = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--pid" && hasValue) {
            pid = args[++i];
            hasPid = true;
        } else if (a == "--pid2" && hasValue) {
            pid2 = args[++i];
            hasPid2 = true;
        } else if (a == "--existing" && hasValue) {
            existing = args[++i];
        } else if (a.rfind("--", 0) == 0) {
            return UsageError("unknown option or missing value: " + a);
        } else {
            positional.push_back(a);
        }
    }
    int type = -1;
    if (positional.size() != 2) {
        return UsageError("import needs TYPE and PATH");
    }
    if (!ParseType(positional[0], type)) {
        return UsageError("unknown TYPE: " + positional[0]);
    }
    if (existing != "skip" && existing != "cancel") {
        return UsageError("--existing takes skip or cancel");
    }
    const ImportSource source = ImportSourceOf(type);
    // --pid is accepted only for a Tuya CSV source and --pid2 only for the Tuya NVR type; either
    // given elsewhere is a usage error, not ignored.
    if ((hasPid && source != ImportSource::TuyaCsvFile) || (hasPid2 && type != kTuyaNvrTypeCode)) {
        return UsageError("--pid is for types 5 and 7, --pid2 for type 7");
    }
    // Defaults come from the site's Tuya settings: the NVR type takes nvr and nvrSub, any other
    // Tuya CSV type takes ipc, and a value given on the command line is kept.
    if (source == ImportSource::TuyaCsvFile) {
        const TuyaPids defaults = LoadTuyaPids(site);
        if (!hasPid) {
            pid = type == kTuyaNvrTypeCode ? defaults.nvr : defaults.ipc;
        }
        if (type == kTuyaNvrTypeCode && !hasPid2) {
            pid2 = defaults.nvrSub;
        }
    }

    const std::unique_ptr<IIdStore> storage = OpenStore(site, type);
    if (storage == nullptr) {
        return kExitFailed;
    }
    // --existing fixes the answer to every already-imported question: skip answers Yes and cancel
    // answers No. Asked() is later printed as the number of entries skipped.
    ConsoleFeedback feedback(existing == "skip" ? IImportFeedback::Answer::Yes : IImportFeedback::Answer::No);
    const int64_t start = ImportTickCount();
    const std::string label = IdTypeLabel(type);
    // The command line arrives in UTF-8; the path is passed on in GBK, just as the labels come
    // back in GBK and are converted for printing.
    const std::string path = Utf8ToGbk(positional[1]);
    int stored = 0;
    ImportResult result;
    // Folder sources (.conf and .cws folders) go through ImportFolder; every other source is read
    // as a single file with the Tuya pids.
    if (source == ImportSource::ConfFolder || source == ImportSource::CwsFolder) {
        result = ImportFolder(*storage, feedback, start, type, label, path, &stored);
    } else {
        result = ImportFile(*storage, feedback, start, type, label, path, pid, pid2, &stored);
    }
    if (result != ImportResult::Imported) {
        fprintf(stderr, "benchmate-pool: import: %s\n", ResultText(result));
        // Only a cancelled import exits with 3; every other failure exits with 1.
        return result == ImportResult::Cancelled ? kExitCancelled : kExitFailed;
    }
    PrintLine(stdout, "写入" + std::to_string(stored) + "条，跳过" + std::to_string(feedback.Asked()) + "条已导入的ID");
    PrintCount(*storage, type);
    return kExitOk;
}

// With no TYPE, every entry of kIdTypes is counted in table order; the TYPE is parsed before the
// store is opened, so a bad TYPE costs no wait.
int Count(const IdServiceSite& site, const std::vector<std::string>& args)
{
    std::vector<int> types;
    if (args.size() > 1) {
        return UsageError("count takes at most one TYPE");
    }
    if (args.size() == 1) {
        int type = -1;
        if (!ParseType(args[0], type)) {
            return UsageError("unknown TYPE: " + args[0]);
        }
        types.push_back(type);
    } else {
        for (const IdTypeInfo& t : kIdTypes) {
            types.push_back(t.code);
        }
    }
    const std::unique_ptr<IIdStore> storage = OpenStore(site);
    if (storage == nullptr) {
        return kExitFailed;
    }
    printf("TYPE\tNAME\tLABEL\tCOUNT\n");
    for (int type : types) {
        storage->CheckTypeFiles(type);
        PrintCount(*storage, type);
    }
    return kExitOk;
}

int Clear(const IdServiceSite& site, const std::vector<std::string>& args)
{
    int type = -1;
    if (args.size() != 1) {
        return UsageError("clear needs TYPE");
    }
    if (!ParseType(args[0], type)) {
        return UsageError("unknown TYPE: " + args[0]);
    }
    const std::unique_ptr<IIdStore> storage = OpenStore(site, type);
    if (storage == nullptr) {
        return kExitFailed;
    }
    // Any code other than kDone fails the command before a line or count is printed.
    if (storage->ClearAvailableDB(type) != StoreCode::kDone) {
        fprintf(stderr, "benchmate-pool: clear: the pool file could not be emptied\n");
        return kExitFailed;
    }
    // The MAC pool gets an extra line on top of the shared-pool line below.
    if (type == kMacTypeCode) {
        PrintLine(stdout, "已清空数据库中所有MAC地址");
    }
    // The service window's line: a shared pool is emptied for every station.
    if (!storage->SharedPoolName().empty()) {
        PrintLine(stdout, "已清空共享号池中的" + IdTypeLabel(type) + "（所有工位）");
    }
    // The count printed afterwards lets the caller see the pool is now empty.
    PrintCount(*storage, type);
    return kExitOk;
}

// Prints each found hand-out as it comes, tab-separated.
class HistoryPrinter : public IHistoryRowSink {
public:
    // Reports how many rows have been printed so far, which Search reads once the store is done.
    int RowCount() const override { return rows_; }
    // The history info is ignored; the row's texts are converted from GBK and printed at once, so
    // nothing is held in memory.
    void AppendRow(const std::vector<std::string>& texts, const P2pHistoryInfo&) override
    {
        ++rows_;
        std::string line;
        for (size_t i = 0; i < texts.size(); ++i) {
            if (i > 0) {
                line += '\t';
            }
            line += GbkToUtf8(texts[i]);
        }
        printf("%s\n", line.c_str());
    }

private:
    int rows_ = 0;
};

// The header goes out before any row, so an empty result still prints it; the keyword is converted
// to GBK before it reaches the store.
int Search(const IdServiceSite& site, const std::vector<std::string>& args)
{
    int type = -1;
    if (args.size() != 2) {
        return UsageError("search needs TYPE and KEYWORD");
    }
    if (!ParseType(args[0], type)) {
        return UsageError("unknown TYPE: " + args[0]);
    }
    const std::unique_ptr<IIdStore> storage = OpenStore(site, type);
    if (storage == nullptr) {
        return kExitFailed;
    }
    printf("P2PID\tSerialNo\tUUID\tDeviceType\tAllocTime\tNo\n");
    HistoryPrinter printer;
    storage->SearchHistoryFromDb(type, Utf8ToGbk(args[1]), printer);
    // Standard output is flushed before the notice goes to standard error, so on one terminal the
    // notice follows the rows.
    fflush(stdout);
    // A count above 5000 draws the notice; the exit status stays 0 whatever the row count.
    if (printer.RowCount() > 5000) {
        fprintf(stderr, "benchmate-pool: search: stopped after %d rows (the 5000-row limit); narrow the keyword\n",
                printer.RowCount());
    }
    return kExitOk;
}

int ConvertConf(const IdServiceSite&, const std::vector<std::string>& args)
{
    if (args.size() != 1) {
        return UsageError("convert-conf needs FOLDER");
    }
    ConsoleFeedback feedback;
    // An empty name returned from the conversion counts as failure; any other name means done.
    return ConvertConfToTxt(Utf8ToGbk(args[0]), feedback).empty() ? kExitFailed : kExitOk;
}

int ConvertCsv(const IdServiceSite& site, const std::vector<std::string>& args)
{
    std::vector<std::string> files;
    std::string out;
    bool hasOut = false;
    for (size_t i = 0; i < args.size(); ++i) {
        // --out takes the next argument; a trailing --out with nothing after it falls to the "--"
        // branch and is a usage error.
        if (args[i] == "--out" && i + 1 < args.size()) {
            out = args[++i];
            hasOut = true;
        } else if (args[i].rfind("--", 0) == 0) {
            return UsageError("unknown option or missing value: " + args[i]);
        } else {
            files.push_back(Utf8ToGbk(args[i]));
        }
    }
    // An empty DIR after --out is rejected, as is a call with no FILE.
    if (files.empty() || (hasOut && out.empty())) {
        return UsageError("convert-csv needs FILE... (and a DIR after --out)");
    }
    std::string folder;
    if (hasOut) {
        // The folder is created from the UTF-8 name as given, and only then converted to GBK for
        // the conversion.
        CreateFolderPath(out);
        folder = Utf8ToGbk(out);
    } else {
        folder = CwsOutputFolder(site.documentsFolder);
    }
    ConsoleFeedback feedback;
    ConvertCsvToCws(files, folder, feedback);
    if (!folder.empty()) {
        PrintLine(stdout, "输出目录：" + folder);
    }
    // Any error, or any line the conversion reported as left out, makes the exit status 1, even
    // though the output folder line is still printed.
    return feedback.Errors() > 0 || feedback.PaneLines() > 0 ? kExitFailed : kExitOk;
}

} // namespace

int main(int argc, char* argv[])
{
    if (AnswerVersionOrHelp(argc, argv, "benchmate-pool", Usage)) {
        return kExitOk;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    // Only options before the command are handled here: --help or -h prints usage, --documents DIR
    // sets BENCHMATE_DOCUMENTS, and any other "--" argument, or --documents with no value, is a
    // usage error.
    while (!args.empty() && args[0].rfind("--", 0) == 0) {
        if (args[0] == "--help" || args[0] == "-h") {
            Usage(stdout);
            return kExitOk;
        }
        if (args[0] == "--documents" && args.size() > 1) {
            setenv("BENCHMATE_DOCUMENTS", args[1].c_str(), 1);
            args.erase(args.begin(), args.begin() + 2);
            continue;
        }
        return UsageError("unknown option or missing value: " + args[0]);
    }
    if (args.empty()) {
        return UsageError("no command");
    }
    const std::string command = args[0];
    args.erase(args.begin());
    // --documents may follow the command too.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--documents") {
            setenv("BENCHMATE_DOCUMENTS", args[i + 1].c_str(), 1);
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            break;
        }
    }
    if (command == "help") {
        Usage(stdout);
        return kExitOk;
    }
    using Handler = int (*)(const IdServiceSite&, const std::vector<std::string>&);
    const struct {
        const char* name;
        Handler run;
    } commands[] = {{"import", Import},
                    {"count", Count},
                    {"clear", Clear},
                    {"search", Search},
                    {"convert-conf", ConvertConf},
                    {"convert-csv", ConvertCsv},
                    {"clears", PgClearsCommand},
                    {"pg-init", PgInitCommand},
                    {"pg-import-local", PgImportLocalCommand},
                    {"pg-restore-check", PgRestoreCheckCommand}};
    Handler run = nullptr;
    // Command names are distinct, so the lack of a break changes nothing; an unmatched name leaves
    // run null.
    for (const auto& c : commands) {
        if (command == c.name) {
            run = c.run;
        }
    }
    if (run == nullptr) {
        return UsageError("unknown command: " + command);
    }

    // The app, its folders and the log are set up only once the command is known, so a usage error
    // writes no log; BENCHMATE_DOCUMENTS has been set before this point.
    CBenchmateApp& app = AfxGetBenchmateApp();
    app.SetUpFolders();
    app.StartToolLog("benchmate-pool");
    app.WriteLog("%s started, working folder %s", command.c_str(), app.m_workingFolder.c_str());
    // The storage site lives in the working folder, logs to the debug log and carries the pool
    // setting read from config.ini in the program and working folders; the program, working and
    // documents folders follow it.
    const IdServiceSite site{
        WithPool(StorageSiteIn(app.m_workingFolder, std::make_shared<DebugLogSink>(app.DebugLog())),
                 ReadPoolSetting(CConfigIni::ForFolders(app.m_programFolder, app.m_workingFolder))),
        app.m_programFolder, app.m_workingFolder, GetSharedDocumentsFolder()};
    // The handler's status is written to the log, and the log is stopped before it is returned as
    // the exit status.
    const int status = run(site, args);
    app.WriteLog("%s ended with %d", command.c_str(), status);
    app.StopDebugLog();
    return status;
}
