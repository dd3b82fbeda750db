/*
 * Implements the shared-pool commands of benchmate-pool. pg-init creates or upgrades the schema
 * and can grant a role a station's rights; clears lists recent pool clears; pg-import-local moves
 * the station's local files into the shared pool one type at a time; pg-restore-check compares
 * hand-outs found in debug logs with the pool's present state. Each command checks its arguments
 * first and returns 2 on bad usage, then needs a shared pool setting, failing with 1 without one.
 * All but pg-init open their own PgLink and use it through a PgPoolStore for the configured
 * station; pg-init works on a direct PgConnection.
 */
#include "tools/pool/PgCommands.h"

#include "app/ConfigIni.h"
#include "app/PoolSetting.h"
#include "app/TextCodec.h"
#include "idservice/IdApplyProtocol.h"
#include "idservice/IdServiceSite.h"
#include "storage/CMyDataInfP2p.h"
#include "storage/IdTypes.h"
#include "storage/LogSink.h"
#include "storage/pg/PgConnection.h"
#include "storage/pg/PgLink.h"
#include "storage/pg/PgMoveIn.h"
#include "storage/pg/PgPoolStore.h"
#include "storage/pg/PgSchema.h"
#include "tools/pool/ConsoleFeedback.h"
#include "tools/pool/HandOutLog.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

namespace {

// Exit statuses: 0 for success, 1 when the command failed, 2 for bad usage.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Returns kExitFailed, so callers can return its result directly.
int Failed(const char* command, const std::string& why)
{
    fprintf(stderr, "benchmate-pool: %s: %s\n", command, why.c_str());
    return kExitFailed;
}

// The shared pool's setting; false (with the message printed) when none is set.
bool SharedSetting(const IdServiceSite& site, const char* command, PoolSetting& setting)
{
    // Reads the setting from the configuration of the site's program and working folders.
    setting = ReadPoolSetting(CConfigIni::ForFolders(site.programFolder, site.workingFolder));
    if (!setting.Shared()) {
        Failed(command, "no shared pool is set: [Pool] Url in config.ini or BENCHMATE_POOL_URL");
        return false;
    }
    return true;
}

std::string N(int64_t n)
{
    return std::to_string(n);
}

// Formats Unix seconds as local "YYYY-MM-DD HH:MM:SS", or returns an empty string when the
// conversion fails.
std::string LocalTime(int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    char text[32] = "";
    if (localtime_r(&t, &tm) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    }
    return text;
}

// A link of the command's own to the shared pool, up and on this program's schema; nullptr
// with the message printed when not.
std::unique_ptr<PgLink> OpenLink(const PoolSetting& setting, const char* command)
{
    // The callback keeps its own copies of both pointers, so the string and the mutex outlive this
    // function for as long as the link holds the callback. An up report clears the detail, so only
    // the latest failure is kept.
    auto why = std::make_shared<std::string>();
    auto guard = std::make_shared<std::mutex>();
    auto link = std::make_unique<PgLink>(
        setting.url,
        [why, guard](bool up, const std::string& detail) {
            std::lock_guard<std::mutex> lk(*guard);
            *why = up ? "" : detail;
        },
        PgPoolStore::CheckSchema);
    link->Start();
    // Waits for the first connection attempt for the connect timeout plus 5 s. A link that is not
    // up fails with the callback's detail, or with "no answer" when none was given.
    if (!link->WaitFirstAttempt(PgConnection::kConnectTimeoutMs + 5000) || !link->IsUp()) {
        std::lock_guard<std::mutex> lk(*guard);
        Failed(command, "cannot use " + PgConnection::Describe(setting.url) + ": " +
                            (why->empty() ? "no answer" : GbkToUtf8(*why)));
        return nullptr;
    }
    return link;
}

} // namespace

