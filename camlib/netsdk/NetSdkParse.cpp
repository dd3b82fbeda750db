// The four parse functions of the camera network library: answers of cameras into records.
// They read only the answer element; see camrec for what counts as a record.

#include "camlib/netsdk/CamRecords.h"
#include "sdk/TqNetSdk.h"

extern "C" {

int TQ_NETSDK_IPC_Media_getAudioByXml(IpcAudioCfg* config, const char* xml)
{
    return config && xml ? camrec::AudioFromXml(*config, xml, camrec::kAnswerElement) : -1;
}

int TQ_NETSDK_IPC_Media_getVideoCaptureByXml(IpcVideoCaptureCfg* config, const char* xml)
{
    return config && xml ? camrec::VideoCaptureFromXml(*config, xml, camrec::kAnswerElement) : -1;
}

int TQ_NETSDK_IPC_Network_getLANCfgByXml(IpcLanCfg* config, const char* xml)
{
    return config && xml ? camrec::LanFromXml(*config, xml, camrec::kAnswerElement) : -1;
}

int TQ_NETSDK_IPC_Network_getWIFICfgByXml(IpcWifiCfg* config, const char* xml)
{
    return config && xml ? camrec::WifiFromXml(*config, xml, camrec::kAnswerElement) : -1;
}

} // extern "C"
