#pragma once

#include <QString>
#include <string>

// The one crossing between the station's GBK text and Qt.
QString FromGbk(const std::string& gbk);
std::string ToGbk(const QString& text);
