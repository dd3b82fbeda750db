#pragma once

// What the library asks of an ONVIF camera, call by call, and how a station request maps onto
// it (docs/camera-protocol.md, "ONVIF cameras").

#include "camlib/netsdk/OnvifClient.h"
#include "sdk/IpcRecords.h"

#include <string>
#include <vector>

namespace onvifc {

// What the search list shows of a camera: read with the search login.
struct CameraFacts {
    DeviceInformation info;
    NetworkInterface net;
    std::string gateway;
    bool haveInfo = false;
    bool haveNet = false;
};
CallResult ReadFacts(Client& c, const Url& device, CameraFacts& out);

// Gateway first, then the interface: after the interface call the camera answers only at its
// new address. A camera that says it must reboot for the change is rebooted.
CallResult ChangeAddress(Client& c, const Url& device, const std::string& ip, const std::string& netmask,
                         const std::string& gateway);

// IR-cut filter <-> the video capture record's IrCutMode: AUTO is the passive mode (2), ON is the
// filter in front of the sensor (day, 0), OFF the filter out (night, 1).
int IrCutModeOf(const std::string& filter);
const char* IrCutFilterOf(int irCutMode);
IpcVideoCaptureCfg VideoCaptureOf(const ImagingSettings& s);

// PTZ movement of the station (TQ_PTZ_*) as a velocity; false for a command that is no move.
struct Velocity {
    float pan = 0;
    float tilt = 0;
    float zoom = 0;
};
bool VelocityOf(int command, int speed1, int speed2, Velocity& out);

std::string SetTimeBody(std::time_t utc);
std::string ContinuousMoveBody(const std::string& profile, const Velocity& v);
std::string StopBody(const std::string& profile);
std::string GotoPresetBody(const std::string& profile, const std::string& preset);
std::string GetPresetsBody(const std::string& profile);
// The token the station's preset number stands for: the preset whose token is the number's
// decimal text, else the one so named; empty when the camera has neither.
std::string PresetTokenFor(const std::vector<Preset>& presets, int number);
// The list as TQ_NETSDK_IPC_GetPtzPresets gives it.
std::string PresetsXml(const std::vector<Preset>& presets);
std::string GetStreamUriBody(const std::string& profile);
std::string SetIrCutBody(const std::string& videoSource, const char* filter);

} // namespace onvifc
