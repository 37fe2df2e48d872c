// The HTTP client of the Pellora cloud: pull one page of one kind, push one batch, register the device.
// Every request carries the access token read from the account client's token store at that moment
// and the installation's device id. One request per call: no retry, no refresh, no paging.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "secret_store.hpp"
#include "service/cloud/sync_engine.hpp"

namespace pellora::app {

class CloudError {
public:
    enum class Kind { MissingAccessToken, Http, Server, Decode };
    static CloudError missing_access_token(std::string text) { return {Kind::MissingAccessToken, 0, std::move(text)}; }
    static CloudError http(std::string text) { return {Kind::Http, 0, std::move(text)}; }
    static CloudError server(uint16_t status, std::string body) { return {Kind::Server, status, std::move(body)}; }
    static CloudError decode(std::string text) { return {Kind::Decode, 0, std::move(text)}; }

    Kind kind() const { return kind_; }
    uint16_t status() const { return status_; }
    // "missing access token: ...", "http: ...", "server {status}: {body}", "decode: ...".
    std::string display() const;

private:
    CloudError(Kind kind, uint16_t status, std::string text) : kind_(kind), status_(status), text_(std::move(text)) {}
    Kind kind_;
    uint16_t status_;
    std::string text_;
};

template <class T>
using CloudResult = std::expected<T, CloudError>;

struct PullResponse {
    std::string kind;
    std::vector<nlohmann::json> items;
    int64_t next_cursor = 0;
};

struct PushResponse {
    uint32_t accepted = 0;
    std::vector<std::string> errors;
};

struct RegisterDeviceResponse {
    std::string user_id;
    std::string device_id;
    std::string name;
    std::string platform;
    std::string app_version;
};

class CloudSync final : public CloudTransport {
public:
    static constexpr std::chrono::seconds kTimeout{30};

    // A null client means libcurl.
    CloudSync(std::string base_url, std::string device_id, std::shared_ptr<core::HttpClient> http = nullptr);

    const std::string& base_url() const { return base_url_; }
    const std::string& device_id() const { return device_id_; }

    CloudResult<std::string> access_token() const;
    CloudResult<PullResponse> pull_page(SyncKind kind, int64_t since, uint32_t limit) const;
    CloudResult<PushResponse> push_items(SyncKind kind, std::vector<nlohmann::json> items) const;
    CloudResult<RegisterDeviceResponse> register_device(const std::string& name, const std::string& platform,
                                                        const std::string& app_version) const;

    // The engine's transport: every failure becomes a transport error with this client's text.
    SyncResult<uint32_t> push(SyncKind kind, std::vector<nlohmann::json> items) override;
    SyncResult<PullPage> pull(SyncKind kind, int64_t since, uint32_t limit) override;

private:
    CloudResult<std::string> send(core::HttpRequest request) const;
    std::string url(std::string_view path) const;

    std::string base_url_;
    std::string device_id_;
    std::shared_ptr<core::HttpClient> http_;
    tovarine::SecretStore tokens_;
};

}  // namespace pellora::app
