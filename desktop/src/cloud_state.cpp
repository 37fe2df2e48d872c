/*
 * Builds the cloud state from the environment and the device id file, and answers status,
 * registration, sync and browser sign-in requests with DTOs written as JSON. A sign-in moves from
 * start_pkce, which puts its session into pending_, to wait_pkce, which takes it out and records
 * it in waiting_. A background thread ends sessions that nobody claims in time. pending_mutex_
 * guards the table, waiting_, starting_ and the session lifetime, and it is released before
 * sessions taken from the table are closed or waited on.
 */
#include "cloud_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "text.hpp"
#include "time.hpp"

namespace pellora::desktop {

void json_write(core::JsonWriter& w, const CloudStatusDto& v) {
    w.begin_object();
    w.field("featureCompiled", v.feature_compiled);
    w.field("enabled", v.enabled);
    w.field("baseUrl", v.base_url);
    w.field("accountUrl", v.account_url);
    w.field("deviceId", v.device_id);
    w.end_object();
}

void json_write(core::JsonWriter& w, const CloudDeviceDto& v) {
    w.begin_object();
    w.field("userId", v.user_id);
    w.field("deviceId", v.device_id);
    w.field("name", v.name);
    w.field("platform", v.platform);
    w.field("appVersion", v.app_version);
    w.end_object();
}

void json_write(core::JsonWriter& w, const CloudDeviceCodeDto& v) {
    w.begin_object();
    w.field("deviceCode", v.device_code);
    w.field("userCode", v.user_code);
    w.field("verificationUri", v.verification_uri);
    w.field("verificationUriComplete", v.verification_uri_complete);
    w.field("intervalSecs", v.interval_secs);
    w.field("expiresInSecs", v.expires_in_secs);
    w.end_object();
}

void json_write(core::JsonWriter& w, const CloudMeDto& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("nickname", v.nickname);
    w.field("avatarUrl", v.avatar_url);
    w.field("role", v.role);
    w.field("adminLevel", v.admin_level);
    w.end_object();
}

void json_write(core::JsonWriter& w, const CloudPkceStartDto& v) {
    w.begin_object();
    w.field("sessionId", v.session_id);
    w.field("authorizeUrl", v.authorize_url);
    w.field("redirectUri", v.redirect_uri);
    w.end_object();
}

void json_write(core::JsonWriter& w, const CloudSyncKindDto& v) {
    w.begin_object();
    w.field("kind", v.kind);
    w.field("skipped", v.skipped);
    w.field("pushed", v.pushed);
    w.field("pulled", v.pulled);
    w.end_object();
}

void json_write(core::JsonWriter& w, const CloudSyncReportDto& v) {
    w.begin_object();
    w.field("state", v.state);
    w.key("kinds");
    w.begin_array();
    for (const auto& k : v.kinds) json_write(w, k);
    w.end_array();
    w.field("lastSyncedMs", v.last_synced_ms);
    w.field("error", v.error);
    w.end_object();
}

namespace {

// A variable's value when it is set, not empty and valid UTF-8.
std::optional<std::string> usable_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::string text(value);
    if (!core::text::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// Starts without a value instead of at 0, so no rows give nullopt and times before 1970 still
// count. Rows at 100, 300 and 200 give 300.
std::optional<int64_t> newest_row_ms(const std::vector<core::CloudSyncState>& rows) {
    std::optional<int64_t> newest;
    for (const auto& row : rows) {
        const int64_t ms = row.updated_at.unix_millis();
        if (!newest || ms > *newest) newest = ms;
    }
    return newest;
}

}  // namespace

std::string load_device_id(const std::filesystem::path& dir) {
    const auto path = dir / kDeviceIdFile;
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::stringstream buffer;
            buffer << in.rdbuf();
            const std::string text = buffer.str();
            // Content that is not valid UTF-8 counts as no id and is replaced below. Trimming
            // keeps a final newline out of the id.
            if (core::text::is_valid_utf8(text)) {
                const auto trimmed = core::text::trim(text);
                if (!trimmed.empty()) return std::string(trimmed);
            }
        }
    }
    std::string id = core::time::new_uuid();
    // The device's identity at the cloud is the user's alone, whatever the umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The mode given to open applies only to a file it creates; fchmod also narrows one that was
    // already there. If the file cannot be opened, the new id still serves this run.
    if (fd >= 0) {
        (void)::fchmod(fd, 0600);
        for (size_t done = 0; done < id.size();) {
            const ssize_t n = ::write(fd, id.data() + done, id.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    }
    return id;
}

std::shared_ptr<CloudState> CloudState::from_env(const std::filesystem::path& dir) {
    // Loaded before the variables are looked at, so the id file is created even when the cloud
    // stays unconfigured.
    const std::string device_id = load_device_id(dir);
    auto account_url = usable_env("PELLORA_TOVARINE_ACCOUNT_URL");
    if (!account_url) return unconfigured();
    auto base_url = usable_env("PELLORA_TOVARINE_PELLORA_URL");
    if (!base_url) return unconfigured();
    const std::string client_id = usable_env(kClientIdVariable).value_or(kDefaultClientId);

    auto state = unconfigured();
    state->base_url_ = *base_url;
    state->account_url_ = *account_url;
    state->device_id_ = device_id;
    // account_ is what configured() tests, and sync_ is set along with it. Methods that use sync_
    // after that test rely on the two being set together, before the state is handed out.
    state->account_ = std::make_shared<tovarine::TovarineAccount>(tovarine::AccountClient(*account_url, "pellora", client_id));
    state->sync_ = std::make_shared<app::CloudSync>(*base_url, device_id);
    return state;
}

CloudStatusDto CloudState::status() const {
    if (!configured()) return CloudStatusDto{true, false, "", "", ""};
    return CloudStatusDto{true, true, base_url_, account_url_, device_id_};
}

std::expected<CloudDeviceDto, std::string> CloudState::register_device(const std::string& name,
                                                                       const std::string& platform,
                                                                       const std::string& app_version) const {
    if (!configured()) return std::unexpected(std::string(kCloudNotConfigured));
    // sync_ is null in an unconfigured state, so the test above has to come first.
    auto r = sync_->register_device(name, platform, app_version);
    if (!r) return std::unexpected(r.error().display());
    return CloudDeviceDto{r->user_id, r->device_id, r->name, r->platform, r->app_version};
}

std::expected<CloudSyncReportDto, std::string> CloudState::sync_status(app::PelApp& app) {
    auto rows = app.cloud_sync_state();
    if (!rows) return std::unexpected(rows.error().display());
    // No stored rows means no sync has left a trace, reported as "disconnected"; otherwise the
    // newest row's time is given.
    if (rows->empty()) return CloudSyncReportDto{"disconnected", {}, std::nullopt, std::nullopt};
    return CloudSyncReportDto{"idle", {}, newest_row_ms(*rows), std::nullopt};
}

app::SyncToggles CloudState::build_toggles(const std::vector<std::string>& kinds) {
    app::SyncToggles toggles;
    for (const auto& text : kinds) {
        for (auto kind : {app::SyncKind::Rule, app::SyncKind::Memory, app::SyncKind::Settings, app::SyncKind::Reminder,
                          app::SyncKind::MailEvent}) {
            // A word that matches no kind is ignored and a repeated one sets the same toggle
            // again. Kinds not named keep the default of SyncToggles.
            if (text == app::sync_kind_word(kind)) toggles.set(kind, true);
        }
    }
    return toggles;
}

// Runs on the blocking pool: the command has already moved it there.
std::expected<CloudSyncReportDto, std::string> CloudState::sync_now(app::PelApp& app,
                                                                    const std::vector<std::string>& kinds) const {
    if (!configured()) return std::unexpected(std::string(kCloudNotConfigured));
    const auto toggles = build_toggles(kinds);
    auto result = app.run_cloud_sync(*sync_, toggles);
    // Read after the run, whether it succeeded or not, so the time reflects the rows as the run
    // left them. If they cannot be read, the report just has no time. A failed run still returns a
    // report; only an unconfigured state returns an error here.
    auto rows = app.cloud_sync_state();
    const std::optional<int64_t> last = rows ? newest_row_ms(*rows) : std::nullopt;
    return run_report(result, last);
}

CloudSyncReportDto CloudState::run_report(const app::AppResult<std::vector<app::KindOutcome>>& result,
                                          std::optional<int64_t> last_synced_ms) {
    if (result) {
        CloudSyncReportDto report{"synced", {}, last_synced_ms, std::nullopt};
        for (const auto& o : *result)
            report.kinds.push_back({std::string(app::sync_kind_word(o.kind)), o.skipped, o.pushed, o.pulled});
        return report;
    }
    const std::string text = result.error().display();
    // The match is a case-sensitive search in the displayed text: "token expired" gives
    // "disconnected", "timeout" gives "stale". Rewording an error can therefore change the
    // reported state.
    const bool token = text.find("token") != std::string::npos;
    return CloudSyncReportDto{token ? "disconnected" : "stale", {}, last_synced_ms, text};
}

// Works in three steps: under the lock it clears out earlier sign-ins and sets starting_, without
// the lock it asks the account client for a session, and under the lock again it files that
// session. starting_ keeps a second start out during the unlocked step.
std::expected<CloudPkceStartDto, std::string> CloudState::start_pkce() {
    if (!configured()) return std::unexpected(std::string(kCloudNotConfigured));
    std::vector<std::shared_ptr<tovarine::PkceSession>> ended;  // closed outside the lock
    {
        std::lock_guard lock(pending_mutex_);
        if (starting_) return std::unexpected(std::string(kSignInWaiting));
        // The page guards its own button, so a start that reaches us while an earlier sign-in is pending
        // or waited on comes from a page that no longer waits for it (reloaded, or the browser gave up):
        // that one ends here, listener and all, and its wait returns at once.
        for (auto& [id, unclaimed] : pending_) ended.push_back(std::move(unclaimed.session));
        pending_.clear();
        // The waiting thread holds its own reference to the session, so resetting waiting_ does
        // not destroy it under that thread.
        if (waiting_) waiting_->end();
        waiting_.reset();
        starting_ = true;
    }
    // Releases the earlier sessions before the new one is requested, so that their listeners are
    // not held open alongside it.
    ended.clear();
    // Only a starting value, since the result has to outlive the try block; a normal return from
    // pkce_start replaces it.
    std::expected<std::shared_ptr<tovarine::PkceSession>, tovarine::Error> session =
        std::unexpected(tovarine::Error::server(-1, "sign-in did not start"));
    try {
        session = account_->pkce_start();
    } catch (...) {
        // Without this reset, a throw would leave starting_ set and every later start would be
        // refused.
        std::lock_guard lock(pending_mutex_);
        starting_ = false;
        throw;
    }
    std::lock_guard lock(pending_mutex_);
    starting_ = false;
    if (!session) return std::unexpected(session.error().display());
    const std::string id = core::time::new_uuid();
    // Both URLs are read before the session is moved into the table.
    CloudPkceStartDto dto{id, (*session)->authorize_url(), (*session)->redirect_uri()};
    pending_.emplace(id, Unclaimed{std::move(*session), std::chrono::steady_clock::now() + unclaimed_life_});
    // The thread is created with the first pending session and then kept. It needs the mutex held
    // here, so it first sees the table with the new entry in it.
    if (!ender_.joinable()) ender_ = std::jthread([this](std::stop_token stop) { end_unclaimed(stop); });
    pending_changed_.notify_all();
    return dto;
}

// Affects only sessions filed afterwards; those already pending keep the end time they were given.
void CloudState::set_unclaimed_pkce_life(std::chrono::milliseconds life) {
    std::lock_guard lock(pending_mutex_);
    unclaimed_life_ = life;
}

void CloudState::take_ended_unclaimed(std::vector<std::shared_ptr<tovarine::PkceSession>>& ended) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
        // The end time itself counts as past, so a wake-up exactly at that moment removes the
        // entry instead of looping again.
        if (it->second.ends <= now) {
            ended.push_back(std::move(it->second.session));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
}

// Sleeps until a session is pending, then until the earliest end time, and removes what has run
// out. If a session due at minute 10 is replaced by one due at minute 13, the thread wakes at 10,
// finds nothing to end and sleeps until 13.
void CloudState::end_unclaimed(std::stop_token stop) {
    std::unique_lock lock(pending_mutex_);
    while (!stop.stop_requested()) {
        if (pending_.empty()) {
            pending_changed_.wait(lock, stop, [this] { return !pending_.empty(); });
            continue;
        }
        // The lock has been held since the empty check, so begin() is a valid entry.
        auto next = pending_.begin()->second.ends;
        for (const auto& [id, u] : pending_) next = std::min(next, u.ends);
        // The predicate is always false, so a notification does not cut the wait short; only the
        // end time or a stop request does.
        pending_changed_.wait_until(lock, stop, next, [] { return false; });
        if (stop.stop_requested()) break;
        std::vector<std::shared_ptr<tovarine::PkceSession>> ended;
        take_ended_unclaimed(ended);
        // Closing sessions outside the lock keeps starts and waits from being held up by it.
        lock.unlock();
        ended.clear();  // each session's listener closes with it
        lock.lock();
    }
}

// The stop request wakes either wait in end_unclaimed, so the join does not last until the next
// end time.
CloudState::~CloudState() {
    if (ender_.joinable()) {
        ender_.request_stop();
        ender_.join();
    }
}

std::chrono::seconds CloudState::pkce_wait(uint64_t deadline_secs) {
    // 0 and 59 both become 60, while 300 stays 300. The check below caps values that would not fit
    // the signed count of seconds.
    const uint64_t secs = std::max<uint64_t>(deadline_secs, 60);
    if (secs > static_cast<uint64_t>(std::chrono::seconds::max().count())) return std::chrono::seconds::max();
    return std::chrono::seconds(static_cast<int64_t>(secs));
}

// Claims the session by taking it out of the table, so a second wait with the same id finds
// nothing and the background thread can no longer end it.
CloudState::Text CloudState::wait_pkce(const std::string& session_id, uint64_t deadline_secs) {
    if (!configured()) return std::unexpected(std::string(kCloudNotConfigured));
    std::shared_ptr<tovarine::PkceSession> session;
    {
        std::lock_guard lock(pending_mutex_);
        auto it = pending_.find(session_id);
        if (it == pending_.end()) return std::unexpected(std::string("PKCE session not found"));
        session = std::move(it->second.session);
        pending_.erase(it);
        // Set under the same lock as the erase, so a start finds the session either in the table
        // or here, never in between.
        waiting_ = session;
    }
    // However the wait ends (a throw included), this sign-in no longer counts as waited on.
    struct Done {
        CloudState& state;
        const std::shared_ptr<tovarine::PkceSession>& session;
        ~Done() {
            std::lock_guard lock(state.pending_mutex_);
            // A newer sign-in may be waited on by now; the comparison leaves its entry alone.
            if (state.waiting_ == session) state.waiting_.reset();
        }
    } done{*this, session};
    // Runs without the lock, so that start_pkce can get in and end this wait.
    auto r = session->wait_and_exchange(pkce_wait(deadline_secs));
    if (!r) return std::unexpected(r.error().display());
    return {};
}

}  // namespace pellora::desktop
