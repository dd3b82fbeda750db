#pragma once

#include <string>
#include <vector>

// A hand-out as the ID services write it to the debug log ("<pool>: <ID>--><serial> UUID ..."):
// after a restore from a backup these lines are what tells which identities went out since.
struct LoggedHandOut {
    int type = 0;
    std::string p2pid;  // GBK bytes, as logged
    std::string serial; // as logged
};

// Every hand-out line of a debug log's text (GBK), in order. Lines of a camera answered from
// its record ("从历史记录中重复分配给") and anything else are skipped.
std::vector<LoggedHandOut> ParseHandOutLog(const std::string& text);
