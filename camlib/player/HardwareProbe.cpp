/*
 * Finds the one hardware decoding device for the process. DecoderDeviceTypes lists the types the
 * H.264 and HEVC decoders accept through a device context, Probe tries them in order with logging
 * silenced, and Shared does this once and keeps the result. Each player then checks the device
 * against its own decoder with CodecSupports.
 */
#include "camlib/player/HardwareProbe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Points the process's standard error at /dev/null while it lives. Whatever another thread
// prints there in that moment is lost too; the probe runs once and takes milliseconds.
class QuietStderr {
public:
    QuietStderr()
    {
        std::fflush(stderr);
        // The copy is closed on exec; if it or /dev/null cannot be opened, standard error is left
        // untouched.
        saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0)
            dup2(null, STDERR_FILENO);
        if (null >= 0)
            close(null);
    }
    ~QuietStderr()
    {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_ = -1;
};

} // namespace

namespace hwprobe {

Device Probe(const std::vector<int>& types, const Opener& open)
{
    Device found;
    // The log level is process-wide, so the old one is put back once the quiet scope has restored
    // standard error.
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);
    {
        QuietStderr quiet;
        for (int type : types) {
            AVBufferRef* device = nullptr;
            // A type counts only if the call succeeds and yields a device, and the first one ends
            // the search. If none opens, found keeps a null device, type 0 and an empty name.
            if (open(&device, type) >= 0 && device != nullptr) {
                found.device = device;
                found.type = type;
                const char* name = av_hwdevice_get_type_name(static_cast<AVHWDeviceType>(type));
                found.name = name ? name : "?";
                break;
            }
        }
    }
    av_log_set_level(level);
    return found;
}

bool CodecSupports(const AVCodec* codec, int type)
{
    // A null codec gives false. Otherwise configurations are read by index until FFmpeg returns
    // null.
    for (int i = 0; codec != nullptr; ++i) {
        const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
        if (!config)
            return false;
        if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && config->device_type == type)
            return true;
    }
    return false;
}

std::vector<int> DecoderDeviceTypes()
{
    std::vector<int> types;
    for (AVCodecID id : {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC}) {
        const AVCodec* codec = avcodec_find_decoder(id);
        for (int i = 0; codec != nullptr; ++i) {
            const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
            if (!config)
                break;
            if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
                continue;
            // A type that both decoders offer is listed once, at its place from H.264.
            if (std::find(types.begin(), types.end(), config->device_type) == types.end()) {
                types.push_back(config->device_type);
            }
        }
    }
    return types;
}

const Device& Shared()
{
    // Kept for the life of the process: every player's decoder holds a reference to it.
    static const Device device = Probe(DecoderDeviceTypes(), [](AVBufferRef** out, int type) {
        return av_hwdevice_ctx_create(out, static_cast<AVHWDeviceType>(type), nullptr, nullptr, 0);
    });
    return device;
}

} // namespace hwprobe
