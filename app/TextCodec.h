#pragma once

#include <string>

// The station keeps its 8-bit text as GBK bytes. These convert at the few places where
// another encoding is needed (SQLite paths and statements, Qt, cloud answers).
// Bytes that do not convert are replaced (U+FFFD towards UTF-8, '?' towards GBK), so no
// input can make a conversion fail or lose the rest of the text.
std::string GbkToUtf8(const std::string& gbk);
std::string Utf8ToGbk(const std::string& utf8);
