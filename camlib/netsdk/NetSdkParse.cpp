// The four parse functions of the camera network library: answers of cameras into records.

#include "camlib/netsdk/CamRecords.h"
#include "sdk/TqNetSdk.h"

extern "C" {

int TQ_NETSDK_IPC_Media_getAudioByXml(IpcAudioCfg* config, const char* xml)
{
    return config && xml ? camrec::AudioFromXml(*config, xml) : -1;
}

int TQ_NETSDK_IPC_Media_getVideoCaptureByXml(IpcVideoCaptureCfg* config, const char* xml)
{
    return config && xml ? camrec::VideoCaptureFromXml(*config, xml) : -1;
}

int TQ_NETSDK_IPC_Network_getLANCfgByXml(IpcLanCfg* config, const char* xml)
{
    return config && xml ? camrec::LanFromXml(*config, xml) : -1;
}

int TQ_NETSDK_IPC_Network_getWIFICfgByXml(IpcWifiCfg* config, const char* xml)
{
    return config && xml ? camrec::WifiFromXml(*config, xml) : -1;
}

}  // extern "C"
