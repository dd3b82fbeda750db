/*
 * Returns a raw event's byte count from the library, or -1 when it gives none.
 */
#include "station/MessageBlock.h"

#include "sdk/TqNetSdkCodes.h"

int RawEventSize(int eventType)
{
    const int size = TqRawEventSize(eventType);
    return size > 0 ? size : -1;
}
