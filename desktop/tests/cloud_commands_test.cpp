// The cloud commands through the router: the cloud state from the environment and the device id file,
// the not-configured answers, the sync reports, the browser sign-in's session table, and the waiting
// commands beside the interface's reads.
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>

#include "cloud_state.hpp"
#include "shell_test_support.hpp"

namespace pellora::desktop {
namespace {

using nlohmann::json;
using testing::RouterFixture;

// A fresh directory for one test, holding the device id file. The destructor removes the whole
// tree, so keep one object for each directory and do not copy it.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable array and not a
        // string literal. path_ then takes its own copy of the name before the array goes out of
        // scope.
        char pattern[] = "/tmp/pellora-cloud-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }
    // Reads the bytes unchanged, so blanks and line ends count in comparisons. A file that does
    // not exist reads as an empty string, the same as an empty file.
    std::string read(const char* name) const {
        std::ifstream in(path_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write(const char* name, const std::string& text) const {
        // The temporary stream is flushed and closed at the end of this statement, so code that
        // runs next sees the full text.
        std::ofstream(path_ / name, std::ios::binary | std::ios::trunc) << text;
    }

private:
    std::filesystem::path path_;
};

// Sets the three variables for one test and restores them after.
class CloudEnv {
public:
    CloudEnv(const char* account, const char* cloud, const char* client_id) {
        set("PELLORA_TOVARINE_ACCOUNT_URL", account);
        set("PELLORA_TOVARINE_PELLORA_URL", cloud);
        set(kClientIdVariable, client_id);
    }
    // All three variables are unset when the object goes, whatever they held before it. A
    // CloudState has to be built while the object is alive.
    ~CloudEnv() {
        for (const char* name : {"PELLORA_TOVARINE_ACCOUNT_URL", "PELLORA_TOVARINE_PELLORA_URL", kClientIdVariable})
            ::unsetenv(name);
    }

private:
    static void set(const char* name, const char* value) {
        // A null pointer and an empty string are different inputs: null removes the variable,
        // while "" leaves it present with no text. The tables below use both.
        if (value == nullptr) ::unsetenv(name);
        else ::setenv(name, value, 1);
    }
};

// Checks the shape only: 36 characters, dashes at 8, 13, 18 and 23, and hex digits of either case
// elsewhere. The version digit is not looked at.
bool is_uuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Catches both errors at once, a dash missing from its place and a dash where a digit
        // belongs.
        if (dash != (s[i] == '-')) return false;
        // isxdigit is undefined for negative values other than EOF, and a plain char may be
        // negative, hence the cast.
        if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

TEST(CloudDeviceId, FileContentIsTrimmedOrReplaced) {
    struct Case {
        const char* name;
        // No value means the file is not created at all, which is a different case from a file
        // with empty content.
        std::optional<std::string> content;
        std::optional<std::string> expected;  // none: a new UUID written to the file
    };
    const std::vector<Case> cases = {
        {"word with blanks", std::string("   dev-word  \t\n"), std::string("dev-word")},
        {"empty", std::string(""), std::nullopt},
        {"blank", std::string(" \n"), std::nullopt},
        {"not utf-8", std::string("\xff\xfe"), std::nullopt},
        {"missing", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.content) dir.write(kDeviceIdFile, *c.content);
        const std::string id = load_device_id(dir.path());
        if (c.expected) {
            EXPECT_EQ(id, *c.expected);
            // A usable id is trimmed for the caller only; the file keeps its blanks and is not
            // rewritten.
            EXPECT_EQ(dir.read(kDeviceIdFile), *c.content);
        } else {
            EXPECT_TRUE(is_uuid(id)) << id;
            EXPECT_EQ(dir.read(kDeviceIdFile), id);
            // The second load has to find the id just stored. Otherwise each start would make the
            // same machine look like a new device.
            EXPECT_EQ(load_device_id(dir.path()), id);
        }
    }
}

TEST(CloudStateEnv, ANewDeviceIdIsTheUsersAloneWhateverTheUmask) {
    // With umask 022 a file created in the ordinary way would be readable by others (0666 becomes
    // 0644), so the 0600 expected below cannot come from the umask.
    const mode_t before = ::umask(022);
    TempDir dir;
    dir.write(kDeviceIdFile, "");
    // The empty file already exists with mode 0644. Loading has to replace its content and also
    // narrow its mode, not just pick a mode for a newly created file.
    std::filesystem::permissions(dir.path() / kDeviceIdFile, std::filesystem::perms(0644));
    const std::string id = load_device_id(dir.path());
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / kDeviceIdFile).c_str(), &st), 0);
    ::umask(before);
    // The mask drops the file type bits and leaves the permissions, so 0600 means read and write
    // for the owner and nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.read(kDeviceIdFile), id);
}

