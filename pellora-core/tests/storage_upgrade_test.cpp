// The first open of a store in an older layout (the oldest, and the previous release's): it ends with the
// file a fresh store of the same mail has, also when the process is killed between any two steps of the
// migration and started again; and the layout says whether an open has that work to do.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/sqlite_schema.hpp"
#include "storage_older_layout.hpp"
#include "storage_test_support.hpp"

namespace pellora::core {
namespace {

namespace fs = std::filesystem;
using storage_test::TempDir;

// Mail of many shapes: CJK and Latin texts, a NUL, bodies of each kind, decisions and AI results.
std::vector<MailEvent> some_mail() {
    std::vector<MailEvent> out;
    for (int n = 0; n < 40; ++n) {
        auto e = storage_test::mail("u" + std::to_string(n), n % 3 ? "mb" : "mb2", std::to_string(100 + n),
                                    "<u" + std::to_string(n) + "@x>",
                                    storage_test::ts("2025-02-01T08:00:00Z").add_seconds(int64_t(n) * 7 * 3600).value(),
                                    n % 2 ? "发票 invoice No." + std::to_string(n) : std::string("Re: 会议 ab\0cd", 14),
                                    n % 5 ? "Alice <alice" + std::to_string(n % 4) + "@x.org>" : " bob@Y.org ");
        if (n % 4 != 3) e.body_preview = "验证码 " + std::to_string(n) + " code ok";
        if (n % 3 == 0) e.body_text = "正文 body " + std::to_string(n);
        if (n % 6 == 1) e.body_html = "<p>html " + std::to_string(n) + "</p>";
        if (n % 7 == 2) e.body_images.push_back({"img" + std::to_string(n), "a.png", "image/png", "iVBORw0KGgo="});
        if (n % 2 == 0) e.mark_decision(MailDecision::Important, "rule:r" + std::to_string(n % 3), PrivacyLevel::S4MailBody);
        if (n % 5 == 1) {
            e.ai_summary = "摘要 summary " + std::to_string(n);
            e.ai_processed_at = e.received_at;
            e.ai_tier_used = "fast";
        }
        out.push_back(std::move(e));
    }
    return out;
}

MailRule rule(std::string id) {
    MailRule r = MailRule::with_predicate(RuleType::Allow, "x", {}, RuleAction::AiJudge, 0);
    r.id = std::move(id);
    return r;
}

// What the program does next on the connection that migrated: new mail through its intake, a change, a
// rule that counts the mail naming it.
void go_on(SqliteStorage& store) {
    auto e = storage_test::mail("later", "mb", "900", "<later@x>", storage_test::ts("2025-06-01T08:00:00Z"),
                                "发票 later", "Carol <carol@x.org>");
    e.body_text = "later body";
    e.mark_decision(MailDecision::Important, "rule:r2", PrivacyLevel::S4MailBody);
    ASSERT_TRUE(store.insert_mail_event(e));
    auto changed = storage_test::ok(store.get_mail_event("u3"));
    ASSERT_TRUE(changed);
    changed->subject = "changed deadline";
    changed->sender = "Dave <dave@x.org>";
    ASSERT_TRUE(store.update_mail_event(*changed));
    ASSERT_TRUE(store.save_mail_rule(rule("r2")));
}

std::string every_row_of(const fs::path& file) {
    auto db = sqlite::Database::open(file.string(), 5000);
    if (!db) return "error: " + db.error().message();
    return storage_test::every_row(*db);
}

// What a migrated file is checked for, through one plain connection (each reads the whole schema anew):
// the first row of its integrity check, its first foreign key out of place, and every row.
struct UpgradedFile {
    std::string integrity;
    std::string foreign_key_fault;  // "" when none
    std::string rows;
};

UpgradedFile upgraded_file(const fs::path& file) {
    auto db = sqlite::Database::open(file.string(), 5000);
    if (!db) return {"error: " + db.error().message(), "", ""};
    UpgradedFile out;
    out.integrity = storage_test::first_value_of(*db, "PRAGMA integrity_check", "<none>");
    out.foreign_key_fault = storage_test::first_value_of(*db, "PRAGMA foreign_key_check", "");
    out.rows = storage_test::every_row(*db);
    return out;
}

// A fresh store of the mail, the same taken back to an older layout, and what both must read as. No test
// changes the fresh file, and each works on its own copy of the older one.
struct UpgradeFiles {
    fs::path fresh, older;
    std::string expected;
    std::string expected_after_more;  // and once the program went on (go_on)
};

// The parameter: the previous release's layout instead of the oldest. The files are made once for each
// layout, by the first test of it.
class StorageUpgrade : public ::testing::TestWithParam<bool> {
protected:
    static void TearDownTestSuite() {
        layouts.clear();
        suite_dir.reset();
    }

