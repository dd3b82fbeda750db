/*
 * IPrompt backed by Qt dialogs. The parent window is held through a QPointer, so a prompt may
 * outlive its window and then shows its dialogs without a parent.
 */
#pragma once

#include "app/Prompt.h"

#include <QPointer>
#include <QWidget>

// IPrompt as Qt message boxes and file dialogs owned by a parent window.
class QtPrompt : public IPrompt {
public:
    explicit QtPrompt(QWidget* parent = nullptr) : parent_(parent) {}
    void Message(const std::string& caption, const std::string& text, Icon icon) override;
    bool AskYesNo(const std::string& caption, const std::string& text) override;
    Answer AskYesNoAll(const std::string& caption, const std::string& text) override;
    bool ChooseOpenFile(const std::string& title, const std::string& filter, std::string& path) override;
    bool ChooseOpenFiles(const std::string& title, const std::string& filter, std::vector<std::string>& paths) override;
    bool ChooseSaveFile(const std::string& title, const std::string& filter, const std::string& suggested,
                        std::string& path) override;
    bool ChooseFolder(const std::string& title, std::string& path) override;

private:
    // Not owned by the prompt; it turns null when the widget is destroyed.
    QPointer<QWidget> parent_;
};
