/*
 * Stands in for the stream client and player library in tests. Most methods append a text of their
 * name and arguments to calls and return 0. RealPlay, RealPlayUrl, CreatePlayer, HardwareDecoder
 * and SetFrameSink instead return values the test sets through the public fields. The two stream
 * calls keep the last data callback and context, so a test can feed frames through them as the
 * library's thread would. CallsNamed then lets the test pick out calls by their leading text.
 */
#pragma once

#include "station/MediaLibs.h"

#include <string>
#include <vector>

// Stream client and player that record what they are asked; RealPlay hands out 1, 2, ...
class ScriptedMediaLibs : public IMediaLibs {
public:
    // Texts are kept in call order, e.g. "StopRealPlay(2)". CreatePlayer, SetFrameSink and
    // HardwareDecoder add none, so their use shows only in createdFor and hardwareQueries.
    std::vector<std::string> calls;
    int playResult = 0; // 0: next handle; otherwise returned as is
    // RealPlay and RealPlayUrl share this counter, so with playResult 0 a RealPlay followed by a
    // RealPlayUrl gets handles 1 and 2.
    int nextPlay = 1;
    int createResult = 0; // 0: window-based handle; otherwise returned as is
    int nextPlayer = 1;
    std::string hardwareDecoder;   // empty: the machine has none
    bool decoderUnknown = false;   // a player without the decoder probe
    int frameSinkResult = 0;       // kNoFrameSink: a player that draws into the window itself
    std::vector<void*> createdFor; // the window of each CreatePlayer
    int hardwareQueries = 0;
    // Each RealPlay or RealPlayUrl overwrites this, so after two streams only the second one's
    // callback and context remain.
    TQ_RTSP_DataCallBack lastCallback = nullptr;
    void* lastContext = nullptr;

    int RtspInit() override { return Log("RtspInit"); }
    int RealPlay(const char* ip, int channel, int stream, const char* user, const char* password, int port,
                 TQ_RTSP_DataCallBack cb, void* context) override
    {
        Log("RealPlay(" + std::string(ip) + "," + std::to_string(channel) + "," + std::to_string(stream) + "," + user +
            "," + password + "," + std::to_string(port) + ")");
        lastCallback = cb;
        lastContext = context;
        return playResult != 0 ? playResult : nextPlay++;
    }
    int RealPlayUrl(const char* url, const char* user, const char* password, TQ_RTSP_DataCallBack cb,
                    void* context) override
    {
        Log("RealPlayUrl(" + std::string(url) + "," + user + "," + password + ")");
        lastCallback = cb;
        lastContext = context;
        return playResult != 0 ? playResult : nextPlay++;
    }
    int StopRealPlay(int h) override { return Log("StopRealPlay(" + std::to_string(h) + ")"); }
    int StopAllRealPlay() override { return Log("StopAllRealPlay"); }
    int RtspRelease() override { return Log("RtspRelease"); }
    int PlayerInit() override { return Log("PlayerInit"); }
    // Ignores its arguments, records nothing and returns frameSinkResult, which is 0 unless the
    // test sets it.
    int SetFrameSink(void*, TQ_PLAYER_FrameSink, void*) override { return frameSinkResult; }
    int CreatePlayer(void* window) override
    {
        createdFor.push_back(window);
        return createResult != 0 ? createResult : nextPlayer++;
    }
    int SetDecodeMode(int p, int mode) override
    {
        return Log("SetDecodeMode(" + std::to_string(p) + "," + std::to_string(mode) + ")");
    }
    int HardwareDecoder(std::string& name) override
    {
        ++hardwareQueries;
        name = hardwareDecoder;
        // decoderUnknown wins even when a name is set. Otherwise an empty hardwareDecoder gives -1
        // and any name gives 0. name is filled in every case.
        if (decoderUnknown) {
            return kDecoderUnknown;
        }
        return hardwareDecoder.empty() ? -1 : 0;
    }
    int SetupDecoder(int p, int media, const void*, int size) override
    {
        return Log("SetupDecoder(" + std::to_string(p) + "," + std::to_string(media) + "," + std::to_string(size) +
                   ")");
    }
    int DecodeFrame(int p, int media, const unsigned char*, int size, const TQ_FRAME_HEADER& h) override
    {
        return Log("DecodeFrame(" + std::to_string(p) + "," + std::to_string(media) + "," + std::to_string(size) + "," +
                   std::to_string(h.flags) + "," + std::to_string(h.timestamp) + ")");
    }
    int SetFullFillStatus(int p, int f) override
    {
        return Log("SetFullFillStatus(" + std::to_string(p) + "," + std::to_string(f) + ")");
    }
    int SetAudioOff() override { return Log("SetAudioOff"); }
    int CloseDecoder(int p, int media) override
    {
        return Log("CloseDecoder(" + std::to_string(p) + "," + std::to_string(media) + ")");
    }
    int ReleaseAll() override { return Log("ReleaseAll"); }

    std::vector<std::string> CallsNamed(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const auto& c : calls) {
            // rfind from position 0 matches only at the start, so the prefix "StopRealPlay"
            // matches "StopRealPlay(1)" but not "StopAllRealPlay".
            if (c.rfind(prefix, 0) == 0) {
                out.push_back(c);
            }
        }
        return out;
    }

private:
    // Every logging method returns through here, so those calls always report 0.
    int Log(const std::string& c)
    {
        calls.push_back(c);
        return 0;
    }
};
