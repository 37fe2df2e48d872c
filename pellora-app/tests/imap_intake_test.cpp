#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <map>
#include <thread>
#include <fmt/format.h>

#include "fake_imap.hpp"
#include "mime_fixtures.hpp"
#include "peers.hpp"
#include "imap_test_support.hpp"
#include "service/mail/imap_fetch.hpp"
#include "service/mail/imap_fetch/header_bounds.hpp"
#include "service/mail/imap_fetch/header_text.hpp"
#include "text.hpp"

namespace pellora::app {
namespace {

using core::MailboxAccount;
using testing::crlf;
using testing::FakeImap;
using testing::fake_account;
using testing::Recorder;
using testing::seed;
using testing::multipart;
using testing::text_part;
using testing::base64_part;

std::string simple_message(int n) {
    return crlf(fmt::format("From: s{0}@example.org\nTo: r@example.org\nSubject: message {0}\nMessage-ID: <m{0}@x>\n"
                            "Date: Mon, 02 Mar 2026 08:00:00 +0000\n\nbody {0}\n",
                            n));
}

std::vector<std::string> uids_of(const ImapIntake& intake) {
    std::vector<std::string> out;
    for (const auto& m : intake.messages) out.push_back(m.header.message_uid);
    return out;
}

std::vector<std::string> uid_range(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
    return out;
}

// Seeds the mails into the account's INBOX and takes them in: the messages, in UID order.
std::vector<ImapFetchedMessage> intake_of(const MailboxAccount& account, const std::vector<std::string>& mails) {
    seed(account, mails);
    core::InMemoryCredentialStore store;
    auto intake = fetch_imap_messages(account, std::nullopt, {}, store);
    EXPECT_TRUE(intake.has_value()) << (intake ? "" : intake.error());
    if (!intake) return {};
    EXPECT_TRUE(intake->failures.empty());
    return std::move(intake->messages);
}

// Maildir file names carry the flags after ":2,"; S is \Seen.
size_t seen_files(const std::string& maildir) {
    size_t n = 0;
    for (const char* sub : {"/cur", "/new"}) {
        if (!std::filesystem::exists(maildir + sub)) continue;
        for (const auto& e : std::filesystem::directory_iterator(maildir + sub)) {
            auto name = e.path().filename().string();
            auto info = name.find(":2,");
            if (info != std::string::npos && name.find('S', info) != std::string::npos) ++n;
        }
    }
    return n;
}

TEST(ImapIntakeText, SearchCriteriaAndCursor) {
    using namespace std::chrono;
    EXPECT_EQ(intake_search_criteria(year_month_day{year{2026}, March, day{5}}, 120), "SINCE 05-Mar-2026");
    EXPECT_EQ(intake_search_criteria(year_month_day{year{2025}, December, day{31}}, 0), "SINCE 31-Dec-2025");
    EXPECT_EQ(intake_search_criteria(std::nullopt, 120), "UID 121:4294967295");
    EXPECT_EQ(intake_search_criteria(std::nullopt, 0), "ALL");

    struct Case {
        std::optional<std::string> text;
        uint32_t expected;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, 0}, {"120", 120}, {"+7", 7}, {"abc", 0}, {"-1", 0},
                                           {"4294967296", 0}, {" 5", 0}, {"", 0}}) {
        SCOPED_TRACE(c.text.value_or("(absent)"));
        EXPECT_EQ(parse_uid_cursor(c.text), c.expected);
    }
}

TEST(ImapIntakeText, SplitAddressList) {
    struct Case {
        std::string name, input;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"quoted comma and bare address", "\"Doe, Jane\" <jane@x.org>, bob@x.org",
         {"\"Doe, Jane\" <jane@x.org>", "bob@x.org"}},
        {"comma inside angle brackets", "<a,b@x.org>, c@x.org", {"<a,b@x.org>", "c@x.org"}},
        {"empty pieces dropped", " , a@x.org,, ", {"a@x.org"}},
        {"quote inside brackets is ordinary", "<a\"b@x.org>, c@x.org", {"<a\"b@x.org>", "c@x.org"}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split_address_list(c.input), c.expected);
    }
}

