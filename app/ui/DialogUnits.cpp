#include "app/ui/DialogUnits.h"

#include <QFontMetrics>
#include <QWidget>

QRect MapDialogRect(const QWidget& dialog, int x, int y, int width, int height)
{
    const QFontMetrics fm(dialog.font());
    // The average width over the 52 Latin letters, rounded, as Windows measures a dialog font.
    const int letters = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    const int baseX = (letters / 26 + 1) / 2;
    const int baseY = fm.height();
    auto across = [baseX](int v) { return v * baseX / 4; };
    auto down = [baseY](int v) { return v * baseY / 8; };
    // Corners are mapped, not sizes, so neighbouring controls meet where the template has them meet.
    return QRect(QPoint(across(x), down(y)), QPoint(across(x + width), down(y + height)) - QPoint(1, 1));
}
