/*
 * Talks to the sync service over HTTP and turns its JSON replies into typed results. Each
 * operation builds a request and hands it to `send`, which adds the token, device id and timeout
 * and accepts only 2xx replies; decode_envelope then unwraps the payload. The `push` and `pull`
 * overrides sit on top for the sync engine and fold each client error into a transport error.
 * Nothing is cached between calls: the token is loaded anew for each request.
 */
#include "service/cloud/sync.hpp"

#include <fmt/format.h>

#include "json.hpp"
#include "lib.hpp"

namespace pellora::app {

using core::defaulted;
using core::field;
using core::JsonNode;
using core::JsonStatus;
using core::read_struct;

namespace {

// The cloud's envelope: `code` and `msg` are read and not acted on; `data` must be there.
template <class T>
struct CloudEnvelope {
    int32_t code = 0;
    std::string msg;
    // Optional so that a null payload still parses and decode_envelope can report it with the name
    // of the expected record.
    std::optional<T> data;
};

}  // namespace

JsonStatus json_read(const JsonNode& n, PullResponse& out) {
    return read_struct(n, "struct PullResponse",
                       {field("kind", out.kind), field("items", out.items), field("next_cursor", out.next_cursor)});
}

// `errors` may be left out of the reply and then stays an empty list.
JsonStatus json_read(const JsonNode& n, PushResponse& out) {
    return read_struct(n, "struct PushResponse", {field("accepted", out.accepted), defaulted("errors", out.errors)});
}

JsonStatus json_read(const JsonNode& n, RegisterDeviceResponse& out) {
    return read_struct(n, "struct RegisterDeviceResponse",
                       {field("user_id", out.user_id), field("device_id", out.device_id), field("name", out.name),
                        field("platform", out.platform), field("app_version", out.app_version)});
}

namespace {

template <class T>
JsonStatus json_read(const JsonNode& n, CloudEnvelope<T>& out) {
    return read_struct(n, "struct Envelope", {field("code", out.code), field("msg", out.msg), field("data", out.data)});
}

// Fails as a decode error in two ways: the text does not fit the envelope, or it fits but `data`
// is null. The second gives, for example, "invalid type: null, expected struct PullResponse".
template <class T>
CloudResult<T> decode_envelope(std::string_view body, std::string_view record) {
    auto envelope = core::from_json_text<CloudEnvelope<T>>(body);
    if (!envelope) return std::unexpected(CloudError::decode(envelope.error().display()));
    if (!envelope->data) return std::unexpected(CloudError::decode(fmt::format("invalid type: null, expected {}", record)));
    return std::move(*envelope->data);
}

}  // namespace

std::string CloudError::display() const {
    switch (kind_) {
        case Kind::MissingAccessToken: return "missing access token: " + text_;
        case Kind::Http: return "http: " + text_;
        case Kind::Server: return fmt::format("server {}: {}", status_, text_);
        case Kind::Decode: return "decode: " + text_;
    }
    // Reached by none of the listed kinds; it gives the function a return value on every path.
    return text_;
}

// The client is shared, so a caller may pass in one it also uses elsewhere; without one this
// object creates its own.
CloudSync::CloudSync(std::string base_url, std::string device_id, std::shared_ptr<core::HttpClient> http)
    : base_url_(std::move(base_url)),
      device_id_(std::move(device_id)),
      http_(http ? std::move(http) : std::make_shared<core::CurlHttpClient>()) {}

// Strips every trailing slash, because the paths passed in begin with one: "base//" and "/v1/x"
// give "base/v1/x". The stored base stays as it was given.
std::string CloudSync::url(std::string_view path) const {
    std::string_view base = base_url_;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base) + std::string(path);
}

// Whatever makes the load fail, the caller sees a missing token, with the store's own text as
// detail.
CloudResult<std::string> CloudSync::access_token() const {
    auto token = tokens_.load_access();
    if (!token) return std::unexpected(CloudError::missing_access_token(token.error()));
    return std::move(*token);
}

