#include "tests/support/ScriptedChooserPrompt.h"

// Scripted answers for the four-way question and the file choosers. Each chooser call records its
// kind, title and filter, and then takes the next entry from choices through Next. The single-path
// choosers return the first path of that entry, and the multi-file chooser returns the whole list.
IPrompt::Answer ScriptedChooserPrompt::AskYesNoAll(const std::string& caption, const std::string& text)
{
    shown.push_back({caption, text, Icon::Question});
    // Once allAnswers is used up, the answer is Yes.
    if (allAnswers.empty()) {
        return Answer::Yes;
    }
    Answer a = allAnswers.front();
    allAnswers.pop_front();
    return a;
}

std::vector<std::string> ScriptedChooserPrompt::Next(const std::string& kind, const std::string& title,
                                                     const std::string& filter)
{
    // The chooser is recorded before the script is checked, so a cancelled chooser still appears
    // in choosers.
    choosers.push_back({kind, title, filter});
    if (choices.empty()) {
        return {};
    }
    std::vector<std::string> next = std::move(choices.front());
    choices.pop_front();
    return next;
}

bool ScriptedChooserPrompt::ChooseOpenFile(const std::string& title, const std::string& filter, std::string& path)
{
    auto next = Next("open", title, filter);
    // A cancel leaves path unchanged, while the entry {""} returns true with an empty path.
    if (next.empty()) {
        return false;
    }
    path = next.front();
    return true;
}

bool ScriptedChooserPrompt::ChooseOpenFiles(const std::string& title, const std::string& filter,
                                            std::vector<std::string>& paths)
{
    auto next = Next("open-many", title, filter);
    if (next.empty()) {
        return false;
    }
    paths = next;
    return true;
}

bool ScriptedChooserPrompt::ChooseSaveFile(const std::string& title, const std::string& filter,
                                           const std::string& suggested, std::string& path)
{
    // The suggested name is neither recorded nor used to pick the answer.
    auto next = Next("save", title, filter);
    if (next.empty()) {
        return false;
    }
    path = next.front();
    return true;
}

bool ScriptedChooserPrompt::ChooseFolder(const std::string& title, std::string& path)
{
    // The folder chooser has no filter, so an empty one is recorded.
    auto next = Next("folder", title, "");
    if (next.empty()) {
        return false;
    }
    path = next.front();
    return true;
}
