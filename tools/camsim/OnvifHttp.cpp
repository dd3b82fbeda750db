/*
 * Serves one camera's ONVIF SOAP endpoint over cpp-httplib, plain or TLS, and hands each POST to
 * OnvifService::Handle. Start builds a server and binds it on the caller's thread, so a failure is
 * reported at once, then runs its accept loop on a thread of its own, all held in a Listener. Stop
 * halts the running Listener and moves it to retired_, where Reap joins those whose threads have
 * ended. The destructor joins all of them, so no server thread outlives the service reference its
 * handler uses.
 */
#include "tools/camsim/OnvifHttp.h"

#include "camlib/onvif/OnvifSoap.h"
#include "tools/camsim/OnvifService.h"

#include <httplib.h>

// A shared_ptr in running_ or retired_ keeps this alive while its thread uses it through a raw
// pointer. done turns true once listen_after_bind returns.
struct OnvifHttp::Listener {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    std::atomic<bool> done{false};
};

OnvifHttp::OnvifHttp(OnvifService& service) : service_(service) {}

OnvifHttp::~OnvifHttp()
{
    Stop();
    Reap(true);
}

bool OnvifHttp::Start(const std::string& ip, unsigned short port, std::string& error)
{
    // A second Start retires the current listener first.
    Stop();
    auto l = std::make_shared<Listener>();
    if (service_.Tls()) {
        auto tls = std::make_unique<httplib::SSLServer>(service_.CertFile().c_str(), service_.KeyFile().c_str());
        // is_valid is false when the certificate or key could not be loaded; nothing is bound in
        // that case.
        if (!tls->is_valid()) {
            error = "cannot serve HTTPS with " + service_.CertFile() + " and " + service_.KeyFile();
            return false;
        }
        l->server = std::move(tls);
    } else {
        l->server = std::make_unique<httplib::Server>();
    }
    httplib::Server& s = *l->server;
    // A camera answers a handful of clients: two workers each, short keep-alive so a closed
    // listener's threads end soon.
    s.new_task_queue = [] { return new httplib::ThreadPool(2); };
    // The server turns away bodies larger than onvif::kMaxMessageBytes before they reach the
    // service.
    s.set_payload_max_length(onvif::kMaxMessageBytes);
    s.set_keep_alive_timeout(1);
    s.set_read_timeout(5, 0);
    s.set_write_timeout(5, 0);
    // Copies method, target, Authorization and body into the service's own request type, so the
    // service does not see httplib. The reply's status, challenge and SOAP body go back unchanged.
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        const std::string authorization = req.get_header_value("Authorization");
        OnvifService::HttpRequest http;
        http.method = req.method;
        http.target = req.target.empty() ? req.path : req.target; // the path when the server keeps no target
        http.authorization = authorization;
        http.body = req.body;
        OnvifService::Reply reply = service_.Handle(http);
        res.status = reply.status;
        if (!reply.authenticate.empty())
            res.set_header("WWW-Authenticate", reply.authenticate);
        res.set_content(reply.body, "application/soap+xml; charset=utf-8");
    };
    // Only POST is routed, to /onvif/ paths and to the root.
    s.Post(R"(/onvif/.*)", handle);
    s.Post("/", handle);
    // Binding here rather than on the thread makes a port already in use fail Start at once.
    if (!s.bind_to_port(ip, port)) {
        error = "cannot listen at " + ip + ":" + std::to_string(port);
        return false;
    }
    Listener* raw = l.get();
    l->thread = std::thread([raw] {
        raw->server->listen_after_bind();
        raw->done = true;
    });
    // A stop before the listener runs would be lost.
    while (!raw->server->is_running() && !raw->done)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    running_ = std::move(l);
    return true;
}

void OnvifHttp::Stop()
{
    if (!running_)
        return;
    running_->server->stop();
    {
        std::lock_guard lock(retiredMutex_);
        retired_.push_back(std::move(running_));
    }
    running_.reset();
    // Joins only retired listeners whose threads have already ended, so Stop does not wait on
    // connections still draining.
    Reap(false);
}

void OnvifHttp::Reap(bool all)
{
    // Listeners are taken out under the lock and joined after it is released, so a long join does
    // not hold retiredMutex_.
    std::vector<std::shared_ptr<Listener>> ending;
    {
        std::lock_guard lock(retiredMutex_);
        for (auto it = retired_.begin(); it != retired_.end();) {
            if (all || (*it)->done) {
                ending.push_back(std::move(*it));
                it = retired_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& l : ending) {
        if (l->thread.joinable())
            l->thread.join();
    }
}
