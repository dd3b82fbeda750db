#pragma once

#include "idservice/PoolImport.h"

#include <deque>
#include <string>
#include <vector>

// An import's operator by script: answers the duplicate questions from a queue and keeps
// every pane line, message, question and progress stage for the test to look at.
class ScriptedImportFeedback : public IImportFeedback {
public:
    void PaneLine(const std::string& text) override { paneLines.push_back(text); }
    void Message(const std::string& caption, const std::string& text) override
    {
        messages.push_back(caption + "|" + text);
    }
    // An unexpected question fails the test and cancels.
    Answer AskAlreadyImported(const std::string& p2pid) override;
    void Progress(const std::string& stage, uint64_t done, uint64_t total) override;

    std::deque<Answer> answers;
    int thinkMs = 0; // how long the operator takes over each answer
    std::vector<std::string> paneLines;
    std::vector<std::string> messages;
    std::vector<std::string> asked;
    std::vector<std::string> stages; // each stage once, in the order first reported
    bool progressWentBack = false;   // done fell within a stage, or passed a known total

private:
    std::string lastStage_;
    uint64_t lastDone_ = 0;
};
