#pragma once

#include "idservice/PoolImport.h"

#include <deque>
#include <string>
#include <utility>
#include <vector>

// Keeps what an import or a conversion tells the operator; answers the duplicate question
// from a script (No once the script is used up).
class RecordingFeedback : public IImportFeedback {
public:
    void PaneLine(const std::string& text) override { paneLines.push_back(text); }
    void Message(const std::string& caption, const std::string& text) override { messages.emplace_back(caption, text); }
    Answer AskAlreadyImported(const std::string& p2pid) override
    {
        asked.push_back(p2pid);
        if (answers.empty()) {
            return Answer::No;
        }
        Answer a = answers.front();
        answers.pop_front();
        return a;
    }
    void Progress(const std::string&, uint64_t, uint64_t) override {}

    std::vector<std::string> paneLines;
    std::vector<std::pair<std::string, std::string>> messages; // caption, text
    std::vector<std::string> asked;
    std::deque<Answer> answers;
};
