// The notification history rows and the due label as the notification and memory screens read them.
#include <gtest/gtest.h>

#include <vector>

#include "dto_test_support.hpp"
#include "service/views/notify.hpp"

namespace pellora::app {
namespace {

// Sets only what each history row needs. Send time, error and retry count keep their defaults
// until a test fills them in.
core::ReminderTask task(std::string id, std::string scheduled, core::ReminderStatus status) {
    core::ReminderTask t;
    t.id = std::move(id);
    t.title = "提醒";
    t.scheduled_at = ts(scheduled);
    t.status = status;
    return t;
}

TEST(ServiceViewsNotify, HistoryOrderStatusesAndRetry) {
    using core::ReminderStatus;
    std::vector<core::ReminderTask> tasks = {
        task("a", "2026-01-02T23:30:00Z", ReminderStatus::Pending),
        task("b", "2026-01-03T08:00:00Z", ReminderStatus::Dismissed),
        task("c", "2026-01-02T23:30:00Z", ReminderStatus::Failed),
        task("d", "2026-01-01T07:00:00Z", ReminderStatus::Sent),
    };
    // The stored error is shown as the detail word for word, with its prefix and code.
    tasks[2].last_error = "adapter error: http_502: Bad Gateway";
    tasks[2].retry_count = 2;
    // Later than every scheduled time here. If rows were sorted by the send time, "d" would come
    // first; it has to stay last because it was scheduled on 01-01.
    tasks[3].sent_at = ts("2026-01-04T09:15:00Z");

    const auto rows = views::notify_history_from_storage(tasks);
    struct Expect {
        std::string id, time, status;
        bool can_retry;
    };
    // Of the four statuses, only Failed offers a retry; a pending, sent or dismissed reminder does
    // not.
    const std::vector<Expect> expected = {
        {"b", "01-03 08:00", "已忽略", false},
        {"a", "01-02 23:30", "待投递", false},  // equal times keep the given order
        {"c", "01-02 23:30", "投递失败", true},
        {"d", "01-04 09:15", "已送达", false},  // shows the send time, sorted by the scheduled one
    };
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(rows[i].id, expected[i].id);
        EXPECT_EQ(rows[i].time, expected[i].time);
        EXPECT_EQ(rows[i].status, expected[i].status);
        EXPECT_EQ(rows[i].can_retry, expected[i].can_retry);
    }
    EXPECT_EQ(rows[2].detail, "adapter error: http_502: Bad Gateway");
    EXPECT_EQ(rows[2].retry_count, 2u);
    EXPECT_TRUE(views::notify_history_from_storage({}).empty());
}

TEST(ServiceViewsNotify, EventWithoutResponseAndDueLabels) {
    core::NotificationEvent e;
    e.id = "notify_1";
    // The time carries milliseconds, and the response fields are left unset: they must reach the
    // DTO as null, not as default values.
    e.shown_at = ts("2026-03-01T08:00:00.120Z");
    const auto dto = views::notification_event_dto_from_storage(e);
    EXPECT_EQ(dto.id, "notify_1");
    EXPECT_FALSE(dto.responded_at);
    EXPECT_FALSE(dto.user_action);

    struct Case {
        std::string name;
        std::optional<std::string> scope_value;
        std::optional<std::string> due;
        std::string label;
    };
    // The scope value counts as soon as it is present, even when empty, so "" hides a due time
    // that is set. The due time is formatted as month, day, hour and minute, and 未设定 appears only
    // when both are missing.
    const std::vector<Case> cases = {
        {"scope wins", "Q1 项目", "2026-01-02T23:30:00Z", "Q1 项目"},
        {"empty scope kept", "", "2026-01-02T23:30:00Z", ""},
        {"due time in UTC", std::nullopt, "2026-01-02T23:30:00Z", "01-02 23:30"},
        {"neither", std::nullopt, std::nullopt, "未设定"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::MemoryItem item;
        item.scope_value = c.scope_value;
        // Assigned only when given, so the "neither" case really has no due time instead of a zero
        // one.
        if (c.due) item.due_at = ts(*c.due);
        EXPECT_EQ(views::due_label(item), c.label);
    }
}

}  // namespace
}  // namespace pellora::app
