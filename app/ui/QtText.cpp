/*
 * Both directions pass through UTF-8 using TextCodec's replacing converters.
 */
#include "app/ui/QtText.h"

#include "app/TextCodec.h"

QString FromGbk(const std::string& gbk)
{
    return QString::fromStdString(GbkToUtf8(gbk));
}

std::string ToGbk(const QString& text)
{
    return Utf8ToGbk(text.toStdString());
}
