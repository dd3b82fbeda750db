#pragma once

#include <functional>
#include <string>
#include <vector>

struct AVBufferRef;
struct AVCodec;

// The machine's hardware decoding device, found once per process and shared by every player.
// Trying a device type that the machine lacks is not quiet: FFmpeg logs it, and the VA-API and
// VDPAU loaders print their own failures to standard error, once per attempt. So the types are
// tried once, with FFmpeg's log and the process's standard error silenced for that moment.
namespace hwprobe {

struct Device {
    AVBufferRef* device = nullptr; // null: none, the players decode in software
    int type = 0;                  // its AVHWDeviceType
    std::string name;              // FFmpeg's name of the type ("vaapi", "vdpau", "cuda"), or empty
};

// Opens a device of the type (an AVHWDeviceType); FFmpeg's convention: >= 0 done.
using Opener = std::function<int(AVBufferRef** device, int type)>;

// The first type that opens, tried in the given order, quietly.
Device Probe(const std::vector<int>& types, const Opener& open);

// The device types the H.264 and H.265 decoders can use through a device context.
std::vector<int> DecoderDeviceTypes();

// Probe over DecoderDeviceTypes with FFmpeg's opener, run on the first call only.
const Device& Shared();

// Whether the codec's decoder can use a device of the type.
bool CodecSupports(const AVCodec* codec, int type);

} // namespace hwprobe
