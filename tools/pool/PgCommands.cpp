#include "tools/pool/PgCommands.h"

#include "app/ConfigIni.h"
#include "app/PoolSetting.h"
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

#include <cstdio>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int Failed(const char* command, const std::string& why)
{
    fprintf(stderr, "benchmate-pool: %s: %s\n", command, why.c_str());
    return kExitFailed;
}

// The shared pool's setting; false (with the message printed) when none is set.
bool SharedSetting(const IdServiceSite& site, const char* command, PoolSetting& setting)
{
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

} // namespace

int PgInitCommand(const IdServiceSite& site, const std::vector<std::string>& args)
{
    if (!args.empty()) {
        fprintf(stderr, "benchmate-pool: pg-init takes no arguments (benchmate-pool --help lists the commands)\n");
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
    const PgSchema::Outcome outcome = PgSchema::Init(*db, &found, &error);
    const std::string version = std::to_string(PgSchema::kVersion);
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
    return kExitOk;
}

int PgImportLocalCommand(const IdServiceSite& site, const std::vector<std::string>& args)
{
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

    std::string why;
    PgLink link(
        setting.url, [&](bool up, const std::string& detail) { why = up ? "" : detail; }, PgPoolStore::CheckSchema);
    link.Start();
    if (!link.WaitFirstAttempt(PgConnection::kConnectTimeoutMs + 5000)) {
        return Failed("pg-import-local", "cannot use " + where + ": " + (why.empty() ? "no answer" : why));
    }
    PgPoolStore store(link, setting.station);
    CMyDataInfP2p files(site.storage);
    LogLine(*site.storage.log, "pg-import-local: moving %s into %s as station %s", site.storage.dbFolder.c_str(),
            where.c_str(), setting.station.c_str());

    int status = kExitOk;
    int64_t setAside = 0;
    for (const IdTypeInfo& t : kIdTypes) {
        const int type = t.code;
        const PgMoveInReport r = MoveTypeIn(store, files, type);
        if (!r.hasFiles) {
            continue;
        }
        const std::string label = IdTypeLabel(type);
        for (const auto& [record, outcome] : r.setAside) {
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
            status = Failed("pg-import-local", r.error);
        }
    }
    if (setAside > 0) {
        PrintLine(stdout,
                  "共" + N(setAside) + "条分配记录与共享号池冲突，已另存（benchmate_set_aside），其ID不会再分配");
    }
    return status;
}
