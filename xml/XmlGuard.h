#pragma once

#include <string_view>

// TinyXML parses recursively; a hostile document nested thousands deep would exhaust the
// stack. This rough scan counts open elements and says whether the text goes deeper than
// maxDepth, before the text is given to the parser.
bool XmlNestsDeeperThan(std::string_view text, int maxDepth);

// Reads a decimal integer as "%d" would (leading blanks, sign, digits, anything after is
// ignored), clamped to the int range. False when there are no digits.
bool ParseDecimalInt(const char* text, int& value);