// Both URLs have to be set and not empty for the cloud to count as configured. The client id is
// optional: unset or empty, it falls back to "pellora-desktop".
TEST(CloudStateEnv, EndpointsDecideWhetherTheCloudIsConfigured) {
    struct Case {
        const char* name;
        const char* account;
        const char* cloud;
        const char* client_id;
        bool configured;
        const char* expected_client;
    };
    const std::vector<Case> cases = {
        {"both set", "https://acc.example", "https://cloud.example", nullptr, true, "pellora-desktop"},
        {"empty client id", "https://acc.example", "https://cloud.example", "", true, "pellora-desktop"},
        {"own client id", "https://acc.example", "https://cloud.example", "mine", true, "mine"},
        {"empty cloud url", "https://acc.example", "", nullptr, false, ""},
        {"no account url", nullptr, "https://cloud.example", nullptr, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CloudEnv env(c.account, c.cloud, c.client_id);
        auto state = CloudState::from_env(dir.path());
        EXPECT_EQ(state->configured(), c.configured);
        auto status = state->status();
        // Stays true in the unconfigured cases too; only `enabled` follows the environment.
        EXPECT_TRUE(status.feature_compiled);
        EXPECT_EQ(status.enabled, c.configured);
        if (c.configured) {
            EXPECT_EQ(status.account_url, c.account);
            EXPECT_EQ(status.base_url, c.cloud);
            EXPECT_EQ(status.device_id, dir.read(kDeviceIdFile));
            EXPECT_EQ(state->account()->client().client_id(), c.expected_client);
            EXPECT_EQ(state->account()->client().product(), "pellora");
        } else {
            // The joined text is empty only if each of the three is, so an unconfigured cloud
            // gives away neither the one URL that was set nor a device id.
            EXPECT_EQ(status.base_url + status.account_url + status.device_id, "");
        }
    }
}

TEST(CloudStateEnv, ToggleTextsAreMatchedExactly) {
    // "Rule" and "x" match no kind and are dropped without an error, and the second "rule" changes
    // nothing.
    auto toggles = CloudState::build_toggles({"rule", "Rule", "x", "rule"});
    EXPECT_TRUE(toggles.contains(app::SyncKind::Rule));
    EXPECT_FALSE(toggles.contains(app::SyncKind::Memory));
    EXPECT_TRUE(CloudState::build_toggles({}).empty());
    // Four of the five kinds, with rule left out, so the last check shows that a kind not named
    // stays off.
    auto every = CloudState::build_toggles({"settings", "memory", "reminder", "mail_event"});
    EXPECT_TRUE(every.contains(app::SyncKind::MailEvent));
    EXPECT_FALSE(every.contains(app::SyncKind::Rule));
}

// The wait is the larger of the deadline and 60 seconds: 0 and 30 both give 60, while 61 stays 61.
// Tests below rely on this when they send a deadline of 0 and still expect the wait to last until
// the browser answers.
TEST(CloudStateEnv, ABrowserSignInWaitsAtLeastAMinute) {
    const std::vector<std::pair<uint64_t, int64_t>> cases = {{0, 60}, {30, 60}, {60, 60}, {61, 61}, {300, 300}};
    for (const auto& [deadline, wait] : cases) {
        SCOPED_TRACE(deadline);
        EXPECT_EQ(CloudState::pkce_wait(deadline).count(), wait);
    }
    // UINT64_MAX does not fit the signed count of seconds. It is held at the largest value, since
    // a plain conversion would turn it into a negative wait.
    EXPECT_EQ(CloudState::pkce_wait(UINT64_MAX), std::chrono::seconds::max());
}

// A failed sync still gives a report. Its state is "disconnected" when the error is a missing
// token or a 401, which a new sign-in can cure, and "stale" for other failures such as a 500 or a
// storage error.
TEST(CloudSyncReport, AFailedRunIsAReportNamedByItsText) {
    struct Case {
        const char* name;
        app::AppError error;
        const char* state;
    };
    const std::vector<Case> cases = {
        {"no token", app::AppError::sync("transport: missing access token: No matching entry"), "disconnected"},
        {"token refused", app::AppError::sync(R"(transport: server 401: {"msg":"token expired"})"), "disconnected"},
        {"server down", app::AppError::sync("transport: server 500: cloud down"), "stale"},
        {"store", app::AppError(core::CoreError::storage("disk full")), "stale"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto report = CloudState::run_report(std::unexpected(c.error), 42);
        EXPECT_EQ(report.state, c.state);
        EXPECT_TRUE(report.kinds.empty());
        // The time of the last good sync is passed in and survives the failure, so the page can
        // still show it.
        EXPECT_EQ(report.last_synced_ms, 42);
        EXPECT_EQ(report.error, c.error.display());
    }
    // A finished run is "synced" even when no time is known yet. The text is compared as written,
    // which also fixes the order of the keys and that missing values are written as null, not left
    // out.
    auto ok = CloudState::run_report(std::vector<app::KindOutcome>{{app::SyncKind::Rule, 3, 2, false}}, std::nullopt);
    EXPECT_EQ(app::reply_text(ok).value(),
              R"({"state":"synced","kinds":[{"kind":"rule","skipped":false,"pushed":3,"pulled":2}],"lastSyncedMs":null,"error":null})");
}

class CloudCommands : public RouterFixture {
protected:
    // Hides the fixture's method of the same name. A failed command is recorded as a test failure
    // and gives a JSON null, and the test goes on, so check the value before relying on its
    // fields.
    json ok(std::string_view name, json args = json::object()) {
        auto a = call(name, std::move(args));
        EXPECT_TRUE(a.handled) << name;
        if (!a.reply) {
            ADD_FAILURE() << name << ": " << a.reply.error();
            return nullptr;
        }
        return json::parse(*a.reply);
    }
    // The reply text as written, keys in their order.
    std::string raw(std::string_view name) {
        auto a = call(name);
        // The prefix lets a failed command show up as a plain text mismatch, where reading the
        // value of a failed reply would be undefined.
        return a.reply ? *a.reply : "error: " + a.reply.error();
    }
    std::string fails(std::string_view name, json args = json::object()) {
        auto a = call(name, std::move(args));
        EXPECT_TRUE(a.handled) << name;
        EXPECT_FALSE(a.reply) << name;
        // If the command succeeds by mistake the result is an empty string, which matches none of
        // the expected texts.
        return a.reply ? std::string() : a.reply.error();
    }
    TempDir dir;
};

TEST_F(CloudCommands, UnconfiguredCloudAnswersItsStatusAndRefusesTheRest) {
    {
        // Only one of the two URLs is given, so the refusals below cover a half configured cloud
        // and not just an empty environment.
        CloudEnv env("https://acc.example", "", nullptr);
        state->cloud = CloudState::from_env(dir.path());
    }
    EXPECT_EQ(raw("cmd_cloud_status"),
              R"({"featureCompiled":true,"enabled":false,"baseUrl":"","accountUrl":"","deviceId":""})");
    EXPECT_EQ(raw("cmd_cloud_sync_status"), R"({"state":"disconnected","kinds":[],"lastSyncedMs":null,"error":null})");
    // The arguments here are well formed, so each refusal comes from the missing configuration and
    // not from argument checking.
    const std::vector<std::pair<std::string, json>> refused = {
        {"cmd_cloud_sync_now", {{"enabledKinds", json::array()}}},
        {"cmd_cloud_register_device", {{"name", "n"}, {"platform", "linux"}, {"appVersion", "1"}}},
        {"cmd_cloud_start_device_code", json::object()},
        {"cmd_cloud_wait_authorized", {{"deviceCode", "d"}, {"intervalSecs", 0}, {"deadlineSecs", 0}}},
        {"cmd_cloud_me", json::object()},
        {"cmd_cloud_refresh", json::object()},
        {"cmd_cloud_start_pkce", json::object()},
        {"cmd_cloud_wait_pkce", {{"sessionId", "s"}, {"deadlineSecs", 300}}},
        {"cmd_cloud_sign_out", json::object()},
    };
    for (const auto& [name, args] : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fails(name, args), kCloudNotConfigured);
    }
    // The negative interval is reported although the cloud is not configured: arguments are read
    // first, and only then is the cloud asked for.
    EXPECT_TRUE(fails("cmd_cloud_wait_authorized", {{"deviceCode", "d"}, {"intervalSecs", -1}, {"deadlineSecs", 0}})
                    .starts_with("invalid args `intervalSecs` for command `cmd_cloud_wait_authorized`"));
}

TEST_F(CloudCommands, ConfiguredCloudReportsAndRunsItsSync) {
    {
        // The variables are needed only while from_env runs. The state keeps what it read, so the
        // commands below work after the block has unset them.
        CloudEnv env("https://acc.example/", "https://cloud.example", nullptr);
        state->cloud = CloudState::from_env(dir.path());
    }
    auto status = ok("cmd_cloud_status");
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["deviceId"], dir.read(kDeviceIdFile));

    // Nothing enabled: a report of five skipped kinds and no request at all.
    auto report = ok("cmd_cloud_sync_now", {{"enabledKinds", json::array()}});
    EXPECT_EQ(report["state"], "synced");
    ASSERT_EQ(report["kinds"].size(), 5u);
    std::vector<std::string> kinds;
    for (const auto& k : report["kinds"]) {
        kinds.push_back(k["kind"]);
        // A skipped kind still gets its row, with both counts at zero.
        EXPECT_EQ(k, (json{{"kind", k["kind"]}, {"skipped", true}, {"pushed", 0}, {"pulled", 0}}));
    }
    // The order is fixed, so the page can show the rows as they come.
    EXPECT_EQ(kinds, (std::vector<std::string>{"rule", "reminder", "memory", "mail_event", "settings"}));
    // No kind ran, so no sync time is recorded; the status gets a time only from the stored rows
    // added below.
    EXPECT_TRUE(report["lastSyncedMs"].is_null());

    // A finished kind leaves its row: the status becomes idle with that row's time.
    ASSERT_TRUE(state->app->storage()->set_sync_cursor("rule", 4, std::nullopt, *core::Timestamp::from_unix_millis(1234)));
    // A second row with another time: of 1234 and 5678 the status reports the later one.
    ASSERT_TRUE(state->app->storage()->set_sync_cursor("memory", 9, 5, *core::Timestamp::from_unix_millis(5678)));
    EXPECT_EQ(raw("cmd_cloud_sync_status"), R"({"state":"idle","kinds":[],"lastSyncedMs":5678,"error":null})");
}

