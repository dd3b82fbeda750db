// The test records at a busy line's size, and what recording costs the station's thread.
//
//   build/tools/bench/bench_records [--tests N] [--seconds S] [--file PATH]
//
// 1. A file of N camera tests (default 1,000,000: a year of a busy line) with the 40 lines of a
//    4G camera's test each (about 2 KiB),
//    written through TestRecordFile in transactions of 5,000 tests (kept when --file names one
//    that already holds N tests).
// 2. Search by serial number (and by the start of a serial, P2P ID or MAC address): 1,000 random serials, each with a
// connection of its own as
//    benchmate-records opens it (median, p99, worst).
// 3. Export by date: 30 days of tests as CSV (lines included) into memory, records/s, three
//    runs (the first reads what the search left in the page cache, the others a warm file).
// 4. Recording with 36 cameras: a loop standing in for the UI thread binds a camera per window,
//    shows a line every 250 ms per camera (144 lines/s, six times a real run's rate), and every
//    40 lines ends the test and binds the next, through TestRecorder and a real writer thread.
//    Prints the time the loop spent in the recorder (total, longest single tick) and the CPU of
//    the whole process (loop and writer) as a share of one core.
#include "app/TextCodec.h"
#include "station/CDevice.h"
#include "station/TestRecorder.h"
#include "storage/CsvFields.h"
#include "storage/TestRecordCsv.h"
#include "storage/TestRecordFile.h"
#include "storage/TestRecordWriter.h"
#include "tools/bench/BenchFolder.h"

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

constexpr int64_t kYearStartMs = 1704067200000LL; // 2024-01-01
constexpr int64_t kDayMs = 86400000LL;

long CountTests(const std::string& path)
{
    sqlite3* db = nullptr;
    long n = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM test_records", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            n = sqlite3_column_int(s, 0);
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return n;
}

// The lines of a 4G camera's test as the station shows them (a few 4G retries fill it to 40).
std::vector<std::string> TypicalLines(const std::string& serial, const std::string& ip)
{
    std::vector<std::string> texts = {"T100_V1.0:" + ip + ":" + serial,
                                      "P2PID:SIMP-" + serial + "-ABCDE",
                                      "正在登录设备 lUserID = 12",
                                      "设备登录成功",
                                      "获取音频配置",
                                      "V1.0.0",
                                      "设置IRCUT为被动模式",
                                      "SD1 Total 29760 MB",
                                      "Wifi AP：ssid = factory-ap   Quality = 80 Sinal = 100",
                                      "Wifi配置1：启用: 1  MAC: 02:54:51:00:00:01 信道: 6  地区: CN  ",
                                      "Wifi配置2：ESSID= factory-ap  比特率= 72M",
                                      "局域网配置1：DHCP: 0  Mac: 02:54:51:00:00:01",
                                      "局域网配置2：Netmask: 255.255.255.0  Gateway: 192.168.1.1 ",
                                      "局域网配置3：DNS1= 8.8.8.8  DNS2= 114.114.114.114",
                                      "音频已打开",
                                      "请求视频流成功"};
    while (texts.size() < 36) {
        texts.emplace_back("4G 卡号为空, 重新拉取");
    }
    texts.emplace_back("4G 卡号: 89860012345678901234");
    texts.emplace_back("上报: SIMP-" + serial + "-ABCDE - SIMP-" + serial + "-ABCDE - 89860012345678901234 - " +
                       serial);
    texts.emplace_back("上传设备成功");
    texts.emplace_back("已停止测试");
    std::vector<std::string> lines;
    for (size_t k = 0; k < texts.size(); ++k) {
        char stamp[16];
        std::snprintf(stamp, sizeof stamp, "09:%02zu:%02zu  ", k / 20, k * 3 % 60);
        lines.push_back(GbkToUtf8(stamp + ip + "  " + texts[k]));
    }
    return lines;
}

