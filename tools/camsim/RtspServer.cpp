/*
 * Serves each simulated camera's test stream over RTSP at that camera's own IP, from a GStreamer
 * main loop that runs on a private thread. Start initialises GStreamer and starts the loop thread.
 * Serve and Stop hand their work to that thread through InvokeAndWait, so ServeOnLoop and
 * StopOnLoop run only on the loop thread. served_ maps a camera index to its server, attach source
 * id and address; mutex_ guards it because Serving and Log are called from other threads. Serve
 * does nothing until Start has run.
 */
#include "tools/camsim/RtspServer.h"

#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <cstdio>
#include <functional>

namespace {

// Runs fn on the loop's context and waits for it.
void InvokeAndWait(GMainContext* context, std::function<void()> fn)
{
    // This lives on the caller's stack, which stays valid because the caller blocks until done is
    // set.
    struct Call {
        std::function<void()> fn;
        GMutex mutex;
        GCond cond;
        bool done = false;
    } call{std::move(fn), {}, {}, false};
    g_mutex_init(&call.mutex);
    g_cond_init(&call.cond);
    g_main_context_invoke(
        context,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            // fn runs before done is set, so the caller returns only after fn has finished.
            c->fn();
            g_mutex_lock(&c->mutex);
            c->done = true;
            g_cond_signal(&c->cond);
            g_mutex_unlock(&c->mutex);
            return G_SOURCE_REMOVE;
        },
        &call);
    g_mutex_lock(&call.mutex);
    // The loop re-checks done, which covers spurious wakeups and a signal that comes before the
    // wait starts.
    while (!call.done)
        g_cond_wait(&call.cond, &call.mutex);
    g_mutex_unlock(&call.mutex);
    g_mutex_clear(&call.mutex);
    g_cond_clear(&call.cond);
}

// Quotes and backslashes are dropped rather than escaped, so a serial cannot close the text="…"
// quote in the launch line: ab"c becomes abc.
std::string QuoteForLaunch(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\')
            continue;
        out += c;
    }
    return out;
}

} // namespace

RtspServer::RtspServer(const CamSimConfig& config) : config_(config) {}

RtspServer::~RtspServer()
{
    Stop();
}

bool RtspServer::Start()
{
    // A second Start while the thread runs returns true and does not initialise again.
    if (thread_.joinable())
        return true;
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        std::fprintf(stderr, "camsim: GStreamer: %s\n", error ? error->message : "cannot initialise");
        if (error)
            g_error_free(error);
        return false;
    }
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
        // Makes context_ the thread's default for the whole time the loop runs.
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
    return true;
}

void RtspServer::Stop()
{
    if (!thread_.joinable())
        return;
    // The indices are copied first because StopOnLoop erases from served_ while it works. The loop
    // is quit inside the same call, after every server is gone.
    InvokeAndWait(context_, [this] {
        std::vector<int> all;
        for (auto& [index, s] : served_)
            all.push_back(index);
        for (int index : all)
            StopOnLoop(index);
        g_main_loop_quit(loop_);
    });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    loop_ = nullptr;
    context_ = nullptr;
}

std::string RtspServer::Launch(int index) const
{
    const SimCameraConfig& cam = config_.cameras.at(index);
    // A zero or negative configured fps falls back to 10.
    int fps = config_.fps > 0 ? config_.fps : 10;
    char buf[1024];
    // Gives a keyframe every two seconds (key-int-max = fps*2). The bitrate is
    // width*height*fps/2000 with a floor of 64: 1280x720 at 10 fps gives 9216000/2000 = 4608.
    // Audio is 8 kHz A-law in 160-sample (20 ms) buffers.
    std::snprintf(buf, sizeof buf,
                  "( videotestsrc is-live=true pattern=smpte ! video/x-raw,width=%d,height=%d,framerate=%d/1 "
                  "! textoverlay text=\"%s\" valignment=center halignment=center font-desc=\"Sans 16\" "
                  "! videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast threads=1 key-int-max=%d "
                  "bitrate=%d ! rtph264pay name=pay0 pt=96 config-interval=1 "
                  "audiotestsrc is-live=true wave=sine volume=0.1 samplesperbuffer=160 "
                  "! audio/x-raw,format=S16LE,rate=8000,channels=1 ! alawenc ! rtppcmapay name=pay1 pt=8 )",
                  config_.width, config_.height, fps, QuoteForLaunch(cam.serial).c_str(), fps * 2,
                  std::max(64, config_.width * config_.height * fps / 2000));
    return buf;
}

