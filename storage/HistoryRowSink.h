#pragma once

#include <string>
#include <vector>

struct P2pHistoryInfo;

// Where SearchHistoryFromDb puts the records it finds (the query dialog's list, or a test's).
class IHistoryRowSink {
public:
    virtual ~IHistoryRowSink() = default;
    // Rows the list holds now, including those from earlier searches.
    virtual int RowCount() const = 0;
    // Appends one row at the end: P2PID, SerialNo, UUID, DeviceType, AllocTime as
    // "%Y-%m-%d %H:%M:%S" local time, and the row's running number in this search from "1".
    virtual void AppendRow(const std::vector<std::string>& texts, const P2pHistoryInfo& record) = 0;
};
