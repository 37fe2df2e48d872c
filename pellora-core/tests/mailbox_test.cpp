/*
 * Checks the mail records: their JSON form, the text helpers for previews and sender domains, and
 * the view of a body at each access level. The account read tests start from one full record and
 * its text, then remove or replace keys and state the error, if any, that must follow. The helper
 * tests run tables of input and expected output. The body preview gets a second check: a slow
 * reference version must agree with it on fixed cases and on seeded random text.
 */
#include "mailbox.hpp"

#include <random>

#include <gtest/gtest.h>

#include "record_test_support.hpp"
#include "text.hpp"

namespace pellora::core {
namespace {

using testing::ClockFixture;
using testing::ReadCase;
using testing::expect_golden;
using testing::is_record_id;
using testing::run_read_cases;
using testing::ts;
using testing::with;
using testing::without;

// uid_validity is left unset, so the text below also serves as a record stored without it. Port
// 65535 is the 16-bit maximum, and the UID text 4294967295 is 2^32 - 1.
MailboxAccount configured_account() {
    MailboxAccount a;
    a.id = "mailbox_1";
    a.provider = MailProvider::Outlook;
    a.email = "Me@Example.com";
    a.display_name = "工作";
    a.imap_host = "imap.example.com";
    a.imap_port = 993;
    a.auth_type = MailAuthType::OAuth;
    a.credential_ref = "keychain://pellora/imap/work";
    a.status = MailboxStatus::Error;
    a.last_seen_uid = "4294967295";
    a.body_cache_policy = BodyCachePolicy::StoreHeadersOnly;
    a.smtp_host = "smtp.example.com";
    a.smtp_port = 65535;
    a.smtp_security = SmtpSecurity::None;
    a.smtp_credential_ref = "keychain://pellora/smtp/work";
    a.created_at = ts("2024-05-01T08:30:15Z");
    a.updated_at = ts("2024-05-01T08:30:15.001Z");
    return a;
}

// Has to change together with configured_account(). The read cases derive their input from it, so
// a failing case points to the key that was changed.
constexpr std::string_view kConfiguredAccount =
    R"({"id":"mailbox_1","provider":"outlook","email":"Me@Example.com","display_name":"工作",)"
    R"("imap_host":"imap.example.com","imap_port":993,"auth_type":"o_auth",)"
    R"("credential_ref":"keychain://pellora/imap/work","status":"error","last_seen_uid":"4294967295",)"
    R"("body_cache_policy":"store_headers_only","smtp_host":"smtp.example.com","smtp_port":65535,)"
    R"("smtp_security":"none","smtp_credential_ref":"keychain://pellora/smtp/work",)"
    R"("created_at":"2024-05-01T08:30:15Z","updated_at":"2024-05-01T08:30:15.001Z"})";

TEST(MailboxAccountJson, GoldenTextRoundTrips) { expect_golden(configured_account(), kConfiguredAccount); }

// Sorts the keys by how they treat absence and null: seven must be present, the two with defaults
// may be absent but not null, and eight optional ones accept both. Each case gives a name, the
// input, the expected error text (nullopt when the read must succeed) and, at times, a check on
// the result.
TEST(MailboxAccountJson, Keys) {
    std::vector<ReadCase<MailboxAccount>> cases;
    for (auto key : {"id", "provider", "email", "auth_type", "status", "created_at", "updated_at"})
        cases.push_back({std::string("missing ") + key, without(kConfiguredAccount, key),
                         std::string("missing field `") + key + "`"});
    cases.push_back({"old account without policy and security",
                     without(without(kConfiguredAccount, "body_cache_policy"), "smtp_security"), std::nullopt,
                     [](const MailboxAccount& a) {
                         EXPECT_EQ(a.body_cache_policy, BodyCachePolicy::StoreFull);
                         EXPECT_EQ(a.smtp_security, SmtpSecurity::StartTls);
                     }});
    cases.push_back({"null smtp_security", with(kConfiguredAccount, "smtp_security", "null"), "invalid type"});
    cases.push_back({"null body_cache_policy", with(kConfiguredAccount, "body_cache_policy", "null"), "invalid type"});
    for (auto key : {"display_name", "imap_host", "imap_port", "credential_ref", "last_seen_uid", "smtp_host",
                     "smtp_port", "smtp_credential_ref"}) {
        cases.push_back({std::string("missing ") + key, without(kConfiguredAccount, key), std::nullopt});
        cases.push_back({std::string("null ") + key, with(kConfiguredAccount, key, "null"), std::nullopt});
    }
    cases.push_back({"imap_port absent", without(kConfiguredAccount, "imap_port"), std::nullopt,
                     [](const MailboxAccount& a) { EXPECT_FALSE(a.imap_port); }});
    // 70000 is a number, so the type passes and the range fails: a port ends at 65535. Hence
    // "invalid value" and not "invalid type".
    cases.push_back({"imap_port 70000", with(kConfiguredAccount, "imap_port", "70000"), "invalid value"});
    cases.push_back({"status Paused", with(kConfiguredAccount, "status", R"("Paused")"), "unknown variant `Paused`"});
    cases.push_back({"last_seen_uid as number", with(kConfiguredAccount, "last_seen_uid", "42"), "invalid type"});
    cases.push_back({"extra key", with(kConfiguredAccount, "password", R"("secret")"), std::nullopt,
                     [](const MailboxAccount& a) { EXPECT_EQ(a, configured_account()); }});
    cases.push_back({"stored before UIDVALIDITY was kept", std::string(kConfiguredAccount), std::nullopt,
                     [](const MailboxAccount& a) { EXPECT_FALSE(a.uid_validity); }});
    cases.push_back({"uid_validity as text", with(kConfiguredAccount, "uid_validity", R"("7")"), "invalid type"});
    // 4294967296 is 2^32, one above the largest 32-bit unsigned value.
    cases.push_back({"uid_validity beyond 32 bits", with(kConfiguredAccount, "uid_validity", "4294967296"),
                     "invalid value"});
    run_read_cases(cases);
}

// An unset uid_validity leaves its key out altogether, unlike an unset MailImage filename, which
// is written as null. The golden account covers the unset side, this test the set one.
TEST(MailboxAccountJson, UidValidityIsWrittenOnlyWhenKnown) {
    auto a = configured_account();
    a.uid_validity = 1700000000u;
    expect_golden(a, with(kConfiguredAccount, "uid_validity", "1700000000"));
}

class MailboxAccountTest : public ClockFixture {};

TEST_F(MailboxAccountTest, NewAccountIsPausedWithoutServerSettings) {
    auto a = MailboxAccount::create(MailProvider::Gmail, " Me@Gmail.com ", std::nullopt, MailAuthType::AppPassword,
                                    "keychain://pellora/imap/me");
    EXPECT_TRUE(is_record_id(a.id, "mailbox"));
    EXPECT_EQ(a.email, " Me@Gmail.com ");
    EXPECT_EQ(a.created_at, a.updated_at);
    // Going through the JSON text checks the written names too. The is_null checks hold for a null
    // value and for an absent key alike, since operator[] on a non-const object inserts null for a
    // missing key.
    auto j = nlohmann::json::parse(to_json_text(a).value());
    EXPECT_TRUE(j["imap_port"].is_null());
    EXPECT_TRUE(j["smtp_port"].is_null());
    EXPECT_TRUE(j["last_seen_uid"].is_null());
    EXPECT_EQ(j["status"], "paused");
    EXPECT_EQ(j["body_cache_policy"], "store_full");
    EXPECT_EQ(j["smtp_security"], "start_tls");
    EXPECT_EQ(display_name(MailProvider::Outlook), "Outlook");
    EXPECT_EQ(display_name(MailboxStatus::Connected), "Connected");
}

TEST(MailBodyRecordsJson, GoldenAndKeys) {
    expect_golden(MailImage{"img1", std::nullopt, "image/png", "iVBORw0KGgo="},
                  R"({"id":"img1","filename":null,"mime_type":"image/png","data_base64":"iVBORw0KGgo="})");
    // size_bytes is 2^64 - 1, which survives only if the number stays an unsigned 64-bit integer;
    // a double would round it.
    constexpr std::string_view kAttachment =
        R"({"id":"attachment_1","filename":"报价.pdf","mime_type":"application/pdf",)"
        R"("size_bytes":18446744073709551615,"part_path":"1.2"})";
    expect_golden(MailAttachment{"attachment_1", "报价.pdf", "application/pdf", 18446744073709551615ull, "1.2"},
                  kAttachment);
    std::vector<ReadCase<MailAttachment>> cases{
        {"without filename", without(kAttachment, "filename"), std::nullopt,
         [](const MailAttachment& a) { EXPECT_FALSE(a.filename); }},
        {"without part_path", without(kAttachment, "part_path"), "missing field `part_path`"},
        {"negative size", with(kAttachment, "size_bytes", "-1"), "invalid value"},
        {"fractional size", with(kAttachment, "size_bytes", "1.5"), "invalid type"},
    };
    run_read_cases(cases);
    auto image = from_json_text<MailImage>(R"({"id":"i","filename":"a.png","mime_type":"image/png"})");
    ASSERT_FALSE(image);
    EXPECT_NE(image.error().message.find("missing field `data_base64`"), std::string::npos);
}

using testing::repeat;

// The limit counts characters, not bytes: 300 copies of a 3-byte character keep 240 of them, 720
// bytes. The dots come on top, so a cut text has 243 characters.
TEST(PreviewText, CutsAt240Characters) {
    struct Case {
        std::string name;
        std::string input;
        std::string expected;
    };
    std::vector<Case> cases{
        {"240 characters", std::string(240, 'a'), std::string(240, 'a')},
        {"241 characters", std::string(241, 'a'), std::string(240, 'a') + "..."},
        {"300 Chinese characters", repeat("预", 300), repeat("预", 240) + "..."},
        {"empty", "", ""},
        {"not trimmed", "  a  ", "  a  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(preview_text(c.input), c.expected);
    }
}

// A run of white space becomes one space inside the text and nothing at either end. U+00A0 and
// U+3000 count as white space; U+200B does not.
TEST(CollapsePreviewWhitespace, Cases) {
    struct Case {
        std::string name;
        std::string input;
        std::string expected;
    };
    std::vector<Case> cases{
        {"tabs and line breaks", "\t a\r\n\n b \t", "a b"},
        {"no-break and ideographic spaces", "a\u00a0\u00a0b\u3000c", "a b c"},
        {"zero-width space is kept", "a\u200bb", "a\u200bb"},
        {"all white space", " \n\t\u3000", ""},
        {"empty", "", ""},
        {"single words", "word", "word"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(collapse_preview_whitespace(c.input), c.expected);
    }
}

// The score is the number of different markers found, so three @media still give 1. One spot can
// match two of them: "{font-family:" also contains "font-family:", hence 2.
TEST(CssNoiseScore, Cases) {
    struct Case {
        std::string name;
        std::string input;
        uint32_t expected;
    };
    std::vector<Case> cases{
        {"empty", "", 0},
        {"upper case counts", "FONT-SIZE:12px", 1},
        {"brace form counts twice", "{font-family:x}", 2},
        {"repeats count once", "@media @media @media", 1},
        {"all ten", "._email_template_style_wrapper{font-family:a; font-size:1; line-height:2} @media -webkit- "
                    "<style></style> !important",
         10},
        {"plain text", "Hello, how are you?", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(css_noise_score(c.input), c.expected);
    }
}

// The algorithm as written, one window per letter; quadratic, used only to check the fast one.
std::optional<std::string> reference_clean_body_preview(std::string_view text, std::string_view fallback) {
    // Noise is judged only on the first 160 characters: fewer than three different markers there
    // count as clean.
    auto clean = [](std::string_view s) { return css_noise_score(text::take_chars(s, 160)) < 3; };
    // The fallback gets the same collapse and cut but no noise check; one that collapses to
    // nothing gives no preview at all.
    auto use_fallback = [&]() -> std::optional<std::string> {
        auto c = collapse_preview_whitespace(fallback);
        if (c.empty()) return std::nullopt;
        return preview_text(c);
    };
    auto trimmed = text::trim(text);
    if (trimmed.empty()) return use_fallback();
    size_t start = 0;
    if (!clean(trimmed)) {
        bool found = false;
        size_t pos = 0;
        while (pos < trimmed.size()) {
            size_t at = pos;
            char32_t c = text::decode_utf8(trimmed, pos);
            // The ranges are the CJK Unified Ideographs, Extension A and the Compatibility
            // Ideographs. The first such character wins over any letter before it, and its window
            // is not checked until the text has been collapsed.
            if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF)) {
                start = at;
                found = true;
                break;
            }
        }
        // Runs only when no Chinese character was found, and tests the window at each ASCII letter
        // in turn. Digits, punctuation and letters such as é never start a preview here. If no
        // letter fits, start stays 0.
        for (pos = 0; !found && pos < trimmed.size();) {
            size_t at = pos;
            char32_t c = text::decode_utf8(trimmed, pos);
            if (((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && clean(trimmed.substr(at))) {
                start = at;
                found = true;
            }
        }
    }
    auto collapsed = collapse_preview_whitespace(trimmed.substr(start));
    // The check is repeated because collapsing shortens the text and can pull markers from beyond
    // the 160th character into the window.
    if (collapsed.empty() || !clean(collapsed)) return use_fallback();
    return preview_text(collapsed);
}

TEST(CleanBodyPreview, Cases) {
    // From the f of font-size: on, the style text still holds three markers (that one,
    // line-height: and the closing tag). One letter later only two remain, so the English case
    // starts at "ont-size:".
    const std::string style = "<style>.a{font-family:Arial;font-size:12px;line-height:1.5}</style>";
    // One copy is 86 characters long, so a window of 160 sees all its markers until near the end.
    // In the last copy the l of line-height: still scores 3; the next letter breaks that marker
    // and leaves 2.
    const std::string markup_only =
        repeat("<style>@media screen{.x{font-size:1px!important;line-height:2;-webkit-text:0}}</style>", 20);
    std::string clean_500;
    // Each round adds 16 characters that collapse to 11, the last to 10: 400 become 274, still
    // above 240, so the case covers both the collapse and the cut.
    for (int i = 0; i < 25; ++i) clean_500 += "word" + std::to_string(i % 10) + " line\n\n\n   ";
    struct Case {
        std::string name;
        std::string text;
        std::string fallback;
        std::optional<std::string> expected;
    };
    std::vector<Case> cases{
        {"empty text, fallback", "", "  Subject \n line ", "Subject line"},
        {"white space only, long fallback", " \n\t ", std::string(300, 's'), std::string(240, 's') + "..."},
        {"both empty", "", " ", std::nullopt},
        {"style then Chinese", style + "\n你好，请确认预算。", "subject", "你好，请确认预算。"},
        // The window at the last letters holds no whole marker, so markup alone still yields its tail.
        {"markup only keeps its clean tail", markup_only, "Fallback subject", "ine-height:2;-webkit-text:0}}</style>"},
        {"style then English starts at the first clean window", style + " Hello there, the budget is ready.", "s",
         "ont-size:12px;line-height:1.5}</style> Hello there, the budget is ready."},
        {"no letters at all", "{}{}{} ;;; 123", "s", "{}{}{} ;;; 123"},
        {"clean text collapsed and cut", clean_500, "s", preview_text(collapse_preview_whitespace(clean_500))},
    };
    // The reference must meet the same hand-written answers, or its agreement in the random test
    // would prove little.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clean_body_preview(c.text, c.fallback), c.expected);
        EXPECT_EQ(reference_clean_body_preview(c.text, c.fallback), c.expected) << "reference";
    }
    auto cut = clean_body_preview(clean_500, "s");
    ASSERT_TRUE(cut);
    EXPECT_EQ(text::char_count(*cut), 243u);
    EXPECT_TRUE(cut->ends_with("..."));
}

// Random mixtures of markup, letters, Chinese and white space: the linear scan must pick the same start
// as the window-per-letter algorithm.
TEST(CleanBodyPreview, AgreesWithTheWindowPerLetterAlgorithm) {
    const std::vector<std::string> pieces{"<style>",       "</style>",    "font-family:", "{font-family:",
                                          "font-size:",    "line-height:", "@media",      "-webkit-",
                                          "!important",    "FONT-SIZE:",  "a",            "Hello world ",
                                          "x",             " ",           "\n",           "\u00a0",
                                          "._email_template_style_wrapper", "{", "}",      ";",
                                          "é",             "\xff",        "1px",          "预"};
    // A fixed seed with plain % in place of a standard distribution gives the same texts on each
    // platform, so a failure can be repeated.
    std::mt19937 rng(12345);
    for (int round = 0; round < 400; ++round) {
        std::string text;
        int length = 1 + static_cast<int>(rng() % 120);
        // One Chinese character settles the start at once, so only every third round may contain
        // it; the others exercise the letter search.
        bool allow_cjk = round % 3 == 0;
        for (int i = 0; i < length; ++i) {
            const auto& p = pieces[rng() % pieces.size()];
            if (!allow_cjk && p == "预") continue;
            text += p;
        }
        SCOPED_TRACE(text);
        EXPECT_EQ(clean_body_preview(text, "fallback"), reference_clean_body_preview(text, "fallback"));
    }
}

TEST(SenderDomain, Cases) {
    struct Case {
        std::string name;
        std::string sender;
        std::optional<std::string> expected;
    };
    std::vector<Case> cases{
        {"display name and brackets", "Zhang San <Zhang@Example.COM>", "example.com"},
        {"bare address", "boss@corp.cn", "corp.cn"},
        {"no at sign", "Zhang San", std::nullopt},
        {"ends with at sign", "zhang@", std::nullopt},
        {"two at signs", "a@b.com@c.com", "b.com"},
        {"run of closing brackets", "<a@Example.com>>> ", "example.com"},
        {"last bracket wins", "x <y@one.com> <z@Two.com>", "two.com"},
        {"text after an inner bracket stays", "<a@b.com> note", "b.com> note"},
        {"non-ASCII keeps its case", "a@ÄBC.de", "Äbc.de"},
        {"spaces around the domain", "a@  ", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sender_domain(c.sender), c.expected);
    }
}

// The view widens by level: the preview from SanitizedSummary, the text from Body, the images from
// Attachment. The expected views carry neither the HTML nor the attachment entry of the full body.
TEST(MailBodyToView, PerAccessLevel) {
    MailImage image{"i", std::nullopt, "image/png", "AA=="};
    MailBody full{"text body", "<p>html</p>", "the preview", {image}, {MailAttachment{"a", {}, "x", 1, "1"}}};
    struct Case {
        std::string name;
        HarnessAccessLevel level;
        MailBodyView expected;
    };
    std::vector<Case> cases{
        {"metadata", HarnessAccessLevel::Metadata, {}},
        {"header", HarnessAccessLevel::Header, {}},
        {"sanitized summary", HarnessAccessLevel::SanitizedSummary, {{}, std::nullopt, "the preview"}},
        {"body", HarnessAccessLevel::Body, {{}, "text body", "the preview"}},
        {"attachment", HarnessAccessLevel::Attachment, {{image}, "text body", "the preview"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(full.to_view(c.level), c.expected);
    }
    // Without a stored preview the view makes one from the text, cut as preview_text does.
    MailBody no_preview{std::string(300, 't'), std::nullopt, std::nullopt, {}, {}};
    EXPECT_EQ(no_preview.to_view(HarnessAccessLevel::Body).preview, std::string(240, 't') + "...");
    EXPECT_EQ(MailBody{}.to_view(HarnessAccessLevel::Attachment), MailBodyView{});
}

}  // namespace
}  // namespace pellora::core
