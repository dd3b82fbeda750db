// Compiles the camera library declarations; their static asserts pin the record layouts.
#include "sdk/TqNetSdk.h"
#include "sdk/TqNetSdkCodes.h"
#include "sdk/TqPlayer.h"
#include "sdk/TqRtspClientLib.h"
