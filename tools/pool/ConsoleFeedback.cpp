/*
 * Prints the station's feedback to the console through PrintLine and counts pane lines, error
 * messages and duplicate questions. Each duplicate question gets the answer fixed at construction.
 */
#include "tools/pool/ConsoleFeedback.h"

#include "app/TextCodec.h"

#include <cstdio>

void PrintLine(FILE* to, const std::string& gbk)
{
    std::string text = GbkToUtf8(gbk);
    std::string out;
    out.reserve(text.size() + 1);
    for (size_t i = 0; i < text.size(); ++i) {
        // The CR of each CR LF pair is dropped, and trailing newlines are trimmed before one is
        // added, so "a\r\nb\n\n" prints "a\nb\n".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        out += text[i];
    }
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    out += '\n';
    fputs(out.c_str(), to);
    fflush(to);
}

void ConsoleFeedback::PaneLine(const std::string& text)
{
    ++paneLines_;
    PrintLine(stdout, text);
}

void ConsoleFeedback::Message(const std::string& caption, const std::string& text)
{
    if (caption == "ERROR") {
        ++errors_;
        PrintLine(stderr, text);
    } else {
        PrintLine(stdout, text);
    }
}

IImportFeedback::Answer ConsoleFeedback::AskAlreadyImported(const std::string& p2pid)
{
    ++asked_;
    return existing_;
}