TEST(ImapIntakeText, HeaderDefaultsAndDates) {
    auto clock = std::make_shared<core::FakeClock>(*core::Timestamp::from_unix(1'800'000'000));
    core::time::ScopedClock guard(clock);
    MailboxAccount account;
    account.id = "mailbox_1";
    auto bare = ParsedMessage::parse(crlf("X-Other: 1\nDate: not a date\n\nhello"));
    ASSERT_TRUE(bare.has_value());
    auto m = imap_message_from_parsed(account, 42, *bare);
    EXPECT_EQ(m.header.mailbox_id, "mailbox_1");
    EXPECT_EQ(m.header.message_uid, "42");
    EXPECT_EQ(m.header.message_id, std::nullopt);
    EXPECT_EQ(m.header.sender, "未知发件人");
    EXPECT_EQ(m.header.subject, "(无主题)");
    EXPECT_EQ(m.header.received_at, clock->now());
    EXPECT_TRUE(m.header.recipients_to.empty());
    EXPECT_EQ(m.body.text, "hello");

    auto dated = ParsedMessage::parse(crlf("From:  a@b.org \nSubject:   \nDate: Thu, 05 Mar 2026 09:30:00 +0800\n\nx"));
    ASSERT_TRUE(dated.has_value());
    auto d = imap_message_from_parsed(account, 1, *dated);
    EXPECT_EQ(d.header.sender, "a@b.org");
    EXPECT_EQ(d.header.subject, "(无主题)");
    EXPECT_EQ(d.header.received_at.to_rfc3339(), "2026-03-05T01:30:00Z");

    // The server's internal date stands in for a missing or unreadable Date, never for a good one.
    const auto internal = *core::Timestamp::parse_rfc3339("2026-01-02T03:04:05Z");
    EXPECT_EQ(imap_message_from_parsed(account, 42, *bare, internal).header.received_at, internal);
    EXPECT_EQ(imap_message_from_parsed(account, 1, *dated, internal).header.received_at.to_rfc3339(),
              "2026-03-05T01:30:00Z");

    // Several mailboxes in From: the first is the sender.
    auto two = ParsedMessage::parse(crlf("From: \"Doe, J\" <j@x.org>, k@y.org\nFrom: l@z.org\n\nx"));
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(imap_message_from_parsed(account, 1, *two).header.sender, "\"Doe, J\" <j@x.org>");
}

// A header of any size enters the record within its bounds: a long subject or name cut with "…" (the
// sender's address kept whole), a long recipient list as its first recipients with its total.
TEST(ImapIntakeText, HeadersAreStoredWithinTheirBounds) {
    MailboxAccount account;
    account.id = "mailbox_1";
    const std::string long_subject(3 * kMaxHeaderTextBytes, 'S');
    const std::string long_name = std::string(2 * kMaxHeaderTextBytes, 'N') + "\u00e9";
    std::string to = "To: r0@x.org";
    for (size_t n = 1; n < kMaxStoredRecipients + 20; ++n) to += fmt::format(",\n r{}@x.org", n);
    std::string cc = "Cc: c0@x.org";
    for (int n = 1; n < 10; ++n) cc += fmt::format(", c{}@x.org", n);
    auto parsed = ParsedMessage::parse(crlf(fmt::format("From: \"{}\" <boss@evil.example>\nSubject: {}\n{}\n{}\n\nx",
                                                        long_name, long_subject, to, cc)));
    ASSERT_TRUE(parsed.has_value());
    const auto h = imap_message_from_parsed(account, 1, *parsed).header;
    EXPECT_EQ(h.subject.size(), kMaxHeaderTextBytes);
    EXPECT_TRUE(h.subject.ends_with("…"));
    EXPECT_TRUE(h.subject.starts_with("SSSS"));
    EXPECT_LE(h.sender.size(), kMaxHeaderTextBytes);
    EXPECT_TRUE(h.sender.ends_with("…\" <boss@evil.example>")) << h.sender.substr(h.sender.size() - 40);
    EXPECT_EQ(h.recipients_to.size(), kMaxStoredRecipients);
    EXPECT_EQ(h.recipients_to.front(), "r0@x.org");
    EXPECT_EQ(h.recipients_to_total, kMaxStoredRecipients + 20);
    EXPECT_EQ(h.recipients_cc.size(), 10u);
    EXPECT_EQ(h.recipients_cc_total, std::nullopt);
    // a subject cut inside a character keeps whole characters
    const std::string wide(kMaxHeaderTextBytes, 'x');
    EXPECT_EQ(bounded_header_text(wide), wide);
    EXPECT_EQ(bounded_header_text("中" + wide).substr(0, 3), "中");
    EXPECT_EQ(bounded_header_text("中" + wide).size(), kMaxHeaderTextBytes);
}

// A subject megabytes long reaches the parser and the decoder as its first bytes only, and is stored as
// the whole would be.
TEST(ImapIntakeText, LongSubjectsAreDecodedFromTheirStart) {
    MailboxAccount account;
    account.id = "mailbox_1";
    struct Case {
        std::string name, subject;
    };
    auto repeated = [](std::string_view piece, size_t bytes) {
        std::string out;
        while (out.size() < bytes) out += piece;
        return out;
    };
    const std::vector<Case> cases = {
        {"UTF-8 text", repeated(" Rechnung-Übersicht\r\n 中文", 1 << 20)},
        {"B words", repeated(" =?UTF-8?B?5Lit5paH?=\r\n", 1 << 20)},
        {"one-byte Q words", repeated(" =?utf-8?q?a?=\r\n", 1 << 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string raw = "From: a@x.org\r\nSubject:" + c.subject + "\r\n\r\nx";
        auto parsed = ParsedMessage::parse(raw);
        ASSERT_TRUE(parsed.has_value());
        const std::string whole = bounded_header_text(std::string(core::text::trim(decode_header_text(c.subject))));
        EXPECT_EQ(imap_message_from_parsed(account, 1, *parsed).header.subject, whole);
    }
    // a value cut before it fills the bound still says it is cut
    const std::string label = "=?utf-8*" + std::string(kMaxHeaderRawBytes, 'l') + "?q?a?= plain";
    auto parsed = ParsedMessage::parse("From: a@x.org\r\nSubject: short " + label + "\r\n\r\nx");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(imap_message_from_parsed(account, 1, *parsed).header.subject, "short…");
}

TEST(ImapIntakeText, ImapDateTimes) {
    struct Case {
        std::string input;
        std::optional<std::string> utc;
    };
    const std::vector<Case> cases = {
        {"17-Jul-1996 02:44:25 -0700", "1996-07-17T09:44:25Z"},
        {" 7-jul-2025 23:15:00 +0130", "2025-07-07T21:45:00Z"},
        {"01-Jan-2026 00:30:00 +0100", "2025-12-31T23:30:00Z"},
        {"29-Feb-2025 10:00:00 +0000", std::nullopt},
        {"17-Jux-1996 02:44:25 -0700", std::nullopt},
        {"17-Jul-1996 24:00:00 +0000", std::nullopt},
        {"17-Jul-1996 02:44:25", std::nullopt},
        {"117-Jul-1996 02:44:25 -0700", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto t = parse_imap_date_time(c.input);
        EXPECT_EQ(t ? std::optional<std::string>(t->to_rfc3339()) : std::nullopt, c.utc);
    }
}

TEST(ImapIntakeText, StaticBodyFetcherServesByUid) {
    // The engine's side of the contract, played by a small double: it asks for the body of every header
    // of an account that keeps bodies, and stores whatever comes back.
    std::vector<ImapFetchedMessage> fetched(2);
    fetched[0].header.message_uid = "7";
    fetched[0].body.text = "seven";
    fetched[1].header.message_uid = "9";
    auto process_header = [&](const core::MailHeader& h, core::MailBodyFetcher& f) {
        auto body = f.fetch(h);
        EXPECT_TRUE(body.has_value());
        return body ? *body : std::nullopt;
    };
    // Built from copies of the bodies, or with them moved out of the messages (the headers stay).
    for (const bool taking : {false, true}) {
        SCOPED_TRACE(taking ? "bodies taken" : "bodies copied");
        auto messages = fetched;
        auto fetcher =
            taking ? StaticBodyFetcher::taking_bodies(messages) : StaticBodyFetcher::from_intake(messages);
        EXPECT_EQ(process_header(messages[0].header, fetcher)->text, "seven");
        EXPECT_TRUE(process_header(messages[1].header, fetcher).has_value());
        core::MailHeader unknown;
        unknown.message_uid = "8";
        EXPECT_FALSE(process_header(unknown, fetcher).has_value());
    }
}

TEST(ImapIntake, FixtureMailsComeBackExactlyAndStayUnread) {
    PELLORA_REQUIRE_IMAP();
    auto user = testing::new_imap_user();
    auto account = testing::imap_account(user);
    std::string gb = crlf("From: li@example.org\nSubject: =?gb2312?B?udjT2tbs6Ua7+Q==?=\nMessage-ID: <gb@x>\n"
                          "Content-Type: text/plain; charset=gb2312\nContent-Transfer-Encoding: 8bit\n\n"
                          "\xD6\xEC\xE9\x46\xBB\xF9\n");
    seed(account, {testing::rich_fixture("<rich@x>"), gb, simple_message(3)}, {"", "", "\\Seen"});
    ASSERT_EQ(seen_files(user.maildir), 1u);

    core::InMemoryCredentialStore store;
    Recorder rec;
    auto intake = fetch_imap_messages(account, std::nullopt, rec.fn(), store);
    ASSERT_TRUE(intake.has_value()) << intake.error();
    ASSERT_EQ(uids_of(*intake), uid_range(1, 3));
    EXPECT_TRUE(intake->failures.empty());
    EXPECT_EQ(intake->cursor_uid, 3u);
    EXPECT_TRUE(intake->uid_validity.has_value());
    EXPECT_FALSE(intake->uid_validity_changed);
    EXPECT_EQ(rec.detail_of("fetching"), "共 3 封");
    std::vector<std::string> stages;
    for (const auto& r : rec.reports) stages.push_back(r.stage);
    EXPECT_EQ(stages, (std::vector<std::string>{"connecting", "tls", "authenticating", "opening_inbox", "searching",
                                                "fetching"}));

    const auto& rich = intake->messages[0];
    EXPECT_EQ(rich.header.mailbox_id, account.id);
    EXPECT_EQ(rich.header.message_id, "<rich@x>");
    EXPECT_EQ(rich.header.sender, "\"Zhang, San\" <zhang@example.org>");
    EXPECT_EQ(rich.header.subject, "你好，世界");
    EXPECT_EQ(rich.header.received_at.to_rfc3339(), "2026-03-03T02:00:00Z");
    EXPECT_EQ(rich.header.recipients_to,
              (std::vector<std::string>{"a@example.org", "\"B, b\" <b@example.org>", "c@example.org"}));
    EXPECT_EQ(rich.header.recipients_cc, std::vector<std::string>{"d@example.org"});
    EXPECT_EQ(rich.body.text, "Hello\n\ninner note");
    ASSERT_TRUE(rich.body.html.has_value());
    EXPECT_TRUE(rich.body.html->find("src=\"data:image/png;base64,iVBORw0KGgo") != std::string::npos) << *rich.body.html;
    ASSERT_EQ(rich.body.attachments.size(), 2u);
    EXPECT_EQ(rich.body.attachments[0].part_path, "1");
    EXPECT_EQ(rich.body.attachments[1].part_path, "2.1");

    EXPECT_EQ(intake->messages[1].header.subject, "关于朱镕基");
    EXPECT_EQ(intake->messages[1].body.text, "朱镕基");

    // Reading the mail did not mark anything as read on the server.
    EXPECT_EQ(seen_files(user.maildir), 1u);
}

// Shapes real mailboxes hold, one message each, through the whole intake path.
TEST(ImapIntake, RealWorldMailShapes) {
    PELLORA_REQUIRE_IMAP();
    auto user = testing::new_imap_user();
    auto account = testing::imap_account(user);
    const std::string head = "Message-ID: <shape@x>\nDate: Mon, 02 Mar 2026 08:00:00 +0000\n";
    const std::vector<std::string> mails = {
        // 1: a comma inside an encoded name, a group with members and an empty group
        crlf("From: a@example.org\nTo: =?utf-8?q?M=C3=BCller=2C?= Hans <hans@example.de>\n"
             "Cc: Team: a@x.org, b@y.org;, Undisclosed:;\nSubject: names\n" + head + "\nhello\n"),
        // 2: a content type without a subtype
        crlf("From: a@example.org\nSubject: no subtype\n" + head +
             "MIME-Version: 1.0\nContent-Type: text; charset=us-ascii\n\nplain words\n"),
        // 3: a text attachment before the real HTML body
        crlf(multipart("mixed", "b3",
                       {"Content-Type: text/plain; charset=utf-8\nContent-Disposition: attachment; "
                        "filename=\"notes.txt\"\n\nattached notes",
                        text_part("text/html", "<p>real body</p>")},
                       "From: a@example.org\nSubject: attachment first\n" + head)),
        // 4: a calendar invitation beside the body, and a PDF whose type keeps the sender's letter case
        crlf(multipart("mixed", "b4",
                       {text_part("text/plain", "see invite"), text_part("text/calendar", "BEGIN:VCALENDAR\nEND:VCALENDAR"),
                        "Content-Type: Application/PDF; name=\"x.pdf\"\nContent-Transfer-Encoding: base64\n\nJVBERi0xLjQK"},
                       "From: a@example.org\nSubject: invite\n" + head)),
        // 5: a raw Latin-1 subject under a Latin-1 text part
        crlf("From: a@example.org\nSubject: Caf\xE9 cr\xE8me\n" + head +
             "MIME-Version: 1.0\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n\n"
             "caf\xE9\n"),
        // 6: a raw GB2312 subject under a GB2312 text part
        crlf("From: a@example.org\nSubject: \xD6\xEC\xE9\x46\xBB\xF9\n" + head +
             "MIME-Version: 1.0\nContent-Type: text/plain; charset=gb2312\nContent-Transfer-Encoding: 8bit\n\n"
             "\xD6\xEC\xE9\x46\xBB\xF9\n"),
        // 7: the old comment form of a sender
        crlf("From: bbb@ddd.com (John X. Doe)\nSubject: comment sender\n" + head + "\nhi\n"),
    };
    const auto m = intake_of(account, mails);
    ASSERT_EQ(m.size(), mails.size());

    EXPECT_EQ(m[0].header.recipients_to, std::vector<std::string>{"\"Müller, Hans\" <hans@example.de>"});
    EXPECT_EQ(m[0].header.recipients_cc, (std::vector<std::string>{"a@x.org", "b@y.org"}));

    EXPECT_EQ(m[1].body.text, "plain words");

    EXPECT_EQ(m[2].body.text, "real body");
    EXPECT_EQ(m[2].body.html, "<p>real body</p>");
    ASSERT_EQ(m[2].body.attachments.size(), 1u);
    EXPECT_EQ(m[2].body.attachments[0].part_path, "0");
    EXPECT_EQ(m[2].body.attachments[0].filename, "notes.txt");

    EXPECT_EQ(m[3].body.text, "see invite");
    ASSERT_EQ(m[3].body.attachments.size(), 2u);
    EXPECT_EQ(m[3].body.attachments[0].part_path, "1");
    EXPECT_EQ(m[3].body.attachments[0].mime_type, "text/calendar");
    EXPECT_EQ(m[3].body.attachments[1].part_path, "2");
    EXPECT_EQ(m[3].body.attachments[1].mime_type, "Application/PDF");

    EXPECT_EQ(m[4].header.subject, "Café crème");
    EXPECT_EQ(m[4].body.text, "café");
    EXPECT_EQ(m[5].header.subject, "朱镕基");

    EXPECT_EQ(m[6].header.sender, "\"John X. Doe\" <bbb@ddd.com>");
    EXPECT_EQ(core::sender_domain(m[6].header.sender), "ddd.com");
}

// Shapes other mail programs write: a header block that runs into the body, digests and attached
// messages, and parts without a file name; listed and fetched again as the user meets them.
TEST(ImapIntake, AttachedMessagesDigestsAndUnnamedParts) {
    PELLORA_REQUIRE_IMAP();
    auto user = testing::new_imap_user();
    auto account = testing::imap_account(user);
    const std::string head = "From: a@example.org\nMessage-ID: <shape@x>\nDate: Mon, 02 Mar 2026 08:00:00 +0000\n";
    // A digest part's own header block is empty: the embedded message follows the blank line.
    const std::string inner_one = "From: b@example.org\nSubject: First inner\n\nInner body one";
    const std::string forwarded = multipart("mixed", "fw",
                                            {text_part("text/plain", "forwarded text"),
                                             base64_part("Content-Type: application/pdf\nContent-Disposition: attachment; "
                                                         "filename=\"inner.pdf\"\n",
                                                         "JVBERi0xLjQK")},
                                            "From: c@example.org\nSubject: Inner / report?\n");
    const std::vector<std::string> mails = {
        // 1: the header block ends without a blank line: the first line that is no header field starts the body
        crlf(head + "Subject: no blank line\nHello there, this is prose\nsecond line\n"),
        // 2: a digest beside a text; its parts have no Content-Type of their own
        crlf(multipart("mixed", "d2",
                       {text_part("text/plain", "see the digest"),
                        multipart("digest", "dg", {"\n" + inner_one, "\nFrom: d@example.org\nSubject: =?utf-8?b?56ys5LqM5bCB?=\n\n"
                                                              "Inner body two"})},
                       head + "Subject: digest\n")),
        // 3: a digest alone: nothing of it is the body
        crlf(multipart("digest", "d3", {"\n" + inner_one}, head + "Subject: bare digest\n")),
        // 4: a forwarded message with an attachment of its own, one base64-encoded, one without a subject
        crlf(multipart("mixed", "f4",
                       {text_part("text/plain", "see below"), "Content-Type: message/rfc822\n\n" + forwarded,
                        base64_part("Content-Type: message/rfc822\n",
                                    "RnJvbTogZUBleGFtcGxlLm9yZw0KU3ViamVjdDogRW5jb2RlZCBpbm5lcg0KDQpib2R5DQo="),
                        "Content-Type: message/rfc822\nContent-Disposition: inline\n\nFrom: f@example.org\n\nno subject"},
                       head + "Subject: forwarded\n")),
        // 5: parts without a file name
        crlf(multipart("mixed", "u5",
                       {text_part("text/plain", "the body"),
                        multipart("mixed", "u5i",
                                  {text_part("text/plain", "second text"),
                                   base64_part("Content-Type: application/pdf\n", "JVBERi0xLjQK")}),
                        base64_part("Content-Type: image/png\n", "iVBORw0KGgo="),
                        base64_part("Content-Type: application/x-unheard-of\n", "AAEC")},
                       head + "Subject: unnamed\n")),
    };
    const auto m = intake_of(account, mails);
    ASSERT_EQ(m.size(), mails.size());

    EXPECT_EQ(m[0].header.subject, "no blank line");
    EXPECT_EQ(m[0].body.text, "Hello there, this is prose\nsecond line");

    struct Listed {
        std::string path, filename, type;
    };
    auto listed = [](const core::MailBody& body) {
        std::vector<Listed> out;
        for (const auto& a : body.attachments) out.push_back({a.part_path, a.filename.value_or("(none)"), a.mime_type});
        return out;
    };
    auto expect_listed = [&](const core::MailBody& body, const std::vector<Listed>& expected) {
        auto got = listed(body);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(expected[i].path);
            EXPECT_EQ(got[i].path, expected[i].path);
            EXPECT_EQ(got[i].filename, expected[i].filename);
            EXPECT_EQ(got[i].type, expected[i].type);
            EXPECT_GT(body.attachments[i].size_bytes, 0u);
        }
    };

    EXPECT_EQ(m[1].body.text, "see the digest");
    expect_listed(m[1].body, {{"1.0", "First inner.eml", "message/rfc822"}, {"1.1", "第二封.eml", "message/rfc822"}});
    EXPECT_EQ(m[2].body.text, std::nullopt);
    expect_listed(m[2].body, {{"0", "First inner.eml", "message/rfc822"}});

    EXPECT_EQ(m[3].body.text, "see below");
    expect_listed(m[3].body, {{"1", "Inner _ report_.eml", "message/rfc822"},
                              {"2", "Encoded inner.eml", "message/rfc822"},
                              {"3", "message.eml", "message/rfc822"}});

    EXPECT_EQ(m[4].body.text, "the body\n\nsecond text");
    expect_listed(m[4].body, {{"1.1", "part-2.2.pdf", "application/pdf"},
                              {"2", "part-3.png", "image/png"},
                              {"3", "part-4.bin", "application/x-unheard-of"}});

    // Fetched again by part path: the same names, and an attached message as the whole embedded message.
    core::InMemoryCredentialStore store;
    struct Refetch {
        uint32_t uid;
        size_t listed_at;
        std::string path, type, filename, holds;
    };
    for (const auto& c : std::vector<Refetch>{
             {2, 0, "1.0", "message/rfc822", "First inner.eml", "Subject: First inner"},
             {4, 0, "1", "message/rfc822", "Inner _ report_.eml", "filename=\"inner.pdf\""},
             {4, 1, "2", "message/rfc822", "Encoded inner.eml", "Subject: Encoded inner"},
             {5, 0, "1.1", "application/pdf", "part-2.2.pdf", "%PDF-1.4"},
         }) {
        SCOPED_TRACE(c.path);
        auto got = fetch_imap_attachment_by_uid(account, c.uid, c.path, store);
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(got->mime_type, c.type);
        EXPECT_EQ(got->filename, c.filename);
        EXPECT_NE(got->data.find(c.holds), std::string::npos) << got->data;
        EXPECT_EQ(got->data.size(), m[c.uid - 1].body.attachments.at(c.listed_at).size_bytes);
        if (c.type == "message/rfc822") {
            auto inner = ParsedMessage::parse(got->data);
            ASSERT_TRUE(inner.has_value()) << inner.error();
            EXPECT_TRUE(parsed_header(*inner, "From").has_value());
        }
    }
}

// Header blocks GMime makes no message of, and a mail that is nothing but one attachment, through the
// intake from dovecot: none is refused (the sync would count it skipped), each comes with what other mail
// programs read of it, and the lone attachment saves with its bytes.
TEST(ImapIntake, HeaderBlocksOtherReadersTakeAndAMailThatIsOneAttachment) {
    PELLORA_REQUIRE_IMAP();
    auto user = testing::new_imap_user();
    auto account = testing::imap_account(user);
    const std::string png_b64 =
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    const std::string date = "Date: Mon, 02 Mar 2026 08:00:00 +0000\n";
    const std::vector<std::string> mails = {
        crlf(std::string(255, ' ') + "\n" +
             multipart("mixed", "ws",
                       {text_part("text/plain", "hi"),
                        base64_part("Content-Type: application/octet-stream; name=\"a.bin\"\n", "AAEC")},
                       "From: a@example.org\nSubject: Hello World !\nMessage-ID: <ws@x>\n" + date)),
        crlf(" From: b@example.org\nSubject: Folded first\nMessage-ID: <fold@x>\n" + date + "\nbody\n"),
        crlf("From: c@example.org\nSubject: shot\nMessage-ID: <shot@x>\n" + date +
             "MIME-Version: 1.0\nContent-Type: image/png; name=screenshot.png\nContent-Transfer-Encoding: base64\n\n" +
             png_b64 + "\n"),
    };
    const auto m = intake_of(account, mails);
    ASSERT_EQ(m.size(), mails.size());

    EXPECT_EQ(m[0].header.subject, "Hello World !");
    EXPECT_EQ(m[0].header.sender, "a@example.org");
    EXPECT_EQ(m[0].header.message_id, "<ws@x>");
    EXPECT_EQ(m[0].body.text, "hi");
    ASSERT_EQ(m[0].body.attachments.size(), 1u);
    EXPECT_EQ(m[0].body.attachments[0].filename, "a.bin");

    EXPECT_EQ(m[1].header.subject, "Folded first");
    EXPECT_EQ(m[1].header.sender, "b@example.org");
    EXPECT_EQ(m[1].header.received_at.to_rfc3339(), "2026-03-02T08:00:00Z");
    EXPECT_EQ(m[1].body.text, "body");

    EXPECT_EQ(m[2].body.text, std::nullopt);
    ASSERT_EQ(m[2].body.attachments.size(), 1u);
    const auto& shot = m[2].body.attachments[0];
    EXPECT_EQ(shot.part_path, "");
    EXPECT_EQ(shot.filename, "screenshot.png");
    EXPECT_EQ(shot.mime_type, "image/png");
    EXPECT_EQ(shot.size_bytes, 70u);
    core::InMemoryCredentialStore store;
    auto saved = fetch_imap_attachment_by_uid(account, 3, shot.part_path, store);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(saved->mime_type, "image/png");
    EXPECT_EQ(saved->filename, "screenshot.png");
    EXPECT_EQ(base64_encode(saved->data), png_b64);
}

// APPENDs each mail with the given internal date (LITERAL+, so that the literal goes with the command).
void seed_dated(const MailboxAccount& account, const std::vector<std::pair<std::string, std::string>>& mails) {
    core::InMemoryCredentialStore store;
    auto opened = open_imap_session_unselected(account, store);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    for (const auto& [date, mail] : mails) {
        auto r = opened->session->run_command(
            fmt::format("APPEND \"INBOX\" () \"{}\" {{{}+}}\r\n{}", date, mail.size(), mail), {});
        ASSERT_TRUE(r.has_value()) << r.error();
    }
    (void)opened->session->logout();
}

// Mail as senders really write it, each shape through the whole intake path: the received time without a
// Date, text under a transfer encoding it does not have, images nothing shows, text without its charset,
// several senders in one From.
TEST(ImapIntake, MailAsSendersWriteIt) {
    PELLORA_REQUIRE_IMAP();
    // The internal dates lie months before the fetch, so that a mail dated at the fetch shows.
    auto user = testing::new_imap_user();
    auto account = testing::imap_account(user);
    const std::string gif_b64 = "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";
    const std::string png_b64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    const auto gif = [&](const std::string& name) {
        return base64_part("Content-Type: image/gif; name=\"" + name + "\"\nContent-ID: <" + name + "@x>\n", gif_b64);
    };
    const std::string date = "Date: Mon, 02 Mar 2026 08:00:00 +0000\n";
    const std::vector<std::pair<std::string, std::string>> mails = {
        // 1: no Date at all; 2: a Date that is no date
        {"05-Mar-2026 09:30:00 +0800", crlf("From: a@example.org\nSubject: undated\n\nhi\n")},
        {" 7-Jul-2025 23:15:00 -0130", crlf("From: a@example.org\nSubject: bad date\nDate: yesterday\n\nhi\n")},
        // 3: plain text labelled base64; 4: an encoding no one knows
        {"02-Mar-2026 08:00:00 +0000",
         crlf("From: a@example.org\nSubject: b64\n" + date +
              "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n"
              "Hello, this is plain text!\nSecond line.\n")},
        {"02-Mar-2026 08:00:00 +0000",
         crlf("From: a@example.org\nSubject: x-enc\n" + date +
              "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: x-frobnicated\n\nAs written.\n")},
        // 5: Outlook's related images that the HTML never references
        {"02-Mar-2026 08:00:00 +0000",
         crlf(multipart("related", "rel",
                        {text_part("text/html", "<p>Regards</p>"),
                         base64_part("Content-Type: image/png; name=\"image001.png\"\n"
                                     "Content-ID: <image001.png@01D9ABCD.12345670>\n",
                                     png_b64)},
                        "From: a@example.org\nSubject: related\n" + date))},
        // 6: a named cid image in a mixed message; 7: under an unknown multipart subtype
        {"02-Mar-2026 08:00:00 +0000",
         crlf(multipart("mixed", "mix", {text_part("text/plain", "see the picture"), gif("a.gif")},
                        "From: a@example.org\nSubject: mixed\n" + date))},
        {"02-Mar-2026 08:00:00 +0000",
         crlf(multipart("abcdefghi", "odd", {text_part("text/plain", "odd subtype"), gif("b.gif")},
                        "From: a@example.org\nSubject: odd\n" + date))},
        // 8: Big5 and 9: GBK, both without a charset label
        {"02-Mar-2026 08:00:00 +0000",
         crlf("From: a@example.org\nSubject: big5\n" + date + "Content-Type: text/plain\nContent-Transfer-Encoding: 8bit\n\n"
              "\xB1\x7A\xA6\x6E\xA1\x41\xB3\x6F\xAC\x4F\xA4\x40\xAB\xCA\xB4\xFA\xB8\xD5\xB6\x6C\xA5\xF3\xA1\x43\n")},
        {"02-Mar-2026 08:00:00 +0000",
         crlf("From: a@example.org\nSubject: gbk\n" + date + "Content-Type: text/plain\nContent-Transfer-Encoding: 8bit\n\n"
              "\xBB\xE1\xD2\xE9\xCA\xB1\xBC\xE4\xB8\xC4\xB5\xBD\xC3\xF7\xCC\xEC\xCF\xC2\xCE\xE7\xC8\xFD\xB5\xE3\xA3\xAC"
              "\xC7\xEB\xD7\xBC\xCA\xB1\xB2\xCE\xBC\xD3\xA1\xA3\n")},
        // 10: two senders in one From; 11: a quoted name with an escaped quote
        {"02-Mar-2026 08:00:00 +0000",
         crlf("From: \"Bazika, Pavel\" <pavel.bazika@example.cz>, second@example.org\nSubject: two\n" + date + "\nhi\n")},
        {"02-Mar-2026 08:00:00 +0000",
         crlf("From: \"Pavel \\\"PB\\\" Bazika\" <pavel.bazika@example.cz>\nSubject: escaped\n" + date + "\nhi\n")},
        // 12: a long subject and a name in encoded words, the first padded, over letters labelled base64
        {"02-Mar-2026 08:00:00 +0000",
         crlf("From: =?utf-8?b?YQ==?= =?utf-8?b?5YmN56uv?= <a@example.org>\nSubject: "
              "=?utf-8?b?5oqA5pyv5ZGo5YiKIOesrCAz?= =?utf-8?b?IOacn++8mlJ1c3TjgIHmlbDmja7lupPkuI4=?=\n"
              " =?utf-8?b?5YmN56uv?=\n" + date +
              "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\nHello world this is plain\n")},
        // 13: a message that is nothing but an invitation
        {"02-Mar-2026 08:00:00 +0000",
         crlf("From: a@example.org\nSubject: invite\n" + date +
              "Content-Type: text/calendar; method=REQUEST; name=\"invite.ics\"\n\nBEGIN:VCALENDAR\nEND:VCALENDAR\n")},
    };
    seed_dated(account, mails);
    core::InMemoryCredentialStore store;
    auto intake = fetch_imap_messages(account, std::nullopt, {}, store);
    ASSERT_TRUE(intake.has_value()) << intake.error();
    const auto& m = intake->messages;
    ASSERT_EQ(m.size(), mails.size());

    EXPECT_EQ(m[0].header.received_at.to_rfc3339(), "2026-03-05T01:30:00Z");
    EXPECT_EQ(m[1].header.received_at.to_rfc3339(), "2025-07-08T00:45:00Z");
    EXPECT_EQ(m[2].header.received_at.to_rfc3339(), "2026-03-02T08:00:00Z");

    EXPECT_EQ(m[2].body.text, "Hello, this is plain text!\nSecond line.");
    EXPECT_EQ(m[3].body.text, "As written.");

    struct Listed {
        uint32_t uid;
        std::string path, filename, type;
        size_t size;
    };
    const std::vector<Listed> listed = {
        {5, "1", "image001.png", "image/png", 70},
        {6, "1", "a.gif", "image/gif", 42},
        {7, "1", "b.gif", "image/gif", 42},
    };
    for (const auto& l : listed) {
        SCOPED_TRACE(l.filename);
        const auto& body = m[l.uid - 1].body;
        ASSERT_EQ(body.attachments.size(), 1u);
        EXPECT_EQ(body.attachments[0].part_path, l.path);
        EXPECT_EQ(body.attachments[0].filename, l.filename);
        EXPECT_EQ(body.attachments[0].mime_type, l.type);
        EXPECT_EQ(body.attachments[0].size_bytes, l.size);
        auto got = fetch_imap_attachment_by_uid(account, l.uid, l.path, store);
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(got->data.size(), l.size);
        EXPECT_EQ(base64_encode(got->data), l.type == "image/png" ? png_b64 : gif_b64);
    }
    EXPECT_EQ(m[4].body.html, "<p>Regards</p>");
    EXPECT_EQ(m[6].body.text, "odd subtype");

    EXPECT_EQ(m[7].body.text, "您好，這是一封測試郵件。");
    EXPECT_EQ(m[8].body.text, "会议时间改到明天下午三点，请准时参加。");

    EXPECT_EQ(m[9].header.sender, "\"Bazika, Pavel\" <pavel.bazika@example.cz>");
    EXPECT_EQ(m[10].header.sender, "\"Pavel \\\"PB\\\" Bazika\" <pavel.bazika@example.cz>");

    EXPECT_EQ(m[11].header.subject, "技术周刊 第 3 期：Rust、数据库与前端");
    EXPECT_EQ(m[11].header.sender, "a前端 <a@example.org>");
    EXPECT_EQ(m[11].body.text, "Hello world this is plain");
    ASSERT_EQ(m[12].body.attachments.size(), 1u);
    EXPECT_EQ(m[12].body.attachments[0].filename, "invite.ics");
    auto invite = fetch_imap_attachment_by_uid(account, 13, m[12].body.attachments[0].part_path, store);
    ASSERT_TRUE(invite.has_value()) << invite.error();
    EXPECT_EQ(invite->data, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
}

// A hostile sender's one image referenced hundreds of times: each reference past the first repeats the
// image only within a bound, so the body stays a few megabytes instead of hundreds.
TEST(ImapIntake, AnInlineImageReferencedHundredsOfTimesStaysBounded) {
    PELLORA_REQUIRE_IMAP();
    auto user = testing::new_imap_user();
    auto account = testing::imap_account(user);
    std::string image(1u << 20, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 7919u) >> 3);
    std::string image_b64 = base64_encode(image);
    std::string folded;
    for (size_t i = 0; i < image_b64.size(); i += 76) folded += image_b64.substr(i, 76) + "\n";
    std::string html = "<p>logo <img src=\"cid:logo@x\"> <img src=\"cid:logo@x\"> <img src=\"cid:logo@x\"></p>";
    for (int i = 0; i < 300; ++i) html += "<img src=\"cid:big@x\">";
    const std::string mail = crlf(multipart("related", "r",
                                            {text_part("text/html", html),
                                             base64_part("Content-Type: image/png\nContent-ID: <logo@x>\n", "iVBORw0KGgo="),
                                             base64_part("Content-Type: image/png\nContent-ID: <big@x>\n", folded)},
                                            "From: a@example.org\nSubject: many references\nMessage-ID: <many@x>\n"));
    const auto m = intake_of(account, {mail});
    ASSERT_EQ(m.size(), 1u);
    const auto& resolved = m[0].body.html;
    ASSERT_TRUE(resolved.has_value());
    auto count = [&](std::string_view needle) {
        size_t n = 0;
        for (size_t at = resolved->find(needle); at != std::string::npos; at = resolved->find(needle, at + 1)) ++n;
        return n;
    };
    // Compared as flags: a failure must not print megabytes of base64.
    EXPECT_LT(resolved->size(), 8u << 20) << "html of " << resolved->size() << " bytes";
    EXPECT_EQ(count("data:image/png;base64,iVBORw0KGgo="), 3u);  // a small image repeated stays whole
    EXPECT_GE(count("data:image/png;base64," + image_b64.substr(0, 64)), 1u);
    EXPECT_GT(count("src=\"cid:big@x\""), 290u);
}

TEST(ImapIntake, CursorRoadAndTheCap) {
    PELLORA_REQUIRE_IMAP();
    auto user = testing::new_imap_user();
    auto account = testing::imap_account(user);
    std::vector<std::string> messages;
    for (int i = 1; i <= 55; ++i) messages.push_back(simple_message(i));
    seed(account, messages);
    core::InMemoryCredentialStore store;

    struct Case {
        std::string name;
        std::optional<std::string> cursor;
        std::vector<std::string> expected;
        std::optional<uint32_t> cursor_uid;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"first sync takes the newest 50", std::nullopt, uid_range(6, 55), 55, "共 50 封"},
        {"a cursor that is not a number counts as none", "abc", uid_range(6, 55), 55, "共 50 封"},
        {"past the cursor the oldest come first", "2", uid_range(3, 52), 52, "共 50 封"},
        {"the rest on the next sync", "52", uid_range(53, 55), 55, "共 3 封"},
        {"nothing new: the highest UID the server answers with is dropped", "55", {}, std::nullopt, "无新邮件"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        account.last_seen_uid = c.cursor;
        Recorder rec;
        auto intake = fetch_imap_messages(account, std::nullopt, rec.fn(), store);
        ASSERT_TRUE(intake.has_value()) << intake.error();
        EXPECT_EQ(uids_of(*intake), c.expected);
        EXPECT_EQ(intake->cursor_uid, c.cursor_uid);
        EXPECT_EQ(rec.detail_of("fetching"), c.detail);
    }

}

TEST(ImapIntake, TheCursorIsKeptWithItsUidValidity) {
    PELLORA_REQUIRE_IMAP();
    auto user = testing::new_imap_user();
    auto account = testing::imap_account(user);
    seed(account, {simple_message(1), simple_message(2), simple_message(3)});
    core::InMemoryCredentialStore store;

    auto first = fetch_imap_messages(account, std::nullopt, {}, store);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(first->uid_validity.has_value());
    EXPECT_FALSE(first->uid_validity_changed);
    for (const auto& m : first->messages) EXPECT_EQ(m.header.uid_validity, first->uid_validity);
    advance_uid_cursor(account, *first);
    EXPECT_EQ(account.last_seen_uid, "3");
    EXPECT_EQ(account.uid_validity, first->uid_validity);

    // The account goes through the store as JSON and comes back with both.
    auto stored = core::from_json_text<core::MailboxAccount>(core::to_json_text(account).value()).value();
    EXPECT_EQ(stored, account);
    auto again = fetch_imap_messages(stored, std::nullopt, {}, store);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(again->messages.empty());
    advance_uid_cursor(stored, *again);
    EXPECT_EQ(stored.last_seen_uid, "3");

    // Under another UIDVALIDITY the stored cursor meant other messages: it is not used, and the new one
    // replaces it rather than the higher of the two.
    stored.last_seen_uid = "54";
    stored.uid_validity = *first->uid_validity + 1;
    auto changed = fetch_imap_messages(stored, std::nullopt, {}, store);
    ASSERT_TRUE(changed.has_value()) << changed.error();
    EXPECT_TRUE(changed->uid_validity_changed);
    EXPECT_EQ(uids_of(*changed), uid_range(1, 3));
    advance_uid_cursor(stored, *changed);
    EXPECT_EQ(stored.last_seen_uid, "3");
    EXPECT_EQ(stored.uid_validity, first->uid_validity);
}

TEST(ImapIntakeCursor, AdvanceTable) {
    struct Case {
        std::string name;
        std::optional<std::string> stored_cursor;
        std::optional<uint32_t> stored_validity;
        std::optional<uint32_t> taken;
        std::optional<uint32_t> server_validity;
        bool changed;
        std::optional<std::string> cursor;
        std::optional<uint32_t> validity;
    };
    const std::vector<Case> cases = {
        {"first sync", std::nullopt, std::nullopt, 9, 5, false, "9", 5},
        {"first sync of an empty inbox", std::nullopt, std::nullopt, std::nullopt, 5, false, std::nullopt, 5},
        {"moves up", "4", 5, 9, 5, false, "9", 5},
        {"never moves down (since-date sync)", "12", 5, 9, 5, false, "12", 5},
        {"nothing new keeps the cursor", "12", 5, std::nullopt, 5, false, "12", 5},
        {"unreadable cursor and nothing new stays as it was", "abc", 5, std::nullopt, 5, false, "abc", 5},
        {"stored before UIDVALIDITY was kept", "4", std::nullopt, 9, 5, false, "9", 5},
        {"server reports none: the stored value stays", "4", 5, 9, std::nullopt, false, "9", 5},
        {"changed: what this intake took", "54", 5, 3, 6, true, "3", 6},
        {"changed and nothing taken: no cursor", "54", 5, std::nullopt, 6, true, std::nullopt, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::MailboxAccount account;
        account.last_seen_uid = c.stored_cursor;
        account.uid_validity = c.stored_validity;
        ImapIntake intake;
        intake.cursor_uid = c.taken;
        intake.uid_validity = c.server_validity;
        intake.uid_validity_changed = c.changed;
        advance_uid_cursor(account, intake);
        EXPECT_EQ(account.last_seen_uid, c.cursor);
        EXPECT_EQ(account.uid_validity, c.validity);
    }
}

TEST(ImapIntake, SinceDateSearchesByDateAndIgnoresTheCursor) {
    PELLORA_REQUIRE_IMAP();
    auto user = testing::new_imap_user();
    auto account = testing::imap_account(user);
    seed(account, {simple_message(1), simple_message(2)});
    account.last_seen_uid = "2";
    core::InMemoryCredentialStore store;
    // The server's internal date of an appended message is the day of the APPEND.
    auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    auto yesterday = std::chrono::year_month_day{today - std::chrono::days{1}};
    auto intake = fetch_imap_messages(account, yesterday, {}, store);
    ASSERT_TRUE(intake.has_value()) << intake.error();
    EXPECT_EQ(uids_of(*intake), uid_range(1, 2));

    Recorder rec;
    auto later = fetch_imap_messages(account, std::chrono::year_month_day{today + std::chrono::days{2}}, rec.fn(), store);
    ASSERT_TRUE(later.has_value()) << later.error();
    EXPECT_TRUE(later->messages.empty());
    EXPECT_EQ(rec.detail_of("fetching"), "无新邮件");
}

// A text GMime makes no message of is taken in as its plain text; only one of nothing but white space is
// skipped, and the rest go on.
TEST(ImapIntake, AMessageThatDoesNotParseIsSkippedAndTheRestGoOn) {
    PELLORA_REQUIRE_IMAP();
    auto user = testing::new_imap_user();
    auto account = testing::imap_account(user);
    seed(account, {simple_message(1), "garbage without colon\r\n\r\nx\r\n", " \r\n\t\r\n", simple_message(4)});
    core::InMemoryCredentialStore store;
    auto intake = fetch_imap_messages(account, std::nullopt, {}, store);
    ASSERT_TRUE(intake.has_value()) << intake.error();
    EXPECT_EQ(uids_of(*intake), (std::vector<std::string>{"1", "2", "4"}));
    EXPECT_EQ(intake->messages[1].header.subject, "(无主题)");
    EXPECT_EQ(intake->messages[1].header.sender, "未知发件人");
    EXPECT_EQ(intake->messages[1].body.text, "garbage without colon\n\nx");
    ASSERT_EQ(intake->failures.size(), 1u);
    EXPECT_EQ(intake->failures[0].uid, 3u);
    EXPECT_TRUE(intake->failures[0].text.starts_with("解析邮件 3 失败：")) << intake->failures[0].text;
    EXPECT_EQ(intake->cursor_uid, 4u);
}

TEST(ImapIntakeFake, OutOfOrderAnswersAreSortedAndBodilessOnesSkipped) {
    PELLORA_REQUIRE_IMAP();
    nlohmann::json script = {
        {"messages", {{"3", simple_message(3)}, {"1", simple_message(1)}, {"2", simple_message(2)}}},
        {"fetch_order", "desc"},
        {"unsolicited", {"* 9 FETCH (FLAGS (\\Seen))"}},
    };
    FakeImap server(script);
    auto account = fake_account(server.port());
    core::InMemoryCredentialStore store;
    auto intake = fetch_imap_messages(account, std::nullopt, {}, store);
    ASSERT_TRUE(intake.has_value()) << intake.error();
    EXPECT_EQ(uids_of(*intake), uid_range(1, 3));
    auto cmds = server.commands();
    ASSERT_GE(cmds.size(), 5u);
    EXPECT_TRUE(cmds[2].ends_with(" UID SEARCH ALL")) << cmds[2];
    EXPECT_TRUE(cmds[3].ends_with(" UID FETCH 1,2,3 (UID INTERNALDATE BODY.PEEK[])")) << cmds[3];
    EXPECT_TRUE(cmds[4].ends_with(" LOGOUT"));
}

TEST(ImapIntakeFake, SearchAndFetchFailuresEndTheIntakeWithoutLogout) {
    PELLORA_REQUIRE_IMAP();
    struct Case {
        std::string name;
        nlohmann::json responses;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"search refused", {{"UID SEARCH", {"{tag} NO [SERVERBUG] broken"}}}, "搜索新邮件失败：服务器拒绝（NO）：[SERVERBUG] broken"},
        {"fetch refused", {{"UID FETCH", {"{tag} BAD no"}}}, "从 localhost 拉取邮件失败：服务器报告命令错误（BAD）：no"},
        {"server goes silent during the fetch", {{"UID FETCH", {"SILENT"}}}, "从 localhost 拉取邮件失败：读取超时"},
    };
    ImapOptions quick;
    quick.timeouts.read = std::chrono::milliseconds(400);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeImap server(nlohmann::json{{"messages", {{"1", simple_message(1)}}}, {"responses", c.responses}});
        auto account = fake_account(server.port());
        core::InMemoryCredentialStore store;
        auto intake = fetch_imap_messages(account, std::nullopt, {}, store, quick);
        ASSERT_FALSE(intake.has_value());
        EXPECT_EQ(intake.error(), c.prefix);
        for (const auto& cmd : server.commands()) EXPECT_FALSE(cmd.ends_with(" LOGOUT"));
    }
}

TEST(ImapIntakeFake, DeeplyNestedFetchDataFailsThatResponseInsteadOfTheProcess) {
    PELLORA_REQUIRE_IMAP();
    // An unknown item whose value opens far more lists than any body structure ever does.
    std::string deep = "* 1 FETCH (UID 5 BODYSTRUCTURE " + std::string(200'000, '(');
    FakeImap server(nlohmann::json{{"messages", {{"5", simple_message(5)}}},
                                   {"responses", {{"UID FETCH", {deep, "{tag} OK Fetch completed"}}}}});
    auto account = fake_account(server.port());
    core::InMemoryCredentialStore store;
    auto intake = fetch_imap_messages(account, std::nullopt, {}, store);
    ASSERT_FALSE(intake.has_value());
    EXPECT_TRUE(intake.error().starts_with("从 localhost 拉取邮件失败：无法解析服务器响应（lists nested deeper than")) << intake.error();
    EXPECT_LT(intake.error().size(), 400u);
}

}  // namespace
}  // namespace pellora::app

namespace pellora::app {
namespace {

// A UID that the server lists but does not hand over whole holds the cursor below it, so the next sync
// asks for it again; only the caller's giving up lets the cursor pass it.
TEST(ImapIntakeFake, TheCursorStopsBelowAUidThatDidNotArriveWhole) {
    PELLORA_REQUIRE_IMAP();
    struct Case {
        std::string name;
        nlohmann::json withhold;
        nlohmann::json flags_only;
        std::vector<std::string> arrived;
        std::vector<uint32_t> missing;
        std::optional<std::string> cursor;
        std::set<uint32_t> given_up;
        std::optional<std::string> cursor_given_up;
    };
    const std::vector<Case> cases = {
        {"UID 2 left out of the answer", {2}, nlohmann::json::array(), {"1", "3"}, {2}, "1", {2}, "3"},
        {"FLAGS only for all three", nlohmann::json::array(), {1, 2, 3}, {}, {1, 2, 3}, std::nullopt, {1}, "1"},
        {"FLAGS only for the last", nlohmann::json::array(), {3}, {"1", "2"}, {3}, "2", {3}, "3"},
        {"everything came", nlohmann::json::array(), nlohmann::json::array(), {"1", "2", "3"}, {}, "3", {}, "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeImap server(nlohmann::json{
            {"messages", {{"1", simple_message(1)}, {"2", simple_message(2)}, {"3", simple_message(3)}}},
            {"withhold", c.withhold},
            {"flags_only", c.flags_only}});
        auto account = fake_account(server.port());
        core::InMemoryCredentialStore store;
        auto intake = fetch_imap_messages(account, std::nullopt, {}, store);
        ASSERT_TRUE(intake.has_value()) << intake.error();
        EXPECT_EQ(uids_of(*intake), c.arrived);
        std::vector<uint32_t> missing;
        for (const auto& m : intake->missing) missing.push_back(m.uid);
        EXPECT_EQ(missing, c.missing);
        for (const auto& m : intake->missing) EXPECT_FALSE(m.reason.empty());
        auto moved = account;
        advance_uid_cursor(moved, *intake);
        EXPECT_EQ(moved.last_seen_uid, c.cursor);
        auto passed = account;
        advance_uid_cursor(passed, *intake, c.given_up);
        EXPECT_EQ(passed.last_seen_uid, c.cursor_given_up);
    }
}

// Past the cursor the server is asked only for a range as wide as a round takes, widened while it finds
// too little; the last range reaches the highest UID there can be so that nothing above UIDNEXT is missed.
TEST(ImapIntakeFake, ABacklogRoundAsksForARangeNotTheWholeTail) {
    PELLORA_REQUIRE_IMAP();
    struct Case {
        std::string name;
        std::vector<int> uids;
        std::string cursor;
        int uidnext;
        std::vector<std::string> searches;
        std::vector<std::string> fetched;
    };
    std::vector<int> dense;
    for (int i = 1; i <= 300; ++i) dense.push_back(i);
    const std::vector<Case> cases = {
        {"a dense backlog: one range of 50", dense, "2", 301, {"UID SEARCH UID 3:52"}, uid_range(3, 52)},
        {"sparse UIDs: the range widens", {10, 500, 900}, "5", 901,
         {"UID SEARCH UID 6:55", "UID SEARCH UID 56:255", "UID SEARCH UID 256:4294967295"}, {"10", "500", "900"}},
        {"a short tail: the last range at once", dense, "280", 301, {"UID SEARCH UID 281:4294967295"},
         uid_range(281, 300)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json messages = nlohmann::json::object();
        for (int u : c.uids) messages[std::to_string(u)] = simple_message(u);
        FakeImap server(nlohmann::json{{"messages", messages}, {"uidnext", c.uidnext}});
        auto account = fake_account(server.port());
        account.last_seen_uid = c.cursor;
        core::InMemoryCredentialStore store;
        auto intake = fetch_imap_messages(account, std::nullopt, {}, store);
        ASSERT_TRUE(intake.has_value()) << intake.error();
        EXPECT_EQ(uids_of(*intake), c.fetched);
        std::vector<std::string> searches;
        for (const auto& cmd : server.commands()) {
            auto at = cmd.find(" UID SEARCH ");
            if (at != std::string::npos) searches.push_back(cmd.substr(at + 1));
        }
        EXPECT_EQ(searches, c.searches);
    }
}

// A mail of about `size` bytes: the simple one with a long body.
std::string padded_message(int n, size_t size) {
    return simple_message(n) + crlf(std::string(size, 'x') + "\n");
}

TEST(ImapIntakeFake, UntaggedLinesOfUnknownExtensionsAreSkipped) {
    PELLORA_REQUIRE_IMAP();
    FakeImap server(nlohmann::json{
        {"messages", {{"1", simple_message(1)}, {"2", simple_message(2)}}},
        {"unsolicited", {"* XAPPLEPUSH something", "* 4 XSTATE (a b)", "* XDATA {3}\r\nabc"}},
    });
    auto account = fake_account(server.port());
    core::InMemoryCredentialStore store;
    auto intake = fetch_imap_messages(account, std::nullopt, {}, store);
    ASSERT_TRUE(intake.has_value()) << intake.error();
    EXPECT_EQ(uids_of(*intake), uid_range(1, 2));
}

// A server that stops in the middle of a FETCH, or only drips a byte now and then: the round ends once the
// conversation has not moved for the stall limit, and the mail that came whole before is kept, the cursor
// below the first that did not come.
TEST(ImapIntakeFake, AServerThatStopsEndsTheRoundAndWhatCameWholeIsKept) {
    PELLORA_REQUIRE_IMAP();
    nlohmann::json messages = nlohmann::json::object();
    for (int i = 1; i <= 5; ++i) messages[std::to_string(i)] = padded_message(i, 1000);
    const std::vector<std::pair<std::string, nlohmann::json>> cases = {
        {"stops", {{"after", 3500}, {"stop", true}}},
        {"drips", {{"after", 3500}, {"every", 0.2}}},
    };
    for (const auto& [name, trickle] : cases) {
        SCOPED_TRACE(name);
        FakeImap server(nlohmann::json{{"messages", messages}, {"trickle", trickle}});
        auto account = fake_account(server.port());
        core::InMemoryCredentialStore store;
        ImapOptions options;  // every single read is answered well within the minute
        options.timeouts.stall = std::chrono::milliseconds(1500);
        const auto start = std::chrono::steady_clock::now();
        auto intake = fetch_imap_messages(account, std::nullopt, {}, store, options);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(intake.has_value()) << intake.error();
        EXPECT_EQ(intake->interrupted, "从 localhost 拉取邮件失败：服务器响应过慢");
        const auto whole = intake->messages.size();
        ASSERT_GE(whole, 1u);
        ASSERT_LT(whole, 5u);
        EXPECT_EQ(uids_of(*intake), uid_range(1, static_cast<int>(whole)));
        EXPECT_TRUE(intake->missing.empty()) << "a cut round is no miss of the server's";
        advance_uid_cursor(account, *intake);
        EXPECT_EQ(account.last_seen_uid, std::to_string(whole));
        EXPECT_LT(took, std::chrono::seconds(5));
    }
}

// A slow link that keeps sending is never cut, however long the mail takes.
TEST(ImapIntakeFake, ASlowButSteadyLinkBringsALargeMailWhole) {
    PELLORA_REQUIRE_IMAP();
    const std::string large = padded_message(1, 96 * 1024);
    FakeImap server(nlohmann::json{{"messages", {{"1", large}}},
                                   {"trickle", {{"after", 0}, {"every", 0.25}, {"chunk", 8192}}}});
    auto account = fake_account(server.port());
    core::InMemoryCredentialStore store;
    ImapOptions options;
    options.timeouts.stall = std::chrono::milliseconds(1000);
    const auto start = std::chrono::steady_clock::now();
    auto intake = fetch_imap_messages(account, std::nullopt, {}, store, options);
    ASSERT_TRUE(intake.has_value()) << intake.error();
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500)) << "three stall limits";
    EXPECT_FALSE(intake->interrupted);
    ASSERT_EQ(uids_of(*intake), uid_range(1, 1));
    ASSERT_TRUE(intake->messages[0].body.text);
    EXPECT_GT(intake->messages[0].body.text->size(), 96u * 1024);
}

TEST(ImapIntakeFake, TheStallLimitMovesWithWhatArrives) {
    const std::chrono::steady_clock::time_point t0{};
    using ms = std::chrono::milliseconds;
    StallLimit limit;
    limit.window = ms(1500);
    limit.min_bytes = 4096;
    StallClock clock(limit, t0);
    EXPECT_EQ(clock.end(), t0 + ms(1500));
    clock.moved(4000, t0 + ms(1000));
    EXPECT_EQ(clock.end(), t0 + ms(1500)) << "not enough yet";
    clock.moved(100, t0 + ms(1200));
    EXPECT_EQ(clock.end(), t0 + ms(2700));
    // The production limit passes a link of 3.5 KB/s.
    const NetTimeouts production;
    EXPECT_LT(production.stall_bytes, 3500u * static_cast<size_t>(production.stall.count()) / 1000);
}

// Only what the server sends moves the limit, and over the long window it must keep a small rate: a
// server that sends 4 KiB every 119 s is cut within the crawl window, a 100 kbit/s link brings 20 MB.
TEST(ImapIntakeFake, TheStallLimitWantsARateFromTheServerOverTheLongWindow) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const NetTimeouts production;
    const StallLimit limit = StallLimit::from(production);
    const std::chrono::steady_clock::time_point t0{};
    struct Case {
        std::string name;
        uint64_t chunk;
        milliseconds every;
        uint64_t total;
        bool cut;
    };
    const std::vector<Case> cases = {
        {"4 KiB every 119 s", 4096, seconds(119), 1u << 20, true},
        {"100 kbit/s for a 20 MB mail", 12'500, seconds(1), 20u << 20, false},
        {"3.5 KB/s", 3500, seconds(1), 4u << 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StallClock clock(limit, t0);
        auto now = t0;
        bool cut = false;
        for (uint64_t got = 0; got < c.total; got += c.chunk) {
            now += c.every;
            if (now >= clock.end()) {
                cut = true;
                break;
            }
            clock.moved(c.chunk, now);
        }
        EXPECT_EQ(cut, c.cut);
        if (cut) {
            EXPECT_LE(now - t0, production.crawl + c.every) << "within the crawl window";
        }
    }
}

// A scripted byte stream: the server's answer comes in pieces, each read moving the injected clock on.
class TrickleStream final : public ByteStream {
public:
    TrickleStream(std::string data, size_t piece, std::function<void()> on_read)
        : data_(std::move(data)), piece_(piece), on_read_(std::move(on_read)) {}
    IoResult<size_t> read_some(char* buffer, size_t size) override {
        on_read_();
        if (at_ >= data_.size()) return std::unexpected(IoError{std::string(kClosedByPeer)});
        const size_t n = std::min({size, piece_, data_.size() - at_});
        std::memcpy(buffer, data_.data() + at_, n);
        at_ += n;
        return n;
    }
    IoResult<void> write_all(std::string_view bytes) override {
        written += bytes.size();
        return {};
    }
    size_t written = 0;

private:
    std::string data_;
    size_t piece_;
    size_t at_ = 0;
    std::function<void()> on_read_;
};

// The client's own writes are no progress, and a server that crawls below the rate ends the conversation
// as a stall: the clock is the test's, so nothing waits.
TEST(ImapIntakeFake, OnlyWhatTheServerSendsKeepsAConversationGoing) {
    using std::chrono::seconds;
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    NetTimeouts t;
    t.clock = [now] { return *now; };
    {
        SCOPED_TRACE("the client writes, the server is silent");
        auto stream = std::make_unique<TrickleStream>("", 1, [] {});
        BufferedStream io(std::move(stream));
        io.set_stall_limit(StallLimit::from(t));
        for (int i = 0; i < 10; ++i) {
            *now += seconds(30);
            io.write(std::string(8192, 'a'));
            ASSERT_TRUE(io.flush());
        }
        auto r = io.read_line();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, kTooSlowText);
    }
    {
        SCOPED_TRACE("4 KiB every 119 s");
        *now = {};
        auto stream = std::make_unique<TrickleStream>(std::string(1u << 20, 'x'), 4096, [now] { *now += seconds(119); });
        BufferedStream io(std::move(stream));
        io.set_stall_limit(StallLimit::from(t));
        std::string got;
        auto r = io.read_exact(1u << 20, got);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, kTooSlowText);
        EXPECT_LE(got.size(), 6u * 4096) << "cut within the crawl window of 600 s";
    }
}

// A server that keeps sending, just below the rate the crawl window asks for: the round ends as a stall and
// keeps what came whole. The clock is the test's and moves on each time it is read, so nothing waits.
TEST(ImapIntakeFake, AServerThatCrawlsBelowTheRateEndsTheRoundAndWhatCameWholeIsKept) {
    PELLORA_REQUIRE_IMAP();
    nlohmann::json messages = nlohmann::json::object();
    for (int i = 1; i <= 5; ++i) messages[std::to_string(i)] = padded_message(i, 8000);
    FakeImap server(
        nlohmann::json{{"messages", messages}, {"trickle", {{"after", 9000}, {"every", 0.002}, {"chunk", 512}}}});
    auto account = fake_account(server.port());
    core::InMemoryCredentialStore store;
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    ImapOptions options;
    options.timeouts.clock = [now] { return *now += std::chrono::seconds(1); };
    options.timeouts.crawl = std::chrono::seconds(120);
    options.timeouts.crawl_bytes = 60 * 1024;
    options.timeouts.stall_bytes = 256;
    auto intake = fetch_imap_messages(account, std::nullopt, {}, store, options);
    ASSERT_TRUE(intake.has_value()) << intake.error();
    EXPECT_EQ(intake->interrupted, "从 localhost 拉取邮件失败：服务器响应过慢");
    const auto whole = intake->messages.size();
    std::printf("[figures] a server crawling below the rate: on server 5, stored %zu, stored twice 0, never %zu "
                "(the next round brings them)\n",
                whole, 5 - whole);
    ASSERT_GE(whole, 1u);
    ASSERT_LT(whole, 5u);
    EXPECT_EQ(uids_of(*intake), uid_range(1, static_cast<int>(whole)));
    advance_uid_cursor(account, *intake);
    EXPECT_EQ(account.last_seen_uid, std::to_string(whole));
}

// A fake server whose searches up to the top answer nothing: new mail still comes, found below UIDNEXT,
// and the round says how much waits while UIDNEXT is above the cursor.
TEST(ImapIntakeFake, NewMailArrivesFromAServerWhoseSearchToTheTopAnswersNothing) {
    PELLORA_REQUIRE_IMAP();
    struct Case {
        std::string name;
        nlohmann::json broken;
        int mails;
        std::vector<size_t> rounds;  // mail each round brings
    };
    const std::vector<Case> cases = {
        {"\"*\" answers nothing, 6 on the server", {{"search_star_empty", true}}, 6, {5, 0}},
        {"the top answers nothing, 6 on the server", {{"search_empty_above", 6}}, 6, {5, 0}},
        {"the top answers nothing, 60 new", {{"search_empty_above", 61}}, 61, {50, 10, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json script = c.broken;
        script["messages"] = nlohmann::json::object();
        for (int i = 1; i <= c.mails; ++i) script["messages"][std::to_string(i)] = simple_message(i);
        script["uidnext"] = c.mails + 1;
        FakeImap server(script);
        auto account = fake_account(server.port());
        account.last_seen_uid = "1";
        core::InMemoryCredentialStore store;
        size_t stored = 0;
        for (size_t round = 0; round < c.rounds.size(); ++round) {
            SCOPED_TRACE(round);
            auto intake = fetch_imap_messages(account, std::nullopt, {}, store);
            ASSERT_TRUE(intake.has_value()) << intake.error();
            EXPECT_EQ(intake->messages.size(), c.rounds[round]);
            stored += intake->messages.size();
            advance_uid_cursor(account, *intake);
            // Not up to date while UIDNEXT is above the cursor.
            const bool behind = parse_uid_cursor(account.last_seen_uid) < static_cast<uint32_t>(c.mails);
            EXPECT_EQ(intake->left_on_server > 0, behind) << intake->left_on_server;
        }
        std::printf("[figures] %s: on server %d (1 stored before), stored %zu, stored twice 0, never %zu\n",
                    c.name.c_str(), c.mails - 1, stored, static_cast<size_t>(c.mails - 1) - stored);
        EXPECT_EQ(stored, static_cast<size_t>(c.mails - 1));
        EXPECT_EQ(account.last_seen_uid, std::to_string(c.mails));
    }
}

// A large mail trickling in is reported as it comes: the bytes so far, of how many, and which mail.
TEST(ImapIntakeFake, ALargeMailIsReportedAsItDownloads) {
    PELLORA_REQUIRE_IMAP();
    const std::string large = padded_message(2, 600 * 1024);
    FakeImap server(nlohmann::json{{"messages", {{"1", simple_message(1)}, {"2", large}}},
                                   {"trickle", {{"after", 2000}, {"every", 0.001}, {"chunk", 32768}}}});
    auto account = fake_account(server.port());
    core::InMemoryCredentialStore store;
    ImapOptions options;
    options.large_mail_bytes = 256 * 1024;
    Recorder progress;
    auto intake = fetch_imap_messages(account, std::nullopt, progress.fn(), store, options);
    ASSERT_TRUE(intake.has_value()) << intake.error();
    ASSERT_EQ(uids_of(*intake), uid_range(1, 2));
    std::vector<std::string> downloads;
    for (const auto& r : progress.reports)
        if (r.stage == "downloading") downloads.push_back(r.detail.value_or(""));
    ASSERT_GE(downloads.size(), 3u);
    const std::string total = fmt::format("{:.1f} MB", static_cast<double>(large.size()) / (1024.0 * 1024.0));
    EXPECT_EQ(downloads.front(), "正在下载 1 封大邮件（UID 2） 0 MB / " + total);
    EXPECT_EQ(downloads.back(), fmt::format("正在下载 1 封大邮件（UID 2） {0} / {0}", total));
    EXPECT_EQ(intake->messages[1].header.raw_size, large.size());
}

// BYE after three of five: the three are kept, the cursor passes them, and the next round brings the rest.
TEST(ImapIntakeFake, AByeInTheMiddleOfAFetchKeepsWhatCame) {
    PELLORA_REQUIRE_IMAP();
    nlohmann::json messages = nlohmann::json::object();
    for (int i = 1; i <= 5; ++i) messages[std::to_string(i)] = simple_message(i);
    FakeImap server(nlohmann::json{{"messages", messages}, {"bye_after", 3}, {"uidnext", 6}});
    auto account = fake_account(server.port());
    core::InMemoryCredentialStore store;
    auto first = fetch_imap_messages(account, std::nullopt, {}, store);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(uids_of(*first), uid_range(1, 3));
    ASSERT_TRUE(first->interrupted);
    EXPECT_NE(first->interrupted->find("Server shutting down"), std::string::npos) << *first->interrupted;
    advance_uid_cursor(account, *first);
    EXPECT_EQ(account.last_seen_uid, "3");
    auto second = fetch_imap_messages(account, std::nullopt, {}, store);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(uids_of(*second), uid_range(4, 5));
    EXPECT_FALSE(second->interrupted);
}

// Stored UIDs are never asked for again and do not count towards a round's cap: a since-date pull takes
// the newest it has not stored (an earlier date reaches earlier mail), and a backlog round passes the
// stored UIDs without fetching them. The fake answers every SEARCH with the whole mailbox.
TEST(ImapIntakeFake, StoredUidsAreLeftOutBeforeTheCap) {
    PELLORA_REQUIRE_IMAP();
    nlohmann::json messages = nlohmann::json::object();
    for (int i = 1; i <= 520; ++i) messages[std::to_string(i)] = simple_message(i);
    FakeImap server(nlohmann::json{{"messages", messages}, {"uidvalidity", 9}, {"uidnext", 521}});
    auto account = fake_account(server.port());
    account.uid_validity = 9;
    core::InMemoryCredentialStore store;
    std::set<uint32_t> stored;
    StoredMailLookup lookup;
    lookup.uids = [&](uint32_t validity, uint32_t above) -> std::expected<std::vector<uint32_t>, std::string> {
        EXPECT_EQ(validity, 9u);
        std::vector<uint32_t> out;
        for (uint32_t u : stored)
            if (u > above) out.push_back(u);
        return out;
    };
    const auto since = std::chrono::year_month_day{std::chrono::year{2026}, std::chrono::month{2}, std::chrono::day{1}};
    auto take = [&](std::optional<std::chrono::year_month_day> date) {
        auto intake = fetch_imap_messages(account, date, {}, store, {}, nullptr, lookup);
        EXPECT_TRUE(intake.has_value()) << (intake ? "" : intake.error());
        if (!intake) return ImapIntake{};
        for (const auto& m : intake->messages) stored.insert(static_cast<uint32_t>(std::stoul(m.header.message_uid)));
        return std::move(*intake);
    };
    auto first = take(since);
    EXPECT_EQ(uids_of(first), uid_range(21, 520));
    EXPECT_EQ(first.left_on_server, 20u);
    EXPECT_FALSE(first.cursor_uid) << "a pull does not move the cursor";
    auto second = take(since);
    EXPECT_EQ(uids_of(second), uid_range(1, 20));
    EXPECT_EQ(second.left_on_server, 0u);

    // Past a cursor: stored UIDs are passed, not fetched.
    stored = {3, 4, 5, 6};
    account.last_seen_uid = "1";
    auto backlog = fetch_imap_messages(account, std::nullopt, {}, store, {}, nullptr, lookup);
    ASSERT_TRUE(backlog.has_value()) << backlog.error();
    std::vector<std::string> expected{"2"};
    for (auto& u : uid_range(7, 55)) expected.push_back(u);
    EXPECT_EQ(uids_of(*backlog), expected);
    EXPECT_EQ(backlog->cursor_uid, 55u);
}

// After a UIDVALIDITY change the stored mail is found on the server again, by Message-ID and without one
// by its headers, each stored mail once; what is older than all stored mail stays out, the rest is read
// oldest first. A history pull right after the change renumbers the same and does not fetch those again.
TEST(ImapIntakeFake, ARebuiltMailboxFindsItsStoredMailAgain) {
    PELLORA_REQUIRE_IMAP();
    auto without_id = [](int n, std::string_view time) {
        return crlf(fmt::format("From: s@example.org\nTo: r@example.org\nSubject: no id\n"
                                "Date: Mon, 02 Mar 2026 {} +0000\n\nbody {}\n",
                                time, n));
    };
    // On the server now: an old mail nobody stored, two copies of one mail without a Message-ID (one
    // stored), a stored mail with one, and two new mails.
    const std::map<int, std::string> server_mail = {{1, without_id(1, "07:00:00")}, {2, without_id(2, "08:10:00")},
                                                    {3, without_id(3, "08:10:00")}, {4, simple_message(4)},
                                                    {5, simple_message(5)}, {6, without_id(6, "08:30:00")}};
    nlohmann::json messages = nlohmann::json::object();
    for (const auto& [uid, raw] : server_mail) messages[std::to_string(uid)] = raw;
    FakeImap server(nlohmann::json{{"messages", messages}, {"uidvalidity", 10}, {"uidnext", 7}});
    auto account = fake_account(server.port());
    account.uid_validity = 9;
    account.last_seen_uid = "40";
    auto stored_event = [&](const std::string& raw, std::string id, std::string old_uid) {
        auto parsed = ParsedMessage::parse(raw);
        EXPECT_TRUE(parsed.has_value());
        auto e = core::MailEvent::from_header(imap_message_from_parsed(account, 0, *parsed).header);
        e.id = std::move(id);
        e.message_uid = std::move(old_uid);
        e.uid_validity = 9;
        return e;
    };
    StoredMailLookup lookup;
    lookup.uids = [](uint32_t, uint32_t) { return std::expected<std::vector<uint32_t>, std::string>{}; };
    lookup.events = [&]() -> std::expected<std::vector<core::MailEvent>, std::string> {
        return std::vector<core::MailEvent>{stored_event(without_id(2, "08:10:00"), "e_no_id", "31"),
                                            stored_event(simple_message(4), "e_m4", "33")};
    };
    core::InMemoryCredentialStore store;
    const std::vector<std::pair<std::string, std::optional<std::chrono::year_month_day>>> cases = {
        {"backlog round", std::nullopt},
        {"history pull", std::chrono::year_month_day{std::chrono::year{2026}, std::chrono::month{1}, std::chrono::day{1}}},
    };
    for (const auto& [name, since] : cases) {
        SCOPED_TRACE(name);
        auto intake = fetch_imap_messages(account, since, {}, store, {}, nullptr, lookup);
        ASSERT_TRUE(intake.has_value()) << intake.error();
        EXPECT_TRUE(intake->uid_validity_changed);
        std::vector<std::pair<std::string, uint32_t>> renumbered;
        for (const auto& r : intake->renumbered) renumbered.emplace_back(r.event_id, r.uid);
        EXPECT_EQ(renumbered, (std::vector<std::pair<std::string, uint32_t>>{{"e_no_id", 2}, {"e_m4", 4}}));
        if (!since) {
            EXPECT_EQ(uids_of(*intake), (std::vector<std::string>{"3", "5", "6"})) << "not 1: older than all stored";
            EXPECT_EQ(intake->cursor_uid, 6u);
        } else {
            EXPECT_EQ(uids_of(*intake), (std::vector<std::string>{"1", "3", "5", "6"}));
        }
    }
}

// An inbox empty at its first sync: the cursor starts below UIDNEXT, so that all the mail that comes
// later is new mail.
TEST(ImapIntakeFake, AnEmptyFirstSyncStartsTheCursorFromUidNext) {
    PELLORA_REQUIRE_IMAP();
    for (int uidnext : {1, 40}) {
        SCOPED_TRACE(uidnext);
        FakeImap server(nlohmann::json{{"messages", nlohmann::json::object()}, {"uidnext", uidnext}});
        auto account = fake_account(server.port());
        core::InMemoryCredentialStore store;
        auto intake = fetch_imap_messages(account, std::nullopt, {}, store);
        ASSERT_TRUE(intake.has_value()) << intake.error();
        EXPECT_TRUE(intake->empty_start);
        advance_uid_cursor(account, *intake);
        EXPECT_EQ(account.last_seen_uid, std::to_string(uidnext - 1));
    }
}

// What a kept session asked ahead serves a backlog's narrower ranges too, and a plan that reaches past the
// range fetched ahead (behind a gap of expunged mail) asks only for the UIDs above it: no mail is
// downloaded twice.
TEST(ImapIntakeFake, MailAskedAheadIsDownloadedOnceForABurstAndPastAGap) {
    PELLORA_REQUIRE_IMAP();
    struct Case {
        const char* name;
        std::vector<uint32_t> uids;  // on the server, past the cursor 3
        std::vector<std::string> later_commands;
        uint32_t first, last;  // the round's mail
    };
    auto range = [](uint32_t lo, uint32_t hi) {
        std::vector<uint32_t> out;
        for (uint32_t u = lo; u <= hi; ++u) out.push_back(u);
        return out;
    };
    const std::vector<Case> cases = {
        {"a burst of 57", range(4, 60), {}, 4, 53},
        {"a gap of six", range(10, 70), {"UID FETCH 54,55,56,57,58,59 (UID INTERNALDATE BODY.PEEK[])"}, 10, 59},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json messages = {{"1", simple_message(1)}, {"2", simple_message(2)}, {"3", simple_message(3)}};
        for (uint32_t u : c.uids) messages[std::to_string(u)] = simple_message(u);
        FakeImap server(nlohmann::json{{"messages", messages}, {"uidnext", c.uids.back() + 1}});
        auto account = fake_account(server.port());
        account.uid_validity = 1;
        core::InMemoryCredentialStore store;
        ImapSessionPool pool;
        account.last_seen_uid = std::to_string(c.uids.back());
        ASSERT_TRUE(fetch_imap_messages(account, std::nullopt, {}, store, {}, &pool).has_value());
        const size_t before = server.commands().size();
        account.last_seen_uid = "3";
        auto round = fetch_imap_messages(account, std::nullopt, {}, store, {}, &pool);
        ASSERT_TRUE(round.has_value()) << round.error();
        ASSERT_EQ(round->messages.size(), c.last - c.first + 1);
        EXPECT_EQ(round->messages.front().header.message_uid, std::to_string(c.first));
        EXPECT_EQ(round->messages.back().header.message_uid, std::to_string(c.last));
        EXPECT_TRUE(round->missing.empty());
        // After the SELECT: the two asked ahead, then only what they did not cover.
        const auto cmds = server.commands();
        std::vector<std::string> asked;
        for (size_t i = before; i < cmds.size(); ++i)
            if (cmds[i].find(" UID ") != std::string::npos) asked.push_back(cmds[i].substr(cmds[i].find(' ') + 1));
        std::vector<std::string> expected = {"UID SEARCH UID 4:4294967295",
                                             "UID FETCH 4:53 (UID INTERNALDATE BODY.PEEK[])"};
        expected.insert(expected.end(), c.later_commands.begin(), c.later_commands.end());
        EXPECT_EQ(asked, expected);
    }
}

// A kept session's round asks its search and fetch behind the SELECT, in the same write; a server that
// answers them side by side (the fetch's answer before the search's) still hands over exactly the mail
// past the cursor, and the session is kept again.
TEST(ImapIntakeFake, ASearchAndFetchAskedBehindTheSelectAreFollowedWhateverTheirOrder) {
    PELLORA_REQUIRE_IMAP();
    FakeImap server(nlohmann::json{
        {"messages", {{"1", simple_message(1)}, {"2", simple_message(2)}, {"3", simple_message(3)}}},
        {"uidnext", 4},
        {"late_search", true}});
    auto account = fake_account(server.port());
    account.uid_validity = 1;
    core::InMemoryCredentialStore store;
    ImapSessionPool pool;
    // Nothing new: the session is kept.
    account.last_seen_uid = "3";
    auto idle = fetch_imap_messages(account, std::nullopt, {}, store, {}, &pool);
    ASSERT_TRUE(idle.has_value()) << idle.error();
    EXPECT_TRUE(idle->messages.empty());

    account.last_seen_uid = "1";
    Recorder progress;
    auto round = fetch_imap_messages(account, std::nullopt, progress.fn(), store, {}, &pool);
    ASSERT_TRUE(round.has_value()) << round.error();
    EXPECT_EQ(uids_of(*round), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(round->messages[1].header.subject, "message 3");
    EXPECT_EQ(round->messages[1].header.uid_validity, 1u);
    EXPECT_TRUE(round->missing.empty());
    EXPECT_EQ(round->cursor_uid, 3u);
    EXPECT_EQ(progress.detail_of("fetching"), "共 2 封");
    auto cmds = server.commands();
    ASSERT_GE(cmds.size(), 3u);
    cmds.erase(cmds.begin(), cmds.end() - 3);
    EXPECT_TRUE(cmds[0].ends_with(" SELECT \"INBOX\"")) << cmds[0];
    EXPECT_TRUE(cmds[1].ends_with(" UID SEARCH UID 2:4294967295")) << cmds[1];
    EXPECT_TRUE(cmds[2].ends_with(" UID FETCH 2:51 (UID INTERNALDATE BODY.PEEK[])")) << cmds[2];
    // Stored mail inside the range asked ahead is answered and still not taken again.
    StoredMailLookup stored;
    stored.uids = [](uint32_t, uint32_t) -> std::expected<std::vector<uint32_t>, std::string> {
        return std::vector<uint32_t>{2};
    };
    auto skipping = fetch_imap_messages(account, std::nullopt, {}, store, {}, &pool, stored);
    ASSERT_TRUE(skipping.has_value()) << skipping.error();
    EXPECT_EQ(uids_of(*skipping), (std::vector<std::string>{"3"}));
    EXPECT_TRUE(skipping->missing.empty());
    // Nothing of it is left unread: the next round takes the session up again.
    account.last_seen_uid = "3";
    ASSERT_TRUE(fetch_imap_messages(account, std::nullopt, {}, store, {}, &pool).has_value());
    EXPECT_EQ(
        std::ranges::count_if(server.commands(),
                              [](const std::string& c) { return c.find(" LOGIN ") != std::string::npos; }),
        1);
}

TEST(ImapIntakeFake, AKeptSessionIsLoggedOutOnceIdleWithoutAnotherSync) {
    PELLORA_REQUIRE_IMAP();
    FakeImap server(nlohmann::json{{"messages", {{"1", simple_message(1)}}}});
    auto account = fake_account(server.port());
    core::InMemoryCredentialStore store;
    ImapSessionPool pool(std::chrono::milliseconds(300));
    auto intake = fetch_imap_messages(account, std::nullopt, {}, store, {}, &pool);
    ASSERT_TRUE(intake.has_value()) << intake.error();
    auto logged_out = [&] {
        auto cmds = server.commands();
        return !cmds.empty() && cmds.back().ends_with(" LOGOUT");
    };
    EXPECT_FALSE(logged_out()) << "kept for the next sync";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!logged_out() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(logged_out());
}

}  // namespace
}  // namespace pellora::app
