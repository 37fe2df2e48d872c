// The dashboard and decision-row commands over a real store: results, and store failures as errors.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include "service/core/pel_app.hpp"
#include "service_test_support.hpp"
#include "service_views_support.hpp"

namespace pellora::app {
namespace {

// The clock is fixed at noon on the day the one mail arrives, so "today" and the last trend day
// contain it whenever the test runs. Members are destroyed in reverse order: the app goes first,
// then its database file, then the clock.
class ServiceDashboardCommands : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = testing::make_app({.db_path = db_.path(), .credential_store = std::make_shared<core::InMemoryCredentialStore>()});
        ASSERT_TRUE(app_);
        auto e = testing::mail("event_1", "2026-03-10T09:00:00Z", core::MailDecision::Important);
        e.message_uid = "1";
        e.body_text = "正文";
        e.body_html = "<p>正文</p>";
        ASSERT_TRUE(app_->storage()->insert_mail_event(e));
    }

    // Drops a table behind the app's back, so its next read of that table fails in the store.
    void drop_table(const char* table) {
        // A second connection to the same file, since the app's storage is not asked to drop its
        // own tables. The table name is pasted into the statement because SQL can't bind an
        // identifier as a parameter. A failed assertion leaves only this helper, not the calling
        // test.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(db_.path().c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, fmt::format("DROP TABLE {}", table).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    testing::FixedClock clock_{"2026-03-10T12:00:00Z"};
    testing::TempDb db_;
    std::shared_ptr<PelApp> app_;
};

TEST_F(ServiceDashboardCommands, ResultsOverTheStore) {
    auto overview = app_->dashboard_overview();
    ASSERT_TRUE(overview) << overview.error().display();
    EXPECT_EQ(overview->period_today.privacy.scanned, 1u);
    EXPECT_EQ(overview->period_today.ai_efficiency.important, 1u);

    auto trend = app_->dashboard_trend("important", "30d");
    ASSERT_TRUE(trend);
    // One point per day, ending with today.
    ASSERT_EQ(trend->size(), 30u);
    EXPECT_EQ(trend->back(), (TrendPointDto{"03-10", 1}));

    auto breakdown = app_->dashboard_breakdown("scanned", "today", "mailbox");
    ASSERT_TRUE(breakdown);
    // No account is stored in this fixture, so the mailbox's id stands in for its label.
    EXPECT_EQ(*breakdown, (std::vector<DashboardTopItemDto>{{"mailbox_a", "mailbox_a", 1}}));

    auto csv = app_->export_dashboard_csv("today");
    ASSERT_TRUE(csv);
    // Only the header and first row are fixed. The three empty fields are dimension, id and label,
    // which an overall figure doesn't have.
    EXPECT_TRUE(csv->starts_with("range,period,pillar,metric,dimension,id,label,value\ntoday,today,privacy,scanned,,,,1\n"));

    auto row = app_->decision_row("event_1");
    ASSERT_TRUE(row) << row.error().display();
    EXPECT_EQ(row->body_html, "<p>正文</p>");
    EXPECT_EQ(row->verdict, DecisionVerdict::Important);
    auto missing = app_->decision_row("event_404");
    ASSERT_FALSE(missing);
    // An unknown id is told apart from a store that can't be read, which gives the Core kind in
    // the tests below.
    EXPECT_EQ(missing.error().kind(), AppError::Kind::NotFound);
}

// The drops add up, so the order of the steps matters: each check runs with all the tables above
// it already gone.
TEST_F(ServiceDashboardCommands, StoreFailuresAreErrors) {
    drop_table("mail_event");
    EXPECT_FALSE(app_->decision_row("event_1"));
    // The overview and the drill-downs count the mail from its day tallies and the runs from their own
    // table.
    drop_table("mail_event_tally");
    auto overview = app_->dashboard_overview();
    ASSERT_FALSE(overview);
    EXPECT_EQ(overview.error().kind(), AppError::Kind::Core);
    EXPECT_FALSE(app_->export_dashboard_csv("month"));
    drop_table("harness_run");
    EXPECT_FALSE(app_->dashboard_trend("scanned", "30d"));
    EXPECT_FALSE(app_->dashboard_breakdown("scanned", "month", "mailbox"));
    // Run figures fail as well once harness_run is gone, whatever the range or metric.
    EXPECT_FALSE(app_->dashboard_trend("harness_runs", "12m"));
    EXPECT_FALSE(app_->dashboard_breakdown("scanned", "month", "tier"));
    EXPECT_FALSE(app_->dashboard_breakdown("cost", "all", "tier"));
}

// All reads before the last one succeed here, so this shows that the overview is given up as a
// whole and not returned with a part left empty.
TEST_F(ServiceDashboardCommands, LaterReadFailureIsAnError) {
    drop_table("user_assignment");  // the overview's last read
    auto overview = app_->dashboard_overview();
    ASSERT_FALSE(overview);
    EXPECT_EQ(overview.error().kind(), AppError::Kind::Core);
    EXPECT_TRUE(app_->dashboard_trend("scanned", "30d"));  // reads no assignments
}

}  // namespace
}  // namespace pellora::app
