#include "storage/ui/CsvText.h"

QString CsvField(const QString& text)
{
    QString field = text;
    if (!field.isEmpty()) {
        const QChar first = field.front();
        if (first == u'=' || first == u'+' || first == u'-' || first == u'@' || first == u'\t' || first == u'\r') {
            field.prepend(u'\'');
        }
    }
    if (field.contains(u',') || field.contains(u'"') || field.contains(u'\n') || field.contains(u'\r')) {
        field.replace(QStringLiteral("\""), QStringLiteral("\"\""));
        field = u'"' + field + u'"';
    }
    return field;
}

QByteArray CsvText(const std::vector<QStringList>& lines)
{
    QString text;
    for (const QStringList& line : lines) {
        QStringList fields;
        fields.reserve(line.size());
        for (const QString& f : line) {
            fields.append(CsvField(f));
        }
        text += fields.join(u',');
        text += QStringLiteral("\r\n");
    }
    return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
}
