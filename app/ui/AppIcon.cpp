#include "app/ui/AppIcon.h"

// Resources of a static library are registered by hand (the linker drops them otherwise).
static void InitBenchmateResources()
{
    Q_INIT_RESOURCE(benchmate);
}

QIcon BenchmateIcon()
{
    InitBenchmateResources();
    QIcon icon;
    for (int size : kBenchmateIconSizes) {
        icon.addFile(QStringLiteral(":/benchmate/icons/%1/benchmate.png").arg(size), QSize(size, size));
    }
    return icon;
}
