#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <vector>

// A table as a CSV file for Excel, by the rules of storage/CsvFields.h (UTF-8 with a byte
// order mark, CR LF, RFC 4180 quoting, the formula guard).
QByteArray CsvText(const std::vector<QStringList>& lines);
// One field as CsvText writes it.
QString CsvField(const QString& text);