// A sign-in is a session made by start and taken by one wait. Starting again ends the earlier
// session, and a session that was ended, taken or never existed gives the same "not found" text.
TEST_F(CloudCommands, BrowserSignInSessionsAreTakenByTheFirstWait) {
    {
        CloudEnv env("https://acc.example/", "https://cloud.example", nullptr);
        state->cloud = CloudState::from_env(dir.path());
    }
    auto abandoned = ok("cmd_cloud_start_pkce");
    auto started = ok("cmd_cloud_start_pkce");
    // The helper returns null when the start failed, so stop here before the fields are read.
    ASSERT_TRUE(started.is_object());
    EXPECT_EQ(started.size(), 3u);
    EXPECT_TRUE(is_uuid(started["sessionId"])) << started.dump();
    EXPECT_NE(started["sessionId"], abandoned["sessionId"]);
    const std::string url = started["authorizeUrl"];
    // The account URL ends in a slash and is joined as it stands, hence the double slash. The
    // redirect address is percent-encoded, with %3A for a colon and %2F for a slash, and the check
    // stops before the port because that varies.
    EXPECT_TRUE(url.starts_with("https://acc.example//authorize?response_type=code&client_id=pellora-desktop&redirect_uri=http%3A%2F%2F127.0.0.1%3A"))
        << url;
    EXPECT_TRUE(std::string(started["redirectUri"]).starts_with("http://127.0.0.1:"));
    EXPECT_EQ(fails("cmd_cloud_wait_pkce", {{"sessionId", abandoned["sessionId"]}, {"deadlineSecs", 300}}),
              "PKCE session not found")
        << "one sign-in at a time: the newer start ended the first";

    EXPECT_EQ(fails("cmd_cloud_wait_pkce", {{"sessionId", "unknown"}, {"deadlineSecs", 300}}), "PKCE session not found");

    // The browser comes back with a refusal: the wait fails with it and the session is gone.
    auto waited = std::async(std::launch::async, [&] {
        // The wait blocks until the callback comes, so it runs on its own thread while the test
        // plays the browser. The deadline of 0 is raised to a minute, which leaves time for that.
        return call("cmd_cloud_wait_pkce", {{"sessionId", started["sessionId"]}, {"deadlineSecs", 0}});
    });
    testing::refuse_browser_sign_in(started);
    auto answer = waited.get();
    ASSERT_FALSE(answer.reply);
    EXPECT_EQ(answer.reply.error(), "server: -1 authorize denied: access_denied");
    // The first wait took the session out of the table, so a second one cannot pick it up even
    // though the sign-in failed.
    EXPECT_EQ(fails("cmd_cloud_wait_pkce", {{"sessionId", started["sessionId"]}, {"deadlineSecs", 300}}),
              "PKCE session not found");
}

