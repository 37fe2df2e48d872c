// The command boundary's shared rules: the two writer forms and the argument reader with its texts.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "dto/codec.hpp"
#include "dto/mailboxes.hpp"
#include "dto/outgoing.hpp"
#include "dto_test_support.hpp"

namespace pellora::app {
namespace {

using core::Timestamp;

// One member for each kind of value the writers handle here: text, float, optional time and list.
// The expected texts in the DtoWriter tests depend on these members.
struct Sample {
    std::string text;
    float ratio = 0.0f;
    std::optional<Timestamp> at;
    std::vector<std::string> tags;
};

// The order of calls is the key order of the text form; the value form sorts its keys, so moving a
// line changes text_of but not value_text_of.
void json_write(JsonWriter& w, const Sample& v) {
    w.begin_object();
    w.field("text", v.text);
    write_f32(w, "ratio", v.ratio);
    w.field("at", v.at);
    w.field("tags", v.tags);
    w.end_object();
}

TEST(DtoWriter, TextFormEscapesOnlyWhatJsonNeeds) {
    // The slash also ends the hex escape: C++ takes as many hex digits as follow \x, so a letter
    // from a to f in its place would change the character.
    Sample s{"a\"b\\c\n\t\x01/中文", 0.8f, std::nullopt, {}};
    EXPECT_EQ(text_of(s), R"({"text":"a\"b\\c\n\t\u0001/中文","ratio":0.8,"at":null,"tags":[]})");
}

TEST(DtoWriter, TimeStampsCarryTheShortestExactFraction) {
    struct Case {
        std::string name;
        int64_t nanos;
        std::string expected;
    };
    // The fraction grows in groups of three digits, with the fewest groups that lose nothing: 250
    // ms gives .250, 1 us takes six digits and 1 ns nine. A whole second has no fraction at all.
    const std::vector<Case> cases = {
        {"whole second", 0, "2026-03-01T08:00:00Z"},
        {"250 ms", 250'000'000, "2026-03-01T08:00:00.250Z"},
        {"1 us", 1'000, "2026-03-01T08:00:00.000001Z"},
        {"1 ns", 1, "2026-03-01T08:00:00.000000001Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = ts("2026-03-01T08:00:00Z").add_nanos(c.nanos);
        ASSERT_TRUE(t);
        Sample s{"x", 0.5f, *t, {}};
        EXPECT_EQ(text_of(s), R"({"text":"x","ratio":0.5,"at":")" + c.expected + R"(","tags":[]})");
    }
}

TEST(DtoWriter, NonFiniteFloatsAreNullInBothForms) {
    // JSON has no number for NaN or infinity, so the value becomes null while the key stays.
    Sample s{"x", std::numeric_limits<float>::quiet_NaN(), std::nullopt, {}};
    EXPECT_EQ(text_of(s), R"({"text":"x","ratio":null,"at":null,"tags":[]})");
    s.ratio = std::numeric_limits<float>::infinity();
    EXPECT_EQ(value_text_of(s), R"({"at":null,"ratio":null,"tags":[],"text":"x"})");
}

TEST(DtoWriter, ValueFormSortsKeysAndWidensFloats) {
    Sample s{"x", 0.8f, ts("2026-03-01T08:00:00Z"), {"b", "a"}};
    EXPECT_EQ(text_of(s), R"({"text":"x","ratio":0.8,"at":"2026-03-01T08:00:00Z","tags":["b","a"]})");
    // 0.8 has no exact float; the nearest one widened to double prints as 0.800000011920929, while
    // the text form prints the shortest decimal that still names the float. Sorting touches the
    // keys alone: the tags stay b, a.
    EXPECT_EQ(value_text_of(s), R"({"at":"2026-03-01T08:00:00Z","ratio":0.800000011920929,"tags":["b","a"],"text":"x"})");
}

TEST(DtoWriter, FormatsUtcDisplayTimes) {
    // The half second shows that seconds are cut, not rounded: 07.5 prints as 07.
    const Timestamp t = ts("2026-03-01T23:59:07.5+00:00");
    EXPECT_EQ(format_utc(t, "%H:%M"), "23:59");
    EXPECT_EQ(format_utc(t, "%H:%M:%S"), "23:59:07");
    EXPECT_EQ(format_utc(t, "%m-%d %H:%M"), "03-01 23:59");
    EXPECT_EQ(format_utc(t, "%Y-%m"), "2026-03");
}

// ------------------------------------------------------------------------------------------------------
// Argument reader

constexpr std::string_view kCmd = "cmd_generate_reply_draft";

// Turns a read into one string so that cases for different T fit in one table; the value itself is
// dropped. The key is both the argument asked for and the member looked up in the payload, so a
// payload with another name than "request" has to pass its own.
template <class T>
std::string read_outcome(std::string_view payload_json, std::string_view key = "request") {
    auto r = read_arg<T>(kCmd, key, payload(payload_json));
    return r ? std::string("ok") : r.error();
}

std::string wrapped(std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(kCmd) + "`: " + std::string(reason);
}

struct ReaderCase {
    std::string name;
    // Deferred so that the read happens inside run_cases, under the trace with the case name.
    std::function<std::string()> run;
    std::string expected;  // "ok" or the reason inside the argument error
};

// The key shapes just the expected text; the closures carry their own, and the two have to agree.
// An expected "ok" is compared without the argument prefix.
void run_cases(const std::vector<ReaderCase>& cases, std::string_view key = "request") {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.expected == "ok" ? "ok" : wrapped(key, c.expected));
    }
}

TEST(ArgumentReader, MissingKeysAndFields) {
    // A present value of the wrong kind is reported before absent fields are, so a numeric subject
    // wins although mailboxId is missing too. Absent fields are named in declaration order. Keys
    // match by exact case and undeclared ones are skipped, which is why event_id and EventId leave
    // eventId missing.
    run_cases({
        {"argument absent", [] { return read_outcome<GenerateReplyRequestDto>("{}"); },
         "command cmd_generate_reply_draft missing required key request"},
        {"payload not an object", [] { return read_outcome<GenerateReplyRequestDto>("[1]"); },
         "command cmd_generate_reply_draft missing required key request"},
        {"required field absent", [] { return read_outcome<GenerateReplyRequestDto>(R"({"request":{}})"); },
         "missing field `eventId`"},
        {"key in another case is undeclared",
         [] { return read_outcome<GenerateReplyRequestDto>(R"({"request":{"event_id":"e","EventId":"e"}})"); },
         "missing field `eventId`"},
        {"first missing in declaration order",
         [] { return read_outcome<OutgoingDraftInputDto>(R"({"request":{"recipientsTo":[]}})"); },
         "missing field `mailboxId`"},
        {"wrong kind beats missing",
         [] { return read_outcome<OutgoingDraftInputDto>(R"({"request":{"subject":5}})"); },
         "invalid type: integer `5`, expected a string"},
        {"extra keys are ignored",
         [] { return read_outcome<GenerateReplyRequestDto>(R"({"request":{"eventId":"e","x":[1,2]}})"); }, "ok"},
    });
}

TEST(ArgumentReader, BytesPayload) {
    auto r = read_arg<std::string>("cmd_list_chat_turns", "sessionId", CommandPayload::raw_bytes());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "invalid args `sessionId` for command `cmd_list_chat_turns`: command cmd_list_chat_turns expected a value "
              "for key sessionId but the IPC call used a bytes payload");
    // An optional argument may be absent, but a bytes payload does not count as absent: the read
    // fails instead of giving nullopt.
    auto o = read_optional_arg<std::string>("cmd_list_decisions", "filter", CommandPayload::raw_bytes());
    EXPECT_FALSE(o);
}

