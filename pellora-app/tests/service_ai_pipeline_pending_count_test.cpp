// The count of mail still waiting for the AI, over a real store behind one that fails chosen operations:
// it never reads the whole mail table, and a failure of its own query reaches the caller.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "../../pellora-core/tests/faulty_storage.hpp"
#include "service/core/pel_app.hpp"
#include "storage/sqlite.hpp"

namespace pellora::app {
namespace {

core::MailEvent mail(std::string id, std::string uid, bool judged) {
    core::MailEvent e;
    e.id = std::move(id);
    e.mailbox_id = "mb";
    e.message_uid = std::move(uid);
    e.sender = "a@example.com";
    e.subject = "S";
    e.received_at = e.created_at = e.updated_at = Timestamp::from_unix(1'760'000'000).value();
    if (judged) e.ai_processed_at = e.received_at;
    return e;
}

TEST(ServiceAiPendingCount, CountsWaitingMailWithoutListingEveryMail) {
    auto opened = core::SqliteStorage::open_in_memory();
    ASSERT_TRUE(opened) << opened.error().display();
    std::shared_ptr<core::CoreStorage> store(std::move(*opened));
    ASSERT_TRUE(store->insert_mail_event(mail("waiting-1", "1", false)));
    ASSERT_TRUE(store->insert_mail_event(mail("judged", "2", true)));
    ASSERT_TRUE(store->insert_mail_event(mail("waiting-2", "3", false)));

    struct Case {
        std::string failing;
        std::optional<uint64_t> expected;  // none: the injected failure comes back
    };
    for (const Case& c : {Case{"list_mail_events", 2}, Case{"list_mail_events_without_ai_result", 2},
                          Case{"count_mail_events_without_ai_result", std::nullopt}}) {
        SCOPED_TRACE(c.failing);
        core::testing::FaultyStorage faulty(store);
        faulty.fail(c.failing);
        auto count = PelApp::count_unprocessed_mail_events(faulty);
        if (c.expected) {
            ASSERT_TRUE(count) << count.error().display();
            EXPECT_EQ(*count, *c.expected);
        } else {
            ASSERT_FALSE(count);
            EXPECT_EQ(count.error().display(), "core: storage error: injected failure");
        }
        EXPECT_EQ(faulty.calls("list_mail_events"), 0u);
    }
}

}  // namespace
}  // namespace pellora::app
