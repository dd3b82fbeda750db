/*
 * Appends CSV fields and lines to a string buffer.
 */
#include "storage/CsvFields.h"

void AppendCsvField(std::string& out, std::string_view field)
{
    // Example: =1+"a" is both a formula and a field that needs quoting, and it comes out as
    // "'=1+""a""", with the apostrophe inside the quotes.
    const bool formula = !field.empty() && (field.front() == '=' || field.front() == '+' || field.front() == '-' ||
                                            field.front() == '@' || field.front() == '\t' || field.front() == '\r');
    const bool quote = field.find_first_of(",\"\n\r") != std::string_view::npos;
    if (quote) {
        out += '"';
    }
    if (formula) {
        out += '\'';
    }
    if (quote) {
        size_t from = 0;
        for (size_t q = field.find('"'); q != std::string_view::npos; q = field.find('"', q + 1)) {
            out.append(field.substr(from, q + 1 - from));
            out += '"'; // doubled
            from = q + 1;
        }
        out.append(field.substr(from));
        out += '"';
    } else {
        out.append(field);
    }
}

void AppendCsvLine(std::string& out, const std::vector<std::string>& fields)
{
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        AppendCsvField(out, fields[i]);
    }
    // Every line ends in CR LF, including the last one, and no separator follows the final field.
    out += "\r\n";
}