int PgInitCommand(const IdServiceSite& site, const std::vector<std::string>& args)
{
    std::string role;
    // Accepts no arguments, or exactly "--grant ROLE" with a non-empty role.
    if (args.size() == 2 && args[0] == "--grant" && !args[1].empty()) {
        role = args[1];
    } else if (!args.empty()) {
        fprintf(stderr, "benchmate-pool: pg-init takes only --grant ROLE (benchmate-pool --help lists the commands)\n");
        return kExitUsage;
    }
    PoolSetting setting;
    if (!SharedSetting(site, "pg-init", setting)) {
        return kExitFailed;
    }
    const std::string where = PgConnection::Describe(setting.url);
    std::string error;
    std::unique_ptr<PgConnection> db = PgConnection::Open(setting.url, &error);
    if (db == nullptr) {
        LogLine(*site.storage.log, "pg-init: cannot connect to %s: %s", where.c_str(), error.c_str());
        return Failed("pg-init", "cannot connect to " + where + ": " + error);
    }
    int found = 0;
    // found receives the schema version the database had before Init.
    const PgSchema::Outcome outcome = PgSchema::Init(*db, &found, &error);
    const std::string version = std::to_string(PgSchema::kVersion);
    // Created, Upgraded and Current print a line and go on. Newer and Failed are logged and end
    // the command with 1.
    switch (outcome) {
    case PgSchema::Outcome::Created:
        PrintLine(stdout, "共享号池" + where + "：已建立数据表，版本" + version);
        break;
    case PgSchema::Outcome::Upgraded:
        PrintLine(stdout, "共享号池" + where + "：数据表已从版本" + std::to_string(found) + "升级到版本" + version);
        break;
    case PgSchema::Outcome::Current:
        PrintLine(stdout, "共享号池" + where + "：数据表已是版本" + version);
        break;
    case PgSchema::Outcome::Newer:
    case PgSchema::Outcome::Failed:
        LogLine(*site.storage.log, "pg-init on %s failed: %s", where.c_str(), error.c_str());
        return Failed("pg-init", where + ": " + error);
    }
    LogLine(*site.storage.log, "pg-init on %s: version %d (found %d)", where.c_str(), PgSchema::kVersion, found);
    if (!role.empty()) {
        // The role is converted to GBK for the database, and its error is converted back for the
        // terminal.
        const std::string gbkRole = Utf8ToGbk(role);
        if (!PgSchema::Grant(*db, gbkRole, &error)) {
            LogLine(*site.storage.log, "pg-init on %s: grant to %s failed: %s", where.c_str(), gbkRole.c_str(),
                    error.c_str());
            return Failed("pg-init", "--grant " + role + ": " + GbkToUtf8(error));
        }
        LogLine(*site.storage.log, "pg-init on %s: granted a station's rights to %s", where.c_str(), gbkRole.c_str());
        PrintLine(stdout, "共享号池" + where + "：登录角色" + gbkRole +
                              "现可分配ID、导入、清空号池、查询、读写测试记录；不能修改或删除分配记录");
    }
    return kExitOk;
}

int PgClearsCommand(const IdServiceSite& site, const std::vector<std::string>& args)
{
    int maxRows = 50;
    if (args.size() > 1) {
        fprintf(stderr, "benchmate-pool: clears takes at most one N (benchmate-pool --help lists the commands)\n");
        return kExitUsage;
    }
    if (args.size() == 1) {
        char* end = nullptr;
        const long n = strtol(args[0].c_str(), &end, 10);
        // The whole argument must be a decimal number from 1 to 1000000, so "12x" and "0" are
        // rejected.
        if (args[0].empty() || *end != '\0' || n < 1 || n > 1000000) {
            fprintf(stderr, "benchmate-pool: clears: N is a number of rows, 1 or more (benchmate-pool --help lists "
                            "the commands)\n");
            return kExitUsage;
        }
        maxRows = static_cast<int>(n);
    }
    PoolSetting setting;
    if (!SharedSetting(site, "clears", setting)) {
        return kExitFailed;
    }
    const std::unique_ptr<PgLink> link = OpenLink(setting, "clears");
    if (link == nullptr) {
        return kExitFailed;
    }
    PgPoolStore store(*link, setting.station);
    std::vector<PgClearRecord> rows;
    if (store.Clears(maxRows, rows) != PgPoolStore::Outcome::Ok) {
        return Failed("clears", GbkToUtf8(store.LastError()));
    }
    printf("TYPE\tNAME\tSTATION\tLOGIN\tCLEARED\tREMOVED\n");
    for (const PgClearRecord& c : rows) {
        // A type code with no wire name prints an empty NAME column.
        const char* wire = WireNameOfType(c.type);
        printf("%d\t%s\t%s\t%s\t%s\t%lld\n", c.type, wire != nullptr ? wire : "", GbkToUtf8(c.station).c_str(),
               GbkToUtf8(c.login).c_str(), LocalTime(c.clearedAt).c_str(), static_cast<long long>(c.removed));
    }
    return kExitOk;
}

