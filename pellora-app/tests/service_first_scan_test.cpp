// The first-scan summary through PelApp over a real in-memory store, and the sender identity and
// keyword test it is built on.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "credential.hpp"
#include "service/views/first_scan.hpp"
#include "service/core/pel_app.hpp"
#include "service/core/util.hpp"
#include "service_test_support.hpp"
#include "time.hpp"

namespace pellora::app {
namespace {

using testing::kStart;
using testing::at;

// Checks the first-scan summary from its parts upward: how a sender line becomes an identity, how
// the keyword lists match, and how stored mail turns into counts, a ranking of senders and a list
// of mail that may have been missed. The first two tests call the service functions directly. The
// others fill the store through the fixture's mail() and then ask the app for the summary, with
// times counted back from kStart.
TEST(ServiceSenderIdentityTest, TakesTheBareLowerCasedAddress) {
    struct Case {
        const char* sender;
        const char* identity;
    };
    // With two bracketed addresses the last one wins. An unclosed or blank bracket yields no
    // address, so the whole text is used, trimmed and lower-cased. Lower-casing covers ASCII
    // letters only, which is why "ÄB" becomes "Äb".
    for (const Case& c : {Case{"Boss <Boss@Corp.Example>", "boss@corp.example"},
                          Case{"  Ann@Example.COM  ", "ann@example.com"},
                          Case{"Broken <Ann@Example.com", "broken <ann@example.com"},
                          Case{"Nobody <   >", "nobody <   >"},
                          Case{"A <a@x.example> via <B@Y.example>", "b@y.example"},
                          Case{"Ünïcode <ÄB@x.example>", "Äb@x.example"}}) {
        SCOPED_TRACE(c.sender);
        EXPECT_EQ(service::sender_identity(c.sender), c.identity);
    }
}

TEST(ServiceKeywordTest, MatchesSubstringsWithAsciiCaseIgnored) {
    struct Case {
        const char* text;
        bool deadline;
        bool bill;
    };
    // "Barcode" hits the second list from inside a word, since no word boundary is asked for. One
    // text may hit both lists, and full-width letters are not folded to ASCII.
    for (const Case& c : {Case{"Barcode scanner", false, true}, Case{"Report DUE tomorrow", true, false},
                          Case{"您的验证码 before noon", true, true}, Case{"ＤＵＥ in full width", false, false},
                          Case{"Lunch?", false, false}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(service::contains_any_keyword(c.text, service::kDeadlineKeywords), c.deadline);
        EXPECT_EQ(service::contains_any_keyword(c.text, service::kBillOrCodeKeywords), c.bill);
        // The summary's own one-pass scan agrees, in the subject as in the preview.
        for (const auto& [subject, preview] : {std::pair<std::string, std::string>{c.text, ""}, {"", c.text}}) {
            core::MailEvent e = testing::mail_event("m", "a@x.example", subject, at(kStart));
            e.body_preview = preview;
            const auto summary = service::first_scan_summary_of(std::span(&e, 1));
            // The counts are of mails, not of keyword hits: one mail adds at most 1 to each.
            EXPECT_EQ(summary.deadline_hint_count, c.deadline ? 1u : 0u);
            EXPECT_EQ(summary.bill_or_otp_count, c.bill ? 1u : 0u);
        }
    }
}

class ServiceFirstScanTest : public testing::ServiceAppTest {
protected:
    // Stores one mail; a larger age means an older one. The ASSERT inside ends only this helper,
    // so a failed insert is reported but the calling test runs on.
    void mail(std::string id, std::string sender, std::string subject, int64_t age, bool processed = false,
              std::optional<std::string> preview = std::nullopt) {
        core::MailEvent e = testing::mail_event(id, std::move(sender), std::move(subject), at(kStart - age));
        if (processed) e.ai_processed_at = at(kStart);
        e.body_preview = std::move(preview);
        ASSERT_TRUE(app->storage()->insert_mail_event(e));
    }
};

TEST_F(ServiceFirstScanTest, AnEmptyStoreGivesAnEmptySummary) {
    auto summary = app->first_scan_summary();
    ASSERT_TRUE(summary) << summary.error().display();
    // An empty store is a success, not an error, and the summary still carries its time.
    EXPECT_EQ(*summary, (FirstScanSummaryDto{std::nullopt, 0, {}, 0, 0, {}, at(kStart)}));
}

TEST_F(ServiceFirstScanTest, CountsSendersHintsAndMailThatMayHaveBeenMissed) {
    // Boss: three mails, one hitting both lists, one already AI-processed.
    mail("e_b1", "Boss <boss@corp.example>", "Invoice due Friday", 10);
    // The hint sits in the preview only, and the sender is written differently from e_b1, so this
    // mail tests both the preview scan and the grouping by identity.
    mail("e_b2", "BOSS@corp.example", "Lunch", 20, false, std::optional<std::string>("截止 before noon"));
    mail("e_b3", "boss@corp.example", "Receipt", 30, true);
    // Ann and Cat: two mails each, Cat's newer; Ann's hits alone would qualify.
    mail("e_a1", "ann@example.com", "Your code", 100);
    mail("e_a2", "ann@example.com", "Hello", 110);
    mail("e_c1", "cat@example.com", "Hi", 40);
    mail("e_c2", "cat@example.com", "Hi again", 50);
    // A single mail from its sender is never listed, however urgent.
    mail("e_solo", "solo@example.com", "Deadline invoice", 5);

    auto summary = app->first_scan_summary();
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(summary->scanned_count, 8u);
    EXPECT_EQ(summary->deadline_hint_count, 3u);  // e_b1, e_b2, e_solo
    EXPECT_EQ(summary->bill_or_otp_count, 4u);    // e_b1, e_b3, e_a1, e_solo
    // Listed are mails with a hint, not yet processed, from a sender with at least two mails. That
    // drops e_b3 (processed) and e_solo (one mail). The order is by id, not by age.
    EXPECT_EQ(summary->maybe_missed, (std::vector<std::string>{"e_a1", "e_b1", "e_b2"}));
    // Ranked by number of mails, then by the newest one: Cat and Ann both have 2, and Cat's is
    // more recent. The solo sender comes last although its mail is the newest.
    EXPECT_EQ(summary->top_senders, (std::vector<FirstScanSenderDto>{
                                        {"boss@corp.example", 3, at(kStart - 10)},
                                        {"cat@example.com", 2, at(kStart - 40)},
                                        {"ann@example.com", 2, at(kStart - 100)},
                                        {"solo@example.com", 1, at(kStart - 5)},
                                    }));
    EXPECT_EQ(summary->account_id, std::nullopt);
    EXPECT_EQ(summary->generated_at, at(kStart));
}

TEST_F(ServiceFirstScanTest, KeepsFiveSendersAndTwelveSmallestIds) {
    // Sender s gets s + 1 mails, 28 in all, each with a subject that hits a list. The two-digit n
    // keeps the ids in the same order as text and as numbers.
    for (int s = 0; s < 7; ++s)
        for (int n = 0; n <= s; ++n)
            mail(fmt::format("e_{}_{:02}", s, n), fmt::format("s{}@example.com", s), "code", s * 100 + n);
    auto summary = app->first_scan_summary();
    ASSERT_TRUE(summary);
    ASSERT_EQ(summary->top_senders.size(), 5u);
    EXPECT_EQ(summary->top_senders.front().sender, "s6@example.com");
    EXPECT_EQ(summary->top_senders.back().sender, "s2@example.com");
    // Sender s0 has one mail and does not qualify; the rest qualify (27 ids).
    ASSERT_EQ(summary->maybe_missed.size(), 12u);
    EXPECT_EQ(summary->maybe_missed.front(), "e_1_00");
    // Counting up in id order: 2 mails of s1, 3 of s2 and 4 of s3 make 9, so the twelfth is the
    // third of s4. Mail of s1 is listed although s1 is not among the five top senders.
    EXPECT_EQ(summary->maybe_missed.back(), "e_4_02");
}

}  // namespace
}  // namespace pellora::app
