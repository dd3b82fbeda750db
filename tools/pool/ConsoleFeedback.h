#pragma once

#include "idservice/PoolImport.h"

#include <cstdio>
#include <string>

// benchmate-pool's side of an import or a conversion: the station's pane lines and messages in
// UTF-8 on standard output (those captioned "ERROR" on standard error), the duplicate question
// answered from the command line.
class ConsoleFeedback : public IImportFeedback {
public:
    explicit ConsoleFeedback(Answer existing = Answer::No) : existing_(existing) {}

    void PaneLine(const std::string& text) override;
    void Message(const std::string& caption, const std::string& text) override;
    Answer AskAlreadyImported(const std::string& p2pid) override;
    void Progress(const std::string& stage, uint64_t done, uint64_t total) override {}

    int PaneLines() const { return paneLines_; }
    // Messages captioned "ERROR".
    int Errors() const { return errors_; }
    // Entries found already imported.
    int Asked() const { return asked_; }

private:
    Answer existing_;
    int paneLines_ = 0;
    int errors_ = 0;
    int asked_ = 0;
};

// GBK text to standard output or standard error in UTF-8, one line, CR LF inside made LF.
void PrintLine(FILE* to, const std::string& gbk);
