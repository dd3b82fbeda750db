#pragma once

#include <string>
#include <string_view>

class TiXmlDocument;

// TinyXML parses recursively; a hostile document nested thousands deep would exhaust the
// stack. This rough scan counts open elements and says whether the text goes deeper than
// maxDepth, before the text is given to the parser.
bool XmlNestsDeeperThan(std::string_view text, int maxDepth);

// TinyXML 2.6 in UTF-8 mode (TIXML_ENCODING_UTF8, or the default with a UTF-8 declaration or
// a byte order mark) steps over a multi-byte lead byte by its full length, past a terminating
// zero that follows it, and reads on behind the text. Every parse of text from outside goes
// through here: the copy ends in zero bytes that keep every such step inside it.
void ParseXmlText(TiXmlDocument& doc, std::string_view text, int encoding);

// Reads a decimal integer as "%d" would (leading blanks, sign, digits, anything after is
// ignored), clamped to the int range. False when there are no digits.
bool ParseDecimalInt(const char* text, int& value);

// Text from outside written into XML: the five markup characters as entities, control
// characters XML cannot carry as blanks. Tab, CR and LF stay in element content; in an
// attribute (keepLineEnds false) they become blanks, as a reader would normalise them anyway.
std::string EscapeXml(std::string_view text, bool keepLineEnds = true);