// The order matters: without a token nothing is sent, and the address is checked before the token
// is attached, so a refused address never gets a request that carries it.
CloudResult<std::string> CloudSync::send(core::HttpRequest request) const {
    auto token = access_token();
    if (!token) return std::unexpected(token.error());
    if (!tovarine::endpoint_allowed(request.url))
        return std::unexpected(CloudError::http("the Pellora cloud must be reached over https (http only on this machine)"));
    request.bearer_token = std::move(*token);
    request.headers.push_back({"X-Pellora-Device-Id", device_id_});
    request.timeout = kTimeout;
    auto response = http_->send(request);
    if (!response) return std::unexpected(CloudError::http(response.error().message()));
    // Anything outside 200 to 299 is a server error that keeps the status and the reply body, so a
    // 304 seen here counts as a failure too.
    if (response->status < 200 || response->status > 299)
        return std::unexpected(CloudError::server(static_cast<uint16_t>(response->status), std::move(response->body)));
    return std::move(response->body);
}

// The query needs no escaping: the kind is one of a few fixed lowercase words and the other two
// values are integers.
CloudResult<PullResponse> CloudSync::pull_page(SyncKind kind, int64_t since, uint32_t limit) const {
    auto body = send(core::HttpRequest::get(
        fmt::format("{}?kind={}&since={}&limit={}", url("/v1/pellora/sync/pull"), sync_kind_word(kind), since, limit)));
    if (!body) return std::unexpected(body.error());
    return decode_envelope<PullResponse>(*body, "struct PullResponse");
}

// The outer object is written by hand because nlohmann::json sorts its keys and would put "items"
// before "kind". The doubled braces are fmt escapes; an empty batch of rules becomes
// {"kind":"rule","items":[]}.
CloudResult<PushResponse> CloudSync::push_items(SyncKind kind, std::vector<nlohmann::json> items) const {
    // {"kind": ..., "items": [...]} in this order, the items as they were built.
    const std::string payload = fmt::format(R"({{"kind":{},"items":{}}})",
                                            nlohmann::json(std::string(sync_kind_word(kind))).dump(),
                                            nlohmann::json(std::move(items)).dump());
    auto body = send(core::HttpRequest::post(url("/v1/pellora/sync/push"), payload, "application/json"));
    if (!body) return std::unexpected(body.error());
    return decode_envelope<PushResponse>(*body, "struct PushResponse");
}

CloudResult<RegisterDeviceResponse> CloudSync::register_device(const std::string& name, const std::string& platform,
                                                               const std::string& app_version) const {
    // ordered_json keeps the keys in the order they are assigned. The device id goes out twice,
    // here and in the header that `send` adds.
    nlohmann::ordered_json payload;
    payload["device_id"] = device_id_;
    payload["name"] = name;
    payload["platform"] = platform;
    payload["app_version"] = app_version;
    auto body = send(core::HttpRequest::post(url("/v1/pellora/devices"), payload.dump(), "application/json"));
    if (!body) return std::unexpected(body.error());
    return decode_envelope<RegisterDeviceResponse>(*body, "struct RegisterDeviceResponse");
}

// The engine knows no client error kinds, so the kind survives only as a prefix in the text, such
// as "http: " or "server 503: ".
SyncResult<uint32_t> CloudSync::push(SyncKind kind, std::vector<nlohmann::json> items) {
    auto r = push_items(kind, std::move(items));
    if (!r) return std::unexpected(SyncError::transport(r.error().display()));
    return r->accepted;
}

SyncResult<PullPage> CloudSync::pull(SyncKind kind, int64_t since, uint32_t limit) {
    auto r = pull_page(kind, since, limit);
    if (!r) return std::unexpected(SyncError::transport(r.error().display()));
    return PullPage{std::move(r->items), r->next_cursor};
}

}  // namespace pellora::app
