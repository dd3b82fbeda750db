#pragma once

#include "storage/TestRecord.h"

#include <string>
#include <vector>

// The test records as CSV (the query's "导出CSV..." and benchmate-records export): one header
// row, one row per camera test, its lines in the last field, one per line. UTF-8.
std::vector<std::string> TestRecordCsvHeadings();
// The record's row, by the rules of storage/CsvFields.h, appended to out.
void AppendTestRecordCsvLine(std::string& out, const TestRecord& record);
// How a test ended, for people: "未结束" while under way or when the station stopped without
// ending it.
std::string TestRecordEnding(const TestRecord& record);
// The lines of a test as the window showed them, one per entry.
std::vector<std::string> TestRecordLines(const TestRecord& record);