int PgImportLocalCommand(const IdServiceSite& site, const std::vector<std::string>& args)
{
    // Any argument that reaches this function is a usage error.
    if (!args.empty()) {
        fprintf(stderr, "benchmate-pool: pg-import-local takes only --documents DIR (benchmate-pool --help lists the "
                        "commands)\n");
        return kExitUsage;
    }
    PoolSetting setting;
    if (!SharedSetting(site, "pg-import-local", setting)) {
        return kExitFailed;
    }
    const std::string where = PgConnection::Describe(setting.url);
    const std::unique_ptr<PgLink> link = OpenLink(setting, "pg-import-local");
    if (link == nullptr) {
        return kExitFailed;
    }
    PgPoolStore store(*link, setting.station);
    CMyDataInfP2p files(site.storage);
    LogLine(*site.storage.log, "pg-import-local: moving %s into %s as station %s", site.storage.dbFolder.c_str(),
            where.c_str(), setting.station.c_str());

    int status = kExitOk;
    int64_t setAside = 0;
    for (const IdTypeInfo& t : kIdTypes) {
        const int type = t.code;
        // Types with no local files are skipped without a line.
        const PgMoveInReport r = MoveTypeIn(store, files, type);
        if (!r.hasFiles) {
            continue;
        }
        const std::string label = IdTypeLabel(type);
        for (const auto& [record, outcome] : r.setAside) {
            // Each set-aside record is printed with its reason: CameraTaken, or otherwise.
            PrintLine(stdout, "另存：" + label + " " + record.p2pid + " 序列号" + record.serialNo + "：" +
                                  (outcome == PgMoveIn::CameraTaken ? "该设备在共享号池的分配记录中已有其他ID"
                                                                    : "该ID在共享号池的分配记录中已分配给其他设备"));
        }
        setAside += static_cast<int64_t>(r.setAside.size());
        const std::string line = label + "：分配记录" + N(r.records) + "条，写入" + N(r.recorded) + "条（其中" +
                                 N(r.fromPool) + "条取自共享号池），已有" + N(r.alreadyThere) + "条，另存" +
                                 N(static_cast<int64_t>(r.setAside.size())) + "条；号池" + N(r.entries) + "条，写入" +
                                 N(r.pooled) + "条，共享号池已有" + N(r.inPool) + "条，已分配" + N(r.handedOut) + "条";
        PrintLine(stdout, line);
        LogLine(*site.storage.log, "pg-import-local: %s", line.c_str());
        if (!r.error.empty()) {
            LogLine(*site.storage.log, "pg-import-local: %s failed: %s", label.c_str(), r.error.c_str());
            // An error in one type makes the exit status 1, but the remaining types are still
            // moved.
            status = Failed("pg-import-local", r.error);
        }
    }
    if (setAside > 0) {
        PrintLine(stdout,
                  "共" + N(setAside) + "条分配记录与共享号池冲突，已另存（benchmate_set_aside），其ID不会再分配");
    }
    return status;
}

