/*
 * Runs an HTTP or HTTPS server on its own thread and answers each GET or POST from replies the
 * test has queued. A handler records the request, waits while the server is held, then takes the
 * next scripted reply, the fallback or a 500. Test thread and handlers share the script, the
 * records and the flags under one mutex, and two condition variables carry the signals between
 * them. Destruction wakes the waiting handlers before it stops the server and joins the thread.
 */
#include "fake_openai_server.hpp"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace pellora::test_support {

namespace {

// Folds only A to Z and ignores the locale, so "Retry-After" equals "retry-after" while other
// bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (ascii_iequals(key, name)) return value;
    return std::nullopt;
}

// The false turns exceptions off, so a malformed body gives a discarded value instead of throwing.
nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

ScriptedReply chat_reply(nlohmann::json content, std::optional<nlohmann::json> usage) {
    nlohmann::json body = {
        {"id", "chatcmpl-fake"},
        {"object", "chat.completion"},
        {"choices", nlohmann::json::array({{{"index", 0},
                                             {"finish_reason", "stop"},
                                             {"message", {{"role", "assistant"}, {"content", std::move(content)}}}}})},
    };
    if (usage) body["usage"] = std::move(*usage);
    return json_reply(body);
}

// Cached tokens are a part of the prompt and are not added again: 100 prompt, 40 cached and 20
// completion tokens give a total of 120.
nlohmann::json openai_usage(uint64_t prompt_tokens, uint64_t cached_tokens, uint64_t completion_tokens) {
    return {{"prompt_tokens", prompt_tokens},
            {"completion_tokens", completion_tokens},
            {"total_tokens", prompt_tokens + completion_tokens},
            {"prompt_tokens_details", {{"cached_tokens", cached_tokens}}}};
}

ScriptedReply json_reply(const nlohmann::json& body, int status) {
    return ScriptedReply{status, body.dump(), "application/json", std::chrono::milliseconds(0)};
}

ScriptedReply text_reply(int status, std::string body, std::string content_type) {
    return ScriptedReply{status, std::move(body), std::move(content_type), std::chrono::milliseconds(0)};
}

struct FakeOpenAiServer::State {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
    bool tls = false;

    mutable std::mutex mutex;
    // Signals both the end of the server and a release, so each waiter checks its own condition
    // again on waking.
    std::condition_variable stopping_cv;
    mutable std::condition_variable arrived_cv;
    bool stopping = false;
    bool held = false;
    std::deque<ScriptedReply> script;
    std::optional<ScriptedReply> fallback;
    std::vector<RecordedRequest> requests;

    void handle(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest recorded;
        recorded.method = req.method;
        recorded.path = req.path;
        recorded.target = req.target;
        for (const auto& [key, value] : req.headers) recorded.headers.emplace_back(key, value);
        recorded.body = req.body;

        ScriptedReply reply{500, "fake server: no scripted reply left", "text/plain", std::chrono::milliseconds(0)};
        {
            std::unique_lock lock(mutex);
            // Recorded before the hold, so wait_for_requests can return while the request is still
            // unanswered.
            requests.push_back(std::move(recorded));
            arrived_cv.notify_all();
            // Waiting gives up the mutex, so the test can still push replies and other requests
            // can arrive. The reply is picked only afterwards: one pushed during the hold is used,
            // and several held requests take replies in the order they wake.
            stopping_cv.wait(lock, [&] { return !held || stopping; });
            if (!script.empty()) {
                reply = std::move(script.front());
                script.pop_front();
            } else if (fallback) {
                reply = *fallback;
            }
            // Only stopping cuts the delay short. A release wakes this wait too, but it then goes
            // on for the remaining time.
            if (reply.delay.count() > 0) stopping_cv.wait_for(lock, reply.delay, [&] { return stopping; });
        }
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers) res.set_header(name, value);
        res.set_content(reply.body, reply.content_type.c_str());
    }

    void start() {
        // Keeps an idle client connection from delaying shutdown for more than about a second.
        server->set_keep_alive_timeout(1);
        auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
        server->Get(".*", handler);
        server->Post(".*", handler);
        // Binding happens before the thread starts, so the port is known once the constructor
        // returns and is not written again.
        port = server->bind_to_any_port("127.0.0.1");
        if (port <= 0) throw std::runtime_error("fake OpenAI server: no loopback port");
        thread = std::thread([this] { server->listen_after_bind(); });
        // stop() is a no-op until the accept loop runs, so the destructor must not race it.
        while (!server->is_running()) std::this_thread::yield();
    }
};

FakeOpenAiServer::FakeOpenAiServer() : state_(std::make_unique<State>()) {
    state_->server = std::make_unique<httplib::Server>();
    state_->start();
}

FakeOpenAiServer::FakeOpenAiServer(const TestTlsIdentity& identity) : state_(std::make_unique<State>()) {
    auto server = std::make_unique<httplib::SSLServer>(identity.certificate_file().c_str(),
                                                       identity.private_key_file().c_str());
    // Checked here because a certificate or key that fails to load does not make the SSLServer
    // constructor throw.
    if (!server->is_valid()) throw std::runtime_error("fake OpenAI server: TLS identity not usable");
    state_->server = std::move(server);
    state_->tls = true;
    state_->start();
}

FakeOpenAiServer::~FakeOpenAiServer() {
    {
        std::lock_guard lock(state_->mutex);
        // Set under the mutex, so a handler cannot miss the wake-up between testing the flag and
        // going to sleep. Handlers must be woken before the join, since the listening thread ends
        // only after they have finished.
        state_->stopping = true;
    }
    state_->stopping_cv.notify_all();
    state_->server->stop();
    if (state_->thread.joinable()) state_->thread.join();
}

void FakeOpenAiServer::hold() {
    std::lock_guard lock(state_->mutex);
    state_->held = true;
}

void FakeOpenAiServer::release() {
    {
        std::lock_guard lock(state_->mutex);
        state_->held = false;
    }
    state_->stopping_cv.notify_all();
}

// Counts from the server's start, not from this call, and has no time-out: it blocks for good if
// fewer requests come.
void FakeOpenAiServer::wait_for_requests(size_t count) const {
    std::unique_lock lock(state_->mutex);
    state_->arrived_cv.wait(lock, [&] { return state_->requests.size() >= count; });
}

int FakeOpenAiServer::port() const { return state_->port; }

std::string FakeOpenAiServer::origin() const {
    return (state_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(state_->port);
}

std::string FakeOpenAiServer::base_url() const { return origin() + "/v1"; }

void FakeOpenAiServer::push(ScriptedReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->script.push_back(std::move(reply));
}

void FakeOpenAiServer::set_fallback(ScriptedReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->fallback = std::move(reply);
}

std::vector<RecordedRequest> FakeOpenAiServer::requests() const {
    std::lock_guard lock(state_->mutex);
    // Returns a copy made under the lock, so later requests do not change what the caller holds.
    return state_->requests;
}

size_t FakeOpenAiServer::request_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests.size();
}

RecordedRequest FakeOpenAiServer::last_request() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests.empty() ? RecordedRequest{} : state_->requests.back();
}

}  // namespace pellora::test_support
