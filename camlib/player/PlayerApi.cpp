// The C entry points of the player.

#include "camlib/player/FrameSinkRegistry.h"
#include "camlib/player/HardwareProbe.h"
#include "camlib/player/Player.h"
#include "sdk/TqPlayer.h"

#include <SDL.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace {

// g_mutex guards the map, the handle counter and g_audio. Players are shared_ptr, so a call that
// found one keeps it alive even if the map drops it meanwhile.
std::mutex g_mutex;
std::map<int, std::shared_ptr<Player>> g_players;
int g_nextHandle = 1;
bool g_audio = false;

// Copies the pointer under the lock and releases it, so the player's own work runs without
// g_mutex.
std::shared_ptr<Player> Find(int handle)
{
    std::lock_guard lock(g_mutex);
    auto it = g_players.find(handle);
    return it == g_players.end() ? nullptr : it->second;
}

} // namespace

extern "C" {

int TQ_PLAYER_Init(void)
{
    std::lock_guard lock(g_mutex);
    // This runs while g_audio is false, so a call after a failed or device-less start tries again.
    if (!g_audio) {
        // The station owns its signals; SDL is here for sound only.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        // SDL_InitSubSystem returns 0 on success.
        g_audio = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
        // A machine without any output device plays silently.
        if (g_audio && SDL_GetNumAudioDevices(0) <= 0) {
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            g_audio = false;
        }
        av_log_set_level(AV_LOG_FATAL);
    }
    return 0;
}

int TQ_PLAYER_SetFrameSink(void* window, TQ_PLAYER_FrameSink sink, void* user)
{
    FrameSinkRegistry::Set(window, sink, user);
    return 0;
}

int TQ_PLAYER_CreatePlayer(void* window)
{
    if (!window)
        return -1;
    std::lock_guard lock(g_mutex);
    int handle = g_nextHandle;
    // Handles run from 1 and wrap back to 1 after INT32_MAX. They are never 0 or negative, leaving
    // -1 for errors.
    g_nextHandle = g_nextHandle == INT32_MAX ? 1 : g_nextHandle + 1;
    g_players[handle] = std::make_shared<Player>(window);
    return handle;
}

int TQ_PLAYER_SetDecodeMode(int player, int mode)
{
    auto p = Find(player);
    if (!p)
        return -1;
    p->SetDecodeMode(mode);
    return 0;
}

// The first call runs the probe. The name is cut to size-1 bytes and always terminated, so size 1
// gives an empty string. The result says whether a device exists.
int TQ_PLAYER_GetHardwareDecoder(char* name, int size)
{
    const hwprobe::Device& hw = hwprobe::Shared();
    if (name && size > 0) {
        size_t n = std::min(hw.name.size(), static_cast<size_t>(size - 1));
        std::memcpy(name, hw.name.data(), n);
        name[n] = '\0';
    }
    return hw.device ? 0 : -1;
}

// The last argument is ignored. A description shorter than its struct, or a media other than video
// or audio, returns -1.
int TQ_PLAYER_SetupDecoder(int player, int media, const void* desc, int descSize, int)
{
    auto p = Find(player);
    if (!p || !desc)
        return -1;
    if (media == TQ_MEDIA_VIDEO && descSize >= static_cast<int>(sizeof(TQ_VIDEO_DESC))) {
        return p->SetupVideo(*static_cast<const TQ_VIDEO_DESC*>(desc));
    }
    if (media == TQ_MEDIA_AUDIO && descSize >= static_cast<int>(sizeof(TQ_AUDIO_DESC))) {
        return p->SetupAudio(*static_cast<const TQ_AUDIO_DESC*>(desc));
    }
    return -1;
}

int TQ_PLAYER_DecodeFrame(int player, int media, const unsigned char* data, int size, const void* header,
                          int headerSize)
{
    auto p = Find(player);
    if (!p)
        return -1;
    int64_t timestamp = 0;
    if (header && headerSize >= static_cast<int>(sizeof(TQ_FRAME_HEADER))) {
        timestamp = static_cast<const TQ_FRAME_HEADER*>(header)->timestamp;
    }
    // Any media other than video goes to the audio decoder. The header's timestamp reaches only
    // the video decoder.
    return media == TQ_MEDIA_VIDEO ? p->DecodeVideo(data, size, timestamp) : p->DecodeAudio(data, size);
}

int TQ_PLAYER_SetFullFillStatus(int player, int fullFill)
{
    auto p = Find(player);
    if (!p)
        return -1;
    p->SetFullFill(fullFill != 0);
    return 0;
}

int TQ_PLAYER_SetAudioOff(void)
{
    // AudioOff runs on a copy outside g_mutex, so no player's lock is waited on while g_mutex is
    // held.
    std::map<int, std::shared_ptr<Player>> all;
    {
        std::lock_guard lock(g_mutex);
        all = g_players;
    }
    for (auto& [handle, p] : all)
        p->AudioOff();
    return 0;
}

int TQ_PLAYER_CloseDecoder(int player, int media)
{
    auto p = Find(player);
    if (!p)
        return -1;
    if (media == TQ_MEDIA_VIDEO) {
        p->CloseVideo();
    } else {
        p->CloseAudio();
    }
    return 0;
}

int TQ_PLAYER_ReleaseAll(void)
{
    std::map<int, std::shared_ptr<Player>> all;
    {
        std::lock_guard lock(g_mutex);
        // The swap empties the map at once. Each player is destroyed when the copy is cleared,
        // unless a concurrent call still holds it; that player goes when the call returns.
        all.swap(g_players);
    }
    all.clear();
    std::lock_guard lock(g_mutex);
    // Quitting SDL audio after the clear lets each released player close its own device first.
    if (g_audio) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        g_audio = false;
    }
    return 0;
}

} // extern "C"