TEST(ArgumentReader, NullsAndWrongTypes) {
    // Null is accepted for an optional field such as language, but refused for a required text and
    // for a list. recipientsCc may be left out, yet null does not stand for an empty list. The
    // texts quote numbers and booleans in backticks and strings in double quotes.
    run_cases({
        {"null for a required input object", [] { return read_outcome<GenerateReplyRequestDto>(R"({"request":null})"); },
         "invalid type: null, expected struct GenerateReplyRequestDto"},
        {"number for an input object", [] { return read_outcome<GenerateReplyRequestDto>(R"({"request":5})"); },
         "invalid type: integer `5`, expected struct GenerateReplyRequestDto"},
        {"string for an input object", [] { return read_outcome<GenerateReplyRequestDto>(R"({"request":"e"})"); },
         "invalid type: string \"e\", expected struct GenerateReplyRequestDto"},
        {"boolean for an input object", [] { return read_outcome<GenerateReplyRequestDto>(R"({"request":true})"); },
         "invalid type: boolean `true`, expected struct GenerateReplyRequestDto"},
        {"null for a required text field",
         [] { return read_outcome<GenerateReplyRequestDto>(R"({"request":{"eventId":null}})"); },
         "invalid type: null, expected a string"},
        {"null for an optional text field",
         [] { return read_outcome<GenerateReplyRequestDto>(R"({"request":{"eventId":"e","language":null}})"); }, "ok"},
        {"null for a list field",
         [] {
             return read_outcome<OutgoingDraftInputDto>(
                 R"({"request":{"mailboxId":"m","subject":"s","bodyText":"b","recipientsTo":[],"recipientsCc":null}})");
         },
         "invalid type: null, expected a sequence"},
        {"map for a list field",
         [] {
             return read_outcome<OutgoingDraftInputDto>(
                 R"({"request":{"mailboxId":"m","subject":"s","bodyText":"b","recipientsTo":{}}})");
         },
         "invalid type: map, expected a sequence"},
        {"float for an integer",
         [] {
             return read_outcome<OutgoingAttachmentDto>(
                 R"({"request":{"id":"a","filename":"f","contentType":"t","sizeBytes":1.5,"dataBase64":""}})");
         },
         "invalid type: floating point `1.5`, expected u64"},
        {"boolean for a text",
         [] { return read_outcome<GenerateReplyRequestDto>(R"({"request":{"eventId":false}})"); },
         "invalid type: boolean `false`, expected a string"},
    });
}

