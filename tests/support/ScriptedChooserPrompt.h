#pragma once

#include "tests/support/ManualScheduler.h"

#include <deque>
#include <string>
#include <vector>

// A ScriptedPrompt that also answers the four-way question and the choosers from scripts.
// A chooser cancels when its script is used up or its entry is an empty list; an entry of one
// empty path is the operator confirming an empty name.
class ScriptedChooserPrompt : public ScriptedPrompt {
public:
    struct Chooser {
        std::string kind; // "open", "open-many", "save", "folder"
        std::string title;
        std::string filter;
    };

    Answer AskYesNoAll(const std::string& caption, const std::string& text) override;
    bool ChooseOpenFile(const std::string& title, const std::string& filter, std::string& path) override;
    bool ChooseOpenFiles(const std::string& title, const std::string& filter, std::vector<std::string>& paths) override;
    bool ChooseSaveFile(const std::string& title, const std::string& filter, const std::string& suggested,
                        std::string& path) override;
    bool ChooseFolder(const std::string& title, std::string& path) override;

    // Answers of AskYesNoAll (default Yes).
    std::deque<Answer> allAnswers;
    // Paths the choosers return, in order; a multi-file chooser takes one entry's paths.
    std::deque<std::vector<std::string>> choices;
    // Every chooser shown.
    std::vector<Chooser> choosers;

private:
    std::vector<std::string> Next(const std::string& kind, const std::string& title, const std::string& filter);
};
