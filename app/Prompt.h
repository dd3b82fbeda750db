#pragma once

#include <string>

// Operator prompts (message boxes and questions). Texts are the station's GBK text.
// The UI shows Qt dialogs; tests and headless tools answer by script or flags.
class IPrompt {
public:
    enum class Icon { None, Information, Warning, Error, Question };

    virtual ~IPrompt() = default;
    virtual void Message(const std::string& caption, const std::string& text, Icon icon) = 0;
    // True for "Yes".
    virtual bool AskYesNo(const std::string& caption, const std::string& text) = 0;
};