void RtspServer::Serve(int index, const std::string& ip)
{
    if (!thread_.joinable())
        return;
    // The old server is stopped first, so serving again replaces it. An empty ip only stops.
    InvokeAndWait(context_, [this, index, ip] {
        StopOnLoop(index);
        if (!ip.empty())
            ServeOnLoop(index, ip);
    });
}

bool RtspServer::Serving(int index)
{
    std::lock_guard lock(mutex_);
    auto it = served_.find(index);
    // Only ServeOnLoop adds entries, and only after a successful attach, so this is true exactly
    // while a server is attached.
    return it != served_.end() && it->second.sourceId != 0;
}

void RtspServer::ServeOnLoop(int index, const std::string& ip)
{
    const SimCameraConfig& cam = config_.cameras.at(index);
    // A noStream camera never gets an entry, so Serving stays false for it.
    if (cam.noStream)
        return;
    GstRTSPServer* server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, ip.c_str());
    std::string port = std::to_string(config_.rtspPort);
    gst_rtsp_server_set_service(server, port.c_str());
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, Launch(index).c_str());
    // One encoder per camera, however many clients watch it.
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    gst_rtsp_media_factory_set_protocols(factory, GST_RTSP_LOWER_TRANS_TCP);
    // All four paths share one factory. Each mount takes its own reference, and the reference from
    // gst_rtsp_media_factory_new is dropped after the loop.
    for (const char* path : {"/ch0/main", "/ch0/sub", "/ch1/main", "/ch1/sub"}) {
        g_object_ref(factory);
        gst_rtsp_mount_points_add_factory(mounts, path, factory);
    }
    g_object_unref(factory);
    g_object_unref(mounts);
    // A return of 0 means the server could not attach, for example when the address and port are
    // already taken.
    unsigned id = gst_rtsp_server_attach(server, context_);
    if (id == 0) {
        g_object_unref(server);
        // Cameras sharing an address (as from the factory) share its one RTSP port: the first
        // serves there, the others once an address change gave them their own.
        std::string holder;
        {
            std::lock_guard lock(mutex_);
            // If several cameras are served at this ip, the last one found is named.
            for (const auto& [other, s] : served_) {
                if (s.ip == ip)
                    holder = config_.cameras.at(other).serial;
            }
        }
        if (!holder.empty()) {
            Log(cam.serial + ": no stream at " + ip + " yet, " + holder +
                    " streams there; it streams once it has an address of its own",
                false);
        } else {
            Log(cam.serial + ": cannot serve RTSP at " + ip + ":" + port, true);
        }
        return;
    }
    std::lock_guard lock(mutex_);
    served_[index] = Served{server, id, ip};
}

void RtspServer::SetLog(std::function<void(const std::string& line, bool error)> log)
{
    std::lock_guard lock(mutex_);
    log_ = std::move(log);
}

void RtspServer::Log(const std::string& line, bool error)
{
    std::lock_guard lock(mutex_);
    if (log_) {
        log_(line, error);
        return;
    }
    // With no callback set, lines go to stderr or stdout depending on error. Each line is flushed
    // right away.
    std::fprintf(error ? stderr : stdout, "camsim: %s\n", line.c_str());
    std::fflush(error ? stderr : stdout);
}

void RtspServer::StopOnLoop(int index)
{
    // The entry is copied and erased under the lock, so the GStreamer teardown runs without
    // holding mutex_.
    Served s;
    {
        std::lock_guard lock(mutex_);
        auto it = served_.find(index);
        if (it == served_.end())
            return;
        s = it->second;
        served_.erase(it);
    }
    if (s.sourceId != 0) {
        // Destroying the attach source stops the server from accepting new connections on the
        // loop.
        GSource* source = g_main_context_find_source_by_id(context_, s.sourceId);
        if (source)
            g_source_destroy(source);
    }
    // Ends the sessions of connected clients so the camera really goes away.
    GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(s.server);
    gst_rtsp_server_client_filter(
        s.server, [](GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; }, nullptr);
    if (pool) {
        gst_rtsp_session_pool_cleanup(pool);
        g_object_unref(pool);
    }
    // Drops the reference held since gst_rtsp_server_new.
    g_object_unref(s.server);
}