    void SetUp() override {
        if (!layouts.contains(GetParam())) {
            ASSERT_NO_FATAL_FAILURE(make_files(GetParam()));
        }
        const UpgradeFiles& made = layouts.at(GetParam());
        fresh = made.fresh;
        expected = made.expected;
        expected_after_more = made.expected_after_more;
        fs::copy_file(made.older, older);
    }

    static void make_files(bool previous) {
        if (!suite_dir) suite_dir = std::make_unique<TempDir>();
        const std::string layout = previous ? "previous" : "oldest";
        UpgradeFiles made{suite_dir->path() / (layout + "-fresh.sqlite3"), suite_dir->path() / (layout + "-older.sqlite3"),
                          "", ""};
        {
            auto store = storage_test::open_store(made.fresh);
            ASSERT_TRUE(store->save_mail_rule(rule("r0")));
            ASSERT_TRUE(store->save_mail_rule(rule("r1")));
            ASSERT_TRUE(store->insert_mail_events(some_mail()));
        }
        made.expected = every_row_of(made.fresh);
        ASSERT_FALSE(made.expected.starts_with("error"));
        fs::copy_file(made.fresh, made.older);
        {
            auto store = storage_test::open_store(made.fresh);
            go_on(*store);
        }
        made.expected_after_more = every_row_of(made.fresh);
        auto db = sqlite::Database::open(made.older.string(), 5000);
        ASSERT_TRUE(db);
        ASSERT_EQ(storage_test::to_older_layout(*db, previous), "");
        layouts.emplace(previous, std::move(made));
    }

    static inline std::unique_ptr<TempDir> suite_dir;
    static inline std::map<bool, UpgradeFiles> layouts;

    // The writes after the migration stamp the same times in both files.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(storage_test::ts("2025-06-02T08:30:00Z"));
    time::ScopedClock clock_guard{clock};
    TempDir dir;
    fs::path fresh;  // the suite's: only read
    fs::path older = dir.path() / "older.sqlite3";
    std::string expected;
    std::string expected_after_more;
};

TEST_P(StorageUpgrade, AnOlderFileEndsAsAFreshStoreOfTheSameMail) {
    ASSERT_NE(every_row_of(older), expected);
    EXPECT_TRUE(SqliteStorage::needs_upgrade(older));
    EXPECT_FALSE(SqliteStorage::needs_upgrade(fresh));
    EXPECT_FALSE(SqliteStorage::needs_upgrade(dir.path() / "none.sqlite3"));
    std::vector<std::pair<size_t, size_t>> told;
    {
        auto store = SqliteStorage::open(older, [&](size_t done, size_t total) { told.emplace_back(done, total); });
        ASSERT_TRUE(store) << store.error().display();
        ASSERT_EQ(told.size(), sqlite_schema::migration_steps());
        for (size_t i = 0; i < told.size(); ++i) EXPECT_EQ(told[i], std::pair(i + 1, told.size()));
        EXPECT_FALSE(SqliteStorage::needs_upgrade(older));
        const UpgradedFile upgraded = upgraded_file(older);
        EXPECT_EQ(upgraded.integrity, "ok");
        EXPECT_EQ(upgraded.foreign_key_fault, "");
        EXPECT_EQ(upgraded.rows, expected);
        // The connection that migrated goes on as one on a fresh store does.
        go_on(**store);
    }
    EXPECT_EQ(every_row_of(older), expected_after_more);
}

// Killed (SIGKILL) once each step has committed, then opened again: what was done stays, the rest is
// done, and nothing is left out.
TEST_P(StorageUpgrade, AnUpgradeKilledBetweenAnyTwoStepsGoesOnAtTheNextOpen) {
    const size_t steps = sqlite_schema::migration_steps();
    ASSERT_GT(steps, 2u);
    for (size_t kill_after = 1; kill_after < steps; ++kill_after) {
        SCOPED_TRACE("killed after step " + std::to_string(kill_after));
        const auto file = dir.path() / ("killed-" + std::to_string(kill_after) + ".sqlite3");
        fs::copy_file(older, file);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto store = SqliteStorage::open(file, [&](size_t done, size_t) {
                if (done == kill_after) ::kill(::getpid(), SIGKILL);
            });
            _exit(store ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_TRUE(SqliteStorage::needs_upgrade(file));
        {
            auto store = SqliteStorage::open(file);
            ASSERT_TRUE(store) << store.error().display();
        }
        const UpgradedFile upgraded = upgraded_file(file);
        EXPECT_EQ(upgraded.integrity, "ok");
        EXPECT_EQ(upgraded.foreign_key_fault, "");
        EXPECT_TRUE(upgraded.rows == expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, StorageUpgrade, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Previous" : "Oldest"; });

}  // namespace
}  // namespace pellora::core