TEST(ArgumentReader, IntegersOutOfRange) {
    // The port is pasted in unquoted, so it is read as a JSON number and can hold values that no
    // uint16_t could carry. The adjacent raw literals join before the +, and "}}" closes both
    // objects.
    const auto draft_with_port = [](std::string port) {
        return read_outcome<MailboxDraftDto>(R"({"request":{"provider":"imap","email":"a@b","authType":"password",)"
                                             R"("imapPort":)" + port + "}}");
    };
    // 65535 is 2^16 - 1, so 65536 is the first port refused. A whole number outside the range is
    // an "invalid value", unlike 1.5 for an integer, which is an "invalid type". The closures may
    // capture by reference because run_cases calls them before it returns.
    run_cases({
        {"port above u16", [&] { return draft_with_port("65536"); }, "invalid value: integer `65536`, expected u16"},
        {"negative port", [&] { return draft_with_port("-1"); }, "invalid value: integer `-1`, expected u16"},
        {"largest port", [&] { return draft_with_port("65535"); }, "ok"},
        {"negative size",
         [] {
             return read_outcome<OutgoingAttachmentDto>(
                 R"({"request":{"id":"a","filename":"f","contentType":"t","sizeBytes":-1,"dataBase64":""}})");
         },
         "invalid value: integer `-1`, expected u64"},
        {"largest u64 size",
         [] {
             // 2^64 - 1 is beyond the signed 64-bit range and has no exact double, so a detour
             // through either type would not keep it.
             return read_outcome<OutgoingAttachmentDto>(
                 R"({"request":{"id":"a","filename":"f","contentType":"t","sizeBytes":18446744073709551615,"dataBase64":""}})");
         },
         "ok"},
    });
    run_cases({{"u32 simple argument above range",
                [] { return read_outcome<uint32_t>(R"({"limit":4294967296})", "limit"); },
                "invalid value: integer `4294967296`, expected u32"}},
              "limit");
}

TEST(ArgumentReader, PositionalForms) {
    // An array fills the fields in declaration order. If it ends early, fields that may be absent
    // are passed over, and the length reported is the index of the first one that must be there:
    // ["d","m"] passes 2, 3 and 4 and stops at 5, so the text says 5 though two elements were
    // given. Slot 6 of the mailbox draft may be null but not left off.
    run_cases({
        {"reply request with event id only", [] { return read_outcome<GenerateReplyRequestDto>(R"({"request":["e"]})"); },
         "ok"},
        {"reply request empty", [] { return read_outcome<GenerateReplyRequestDto>(R"({"request":[]})"); },
         "invalid length 0, expected struct GenerateReplyRequestDto with 3 elements"},
        {"reply request too long",
         [] { return read_outcome<GenerateReplyRequestDto>(R"({"request":["e",null,null,null]})"); },
         "invalid length 4, expected fewer elements in array"},
        {"draft input with id and mailbox only",
         [] { return read_outcome<OutgoingDraftInputDto>(R"({"request":["d","m"]})"); },
         "invalid length 5, expected struct OutgoingDraftInputDto with 15 elements"},
        {"draft input with one element",
         [] { return read_outcome<OutgoingDraftInputDto>(R"({"request":["d"]})"); },
         "invalid length 1, expected struct OutgoingDraftInputDto with 15 elements"},
        {"draft input with the nine first",
         [] {
             return read_outcome<OutgoingDraftInputDto>(R"({"request":[null,"m",null,null,null,"s","b",null,["t@x"]]})");
         },
         "ok"},
        {"attachment needs all five",
         [] { return read_outcome<OutgoingAttachmentDto>(R"({"request":["a","f","t",1]})"); },
         "invalid length 4, expected struct OutgoingAttachmentDto with 5 elements"},
        {"mailbox draft stopping after authType",
         [] { return read_outcome<MailboxDraftDto>(R"({"request":["imap","a@b",null,null,null,"password"]})"); },
         "invalid length 6, expected struct MailboxDraftDto with 12 elements"},
        {"mailbox draft stopping after credentialRef",
         [] { return read_outcome<MailboxDraftDto>(R"({"request":["imap","a@b",null,null,null,"password",null]})"); },
         "ok"},
        {"wrong kind inside the array",
         [] { return read_outcome<GenerateReplyRequestDto>(R"({"request":[5]})"); },
         "invalid type: integer `5`, expected a string"},
    });
}

