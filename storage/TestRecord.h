#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// One camera test, from binding to unbinding, as the test records keep it. Every text is
// UTF-8 (the station's GBK converted by the writer), times are milliseconds since 1970.

// The facts the checks produce, one column each. Empty: not known (yet).
enum class TestFact : int {
    Firmware, // from the search record, then the firmware answer
    Mac,      // from the search record, then the LAN settings
    TimeSet,  // the clock setting sent at login: its seconds since 1970
    IrCut,    // "passive" already, "set passive", or "read failed"
    Sd1,      // "<total> MB" or "not mounted"
    Sd2,
    Usb,
    StorageTotalMb, // the mounted devices' totals added up
    WifiAp,         // SSID of the access point shown
    WifiSignal,     // its signal in %
    Audio,          // "on", "switched on", "failed"
    Iccid,          // the 4G card number
    Report,         // "ok", "failed", "network error"
    ReportCode,     // the cloud's code of a failed report
    Verdict,        // "合格" or "不合格：<reason>" when the model has expectations
    kCount
};
inline constexpr size_t kTestFactCount = static_cast<size_t>(TestFact::kCount);

struct TestFactColumn {
    std::string_view column;    // in the databases
    std::u8string_view heading; // in the query and the CSV
};
inline constexpr TestFactColumn kTestFactColumns[kTestFactCount] = {
    {"firmware", u8"固件版本"}, {"mac", u8"MAC"},
    {"time_set", u8"校时"},     {"ircut", u8"IRCUT"},
    {"sd1", u8"SD1"},           {"sd2", u8"SD2"},
    {"usb", u8"USB"},           {"storage_total_mb", u8"存储总容量MB"},
    {"wifi_ap", u8"Wifi AP"},   {"wifi_signal", u8"Wifi信号%"},
    {"audio", u8"音频"},        {"iccid", u8"4G卡号"},
    {"report", u8"上报"},       {"report_code", u8"上报错误码"},
    {"verdict", u8"结论"},
};

struct TestRecordHead {
    std::string station;        // host name or [Pool] Station
    std::string stationAddress; // the station's address of the address plan
    std::string operatorName;   // the cloud account; empty without a login
    int window = 0;             // from 1, as the windows are named
    std::string serial;
    std::string model;
    std::string p2pId;       // without the isolation suffix
    std::string isolationId; // "001" when the suffix was cut off
    std::string address;     // the camera's address when bound
    int64_t startMs = 0;
};

struct TestRecord {
    int64_t id = 0; // 0 until it is in the database
    TestRecordHead head;
    int64_t endMs = 0; // 0: not ended (yet)
    std::string ended; // how it ended; empty while under way (or when the station died)
    std::array<std::string, kTestFactCount> facts;
    // Every status line: "<ms>\x1f<text>" each, ended by "\x1e". The two separators never
    // occur in a line (they are blanked in the rare text that has them).
    std::string lines;

    std::string& Fact(TestFact f) { return facts[static_cast<size_t>(f)]; }
    const std::string& Fact(TestFact f) const { return facts[static_cast<size_t>(f)]; }
};

struct TestLine {
    int64_t timeMs = 0;
    std::string text;
};

// Appends one line to a record's packed lines.
void AppendTestLine(std::string& packed, int64_t timeMs, std::string_view text);
// Calls back each packed line in order; stops when the callback returns false.
template <typename F> void ForEachTestLine(std::string_view packed, F&& f)
{
    while (!packed.empty()) {
        const size_t end = packed.find('\x1e');
        const std::string_view one = packed.substr(0, end);
        const size_t sep = one.find('\x1f');
        int64_t ms = 0;
        for (size_t i = 0; i < sep && i < one.size(); ++i) {
            if (one[i] >= '0' && one[i] <= '9') {
                ms = ms * 10 + (one[i] - '0');
            }
        }
        if (!f(ms, sep == std::string_view::npos ? std::string_view() : one.substr(sep + 1))) {
            return;
        }
        if (end == std::string_view::npos) {
            return;
        }
        packed.remove_prefix(end + 1);
    }
}

// "YYYY-MM-DD HH:MM:SS" in local time; "" for 0 (not ended) or less.
std::string FormatRecordTime(int64_t ms);
// A local date "YYYY-MM-DD" as the milliseconds of its first moment; false when it is no date.
bool ParseRecordDate(const std::string& text, int64_t& ms);