int PgRestoreCheckCommand(const IdServiceSite& site, const std::vector<std::string>& args)
{
    bool keepOut = false;
    std::vector<std::string> logs;
    // --keep-out may appear anywhere; every other argument is read as a log path.
    for (const std::string& a : args) {
        if (a == "--keep-out") {
            keepOut = true;
        } else {
            logs.push_back(a);
        }
    }
    if (logs.empty()) {
        fprintf(stderr, "benchmate-pool: pg-restore-check needs the debug logs (debuglog.txt and its copies) of the "
                        "stations and daemons (benchmate-pool --help lists the commands)\n");
        return kExitUsage;
    }
    // Per type: ID and camera, in log order, each ID once.
    std::map<int, std::vector<std::pair<std::string, std::string>>> logged;
    std::map<int, std::set<std::string>> seen;
    for (const std::string& path : logs) {
        // Read in binary so the GBK bytes and CRs reach the parser unchanged. Any unreadable log
        // fails before the pool is contacted.
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            return Failed("pg-restore-check", "cannot read " + path);
        }
        std::ostringstream text;
        text << in.rdbuf();
        for (LoggedHandOut& h : ParseHandOutLog(text.str())) {
            // Duplicates are removed per type across all logs, and the first sighting wins. When
            // one ID appears in two logs, the serial from the earlier one is kept.
            if (seen[h.type].insert(h.p2pid).second) {
                logged[h.type].emplace_back(std::move(h.p2pid), std::move(h.serial));
            }
        }
    }
    PoolSetting setting;
    if (!SharedSetting(site, "pg-restore-check", setting)) {
        return kExitFailed;
    }
    const std::unique_ptr<PgLink> link = OpenLink(setting, "pg-restore-check");
    if (link == nullptr) {
        return kExitFailed;
    }
    PgPoolStore store(*link, setting.station);
    size_t inPool = 0;
    size_t elsewhere = 0;
    size_t total = 0;
    printf("TYPE\tP2PID\tSERIAL\tSTATE\n");
    for (const auto& [type, handOuts] : logged) {
        std::vector<std::string> ids;
        for (const auto& h : handOuts) {
            ids.push_back(h.first);
        }
        std::vector<PgIdentityState> states;
        // The states are read below by the same index as ids.
        if (store.IdentityStates(type, ids, states) != PgPoolStore::Outcome::Ok) {
            return Failed("pg-restore-check", GbkToUtf8(store.LastError()));
        }
        std::vector<std::pair<std::string, std::string>> back;
        for (size_t i = 0; i < handOuts.size(); ++i) {
            ++total;
            const PgIdentityState& s = states[i];
            const char* state = nullptr;
            // Only two cases are printed: IDs back in the pool, and IDs recorded for a different
            // serial. IDs whose recorded serial matches, and any other state, count only toward
            // the total.
            if (s.state == PgIdentityState::State::Pool) {
                state = "in_pool"; // handed out after the backup: would go to a second camera
                back.push_back(handOuts[i]);
                ++inPool;
            } else if (s.state == PgIdentityState::State::HandedOut && s.serialNo != handOuts[i].second) {
                state = "another_camera"; // recorded for another camera since the restore
                ++elsewhere;
            }
            if (state != nullptr) {
                const char* wire = WireNameOfType(type);
                printf("%s\t%s\t%s\t%s\n", wire != nullptr ? wire : std::to_string(type).c_str(),
                       GbkToUtf8(handOuts[i].first).c_str(), GbkToUtf8(handOuts[i].second).c_str(), state);
            }
        }
        // Only with --keep-out are the IDs found back in the pool passed to KeepOut.
        if (keepOut && !back.empty()) {
            int64_t kept = 0;
            if (store.KeepOut(type, back, kept) != PgPoolStore::Outcome::Ok) {
                return Failed("pg-restore-check", GbkToUtf8(store.LastError()));
            }
            LogLine(*site.storage.log,
                    "pg-restore-check: %lld identities of type %d handed out after the backup "
                    "set aside",
                    static_cast<long long>(kept), type);
        }
    }
    const std::string summary = "日志中的" + std::to_string(total) + "条分配：" + std::to_string(inPool) +
                                "条又在共享号池中（备份之后分配的）" +
                                (keepOut && inPool > 0 ? "，已移出号池，不会再分配" : "") + "，" +
                                std::to_string(elsewhere) + "条已分配给另一台摄像机";
    // The summary goes to standard error so standard output stays a clean tab-separated table.
    fprintf(stderr, "%s\n", GbkToUtf8(summary).c_str());
    return kExitOk;
}