void Build(const std::string& path, long tests)
{
    const auto start = Clock::now();
    TestRecordFile file(path);
    std::vector<TestRecord> batch(5000);
    std::vector<TestRecord*> pointers;
    const int64_t spacing = 365 * kDayMs / tests;
    for (long first = 0; first < tests; first += static_cast<long>(batch.size())) {
        pointers.clear();
        for (size_t i = 0; i < batch.size() && first + static_cast<long>(i) < tests; ++i) {
            const long n = first + static_cast<long>(i);
            TestRecord& r = batch[i];
            r = TestRecord{};
            char serial[32];
            std::snprintf(serial, sizeof serial, "SN%08ld", n);
            r.head.station = "bench-1";
            r.head.stationAddress = "192.168.1.10";
            r.head.window = static_cast<int>(n % 36) + 1;
            r.head.serial = serial;
            r.head.model = "T100_V1.0";
            r.head.p2pId = std::string("SIMP-") + serial + "-ABCDE";
            r.head.address = "192.168.1." + std::to_string(201 + n % 36);
            r.head.startMs = kYearStartMs + n * spacing;
            r.endMs = r.head.startMs + 90000;
            r.ended = GbkToUtf8("停止测试");
            char mac[32];
            std::snprintf(mac, sizeof mac, "02:54:%02lx:%02lx:%02lx:%02lx", (n >> 24) & 0xff, (n >> 16) & 0xff,
                          (n >> 8) & 0xff, n & 0xff);
            r.Fact(TestFact::Mac) = mac;
            r.Fact(TestFact::Firmware) = "V1.0.0";
            r.Fact(TestFact::Sd1) = "29760 MB";
            r.Fact(TestFact::WifiAp) = "factory-ap";
            r.Fact(TestFact::WifiSignal) = "100";
            int k = 0;
            for (const std::string& line : TypicalLines(serial, r.head.address)) {
                AppendTestLine(r.lines, r.head.startMs + 2000LL * k++, line);
            }
            pointers.push_back(&r);
        }
        std::string why;
        if (!file.Write(pointers, why)) {
            std::fprintf(stderr, "bench_records: write failed: %s\n", why.c_str());
            std::exit(1);
        }
    }
    struct stat st {};
    ::stat(path.c_str(), &st);
    std::printf("built %ld tests in %.1f s, file %.0f MB\n", tests, Ms(Clock::now() - start) / 1000,
                static_cast<double>(st.st_size) / 1e6);
}

void SearchBySerial(const std::string& path, long tests)
{
    std::mt19937 random(7);
    std::vector<double> times;
    for (int i = 0; i < 1000; ++i) {
        char serial[32];
        std::snprintf(serial, sizeof serial, "sn%08ld", std::uniform_int_distribution<long>(0, tests - 1)(random));
        const auto start = Clock::now();
        TestRecordFile file(path); // a fresh connection, as the CLI has
        std::vector<TestRecord> found;
        std::string why;
        TestRecord whole;
        if (!file.Search(serial, 5001, found, why) || found.size() != 1 || !file.Read(found[0].id, whole, why)) {
            std::fprintf(stderr, "bench_records: search %s failed: %s\n", serial, why.c_str());
            std::exit(1);
        }
        times.push_back(Ms(Clock::now() - start));
    }
    std::sort(times.begin(), times.end());
    std::printf("search by serial (open, find, read the test with its lines): median %.3f ms, p99 %.3f ms, "
                "worst %.3f ms (goal < 50 ms)\n",
                times[times.size() / 2], times[times.size() * 99 / 100], times.back());
}

// What an operator types: the start of a serial (ten tests), a P2P ID as the window shows it
// (with its isolation suffix), the start of a MAC address (256 tests); the list only, as the
// record window fetches it before a test is opened.
void SearchByPrefix(const std::string& path, long tests)
{
    std::mt19937 random(11);
    struct Kind {
        const char* name;
        size_t expected;
        std::string (*key)(long n);
    } kinds[] = {
        {"serial prefix", 10,
         [](long n) {
             char key[32];
             std::snprintf(key, sizeof key, "sn%07ld", n / 10);
             return std::string(key);
         }},
        {"P2P ID with its isolation suffix", 1,
         [](long n) {
             char key[48];
             std::snprintf(key, sizeof key, "SIMP-SN%08ld-ABCDE@001", n);
             return std::string(key);
         }},
        {"MAC prefix", 256,
         [](long n) {
             char key[32];
             std::snprintf(key, sizeof key, "02:54:%02lx:%02lx:%02lx", (n >> 24) & 0xff, (n >> 16) & 0xff,
                           (n >> 8) & 0xff);
             return std::string(key);
         }},
    };
    TestRecordFile file(path);
    for (const Kind& kind : kinds) {
        std::vector<double> times;
        for (int i = 0; i < 1000; ++i) {
            // whole groups only, so that every key finds all its tests
            const long n = std::uniform_int_distribution<long>(0, tests / 256 - 1)(random) * 256 +
                           std::uniform_int_distribution<long>(0, 255)(random);
            const std::string key = kind.key(n);
            std::vector<TestRecord> found;
            std::string why;
            const auto start = Clock::now();
            if (!file.Search(key, 5001, found, why) || found.size() != kind.expected) {
                std::fprintf(stderr, "bench_records: search %s found %zu: %s\n", key.c_str(), found.size(),
                             why.c_str());
                std::exit(1);
            }
            times.push_back(Ms(Clock::now() - start));
        }
        std::sort(times.begin(), times.end());
        std::printf("search by %s (%zu tests each): median %.3f ms, p99 %.3f ms, worst %.3f ms (goal p99 < 50 ms)\n",
                    kind.name, kind.expected, times[times.size() / 2], times[times.size() * 99 / 100], times.back());
    }
}