// The callback port of a sign-in (its redirect address) takes a connection.
bool listens(const json& started) {
    const std::string uri = started["redirectUri"];
    // The address has a colon after "http" as well, so the search runs from the end to find the
    // one before the port.
    const auto colon = uri.rfind(':');
    // stoi stops at the first character that is not a digit, so a path after the port would do no
    // harm.
    const int port = std::stoi(uri.substr(colon + 1));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the connection for a listening socket, so success means the port is
    // open even if the sign-in has not accepted yet. No bytes are sent, and such an empty
    // connection does not finish the sign-in: the test below probes a session and then still waits
    // on it.
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

TEST_F(CloudCommands, ASignInNobodyWaitsOnEndsAndANewOneStartsAtOnce) {
    {
        CloudEnv env("https://acc.example/", "https://cloud.example", nullptr);
        state->cloud = CloudState::from_env(dir.path());
    }
    // The life applies to a session that no wait has claimed. 300 ms lets the first part see it
    // run out without a long test.
    state->cloud->set_unclaimed_pkce_life(std::chrono::milliseconds(300));
    auto unclaimed = ok("cmd_cloud_start_pkce");
    EXPECT_TRUE(listens(unclaimed));
    // Nobody waits on it: it ends with its time, listener and all.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 50 ms and stops as soon as the port closes. The ten seconds are only a limit for
    // a slow machine; the check after the loop decides.
    while (listens(unclaimed) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(listens(unclaimed));
    EXPECT_EQ(fails("cmd_cloud_wait_pkce", {{"sessionId", unclaimed["sessionId"]}, {"deadlineSecs", 300}}),
              "PKCE session not found");

    // Started and then left by the page (a reload) before its wait: the next start ends it at once.
    state->cloud->set_unclaimed_pkce_life(std::chrono::minutes(10));
    // The unclaimed life is ten minutes by now, so the port closing below can only come from the
    // next start and not from the time running out.
    auto left = ok("cmd_cloud_start_pkce");
    EXPECT_TRUE(listens(left));
    auto started = ok("cmd_cloud_start_pkce");
    EXPECT_FALSE(listens(left)) << "its listener closed with it";
    EXPECT_TRUE(listens(started));

    // Waited on by a page that then went away: a new start ends that wait at once, not after its
    // deadline, and the new sign-in completes as usual.
    auto waited = std::async(std::launch::async, [&] {
        // With a deadline of 300 seconds this wait cannot end by itself during the test, so its
        // end has to come from the new start.
        return call("cmd_cloud_wait_pkce", {{"sessionId", started["sessionId"]}, {"deadlineSecs", 300}});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the wait has taken its session
    // A zero wait only looks at the state: the call must still be blocked, or its end below would
    // prove nothing.
    ASSERT_EQ(waited.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    const auto asked = std::chrono::steady_clock::now();
    auto next = ok("cmd_cloud_start_pkce");
    // If the wait were not ended, leaving the test would still block, because a future from
    // std::async joins its thread in the destructor.
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
    auto answer = waited.get();
    ASSERT_FALSE(answer.reply);
    EXPECT_EQ(answer.reply.error(), std::string("server: -1 ") + tovarine::PkceSession::kEndedText);
    EXPECT_FALSE(listens(started));
    // The newer session has to be unharmed by ending the older one, so it is carried through to
    // the browser's answer.
    auto finished = std::async(std::launch::async, [&] {
        return call("cmd_cloud_wait_pkce", {{"sessionId", next["sessionId"]}, {"deadlineSecs", 0}});
    });
    testing::refuse_browser_sign_in(next);
    EXPECT_EQ(finished.get().reply.error(), "server: -1 authorize denied: access_denied");
    EXPECT_TRUE(ok("cmd_cloud_start_pkce").contains("sessionId")) << "free again once the wait ended";
}

// A save dialog the user keeps open until the test closes it (as cancelled).
class HeldSaveDialog final : public SaveDialog {
public:
    // Blocks the calling thread until close() and then answers as a cancelled dialog. It announces
    // itself through open_, so the test can first be sure that the thread is really held.
    std::optional<std::string> choose_save_path(const std::string&) override {
        std::unique_lock lock(mutex_);
        open_ = true;
        // One condition variable serves both directions, the test waiting for open_ and the dialog
        // waiting for closed_. Hence notify_all, with each waiter checking its own flag.
        changed_.notify_all();
        changed_.wait(lock, [&] { return closed_; });
        return std::nullopt;
    }
    void wait_open() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    // Neither flag is ever set back, so an object serves one dialog. Calling close() before the
    // dialog opens also works, as the wait then ends at once.
    bool closed_ = false;
};

// Replies that arrive later, on whatever thread answers them.
class LateReplies {
public:
    // The returned function keeps a pointer to this object and a copy of the name, so the object
    // has to outlive every command it was given to. Replies are stored in order of arrival, which
    // need not be the order of dispatch.
    Responder responder(std::string name) {
        return [this, name](CommandReply reply) {
            std::lock_guard lock(mutex_);
            replies_.emplace_back(name, std::move(reply));
            arrived_.notify_all();
        };
    }
    // The replies so far; waits up to `limit` for `count` of them.
    std::vector<std::pair<std::string, CommandReply>> wait_for(size_t count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        // The result of the timed wait is not used: on a timeout the caller simply gets fewer than
        // `count` replies and has to check the size.
        arrived_.wait_for(lock, limit, [&] { return replies_.size() >= count; });
        // Copied while the lock is held, so the caller can walk its list while more replies come
        // in.
        return replies_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::pair<std::string, CommandReply>> replies_;
};

TEST_F(CloudCommands, ReadsAnswerWhileSignInsADialogAndLongWorkWait) {
    {
        CloudEnv env("https://acc.example/", "https://cloud.example", nullptr);
        state->cloud = CloudState::from_env(dir.path());
    }
    HeldSaveDialog dialog;
    // A second router with the held dialog as its save dialog. It shares the service state with
    // the fixture's router, so a sign-in started through one can be waited on through the other.
    CommandRouter shell_router{ShellPorts{&windows, &events, &opener, &dialog}};
    // Without this the service commands would answer only that their state is not registered.
    shell_router.manage(state);

    // A browser sign-in waits for its callback (a minute at least; there is one at a time), a save dialog
    // stays open, and long work fills every worker it may have.
    constexpr size_t kWaits = 1;
    LateReplies waits;
    std::vector<json> started;
    for (size_t i = 0; i < kWaits; ++i) {
        started.push_back(ok("cmd_cloud_start_pkce"));
        ASSERT_TRUE(shell_router.dispatch("cmd_cloud_wait_pkce",
                                          app::CommandPayload::json({{"sessionId", started.back()["sessionId"]},
                                                                     {"deadlineSecs", 0}}),
                                          waits.responder("wait")));
    }
    // The event does not exist, but the path is asked for first, so the command stays in the
    // dialog and replies null once that is cancelled.
    ASSERT_TRUE(shell_router.dispatch(
        "cmd_save_attachment",
        app::CommandPayload::json({{"eventId", "evt-none"}, {"partPath", "2"}, {"suggestedFilename", "a.pdf"}}),
        waits.responder("save")));
    // Makes sure the dialog already holds its thread before the long work is added.
    dialog.wait_open();
    // The long work's state outlives this body: the last task may only start after the test has ended.
    struct LongWork {
        std::mutex mutex;
        std::condition_variable changed;
        size_t running = 0;
        size_t finished = 0;
        bool released = false;
        // Called by hand near the end and again by release_on_exit, whose shared_ptr runs its
        // deleter even for a null pointer. The second call finds the flag already set and changes
        // nothing.
        void release() {
            {
                std::lock_guard lock(mutex);
                released = true;
            }
            changed.notify_all();
        }
    };
    // Each task shares ownership, so a task that runs after an early exit from the test still has
    // valid state to lock.
    auto long_work = std::make_shared<LongWork>();
    // Whatever fails below, the held workers are let go, so a failure is reported rather than hung on.
    const std::shared_ptr<void> release_on_exit(nullptr, [long_work](void*) { long_work->release(); });
    // One more than the lane runs at a time: with a limit of N, N tasks hold the workers and the
    // last has to queue. It shows at the end that queued work still runs.
    const size_t long_tasks = state->pool->long_limit() + 1;
    for (size_t i = 0; i < long_tasks; ++i) {
        state->pool->submit(Lane::Long, [long_work](uint64_t) {
            std::unique_lock lock(long_work->mutex);
            ++long_work->running;
            long_work->changed.notify_all();
            // The wait gives up the mutex but keeps the worker, which is the kind of blocking that
            // the reads must not be stuck behind.
            long_work->changed.wait(lock, [&] { return long_work->released; });
            ++long_work->finished;
            long_work->changed.notify_all();
        });
    }
    {
        std::unique_lock lock(long_work->mutex);
        // The running tasks are all held, so the count stops at the limit and the test goes on
        // only when the lane is full.
        long_work->changed.wait(lock, [&] { return long_work->running == state->pool->long_limit(); });
    }

    // The interface's reads answer meanwhile: the pool's snapshot and a window-thread read of the store.
    LateReplies reads;
    ASSERT_TRUE(shell_router.dispatch("cmd_snapshot", app::CommandPayload::json(json::object()),
                                      reads.responder("cmd_snapshot")));
    ASSERT_TRUE(shell_router.dispatch("cmd_get_dashboard_overview", app::CommandPayload::json(json::object()),
                                      reads.responder("cmd_get_dashboard_overview")));
    // Thirty seconds is below the minute that the sign-in waits at least, so the reads cannot pass
    // merely because that wait ran out first.
    const auto answered = reads.wait_for(2, std::chrono::seconds(30));
    EXPECT_EQ(answered.size(), 2u) << "a read queued behind the waits";
    // The error text after the check is evaluated only when the check fails, so it is not read
    // from a successful reply.
    for (const auto& [name, reply] : answered) EXPECT_TRUE(reply.has_value()) << name << ": " << reply.error();
    // Asking for zero replies returns at once, which makes this a look at what has arrived and not
    // a wait.
    EXPECT_TRUE(waits.wait_for(0, std::chrono::seconds(0)).empty()) << "a wait ended before its callback";

    // Then every wait ends as its peer answers, and the long work goes on.
    for (const auto& s : started) testing::refuse_browser_sign_in(s);
    dialog.close();
    long_work->release();
    // The sign-in and the save dialog, two replies in all. Either may come first, so they are told
    // apart by name below.
    const auto ended = waits.wait_for(kWaits + 1, std::chrono::seconds(60));
    ASSERT_EQ(ended.size(), kWaits + 1);
    for (const auto& [name, reply] : ended) {
        SCOPED_TRACE(name);
        if (name == "save") {
            EXPECT_EQ(reply, CommandReply("null"));
        } else {
            EXPECT_EQ(reply, CommandReply(std::unexpected(std::string("server: -1 authorize denied: access_denied"))));
        }
    }
    std::unique_lock lock(long_work->mutex);
    // The count includes the task that had to queue, so it is reached only if a released worker
    // went on to take that one.
    EXPECT_TRUE(long_work->changed.wait_for(lock, std::chrono::seconds(60),
                                            [&] { return long_work->finished == long_tasks; }))
        << "the long work queued behind the held workers did not run";
}

}  // namespace
}  // namespace pellora::desktop
