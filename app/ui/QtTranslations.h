#pragma once

class QCoreApplication;

// Qt's own texts (standard buttons, file choosers, edit menus) in Chinese, whatever the
// system's language: the operators read Chinese. False when Qt's translation file is missing
// (Debian's qt6-translations-l10n); Qt's English texts stay then.
bool InstallChineseQtTranslations(QCoreApplication& app);
