/*
 * Helpers for feeding text from outside to TinyXML: a linear scan that reports too-deep nesting, a
 * parse call on a zero-padded copy, a clamping decimal reader, and an escaper for writing text
 * into XML. They share no state; the depth scan runs on text before it reaches ParseXmlText.
 */
#include "xml/XmlGuard.h"

#include <tinyxml.h>

#include <cctype>
#include <climits>
#include <string>

bool XmlNestsDeeperThan(std::string_view text, int maxDepth)
{
    int depth = 0;
    // The next '>' is remembered: looking it up again for every '<' would take quadratic time
    // on a text of many '<' before one '>'.
    size_t close = std::string_view::npos;
    bool closeKnown = false;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '<') {
            continue;
        }
        char next = text[i + 1];
        if (next == '/') {
            if (depth > 0) {
                --depth;
            }
        } else if (next != '?' && next != '!') {
            // an element opens; "<x/>" closes itself
            if (!closeKnown || (close != std::string_view::npos && close < i + 1)) {
                close = text.find('>', i + 1);
                closeKnown = true;
            }
            if (close == std::string_view::npos) {
                ++depth;
            } else if (text[close - 1] != '/') {
                ++depth;
            }
            if (depth > maxDepth) {
                return true;
            }
        }
    }
    return false;
}

bool ParseDecimalInt(const char* text, int& value)
{
    if (text == nullptr) {
        return false;
    }
    const char* p = text;
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (!std::isdigit(static_cast<unsigned char>(*p))) {
        return false;
    }
    long long v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        // Digits stop adding once v passes INT_MAX+1, so v*10+9 stays in long long range.
        // INT_MAX+1 itself is still reached, so its negation gives exactly INT_MIN.
        if (v <= static_cast<long long>(INT_MAX) + 1) {
            v = v * 10 + (*p - '0');
        }
    }
    if (negative) {
        v = -v;
    }
    if (v > INT_MAX) {
        v = INT_MAX;
    } else if (v < INT_MIN) {
        v = INT_MIN;
    }
    value = static_cast<int>(v);
    return true;
}

void ParseXmlText(TiXmlDocument& doc, std::string_view text, int encoding)
{
    // A string_view need not end in a zero byte; the std::string copy gives c_str() one, with the
    // eight zeros before it.
    std::string padded(text);
    padded.append(8, '\0');
    doc.Parse(padded.c_str(), nullptr, static_cast<TiXmlEncoding>(encoding));
}

std::string EscapeXml(std::string_view text, bool keepLineEnds)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '\t':
        case '\n':
        case '\r':
            out += keepLineEnds ? c : ' ';
            break;
        default:
            // Bytes from 0x80 up pass the unsigned compare unchanged, so UTF-8 sequences survive.
            out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
        }
    }
    return out;
}
