// A second process for the storage tests: hands out IDs until it is killed, holds files
// locked, or runs every storage operation once (as another user, for read-only files).
//
//   storage_child handout <db folder> <type> <first serial number> <reject every n-th ID, 0 for none> [batch <n>]
//       with batch: hand-outs of 1 to n cameras at a time, every third batch with one camera
//       asking twice (printed as SAME <id> <serial>)
//   storage_child lock <path>...              lock each file, print LOCKED, wait for stdin EOF
//   storage_child ops <db folder> <type> <log folder> [del]
//   storage_child records <file> <prefix> [limit <bytes>]
//       writes camera tests of 40 lines each (serial numbers <prefix>0, <prefix>1, ...) until killed, through the test
//       records' writer thread (20 ms cadence); after each flush prints "FLUSHED <tests ended and written>". With
//       limit: files may not grow past <bytes> (RLIMIT_FSIZE); prints "TROUBLE <0|1>" as the writer reports it, and
//       "DONE <tests>" after 300 tests.
//   storage_child as <uid> <command>...       run the command as that user and group (needs root)
//
// <db folder> is the database folder (GBK, as the storage takes it).
#include "app/BenchmateApp.h"
#include "app/TextCodec.h"
#include "storage/CMyDataInfP2p.h"
#include "storage/LogSink.h"
#include "storage/TestRecordFile.h"
#include "storage/TestRecordWriter.h"

#include <sqlite3.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// Rejects IDs whose number is a multiple of n, as a service rejects IDs it knows are taken.
class EveryNth : public IHandOutFilter {
public:
    explicit EveryNth(long n) : n_(n) {}
    bool AcceptPoolEntry(const P2pAvailInfo& entry, const P2pHistoryInfo*, const HandOutRequest&) override
    {
        const char* digits = entry.P2PID;
        while (*digits != '\0' && (*digits < '0' || *digits > '9')) {
            ++digits;
        }
        return n_ <= 0 || std::strtol(digits, nullptr, 10) % n_ != 0;
    }

private:
    long n_;
};

int HandOut(const std::string& dbFolder, int type, long serial, long rejectEvery, size_t batch)
{
    CMyDataInfP2p db(StorageSite{dbFolder, std::make_shared<NoLogSink>()});
    EveryNth filter(rejectEvery);
    std::printf("START\n");
    std::fflush(stdout);
    std::vector<HandOutRequest> requests;
    std::vector<HandOutResult> results;
    for (size_t round = 0;; ++round) {
        requests.clear();
        const size_t n = batch == 0 ? 1 : 1 + round % batch;
        for (size_t i = 0; i < n; ++i, ++serial) {
            const std::string sn = "SN" + std::to_string(serial);
            requests.push_back({sn, "UUID-" + sn, "IPC"});
        }
        if (batch > 0 && round % 3 == 2) {
            requests.insert(requests.begin() + static_cast<long>(n / 2), requests.front());
        }
        std::printf("CALL\n");
        std::fflush(stdout);
        db.HandOutBatchFromPool(type, requests, results, &filter);
        // Only now are the cameras answered.
        bool empty = false;
        for (size_t i = 0; i < results.size(); ++i) {
            const HandOutResult& r = results[i];
            if (r.status == 0) {
                empty = true;
            } else if (r.status != 1) {
                std::printf("FAIL %d %s\n", r.status, r.record.P2PID);
                return 2;
            } else {
                std::printf("%s %s %s\n", r.repeatOf >= 0 ? "SAME" : "OK", r.record.P2PID,
                            requests[i].serialNo.c_str());
            }
        }
        std::fflush(stdout);
        if (empty) {
            std::printf("EMPTY\n");
            return 0;
        }
    }
}

int Lock(const std::vector<std::string>& paths)
{
    std::vector<sqlite3*> held;
    for (const auto& p : paths) {
        sqlite3* db = nullptr;
        sqlite3_open(GbkToUtf8(p).c_str(), &db);
        if (sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::printf("LOCKFAILED %s\n", sqlite3_errmsg(db));
            return 2;
        }
        held.push_back(db);
    }
    std::printf("LOCKED\n");
    std::fflush(stdout);
    char buf[64];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    for (sqlite3* db : held) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    return 0;
}

class CountSink : public IHistoryRowSink {
public:
    int RowCount() const override { return rows; }
    void AppendRow(const std::vector<std::string>&, const P2pHistoryInfo&) override { ++rows; }
    int rows = 0;
};

