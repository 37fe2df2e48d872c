// The blocking HTTP port of the core: model endpoints, webhooks and the cloud are reached through it,
// so tests can point any caller at a loopback server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

namespace pellora::core {

enum class HttpMethod { Get, Post };

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    // Sent as "Authorization: Bearer {token}" when present; the caller trims it.
    std::optional<std::string> bearer_token;
    std::vector<HttpHeader> headers;
    // Only POST sends a body; an empty content type sends none.
    std::string body;
    std::string content_type;
    // Total time of the whole exchange. Anything below kMinTimeout is raised to it: no request may wait
    // forever, and a zero must not be read as "no limit".
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // A reply body beyond this size fails the request instead of filling memory.
    size_t max_response_bytes = size_t{32} << 20;

    static constexpr std::chrono::milliseconds kMinTimeout{std::chrono::seconds(1)};

    static HttpRequest get(std::string url);
    static HttpRequest post(std::string url, std::string body, std::string content_type);
};

struct HttpResponse {
    long status = 0;
    std::string body;
    // The reply's Content-Type header as sent (parameters included); empty when it had none.
    std::string content_type{};
    // The wait a Retry-After header asks for, in seconds (a date is counted from now); none without one.
    std::optional<int64_t> retry_after_seconds{};
};

// One blocking exchange per call. Implementations keep no per-request state, so one client can serve
// several threads at once. Every failure to send or to read the whole reply is an Adapter error carrying
// the client's own text; any status, 4xx and 5xx included, is a response. The body of a reply outside 2xx
// never carries the bearer token back: each occurrence reads "******" (a token under 4 characters empties
// that body), since such bodies are quoted into error texts.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual CoreResult<HttpResponse> send(const HttpRequest& request) = 0;
};

struct CurlHttpClientOptions {
    // A PEM file of certificates trusted in addition to the system's (tests name their own CA here).
    // Verification of the peer and of the host name is always on; there is no switch to turn it off.
    std::optional<std::string> extra_ca_file;
};

// libcurl, one easy handle per request. Only http and https URLs are accepted, and a request with a bearer
// token goes over plain http only to this machine (localhost, 127.0.0.0/8, [::1]): to any other host it
// fails before anything is sent.
class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(CurlHttpClientOptions options = {});
    CoreResult<HttpResponse> send(const HttpRequest& request) override;

private:
    CurlHttpClientOptions options_;
};

// Runs curl_global_init once for the process; CurlHttpClient calls it itself, start-up may call it early.
void init_http_globally();

// The process-wide client that callers without one of their own use.
std::shared_ptr<HttpClient> default_http_client();

}  // namespace pellora::core
