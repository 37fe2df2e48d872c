// A fake Tovarine account service on loopback: each path answers with the status and body a test sets,
// and every request is recorded.
#pragma once

#include <httplib.h>

#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovarine::testing {

// HTTP header names ignore case. The casts matter because `tolower` is undefined for negative char
// values.
inline bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string body;
    std::multimap<std::string, std::string> headers;
    std::multimap<std::string, std::string> params;

    // Returns the first match. An absent header and an empty one both give an empty string;
    // `has_header` tells them apart.
    std::string header(const std::string& name) const {
        for (const auto& [k, v] : headers)
            if (same_name(k, name)) return v;
        return {};
    }
    bool has_header(const std::string& name) const {
        for (const auto& [k, v] : headers)
            if (same_name(k, name)) return true;
        return false;
    }
};

struct Answer {
    int status = 200;
    std::string body;
};

class FakeAccountServer {
public:
    FakeAccountServer() {
        // Runs on the HTTP library's threads while the test thread reads and sets answers, hence
        // the lock.
        auto handle = [this](const httplib::Request& req, httplib::Response& res) {
            Answer answer;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back({req.method, req.path, req.body, {req.headers.begin(), req.headers.end()},
                                     {req.params.begin(), req.params.end()}});
                // Indexing creates an empty queue for a path without answers, which then gets the
                // 404.
                auto& queue = answers_[req.path];
                if (!queue.empty()) {
                    answer = queue.front();
                    // The last answer is kept: with A and B queued, three requests get A, B, B.
                    if (queue.size() > 1) queue.erase(queue.begin());
                } else {
                    answer = {404, "{}"};
                }
            }
            res.status = answer.status;
            res.set_content(answer.body, "application/json");
        };
        server_.Get(".*", handle);
        server_.Post(".*", handle);
        // Bound before the thread starts, so `url()` has the real port as soon as the constructor
        // returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~FakeAccountServer() {
        // Must come before the join, since the thread stays in its listen call until the server
        // stops.
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Answers for one path, in turn; the last one repeats.
    void answer(const std::string& path, std::vector<Answer> answers) {
        std::lock_guard lock(mutex_);
        answers_[path] = std::move(answers);
    }
    void clear_requests() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }
    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        // A copy made under the lock, so a test can inspect it while further requests are
        // recorded.
        return requests_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    // Guards `answers_` and `requests_`; mutable because the const `requests()` locks it too.
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Answer>> answers_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace tovarine::testing
