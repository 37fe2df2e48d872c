// A fake OpenAI-compatible endpoint on 127.0.0.1 for tests: it records every request (method, path,
// headers, body) and answers from a script of replies, one per request, in order.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_tls.hpp"

namespace pellora::test_support {

struct RecordedRequest {
    std::string method;
    std::string path;    // without the query
    std::string target;  // as sent, query included
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
    // The body parsed as JSON; a discarded value when it is not JSON.
    nlohmann::json json() const;
};

struct ScriptedReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Waited before answering (cut short when the server stops), for time-out tests.
    std::chrono::milliseconds delay{0};
    // Sent as they are, besides the content type ("Retry-After").
    std::vector<std::pair<std::string, std::string>> headers = {};
};

// {"choices":[{"index":0,"message":{"role":"assistant","content":content}}]} plus "usage" when given.
ScriptedReply chat_reply(nlohmann::json content, std::optional<nlohmann::json> usage = std::nullopt);
// The OpenAI usage object: prompt, cached and completion tokens.
nlohmann::json openai_usage(uint64_t prompt_tokens, uint64_t cached_tokens, uint64_t completion_tokens);
ScriptedReply json_reply(const nlohmann::json& body, int status = 200);
ScriptedReply text_reply(int status, std::string body, std::string content_type = "text/plain");

class FakeOpenAiServer {
public:
    // Plain HTTP on a free loopback port.
    FakeOpenAiServer();
    // HTTPS with the identity's certificate (valid for "localhost" only).
    explicit FakeOpenAiServer(const TestTlsIdentity& identity);
    ~FakeOpenAiServer();
    FakeOpenAiServer(const FakeOpenAiServer&) = delete;
    FakeOpenAiServer& operator=(const FakeOpenAiServer&) = delete;

    int port() const;
    // "http://127.0.0.1:PORT", or "https://localhost:PORT" with TLS.
    std::string origin() const;
    // origin() + "/v1", as a configured base URL looks.
    std::string base_url() const;

    // Queues the reply to the next request that finds the script empty before it.
    void push(ScriptedReply reply);
    // Answers every request once the script has run out; without it such a request gets a 500 that says so.
    void set_fallback(ScriptedReply reply);

    // From `hold` until `release` (or the server's end) no request is answered: a model that is
    // slow for exactly as long as a test needs.
    void hold();
    void release();
    // Waits until `count` requests have arrived.
    void wait_for_requests(size_t count) const;

    std::vector<RecordedRequest> requests() const;
    size_t request_count() const;
    // The latest request; an empty one when none came.
    RecordedRequest last_request() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace pellora::test_support
