/*
 * Converts QStrings to UTF-8 std::strings and hands them to the CsvFields writers, so Qt callers
 * get the same fields and lines as the storage exports.
 */
#include "storage/ui/CsvText.h"

#include "storage/CsvFields.h"

QString CsvField(const QString& text)
{
    std::string out;
    AppendCsvField(out, text.toStdString());
    return QString::fromStdString(out);
}

QByteArray CsvText(const std::vector<QStringList>& lines)
{
    std::string text(kCsvByteOrderMark);
    std::vector<std::string> fields;
    for (const QStringList& line : lines) {
        fields.clear();
        fields.reserve(static_cast<size_t>(line.size()));
        for (const QString& f : line) {
            fields.push_back(f.toStdString());
        }
        AppendCsvLine(text, fields);
    }
    return QByteArray::fromStdString(text);
}
