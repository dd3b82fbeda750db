#include "station/MessageBlock.h"

int RawEventSize(int eventType)
{
    switch (eventType) {
    case 23: return 168;
    case 24: return 536;
    case 25: return 276;
    case 30: return 1360;
    default: return -1;
    }
}
