// A whole cloud sync run through the service: a real store, the access token in the real keychain, and
// a fake Pellora cloud on loopback that keeps what it is sent, pages it back by a cursor and records
// every request.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "peers.hpp"
#include "secret_store.hpp"
#include "service/cloud/sync.hpp"
#include "service/cloud/sync_resources.hpp"
#include "service_test_support.hpp"

namespace pellora::app {
namespace {

using nlohmann::json;

using testing::at_ms;

// Items per kind in the order they arrived; an item's cursor is its place in that order.
class FakeCloud {
public:
    // Routes are registered before the port is bound, and the constructor returns only once the
    // server is running, so url() can be used at once.
    FakeCloud() {
        server_.Get("/v1/pellora/sync/pull", [this](const httplib::Request& req, httplib::Response& res) {
            // Handlers run on the server's threads while the test thread adds items and reads the
            // records, so both sides take mutex_.
            std::lock_guard lock(mutex_);
            record(req);
            const std::string kind = req.get_param_value("kind");
            const int64_t since = std::stoll(req.get_param_value("since"));
            const auto& items = items_[kind];
            json page = json::array();
            // Starts at since so that an empty page hands back the cursor it was asked with. With
            // 3 items stored, since=1 returns the second and third and next_cursor 3; asking again
            // with 3 returns no items and 3.
            int64_t next = since;
            for (int64_t i = std::max<int64_t>(since, 0); i < static_cast<int64_t>(items.size()); ++i) {
                page.push_back(items[static_cast<size_t>(i)]);
                next = i + 1;
            }
            res.set_content(json{{"code", 0}, {"msg", ""}, {"data", {{"kind", kind}, {"items", page}, {"next_cursor", next}}}}.dump(),
                            "application/json");
        });
        server_.Post("/v1/pellora/sync/push", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            record(req);
            // Tested after record(), so a refused push still shows up in bodies() and auth(), but
            // none of its items are stored.
            if (fail_push_ == json::parse(req.body)["kind"]) {
                res.status = 500;
                res.set_content("cloud down", "text/plain");
                return;
            }
            auto body = json::parse(req.body);
            // Like the real cloud, an item older than a deletion it already holds is not kept.
            for (auto& item : body["items"]) {
                auto& kept = items_[body["kind"]];
                // An equal time counts as deleted: a deletion at 2500 drops an item updated at
                // 2000 or 2500 and lets 2501 through. An item without updated_at_ms counts as 0.
                // Items kept earlier in the same push are searched too.
                const bool deleted = std::any_of(kept.begin(), kept.end(), [&](const json& k) {
                    return id_of(k) == id_of(item) && k.contains("deleted_at_ms") &&
                           k["deleted_at_ms"].get<int64_t>() >= item.value("updated_at_ms", int64_t{0});
                });
                // Appended, not replaced, so a pushed item takes a new cursor at the end and comes
                // back in the pusher's own next pull.
                if (!deleted) kept.push_back(item);
            }
            res.set_content(json{{"code", 0}, {"msg", ""}, {"data", {{"accepted", body["items"].size()}}}}.dump(),
                            "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        // Listening blocks until stop(), so it needs a thread of its own.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~FakeCloud() {
        // stop() must come first: it ends the listening call, without which join() would wait
        // forever.
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // An item another device sent earlier.
    void add(const std::string& kind, json item) {
        std::lock_guard lock(mutex_);
        items_[kind].push_back(std::move(item));
    }
    void fail_push(const std::string& kind) {
        std::lock_guard lock(mutex_);
        fail_push_ = kind;
    }
    // Returns a copy made under the lock, so a test can walk it while the server goes on
    // recording.
    std::vector<std::string> bodies() {
        std::lock_guard lock(mutex_);
        return bodies_;
    }
    std::vector<std::string> pulls() {
        std::lock_guard lock(mutex_);
        return pulls_;
    }
    std::vector<std::string> auth() {
        std::lock_guard lock(mutex_);
        return auth_;
    }

private:
    // An item with none of these keys, such as a settings item, gets an empty id.
    static std::string id_of(const json& item) {
        for (const char* key : {"rule_id", "memory_id", "reminder_id", "event_id"})
            if (item.contains(key)) return item[key].get<std::string>();
        return {};
    }
    // The caller must already hold mutex_; it is not recursive, so locking it here as well would
    // be an error. Pulls are noted as kind@since, for example "rule@5".
    void record(const httplib::Request& req) {
        auth_.push_back(req.get_header_value("Authorization") + "|" + req.get_header_value("X-Pellora-Device-Id"));
        if (req.method == "POST") bodies_.push_back(req.body);
        else pulls_.push_back(req.get_param_value("kind") + "@" + req.get_param_value("since"));
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    // A cursor is an index into these lists, so they may only grow at the end; erasing or
    // reordering would shift cursors already handed out.
    std::map<std::string, std::vector<json>> items_;
    std::string fail_push_;
    std::vector<std::string> bodies_;
    std::vector<std::string> pulls_;
    std::vector<std::string> auth_;
};

class CloudSyncRun : public ::testing::Test {
protected:
    void SetUp() override {
        PELLORA_REQUIRE_KEYCHAIN();
        // The process id in the service name keeps test processes running side by side from
        // sharing a keychain entry. It is set before the first token call.
        tovarine::SecretStore::set_service_for_testing(fmt::format("tovarine-account-test-{}", ::getpid()));
        ASSERT_TRUE(tokens.clear());
        ASSERT_TRUE(tokens.save_access("at-sync"));
        PelAppOptions options;
        options.credential_store = std::make_shared<core::InMemoryCredentialStore>();
        app = testing::make_app(std::move(options));
        ASSERT_TRUE(app);
        for (auto kind : {SyncKind::Rule, SyncKind::Reminder, SyncKind::Memory, SyncKind::MailEvent, SyncKind::Settings})
            all.set(kind, true);
    }
    // Takes the test token out of the real keychain, which would otherwise keep it after the
    // process ends.
    void TearDown() override { (void)tokens.clear(); }

    core::CoreStorage& store() { return *app->storage(); }

    // Returns void because ASSERT_TRUE needs it; a failed assert leaves only this helper, and the
    // calling test goes on.
    void rule(std::string id, int64_t updated_ms, int32_t priority) {
        auto r = core::MailRule::with_predicate(core::RuleType::Block, "spam.example", {}, core::RuleAction::Skip, priority);
        r.id = std::move(id);
        r.created_at = r.updated_at = at_ms(updated_ms);
        ASSERT_TRUE(store().save_mail_rule(r));
    }
    void memory(std::string id, std::string title, int64_t updated_ms, core::MemorySensitivity sensitivity) {
        core::MemoryItem m;
        m.id = std::move(id);
        m.kind = core::MemoryKind::Todo;
        m.title = std::move(title);
        // Reads m.title because the parameter title has already been moved from.
        m.summary = m.title + " 摘要";
        m.sensitivity = sensitivity;
        m.created_at = m.updated_at = at_ms(updated_ms);
        ASSERT_TRUE(store().insert_memory_item(m));
    }

    tovarine::SecretStore tokens;
    std::shared_ptr<PelApp> app;
    SyncToggles all;
};

TEST_F(CloudSyncRun, PushesLocalChangesPullsNewerItemsAndKeepsCursors) {
    FakeCloud cloud;
    rule("r-local", 1000, 10);
    rule("r-stale", 5000, 10);
    memory("m-shared", "共享待办", 2000, core::MemorySensitivity::Normal);
    memory("m-private", "PRIVATE-TITLE", 2000, core::MemorySensitivity::Private);
    memory("m-gone", "将被删除", 2000, core::MemorySensitivity::Normal);

    // Another device: a newer r-local, an older r-stale, a new rule, a deletion and a newer memory item.
    auto newer = core::MailRule::with_predicate(core::RuleType::Block, "spam.example", {}, core::RuleAction::Skip, 77);
    newer.id = "r-local";
    newer.updated_at = at_ms(3000);
    // The copy keeps the time 3000, which is newer than the local r-local at 1000 but older than
    // the local r-stale at 5000. So one remote rule must win and the other must lose.
    auto older = newer;
    older.id = "r-stale";
    older.priority = 1;
    auto created = newer;
    created.id = "r-new";
    cloud.add("rule", *RuleResource::rule_to_wire(newer));
    cloud.add("rule", *RuleResource::rule_to_wire(older));
    cloud.add("rule", *RuleResource::rule_to_wire(created));
    // Deleted at 2500, after the local copy's 2000, so the local item has to go, and the cloud
    // drops that copy when this device pushes it.
    cloud.add("memory", json{{"memory_id", "m-gone"}, {"deleted_at_ms", 2500}});
    // One millisecond older than the local 2000, so the local title must stay.
    cloud.add("memory", json{{"memory_id", "m-shared"}, {"updated_at_ms", 1999}, {"title", "旧标题"}});
    ASSERT_TRUE(app->persist_app_settings_blob());
    auto blob = *app->read_persisted_settings_blob();
    ASSERT_TRUE(blob);
    auto remote_blob = *blob;
    remote_blob.user.poll_seconds = 321;
    // Later than the local envelope, so the remote poll_seconds must win even though the local
    // envelope is pushed after it and comes back behind it.
    remote_blob.updated_at_ms = blob->updated_at_ms + 1000;
    cloud.add("settings", json{{"payload", *core::to_json_value(remote_blob)}, {"updated_at_ms", remote_blob.updated_at_ms}});

    CloudSync sync(cloud.url(), "dev-42");
    auto outcomes = app->run_cloud_sync(sync, all);
    ASSERT_TRUE(outcomes) << outcomes.error().display();
    ASSERT_EQ(outcomes->size(), 5u);
    // Two local rules pushed, five pulled: the three added above plus those two, which come back
    // because each kind is pushed before it is pulled.
    EXPECT_EQ((*outcomes)[0], (KindOutcome{SyncKind::Rule, 2, 5, false}));
    // The private item is held back, so two are pushed. The cloud drops m-gone and keeps m-shared,
    // which with the two items added above makes three pulled.
    EXPECT_EQ((*outcomes)[2], (KindOutcome{SyncKind::Memory, 2, 3, false}));
    EXPECT_EQ((*outcomes)[4].kind, SyncKind::Settings);
    EXPECT_EQ((*outcomes)[4].pushed, 1u);

    // This device's own copy, priority 10 at time 1000, arrives after the remote one in the same
    // pull and must not undo it.
    EXPECT_EQ((*store().get_mail_rule("r-local"))->priority, 77);
    EXPECT_EQ((*store().get_mail_rule("r-stale"))->priority, 10);
    EXPECT_TRUE(*store().get_mail_rule("r-new"));
    EXPECT_FALSE(*store().get_memory_item("m-gone"));
    EXPECT_EQ((*store().get_memory_item("m-shared"))->title, "共享待办");
    EXPECT_EQ(app->user_settings().poll_seconds, 321u);

    for (const auto& body : cloud.bodies()) {
        EXPECT_EQ(body.find("PRIVATE-TITLE"), std::string::npos) << body;
        EXPECT_EQ(body.find("m-private"), std::string::npos) << body;
    }
    for (const auto& a : cloud.auth()) EXPECT_EQ(a, "Bearer at-sync|dev-42");
    // One request per kind, in this fixed order, even for kinds with nothing stored on either
    // side.
    EXPECT_EQ(cloud.pulls(), (std::vector<std::string>{"rule@0", "reminder@0", "memory@0", "mail_event@0", "settings@0"}));

    // The second run pulls from where the first stopped: only what was pushed since comes back, and
    // items this device sent change nothing.
    auto first_rows = *app->cloud_sync_state();
    EXPECT_EQ(first_rows.size(), 5u);
    auto again = app->run_cloud_sync(sync, all);
    ASSERT_TRUE(again) << again.error().display();
    auto pulls = cloud.pulls();
    ASSERT_EQ(pulls.size(), 10u);
    // Entries 0 to 4 belong to the first run, so 5 is the second run's first pull. Its cursor 5
    // covers three added and two pushed rules; memory stands at 3 because the dropped m-gone took
    // no place.
    EXPECT_EQ(pulls[5], "rule@5");
    EXPECT_EQ(pulls[7], "memory@3");
    EXPECT_EQ((*store().get_mail_rule("r-local"))->priority, 77);
    EXPECT_EQ(app->user_settings().poll_seconds, 321u);
}

TEST_F(CloudSyncRun, OnlyEnabledKindsRunAndAFailedKindStopsTheRun) {
    FakeCloud cloud;
    rule("r1", 1000, 1);
    // Gives the memory kind something to push, so that the refused push further down is reached.
    memory("m1", "x", 1000, core::MemorySensitivity::Normal);
    CloudSync sync(cloud.url(), "dev-1");

    SyncToggles none;
    auto skipped = app->run_cloud_sync(sync, none);
    ASSERT_TRUE(skipped);
    // A disabled kind still gets its outcome, marked as skipped, so positions in the result stay
    // the same whichever kinds are on.
    for (const auto& o : *skipped) EXPECT_TRUE(o.skipped);
    // Every request leaves an entry in auth(), so an empty list means the cloud was not contacted
    // at all.
    EXPECT_TRUE(cloud.auth().empty());

    SyncToggles rules_only;
    rules_only.set(SyncKind::Rule, true);
    auto ran = app->run_cloud_sync(sync, rules_only);
    ASSERT_TRUE(ran);
    EXPECT_FALSE((*ran)[0].skipped);
    for (size_t i = 1; i < 5; ++i) EXPECT_TRUE((*ran)[i].skipped);

    // Memory is third in the run order: rule and reminder finish before it fails, and mail_event
    // and settings are not reached.
    cloud.fail_push("memory");
    auto failed = app->run_cloud_sync(sync, all);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "cloud sync: transport: server 500: cloud down");
    auto rows = *app->cloud_sync_state();
    std::vector<std::string> kinds;
    for (const auto& r : rows) kinds.push_back(r.kind);
    // Only the kinds that finished have a stored cursor. The rows are expected by name here, not
    // in run order.
    EXPECT_EQ(kinds, (std::vector<std::string>{"reminder", "rule"}));

    ASSERT_TRUE(tokens.clear());
    auto no_token = app->run_cloud_sync(sync, all);
    ASSERT_FALSE(no_token);
    EXPECT_TRUE(no_token.error().display().starts_with("cloud sync: transport: missing access token: "));
}

TEST_F(CloudSyncRun, SettingsWithoutAnEnvelopeTakeEveryNewerPulledOne) {
    FakeCloud cloud;
    ASSERT_FALSE(*app->read_persisted_settings_blob());
    ASSERT_TRUE(app->persist_app_settings_blob());
    auto base = **app->read_persisted_settings_blob();
    // The envelope was saved only to get a valid base to copy; removing it again lets the run
    // start with none, which is also why nothing is pushed.
    ASSERT_TRUE(app->credentials()->remove({"pellora", core::CredentialCategory::AppSettings, "default"}));
    auto first = base;
    first.user.poll_seconds = 111;
    first.updated_at_ms = 10;
    auto second = base;
    second.user.poll_seconds = 222;
    // The envelope's own time 5 is below the first one's 10, while its item below says 20. It is
    // still expected to win, so the inner time must not decide.
    second.updated_at_ms = 5;
    cloud.add("settings", json{{"payload", *core::to_json_value(first)}, {"updated_at_ms", 10}});
    // This payload cannot be read, and the next item has none. Were their times 30 and 40 taken as
    // the kept time, the second envelope at 20 would look older and be passed over.
    cloud.add("settings", json{{"payload", json{{"version", 2}}}, {"updated_at_ms", 30}});
    cloud.add("settings", json{{"updated_at_ms", 40}});
    cloud.add("settings", json{{"payload", *core::to_json_value(second)}, {"updated_at_ms", 20}});

    SyncToggles settings_only;
    settings_only.set(SyncKind::Settings, true);
    CloudSync sync(cloud.url(), "dev-1");
    auto outcomes = app->run_cloud_sync(sync, settings_only);
    ASSERT_TRUE(outcomes) << outcomes.error().display();
    // Unreadable items count as pulled too, hence four.
    EXPECT_EQ(outcomes->back(), (KindOutcome{SyncKind::Settings, 0, 4, false}));
    EXPECT_TRUE(cloud.bodies().empty());
    // Each newer readable envelope was written in turn; the unreadable one was not kept.
    EXPECT_EQ(app->user_settings().poll_seconds, 222u);
    auto kept = *app->read_persisted_settings_blob();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->user.poll_seconds, 222u);
}

TEST_F(CloudSyncRun, ATimelessEnvelopeIsStampedBeforeItIsPushed) {
    FakeCloud cloud;
    ASSERT_TRUE(app->persist_app_settings_blob());
    auto blob = **app->read_persisted_settings_blob();
    // Zero stands for an envelope without a time; it is stored back under the same key for the run
    // to find.
    blob.updated_at_ms = 0;
    ASSERT_TRUE(app->store_secret(core::CredentialCategory::AppSettings, "default", *write_app_settings_blob(blob)));
    // Set after the envelope is stored and held to the end of the test, so a time stamped during
    // the run is exactly this value.
    core::time::ScopedClock clock(std::make_shared<core::FakeClock>(at_ms(1'700'000'000'000)));
    SyncToggles settings_only;
    settings_only.set(SyncKind::Settings, true);
    CloudSync sync(cloud.url(), "dev-1");
    auto outcomes = app->run_cloud_sync(sync, settings_only);
    ASSERT_TRUE(outcomes) << outcomes.error().display();
    ASSERT_EQ(cloud.bodies().size(), 1u);
    auto pushed = json::parse(cloud.bodies()[0]);
    EXPECT_EQ(pushed["kind"], "settings");
    // The item and the envelope inside it must carry the same stamped time.
    EXPECT_EQ(pushed["items"][0]["updated_at_ms"], 1'700'000'000'000);
    EXPECT_EQ(pushed["items"][0]["payload"]["updated_at_ms"], 1'700'000'000'000);
    EXPECT_EQ(pushed["items"][0]["payload"]["version"], 1);
    // The envelope pulled back is this device's own and changes nothing.
    EXPECT_EQ(outcomes->back(), (KindOutcome{SyncKind::Settings, 1, 1, false}));
}

}  // namespace
}  // namespace pellora::app