// Every operation once, each result as "<name> <result>".
int Ops(const std::string& dbFolder, int type, const std::string& logFolder, bool withDelete)
{
    CBenchmateApp& app = AfxGetBenchmateApp();
    app.DebugLog().Start(logFolder);
    {
        CMyDataInfP2p db(StorageSite{dbFolder, std::make_shared<DebugLogSink>(app.DebugLog())});
        P2pAvailInfo entry{};
        P2pHistoryInfo record{};
        CountSink sink;
        P2pImportBatch batch;
        std::strcpy(batch[1].P2PID, "NEW-ID");
        std::strcpy(batch[1].P2PDATA, "NEW-DATA");
        std::strcpy(record.P2PID, "REC-ID");
        std::strcpy(record.SerialNo, "REC-SN");
        auto show = [](const char* name, int rc) { std::printf("%s %d\n", name, rc); };
        show("CheckAvailableDB", db.CheckAvailableDB(db.GetAvailableDbPath(type)));
        show("CheckHistoryDB", db.CheckHistoryDB(db.GetHistoryDbPath(type)));
        show("GetAvailableFromDb", db.GetAvailableFromDb(type, entry));
        show("GetAvailableNum", db.GetAvailableNum(type));
        if (withDelete) {
            show("DelAvailableFromDb", db.DelAvailableFromDb(type, "ID1"));
        }
        show("GetHistoryFromDb_bySN", db.GetHistoryFromDb_bySN(type, "SN1", record));
        show("GetHistorySNFromDb_ByP2pid", db.GetHistorySNFromDb_ByP2pid("ID1", record));
        show("CheckP2pIDBeforeImport", db.CheckP2pIDBeforeImport(type, "ID") ? 1 : 0);
        show("SearchHistoryFromDb", db.SearchHistoryFromDb(type, "", sink));
        show("HandOutFromPool", db.HandOutFromPool(type, "SN9", "U9", "IPC", record));
        show("PurgeHandedOutFromPool", db.PurgeHandedOutFromPool(type));
        std::strcpy(record.P2PID, "REC-ID");
        std::strcpy(record.SerialNo, "REC-SN");
        show("InsertHistoryToDb", db.InsertHistoryToDb(type, record));
        show("ImportAvailableToDb", db.ImportAvailableToDb(type, batch));
        show("ClearAvailableDB", db.ClearAvailableDB(type));
    }
    std::fflush(stdout);
    app.StopDebugLog();
    return 0;
}

// Test n: serial "<prefix><n>", 40 lines "line <k> of <prefix><n>", ended.
int Records(const std::string& path, const std::string& prefix, long limit)
{
    if (limit > 0) {
        std::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails with EFBIG instead
        rlimit r{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        if (setrlimit(RLIMIT_FSIZE, &r) != 0) {
            return 3;
        }
    }
    std::mutex out;
    TestRecordWriter writer(
        std::make_unique<TestRecordFile>(path),
        [&](bool ok, const std::string&) {
            std::lock_guard lock(out);
            std::printf("TROUBLE %d\n", ok ? 1 : 0);
            std::fflush(stdout);
        },
        std::chrono::milliseconds(20));
    std::printf("START\n");
    std::fflush(stdout);
    for (long n = 0; limit <= 0 || n < 300; ++n) {
        TestRecordHead head;
        head.station = "child";
        head.window = static_cast<int>(n % 36) + 1;
        head.serial = prefix + std::to_string(n);
        head.startMs = 1700000000000LL + n * 1000;
        const auto key = writer.Begin(head);
        for (int k = 0; k < 40; ++k) {
            writer.Line(key, head.startMs + k, "line " + std::to_string(k) + " of " + head.serial);
        }
        writer.Fact(key, TestFact::Iccid, "ICCID" + std::to_string(n));
        writer.End(key, head.startMs + 999, "stop");
        if (n % 7 == 6) {
            const bool ok = writer.Flush();
            std::lock_guard lock(out);
            if (ok) {
                std::printf("FLUSHED %ld\n", n + 1);
                std::fflush(stdout);
            }
        }
    }
    std::printf("DONE 300\n");
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 3 && args[0] == "as") {
        const long uid = std::atol(args[1].c_str());
        if (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0) {
            return 126;
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    if ((args.size() == 5 || (args.size() == 7 && args[5] == "batch")) && args[0] == "handout") {
        return HandOut(args[1], std::atoi(args[2].c_str()), std::atol(args[3].c_str()), std::atol(args[4].c_str()),
                       args.size() == 7 ? static_cast<size_t>(std::atol(args[6].c_str())) : 0);
    }
    if (args.size() >= 2 && args[0] == "lock") {
        return Lock(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if ((args.size() == 4 || args.size() == 5) && args[0] == "ops") {
        return Ops(args[1], std::atoi(args[2].c_str()), args[3], args.size() == 5 && args[4] == "del");
    }
    if ((args.size() == 3 || (args.size() == 5 && args[3] == "limit")) && args[0] == "records") {
        return Records(args[1], args[2], args.size() == 5 ? std::atol(args[4].c_str()) : 0);
    }
    std::fprintf(stderr, "usage: storage_child handout|lock|ops|records ...\n");
    return 64;
}
