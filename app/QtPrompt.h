#pragma once

#include "app/Prompt.h"

#include <QPointer>
#include <QWidget>

// IPrompt as Qt message boxes owned by a parent window.
class QtPrompt : public IPrompt {
public:
    explicit QtPrompt(QWidget* parent = nullptr) : parent_(parent) {}
    void Message(const std::string& caption, const std::string& text, Icon icon) override;
    bool AskYesNo(const std::string& caption, const std::string& text) override;

private:
    QPointer<QWidget> parent_;
};
