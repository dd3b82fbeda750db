#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <vector>

// A table as a CSV file for Excel: UTF-8 with a byte order mark (without it Excel on a
// Chinese Windows reads GBK), CR LF line ends, and a field quoted when it holds a comma, a
// quote or a line break, its quotes doubled (RFC 4180). A field that a spreadsheet would take
// as a formula (starting with = + - @, or a tab or carriage return before one) gets a leading
// apostrophe, so a crafted serial number cannot run anything on the office PC that opens it.
QByteArray CsvText(const std::vector<QStringList>& lines);
// One field as CsvText writes it.
QString CsvField(const QString& text);
