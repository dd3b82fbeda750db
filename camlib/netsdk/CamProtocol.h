#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Message framing of the camera protocol (docs/camera-protocol.md): a 16-byte header in network
// byte order followed by the payload.
namespace camproto {

inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = 16;
// No message of the protocol comes near this; anything larger is a broken or hostile peer.
inline constexpr uint32_t kMaxPayload = 1024 * 1024;
inline constexpr uint32_t kMaxDatagramPayload = 16 * 1024;

inline constexpr uint16_t kDefaultSearchPort = 8900;
inline constexpr uint16_t kDefaultControlPort = 8901;
inline constexpr uint16_t kDefaultRtspPort = 8554;

enum class MsgType : uint8_t {
    Search = 1,
    SearchAnswer = 2,
    FactoryOpen = 3,
    FactoryAnswer = 4,
    Modify = 5,
    ModifyAnswer = 6,
    Hello = 16,
    Login = 17,
    LoginAnswer = 18,
    Request = 19,
    Response = 20,
    Event = 21,
    Control = 22,
    KeepAlive = 23,
};

// Operations of a Control message (its code).
enum ControlOp : uint32_t {
    kControlReboot = 1,
    kControlIFrame = 2,
    kControlPtz = 3,
    kControlPreset = 4,
};

// Results carried in answer codes.
enum Result : uint32_t {
    kResultOk = 0,
    kResultRefused = 1,
    kResultBadRequest = 2,
    kResultUnsupported = 3,
};

struct Header {
    MsgType type = MsgType::KeepAlive;
    uint32_t code = 0;
    uint32_t length = 0;
};

std::string Encode(MsgType type, uint32_t code, std::string_view payload);

enum class HeaderStatus { Ok, BadMagic, BadVersion, TooLarge };

// bytes must hold kHeaderSize bytes.
HeaderStatus DecodeHeader(const uint8_t* bytes, uint32_t maxPayload, Header& header);

// One whole datagram: header and exactly its payload.
bool DecodeDatagram(const uint8_t* bytes, size_t size, Header& header, std::string& payload);

} // namespace camproto