void ExportByDate(const std::string& path, int run)
{
    TestRecordFile file(path);
    const int64_t from = kYearStartMs + 100 * kDayMs;
    const int64_t to = from + 30 * kDayMs;
    std::string csv(kCsvByteOrderMark);
    AppendCsvLine(csv, TestRecordCsvHeadings());
    size_t rows = 0;
    size_t bytes = 0;
    std::string why;
    const auto start = Clock::now();
    const bool ok = file.Export(
        from, to,
        [&](const TestRecord& r) {
            AppendTestRecordCsvLine(csv, r);
            ++rows;
            if (csv.size() > (8u << 20)) { // as the CLI hands it on in pieces
                bytes += csv.size();
                csv.clear();
            }
            return true;
        },
        why);
    const double s = Ms(Clock::now() - start) / 1000;
    bytes += csv.size();
    if (!ok) {
        std::fprintf(stderr, "bench_records: export failed: %s\n", why.c_str());
        std::exit(1);
    }
    std::printf("export by date, run %d (%s): %zu tests (30 days) in %.2f s, %.0f records/s, %.0f MB of CSV "
                "(goal > 50,000/s)\n",
                run, run == 1 ? "the file as the search left it" : "in the page cache", rows, s,
                static_cast<double>(rows) / s, static_cast<double>(bytes) / 1e6);
}

void Recording(const std::string& folder, int seconds)
{
    constexpr int kCameras = 36;
    TestRecordWriter writer(std::make_unique<TestRecordFile>(folder + "/recording.db"), nullptr);
    TestRecorder recorder(&writer, TestProfile{}, {"bench-1", "192.168.1.10", "operator"});
    std::vector<std::unique_ptr<CDevice>> devices(kCameras);
    std::vector<int> shown(kCameras, 0);
    long serial = 0;
    auto bind = [&](int w) {
        IpcInfo info{};
        std::snprintf(info.serialNo, sizeof info.serialNo, "SN%08ld", serial++);
        std::snprintf(info.p2pId, sizeof info.p2pId, "SIMP-%s", info.serialNo);
        std::snprintf(info.deviceType, sizeof info.deviceType, "NVS-IPCAM-T100_V1.0");
        std::snprintf(info.ipAddr, sizeof info.ipAddr, "192.168.1.%d", 201 + w);
        devices[static_cast<size_t>(w)] = std::make_unique<CDevice>(info, "admin", "");
        recorder.Bound(w, *devices[static_cast<size_t>(w)], kYearStartMs);
        shown[static_cast<size_t>(w)] = 0;
    };
    const double cpuStart = CpuSeconds();
    const auto start = Clock::now();
    Clock::duration inRecorder{};
    Clock::duration longestTick{};
    long lines = 0;
    for (int w = 0; w < kCameras; ++w) {
        bind(w);
    }
    const std::string line = "09:00:01  192.168.1.201  Wifi AP：ssid = factory-ap   Quality = 80 Sinal = 100";
    for (int tick = 0; Clock::now() - start < std::chrono::seconds(seconds); ++tick) {
        const auto t0 = Clock::now();
        // each camera shows a line every 250 ms: a quarter of them each 62.5 ms tick, so spread
        // over ticks of 10 ms (six or seven cameras per tick)
        for (int w = tick % 25; w < kCameras; w += 25) {
            recorder.StatusLine(w, kYearStartMs + tick, line);
            recorder.Fact(w, TestFact::WifiSignal, "100");
            ++lines;
            if (++shown[static_cast<size_t>(w)] == 40) {
                recorder.Released(w, kYearStartMs + tick, kEndedStop);
                recorder.Cleared(w);
                bind(w);
            }
        }
        const auto spent = Clock::now() - t0;
        inRecorder += spent;
        longestTick = std::max(longestTick, spent);
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (tick + 1)));
    }
    writer.Flush();
    const double wall = Ms(Clock::now() - start) / 1000;
    const double cpu = CpuSeconds() - cpuStart;
    std::printf("recording, 36 cameras, %ld lines (%.0f/s) and %ld tests in %.0f s: loop thread %.1f ms in the "
                "recorder (%.3f %% of its time), longest tick %.3f ms (goal: gap < 100 ms); process CPU %.2f s = "
                "%.2f %% of one core, the loop's sleeping included (goal < 2 %%)\n",
                lines, static_cast<double>(lines) / wall, serial, wall, Ms(inRecorder),
                100.0 * Ms(inRecorder) / 1000 / wall, Ms(longestTick), cpu, 100.0 * cpu / wall);
}

} // namespace

int main(int argc, char** argv)
{
    long tests = 1000000;
    int seconds = 30;
    std::string path;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--tests") == 0) {
            tests = std::max(1000L, std::atol(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--file") == 0) {
            path = argv[i + 1];
        }
    }
    BenchFolder folder;
    if (path.empty()) {
        path = folder.Db("testrecords.db");
    }
    if (CountTests(path) != tests) {
        std::remove(path.c_str());
        Build(path, tests);
    } else {
        std::printf("using %s (%ld tests)\n", path.c_str(), tests);
    }
    SearchBySerial(path, tests);
    SearchByPrefix(path, tests);
    for (int run = 1; run <= 3; ++run) {
        ExportByDate(path, run);
    }
    Recording(folder.Path() + "/crv/db", seconds);
    return 0;
}
