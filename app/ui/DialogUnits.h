#pragma once

#include <QRect>

class QWidget;

// Dialog templates give positions in dialog units: a quarter of the dialog font's average
// character width across, an eighth of its height down. Measured from the widget's own font,
// so a template keeps its proportions with the station's CJK font.
QRect MapDialogRect(const QWidget& dialog, int x, int y, int width, int height);
