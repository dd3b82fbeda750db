#pragma once

#include <string>
#include <vector>

// Operator prompts (message boxes, questions, file and folder choosers). Texts and paths are
// the station's GBK text. The UI shows Qt dialogs; tests and
// headless tools answer by script or flags.
class IPrompt {
public:
    enum class Icon { None, Information, Warning, Error, Question };
    enum class Answer { Yes, No, YesToAll };

    virtual ~IPrompt() = default;
    virtual void Message(const std::string& caption, const std::string& text, Icon icon) = 0;
    // True for "Yes".
    virtual bool AskYesNo(const std::string& caption, const std::string& text) = 0;
    // "是", "全部是" (yes to this and every later question of the same kind) or "否". A "no to
    // all" would only repeat "否", which already ends the whole operation. Where only two answers
    // can be given: Yes or No.
    virtual Answer AskYesNoAll(const std::string& caption, const std::string& text)
    {
        return AskYesNo(caption, text) ? Answer::Yes : Answer::No;
    }

    // Choosers; false when the operator cancels (and where nobody can be asked). `filter` is
    // a Qt name filter ("File(*.txt);;All Files(*.*)").
    virtual bool ChooseOpenFile(const std::string& title, const std::string& filter, std::string& path)
    {
        return false;
    }
    virtual bool ChooseOpenFiles(const std::string& title, const std::string& filter, std::vector<std::string>& paths)
    {
        return false;
    }
    virtual bool ChooseSaveFile(const std::string& title, const std::string& filter, const std::string& suggested,
                                std::string& path)
    {
        return false;
    }
    // File-system folders only.
    virtual bool ChooseFolder(const std::string& title, std::string& path) { return false; }
};
