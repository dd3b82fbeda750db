/*
 * Pulls one RTSP stream over TCP on its own thread and hands it to a C callback. Start launches
 * Run, which repeats Session with a pause until stop_ is set. Each session opens the URL, reports
 * the stream description once, then passes on video and audio packets until a read fails.
 * Interrupt, installed on the format context, ends blocking FFmpeg calls once stop_ is set or
 * deadlineMs_ has passed, so the thread can be joined. MakeUrl and WithLogin build URLs with the
 * login percent-encoded.
 */
#include "camlib/rtsp/RtspStream.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <cctype>
#include <chrono>
#include <cstring>

namespace {

constexpr int kOpenTimeoutMs = 5000;
constexpr int kReadTimeoutMs = 5000; // a stalled camera counts as gone after this
constexpr int kRetryMs = 1000;

long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Percent-encodes user names and passwords for the URL.
std::string UrlEscape(const std::string& s)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Letters, digits and -_.~ pass. Every other byte becomes %XX in upper-case hex, e.g. '@'
    // gives %40 and a space %20, so a login cannot end the user:password@ part early.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

} // namespace

RtspStream::RtspStream(int handle, std::string url, TQ_RTSP_DataCallBack callBack, void* context)
    : handle_(handle), url_(std::move(url)), callBack_(callBack), context_(context)
{
}

RtspStream::~RtspStream()
{
    Stop();
}

std::string RtspStream::MakeUrl(const std::string& ip, int port, int channel, int stream, const std::string& user,
                                const std::string& password)
{
    std::string url = "rtsp://";
    if (!user.empty())
        url += UrlEscape(user) + ":" + UrlEscape(password) + "@";
    url += ip + ":" + std::to_string(port) + "/ch" + std::to_string(channel) + (stream == 0 ? "/main" : "/sub");
    return url;
}

std::string RtspStream::WithLogin(const std::string& url, const std::string& user, const std::string& password)
{
    const std::string scheme = "rtsp://";
    if (url.size() <= scheme.size() || url.size() > 2048 || url.compare(0, scheme.size(), scheme) != 0)
        return {};
    for (char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return {};
    }
    // The authority runs to the first slash after the scheme, or to the end if there is none. An
    // empty one, or one that already holds an @, is refused.
    const size_t authorityEnd = url.find('/', scheme.size());
    const std::string authority = url.substr(scheme.size(), authorityEnd - scheme.size());
    if (authority.empty() || authority.find('@') != std::string::npos)
        return {};
    if (user.empty())
        return url;
    return scheme + UrlEscape(user) + ":" + UrlEscape(password) + "@" + url.substr(scheme.size());
}

void RtspStream::Start()
{
    thread_ = std::thread([this] { Run(); });
}

