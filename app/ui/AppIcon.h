#pragma once

#include <QIcon>

// The station's icon in every size it is drawn in (res/icons, from res/benchmate.svg), the same
// as the desktop entry's. Set once on the application, it is the icon of every window and dialog.
QIcon BenchmateIcon();

// The sizes BenchmateIcon() holds, smallest first.
inline constexpr int kBenchmateIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};
