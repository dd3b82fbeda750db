#pragma once

class CDevice;

// Live video of the test windows, as the test run drives it.
class IVideoPreview {
public:
    virtual ~IVideoPreview() = default;
    virtual int InitLib() = 0;
    // Starts (or keeps) the camera's live stream in its window; 0 when requested.
    virtual int StartStream(CDevice& device, int channel, int stream) = 0;
    // Ends the camera's stream and closes its window's decoders; no frame of it arrives after.
    virtual void StopStream(CDevice& device) = 0;
    virtual void StopAllRealPlay() = 0;
    // Audio off and both decoders closed for every window's player.
    virtual void StopPlayers() = 0;
    // At close: every player and the stream client released.
    virtual void ReleaseAll() = 0;
};
