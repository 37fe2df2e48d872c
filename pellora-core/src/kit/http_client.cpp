#include "http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "text.hpp"
#include "text_replace.hpp"

namespace pellora::core {

HttpRequest HttpRequest::get(std::string url) {
    HttpRequest r;
    r.method = HttpMethod::Get;
    r.url = std::move(url);
    return r;
}

HttpRequest HttpRequest::post(std::string url, std::string body, std::string content_type) {
    HttpRequest r;
    r.method = HttpMethod::Post;
    r.url = std::move(url);
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

void init_http_globally() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// A header line must stay one line: a value holding CR or LF would smuggle further headers.
bool is_header_safe(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct EasyHandle {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    ~EasyHandle() {
        curl_slist_free_all(headers);
        if (curl) curl_easy_cleanup(curl);
    }
    bool add_header(const std::string& line) {
        curl_slist* next = curl_slist_append(headers, line.c_str());
        if (!next) return false;
        headers = next;
        return true;
    }
};

struct BodySink {
    std::string body;
    size_t limit = 0;
    bool overflow = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const size_t n = size * count;
    if (sink->body.size() + n > sink->limit) {
        sink->overflow = true;
        return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
    sink->body.append(data, n);
    return n;
}

CoreError curl_failure(CURLcode code, const char* detail) {
    std::string_view extra = detail;
    std::string_view text = curl_easy_strerror(code);
    if (extra.empty()) return CoreError::adapter(fmt::format("HTTP request failed: {}", text));
    // The detail usually repeats nothing of the code's text and says what went wrong ("SSL certificate
    // problem: ...", "Operation timed out after ..."); it may end in a newline.
    while (!extra.empty() && (extra.back() == '\n' || extra.back() == '\r')) extra.remove_suffix(1);
    return CoreError::adapter(fmt::format("HTTP request failed: {}: {}", text, extra));
}

// The host of a plain-http URL, lowercased; nothing for any other scheme or a URL curl cannot read.
std::optional<std::string> plain_http_host(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* scheme = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
    const bool plain = text::ascii_iequals(scheme, "http");
    curl_free(scheme);
    if (!plain) return std::nullopt;
    char* host = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::string();
    std::string out = text::ascii_lowercase(host);
    curl_free(host);
    return out;
}

bool is_loopback_name(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 written as a dotted quad.
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char ch : host) {
        if (ch == '.') ++dots;
        else if (ch < '0' || ch > '9') return false;
    }
    return dots == 3;
}

// Error replies are quoted into error texts, which are stored and shown: a server echoing the key (or the
// Authorization header) must not hand it on. A token too short to replace cleanly costs the whole body.
constexpr size_t kMinRedactableToken = 4;

std::string without_token(std::string body, std::string_view token) {
    if (token.empty()) return body;
    if (token.size() < kMinRedactableToken) return std::string();
    const text::Replacement masked[] = {{token, "******"}};
    return text::replace_all(body, masked);
}

}  // namespace

CurlHttpClient::CurlHttpClient(CurlHttpClientOptions options) : options_(std::move(options)) {
    init_http_globally();
}

CoreResult<HttpResponse> CurlHttpClient::send(const HttpRequest& request) {
    EasyHandle h;
    if (!h.curl) return std::unexpected(CoreError::adapter("HTTP client could not be created"));

    if (!is_header_safe(request.url) || (request.bearer_token && !is_header_safe(*request.bearer_token)) ||
        !is_header_safe(request.content_type))
        return std::unexpected(CoreError::adapter("HTTP request holds a line break in its URL or a header"));
    for (const auto& header : request.headers)
        if (!is_header_safe(header.name) || !is_header_safe(header.value) || header.name.empty())
            return std::unexpected(CoreError::adapter("HTTP request holds a line break in its URL or a header"));

    // A key in the clear may only reach this machine; anywhere else it must go over TLS.
    if (request.bearer_token && !request.bearer_token->empty()) {
        if (auto host = plain_http_host(request.url); host && !is_loopback_name(*host))
            return std::unexpected(CoreError::adapter(fmt::format(
                "HTTP request refused: an API key goes over plain http only to this machine; use an https:// "
                "URL for {}",
                host->empty() ? std::string("this endpoint") : *host)));
    }

    bool ok = true;
    if (request.bearer_token) ok = ok && h.add_header("Authorization: Bearer " + *request.bearer_token);
    if (request.method == HttpMethod::Post && !request.content_type.empty())
        ok = ok && h.add_header("Content-Type: " + request.content_type);
    // No "Expect: 100-continue" round trip before larger bodies.
    ok = ok && h.add_header("Expect:");
    for (const auto& header : request.headers) ok = ok && h.add_header(header.name + ": " + header.value);
    if (!ok) return std::unexpected(CoreError::adapter("HTTP client could not build the request headers"));

    const auto timeout = std::max(request.timeout, HttpRequest::kMinTimeout);
    BodySink sink;
    sink.limit = request.max_response_bytes;
    char error_text[CURL_ERROR_SIZE] = {0};

    CURL* c = h.curl;
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // Only the web protocols: a configured base URL must never reach files or other services.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Signals cannot serve time-outs in a threaded process.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.extra_ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options_.extra_ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (request.method == HttpMethod::Post) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode code = curl_easy_perform(c);
    if (sink.overflow)
        return std::unexpected(CoreError::adapter(
            fmt::format("HTTP response body is larger than {} bytes", request.max_response_bytes)));
    if (code != CURLE_OK) return std::unexpected(curl_failure(code, error_text));

    HttpResponse response;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    const char* content_type = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type != nullptr)
        response.content_type = content_type;
    curl_off_t retry_after = 0;
    if (curl_easy_getinfo(c, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK && retry_after > 0)
        response.retry_after_seconds = static_cast<int64_t>(retry_after);
    response.body = std::move(sink.body);
    if (request.bearer_token && (response.status < 200 || response.status > 299))
        response.body = without_token(std::move(response.body), *request.bearer_token);
    return response;
}

std::shared_ptr<HttpClient> default_http_client() {
    static const auto client = std::make_shared<CurlHttpClient>();
    return client;
}

}  // namespace pellora::core