void RtspStream::Stop()
{
    // The flag goes up before the join so that Interrupt ends any blocking call. A second Stop
    // finds the thread no longer joinable.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

int RtspStream::Interrupt(void* self)
{
    auto* s = static_cast<RtspStream*>(self);
    // Nonzero makes FFmpeg abort the blocking operation in progress.
    return s->stop_.load() || NowMs() > s->deadlineMs_.load();
}

void RtspStream::Run()
{
    while (!stop_) {
        Session();
        // The camera went away (reboot, stop, stall): try again a moment later.
        for (int waited = 0; waited < kRetryMs && !stop_; waited += 50) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

bool RtspStream::Session()
{
    AVFormatContext* fmt = avformat_alloc_context();
    if (!fmt)
        return false;
    fmt->interrupt_callback.callback = &RtspStream::Interrupt;
    fmt->interrupt_callback.opaque = this;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "rtsp_transport", "tcp", 0);
    // The timeout option is in microseconds (5000 × 1000 = 5,000,000), and the deadline gives
    // Interrupt the same 5 s for the open.
    av_dict_set(&options, "timeout", std::to_string(kOpenTimeoutMs * 1000LL).c_str(), 0);
    deadlineMs_ = NowMs() + kOpenTimeoutMs;
    int rc = avformat_open_input(&fmt, url_.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0)
        return false; // avformat_open_input frees fmt on failure

    // Caps stream analysis at half a second (the field is in microseconds) or 256 KiB.
    fmt->max_analyze_duration = 500000;
    fmt->probesize = 256 * 1024;
    avformat_find_stream_info(fmt, nullptr);

    TQ_STREAM_DESC desc{};
    int videoIndex = -1;
    int audioIndex = -1;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVCodecParameters* par = fmt->streams[i]->codecpar;
        // Only the first H.264 or HEVC video stream and the first G.711 or AAC audio stream are
        // taken. An unsupported one is skipped without taking the slot.
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && videoIndex < 0) {
            int codec = par->codec_id == AV_CODEC_ID_H264   ? TQ_VIDEO_CODEC_H264
                        : par->codec_id == AV_CODEC_ID_HEVC ? TQ_VIDEO_CODEC_H265
                                                            : 0;
            if (codec == 0)
                continue;
            videoIndex = static_cast<int>(i);
            desc.hasVideo = 1;
            desc.video.codec = codec;
            desc.video.width = par->width;
            desc.video.height = par->height;
            AVRational fr = fmt->streams[i]->avg_frame_rate;
            // Frames per second are an integer: 25/1 gives 25, 30000/1001 gives 29, and a zero
            // denominator gives 0.
            desc.video.frameRate = fr.den > 0 ? fr.num / fr.den : 0;
            desc.video.bitRate = static_cast<int32_t>(par->bit_rate);
            // Parameter sets that do not fit stay in-band; the decoder finds them there.
            if (par->extradata && par->extradata_size > 0 &&
                par->extradata_size <= static_cast<int>(sizeof desc.video.extra)) {
                std::memcpy(desc.video.extra, par->extradata, par->extradata_size);
                desc.video.extraSize = par->extradata_size;
            }
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO && audioIndex < 0) {
            int codec = par->codec_id == AV_CODEC_ID_PCM_ALAW    ? TQ_AUDIO_CODEC_G711A
                        : par->codec_id == AV_CODEC_ID_PCM_MULAW ? TQ_AUDIO_CODEC_G711U
                        : par->codec_id == AV_CODEC_ID_AAC       ? TQ_AUDIO_CODEC_AAC
                                                                 : 0;
            if (codec == 0)
                continue;
            audioIndex = static_cast<int>(i);
            desc.hasAudio = 1;
            desc.audio.codec = codec;
            desc.audio.sampleRate = par->sample_rate;
            desc.audio.channels = par->ch_layout.nb_channels > 0 ? par->ch_layout.nb_channels : 1;
            desc.audio.bitsPerSample = codec == TQ_AUDIO_CODEC_AAC ? 16 : 8;
            if (par->extradata && par->extradata_size > 0 &&
                par->extradata_size <= static_cast<int>(sizeof desc.audio.extra)) {
                std::memcpy(desc.audio.extra, par->extradata, par->extradata_size);
                desc.audio.extraSize = par->extradata_size;
            }
        }
    }
    bool gotFrames = false;
    // If neither kind is supported, nothing is reported and Run retries.
    if (desc.hasVideo || desc.hasAudio) {
        TQ_FRAME_INFO info{};
        info.context = context_;
        info.size = sizeof desc;
        // The description comes first in every session, before any frame. info keeps context_, and
        // its other fields are rewritten per packet.
        callBack_(handle_, TQ_DATA_STREAM_DESC, reinterpret_cast<const unsigned char*>(&desc), sizeof desc, &info);
        AVPacket* pkt = av_packet_alloc();
        while (pkt && !stop_) {
            // Each read gets a fresh 5 s. A camera silent for longer makes the read fail and ends
            // the session.
            deadlineMs_ = NowMs() + kReadTimeoutMs;
            if (av_read_frame(fmt, pkt) < 0)
                break;
            int kind = pkt->stream_index == videoIndex   ? TQ_DATA_VIDEO_FRAME
                       : pkt->stream_index == audioIndex ? TQ_DATA_AUDIO_FRAME
                                                         : -1;
            if (kind >= 0 && pkt->size > 0) {
                const AVStream* st = fmt->streams[pkt->stream_index];
                int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
                info.flags = (pkt->flags & AV_PKT_FLAG_KEY) ? TQ_FRAME_FLAG_KEY : 0;
                info.size = static_cast<uint32_t>(pkt->size);
                // Converted to microseconds: with a 90 kHz time base, 180000 becomes 2,000,000.
                // Without a pts the dts is used, and 0 when neither exists.
                info.timestamp = ts == AV_NOPTS_VALUE ? 0 : av_rescale_q(ts, st->time_base, AVRational{1, 1000000});
                callBack_(handle_, kind, pkt->data, pkt->size, &info);
                gotFrames = true;
            }
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&fmt);
    return gotFrames;
}