TEST(ArgumentReader, ObjectFormAppliesDefaults) {
    // The reader checks the kind of a value, not its content: "x y" passes as authType and the
    // single space in smtpCredential is kept untrimmed. Keys left out take their defaults, while
    // imap_port stays unset.
    auto draft = read_arg<MailboxDraftDto>(
        kCmd, "draft",
        payload(R"({"draft":{"provider":"Gmail","email":"a@b","authType":"x y","smtpCredential":" "}})"));
    ASSERT_TRUE(draft) << draft.error();
    EXPECT_EQ(draft->body_cache_policy, "store_full");
    EXPECT_EQ(draft->smtp_security, "start_tls");
    EXPECT_EQ(draft->smtp_credential, " ");
    EXPECT_FALSE(draft->imap_port);

    auto input = read_arg<OutgoingDraftInputDto>(
        kCmd, "input", payload(R"({"input":{"mailboxId":"m","subject":"s","bodyText":"b","recipientsTo":["t@x"]}})"));
    ASSERT_TRUE(input) << input.error();
    EXPECT_TRUE(input->recipients_cc.empty());
    EXPECT_TRUE(input->attachments.empty());
    EXPECT_FALSE(input->id);
}

TEST(ArgumentReader, RepeatedKeyKeepsTheLastValue) {
    // The first eventId has the wrong kind and would fail with "invalid type: integer `5`" if it
    // were read. The success shows that the repeated key is settled before the kinds are checked.
    auto r = read_arg<GenerateReplyRequestDto>(kCmd, "request",
                                               payload(R"({"request":{"eventId":5,"eventId":"e2"}})"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->event_id, "e2");
}

TEST(ArgumentReader, SimpleArguments) {
    EXPECT_EQ(*read_arg<std::string>(kCmd, "id", payload(R"({"id":"x"})")), "x");
    EXPECT_EQ(*read_arg<bool>(kCmd, "on", payload(R"({"on":true})")), true);
    EXPECT_EQ(*read_arg<uint32_t>(kCmd, "limit", payload(R"({"limit":20})")), 20u);

    // The outer * opens the read result and leaves the optional to compare. An absent key and a
    // null both give nullopt, not an error.
    EXPECT_EQ(*read_optional_arg<std::string>(kCmd, "filter", payload("{}")), std::nullopt);
    EXPECT_EQ(*read_optional_arg<std::string>(kCmd, "filter", payload(R"({"filter":null})")), std::nullopt);
    EXPECT_EQ(*read_optional_arg<std::string>(kCmd, "filter", payload(R"({"filter":"all"})")), "all");

    run_cases(
        {
            {"number for an optional text", [] {
                 auto r = read_optional_arg<std::string>(kCmd, "filter", payload(R"({"filter":3})"));
                 return r ? std::string("ok") : r.error();
             },
             "invalid type: integer `3`, expected a string"},
        },
        "filter");
    run_cases({{"null for a required text", [] { return read_outcome<std::string>(R"({"id":null})", "id"); },
                "invalid type: null, expected a string"}},
              "id");
    run_cases({{"string for a boolean", [] { return read_outcome<bool>(R"({"on":"yes"})", "on"); },
                "invalid type: string \"yes\", expected a boolean"}},
              "on");
    // One bad element fails the whole list. The second element lacks eventId, and the reason is
    // the element's own text, without its position.
    run_cases({{"list argument with a bad element",
                [] { return read_outcome<std::vector<GenerateReplyRequestDto>>(R"({"drafts":[{"eventId":"e"},{}]})", "drafts"); },
                "missing field `eventId`"}},
              "drafts");
}

TEST(ArgumentReader, ReadsInputValuesOutsideCommands) {
    // Outside a command there is no key or command name to add, so the error is the bare reason.
    // nlohmann turns this braced pair with a leading string into an object.
    auto ok = read_input_value<GenerateReplyRequestDto>(nlohmann::json{{"eventId", "e"}});
    ASSERT_TRUE(ok);
    // The empty object is spelled out because a default json value is null, which is a wrong kind
    // rather than a missing field.
    auto bad = read_input_value<GenerateReplyRequestDto>(nlohmann::json::object());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "missing field `eventId`");
}

}  // namespace
}  // namespace pellora::app
