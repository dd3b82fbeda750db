/*
 * Turns test records into CSV: the heading row, the ending text, the unpacked status lines and one
 * CSV line per record. Each line holds 13 head fields, one field per test fact in kTestFactColumns
 * order and a final field with the status lines joined by newlines, matching the order of
 * TestRecordCsvHeadings.
 */
#include "storage/TestRecordCsv.h"

#include "storage/CsvFields.h"

namespace {

// Reinterprets the UTF-8 literal's bytes as a plain string without converting them.
std::string U8(std::u8string_view text)
{
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

} // namespace

std::vector<std::string> TestRecordCsvHeadings()
{
    std::vector<std::string> h = {U8(u8"记录号"),   U8(u8"工位"),     U8(u8"工位地址"), U8(u8"操作员"), U8(u8"窗口"),
                                  U8(u8"序列号"),   U8(u8"型号"),     U8(u8"P2PID"),    U8(u8"隔离ID"), U8(u8"IP地址"),
                                  U8(u8"开始时间"), U8(u8"结束时间"), U8(u8"结束方式")};
    for (const TestFactColumn& f : kTestFactColumns) {
        h.push_back(U8(f.heading));
    }
    h.push_back(U8(u8"状态信息"));
    return h;
}

std::string TestRecordEnding(const TestRecord& r)
{
    // A record with an empty ending, still under way or never ended, gets a fixed placeholder
    // text.
    return r.ended.empty() ? U8(u8"未结束") : r.ended;
}

std::vector<std::string> TestRecordLines(const TestRecord& r)
{
    std::vector<std::string> lines;
    ForEachTestLine(r.lines, [&](int64_t, std::string_view text) {
        lines.emplace_back(text);
        return true;
    });
    return lines;
}

void AppendTestRecordCsvLine(std::string& out, const TestRecord& r)
{
    const TestRecordHead& h = r.head;
    // Every field is followed by a comma except the final status field, after which the line ends
    // with CRLF.
    auto field = [&out](std::string_view text) {
        AppendCsvField(out, text);
        out += ',';
    };
    field(std::to_string(r.id));
    field(h.station);
    field(h.stationAddress);
    field(h.operatorName);
    field(std::to_string(h.window));
    field(h.serial);
    field(h.model);
    field(h.p2pId);
    field(h.isolationId);
    field(h.address);
    field(FormatRecordTime(h.startMs));
    field(FormatRecordTime(r.endMs));
    field(TestRecordEnding(r));
    for (const std::string& fact : r.facts) {
        field(fact);
    }
    // A per-thread buffer keeps its capacity between calls; the status lines are joined without
    // their times.
    thread_local std::string lines;
    lines.clear();
    ForEachTestLine(r.lines, [&](int64_t, std::string_view text) {
        if (!lines.empty()) {
            lines += '\n';
        }
        lines.append(text);
        return true;
    });
    AppendCsvField(out, lines);
    out += "\r\n";
}
