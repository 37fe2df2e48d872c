// The shell's cloud state, built once at start-up from the device id file and the environment: either
// unconfigured, or holding the endpoints, the device id, the shared account client, the shared sync
// client and the table of pending browser sign-ins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <thread>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "lib.hpp"
#include "pkce.hpp"
#include "service/cloud/sync.hpp"
#include "service/core/pel_app.hpp"

namespace pellora::desktop {

inline constexpr const char* kClientIdVariable = "PELLORA_TOVARINE_CLIENT_ID";
inline constexpr const char* kDefaultClientId = "pellora-desktop";
inline constexpr const char* kDeviceIdFile = "cloud_device_id";
// The page's own words for a second sign-in while one waits.
inline constexpr const char* kSignInWaiting = "正在等待授权完成，无需重复点击。";
inline constexpr const char* kCloudNotConfigured =
    "Tovarine云未配置：请设置 PELLORA_TOVARINE_ACCOUNT_URL / PELLORA_TOVARINE_PELLORA_URL";

struct CloudStatusDto {
    bool feature_compiled = true;
    bool enabled = false;
    std::string base_url;
    std::string account_url;
    std::string device_id;
};

struct CloudDeviceDto {
    std::string user_id;
    std::string device_id;
    std::string name;
    std::string platform;
    std::string app_version;
};

struct CloudDeviceCodeDto {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::string verification_uri_complete;
    uint64_t interval_secs = 0;
    uint64_t expires_in_secs = 0;
};

struct CloudMeDto {
    std::string id;
    std::string nickname;
    std::string avatar_url;
    std::string role;
    std::string admin_level;
};

struct CloudPkceStartDto {
    std::string session_id;
    std::string authorize_url;
    std::string redirect_uri;
};

struct CloudSyncKindDto {
    std::string kind;
    bool skipped = false;
    uint32_t pushed = 0;
    uint32_t pulled = 0;
};

struct CloudSyncReportDto {
    std::string state;
    std::vector<CloudSyncKindDto> kinds;
    std::optional<int64_t> last_synced_ms;
    std::optional<std::string> error;
};

void json_write(core::JsonWriter& w, const CloudStatusDto& v);
void json_write(core::JsonWriter& w, const CloudDeviceDto& v);
void json_write(core::JsonWriter& w, const CloudDeviceCodeDto& v);
void json_write(core::JsonWriter& w, const CloudMeDto& v);
void json_write(core::JsonWriter& w, const CloudPkceStartDto& v);
void json_write(core::JsonWriter& w, const CloudSyncKindDto& v);
void json_write(core::JsonWriter& w, const CloudSyncReportDto& v);

// The device id kept in `cloud_device_id` of the directory; a missing or blank file gets a new UUID
// (a failed write only means a new id next start).
std::string load_device_id(const std::filesystem::path& dir);

class CloudState {
public:
    using Text = std::expected<void, std::string>;

    // Reads the device id file and the three variables; never fails.
    static std::shared_ptr<CloudState> from_env(const std::filesystem::path& dir);
    static std::shared_ptr<CloudState> unconfigured() { return std::shared_ptr<CloudState>(new CloudState()); }

    bool configured() const { return account_ != nullptr; }
    const std::shared_ptr<tovarine::TovarineAccount>& account() const { return account_; }
    const std::shared_ptr<app::CloudSync>& sync() const { return sync_; }

    CloudStatusDto status() const;
    std::expected<CloudDeviceDto, std::string> register_device(const std::string& name, const std::string& platform,
                                                               const std::string& app_version) const;
    static std::expected<CloudSyncReportDto, std::string> sync_status(app::PelApp& app);
    std::expected<CloudSyncReportDto, std::string> sync_now(app::PelApp& app,
                                                            const std::vector<std::string>& kinds) const;
    static app::SyncToggles build_toggles(const std::vector<std::string>& kinds);
    // The report of one run: "synced" with every kind, or the failure's text with "disconnected" when it
    // names a token and "stale" otherwise.
    static CloudSyncReportDto run_report(const app::AppResult<std::vector<app::KindOutcome>>& result,
                                         std::optional<int64_t> last_synced_ms);

    // How long a browser sign-in waits: the deadline, but never under a minute.
    static std::chrono::seconds pkce_wait(uint64_t deadline_secs);

    // One browser sign-in at a time. A start ends the earlier one, pending or waited on (its wait
    // returns at once), since the page that started it no longer waits for it; only a start while
    // another start is under way is refused with kSignInWaiting. A started one that nobody waits on
    // ends after `unclaimed_life`, its listener closed.
    std::expected<CloudPkceStartDto, std::string> start_pkce();
    Text wait_pkce(const std::string& session_id, uint64_t deadline_secs);
    void set_unclaimed_pkce_life(std::chrono::milliseconds life);
    ~CloudState();

private:
    CloudState() = default;

    std::string base_url_;
    std::string account_url_;
    std::string device_id_;
    std::shared_ptr<tovarine::TovarineAccount> account_;
    std::shared_ptr<app::CloudSync> sync_;
    struct Unclaimed {
        std::shared_ptr<tovarine::PkceSession> session;
        std::chrono::steady_clock::time_point ends;
    };
    // Ends every unclaimed session past its time; runs on a thread of its own once a session is pending.
    // Moves the sessions past their life out of `pending_` (the caller holds its lock).
    void take_ended_unclaimed(std::vector<std::shared_ptr<tovarine::PkceSession>>& ended);
    void end_unclaimed(std::stop_token stop);

    std::mutex pending_mutex_;
    std::condition_variable_any pending_changed_;
    std::map<std::string, Unclaimed> pending_;
    bool starting_ = false;
    std::shared_ptr<tovarine::PkceSession> waiting_;  // the sign-in whose wait runs, if any
    std::chrono::milliseconds unclaimed_life_{std::chrono::minutes(10)};
    std::jthread ender_;  // last: stopped and joined before the table goes
};

}  // namespace pellora::desktop
