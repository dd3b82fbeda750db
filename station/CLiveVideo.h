#pragma once

#include "station/VideoPreview.h"

#include <atomic>
#include <vector>

class CBenchmateApp;
class ICameraSdk;
class IMediaLibs;
struct TQ_FRAME_INFO;

// Live pictures and sound of the test windows: one player per window, one stream per camera.
// Frames go from the stream client's thread straight into the window's player.
class CLiveVideo : public IVideoPreview {
public:
    CLiveVideo(CBenchmateApp& app, ICameraSdk& sdk, IMediaLibs& libs);

    int InitLib() override;
    int StartStream(CDevice& device, int channel, int stream) override;
    void StopStream(CDevice& device) override;
    void StopAllRealPlay() override;
    void StopPlayers() override;
    void ReleaseAll() override;

    // Players of the windows, as the grid creates them (index = window).
    void SetPlayers(std::vector<int> players) { players_ = std::move(players); }
    void SetPlayer(int window, int player);

    static int DataCallBack(int playHandle, int kind, const unsigned char* data, int size, const TQ_FRAME_INFO* info);

private:
    void OnData(CDevice& device, int playHandle, int kind, const unsigned char* data, int size,
                const TQ_FRAME_INFO& info);

    // One debug log line when the first stream sets up its decoder and whenever the decode
    // mode changes (the check box, between runs): which decoder the pictures go through.
    void LogDecoder(int mode);

    CBenchmateApp& app_;
    ICameraSdk& sdk_;
    IMediaLibs& libs_;
    std::vector<int> players_;
    std::atomic<int> loggedMode_{-1}; // stream threads
};
