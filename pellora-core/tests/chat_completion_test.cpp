/*
 * Pins the chat-completion layer from its small helpers up to whole exchanges. URL, timeout,
 * endpoint and request-body rules come first, then reply reading on hand-built HttpResponse
 * values, then exchange_chat running through CurlHttpClient against a FakeOpenAiServer. A reply
 * passes the status check, JSON parsing, the shape check, the choice of the first content and the
 * cutting out of the JSON object, and the first failing step decides the error. The ChatCaller
 * handed to each step sets the wording and the kind of that error, so expected messages are
 * spelled out in full.
 */
#include "chat_completion.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <variant>

#include "fake_openai_server.hpp"

namespace pellora::core {
namespace {

using nlohmann::json;
using test_support::chat_reply;
using test_support::FakeOpenAiServer;
using test_support::json_reply;
using test_support::openai_usage;
using test_support::text_reply;
using ::testing::StartsWith;
namespace callers = chat_callers;

// A small output record standing in for an adapter's own.
struct Probe {
    std::string answer;
    // Both a null count and an absent one read as nullopt; the exchange tests below rely on each
    // form.
    std::optional<int64_t> count;
    friend bool operator==(const Probe&, const Probe&) = default;
};

// exchange_chat<Probe> turns the model's answer into a Probe through this overload. Unlike audit
// metadata, a repeated key is refused here with a duplicate field error.
JsonStatus json_read(const JsonNode& n, Probe& out) {
    return read_struct(n, "struct Probe", {field("answer", out.answer), field("count", out.count)});
}

// An expected outcome: a value or the exact error.
template <class T>
using Outcome = std::variant<T, CoreError>;

template <class T>
void expect_outcome(const CoreResult<T>& actual, const Outcome<T>& expected) {
    // The alternative held by the variant picks the branch. The ASSERT macros return from this
    // helper only, which is why it is void, and a table loop that calls it goes on to its next
    // case.
    if (const auto* error = std::get_if<CoreError>(&expected)) {
        ASSERT_FALSE(actual) << "expected " << error->display();
        EXPECT_EQ(actual.error().display(), error->display());
    } else {
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a result that holds a value. The assertion also guards the dereference on the
        // next line.
        ASSERT_TRUE(actual) << actual.error().display();
        EXPECT_EQ(*actual, std::get<T>(expected));
    }
}

// The server's base URL already ends in /v1. Tests that need another key, provider or base change
// the returned copy; a timeout of 0 can be passed to exercise the lower bound.
ChatEndpoint endpoint_for(const FakeOpenAiServer& server, uint64_t timeout_seconds = 5) {
    return ChatEndpoint{"openai", server.base_url(), "sk-test", "test-model", timeout_seconds};
}

// ---------------------------------------------------------------------------------------------------
// Small routines

TEST(TruncateChars, CutsByCharactersAndMarksTheCut) {
    // The limit counts characters of the input and leaves out the marker, so "abcdef" cut at 5
    // gives eight characters. The marker appears only if something was dropped: with a limit of 0,
    // "abc" becomes "..." but an empty input stays empty.
    const std::vector<std::tuple<std::string, std::string, size_t, std::string>> cases = {
        {"shorter", "abc", 5, "abc"},
        {"exactly n", "abcde", 5, "abcde"},
        {"longer", "abcdef", 5, "abcde..."},
        {"zero", "abc", 0, "..."},
        {"empty", "", 0, ""},
        {"multi-byte characters", "一二三四五六", 4, "一二三四..."},
    };
    for (const auto& [name, input, n, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(truncate_chars(input, n), expected);
    }
}

TEST(ChatCompletionsUrl, DropsTrailingSlashesAndAddsTheSuffixOnce) {
    // Slashes are dropped before the suffix is looked for, so "/v1/chat/completions//" is
    // recognised as complete. The comparison respects case, and blanks in the base are kept, so a
    // base ending in a blank gets the suffix after that blank.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"plain base", "https://api.example.test/v1", "https://api.example.test/v1/chat/completions"},
        {"trailing slashes", "https://api.example.test/v1///", "https://api.example.test/v1/chat/completions"},
        {"suffix already there", "https://h/v1/chat/completions", "https://h/v1/chat/completions"},
        {"suffix with trailing slashes", "https://h/v1/chat/completions//", "https://h/v1/chat/completions"},
        {"suffix compared with its case", "https://h/v1/Chat/Completions", "https://h/v1/Chat/Completions/chat/completions"},
        {"empty base", "", "/chat/completions"},
        {"only slashes", "///", "/chat/completions"},
        {"blanks are not trimmed", " https://h/v1 ", " https://h/v1 /chat/completions"},
    };
    for (const auto& [name, base, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(chat_completions_url(base), expected);
    }
}

TEST(ChatTimeout, NeverBelowOneSecond) {
    EXPECT_EQ(chat_timeout(0), std::chrono::seconds(1));
    EXPECT_EQ(chat_timeout(1), std::chrono::seconds(1));
    EXPECT_EQ(chat_timeout(45), std::chrono::seconds(45));
    // The largest uint64_t does not fit a signed 64-bit count of seconds and would turn into -1 if
    // simply cast. Asking for more than a year proves that the value stays large and positive.
    EXPECT_GT(chat_timeout(std::numeric_limits<uint64_t>::max()), std::chrono::hours(24 * 365));
}

struct EndpointCase {
    std::string name;
    ChatCaller caller;
    ChatEndpoint endpoint;
    // Holds nullopt when the endpoint should be accepted.
    std::optional<CoreError> expected;
};

TEST(CheckChatEndpoint, ProviderKeyAndModelInThatOrder) {
    // Passes all checks as it stands, so a case fails only because of what it changes.
    const ChatEndpoint good{"openai_compatible", "http://127.0.0.1:9/v1", "sk-1", "m", 45};
    // Works on a copy, which keeps one case's change from leaking into the next.
    auto with = [&](auto change) {
        ChatEndpoint e = good;
        change(e);
        return e;
    };
    // The provider is trimmed and lower-cased both for the comparison and in the message, so "
    // Anthropic " is reported as "anthropic". A key or model made only of blanks counts as
    // missing, and U+3000, the ideographic space, is such a blank. An unsupported provider is an
    // adapter error, a missing key or model a validation error. The last two cases break two
    // things at once to show which check reports first.
    const std::vector<EndpointCase> cases = {
        {"openai_compatible", callers::kRuleParser, good, std::nullopt},
        {"mixed case with a leading blank", callers::kRuleParser, with([](auto& e) { e.provider = " OpenAI"; }),
         std::nullopt},
        {"custom", callers::kRuleParser, with([](auto& e) { e.provider = "custom\t"; }), std::nullopt},
        {"other provider", callers::kRuleParser, with([](auto& e) { e.provider = " Anthropic "; }),
         CoreError::adapter("rule parser provider is not supported yet: anthropic")},
        {"empty provider", callers::kRuleParser, with([](auto& e) { e.provider = ""; }),
         CoreError::adapter("rule parser provider is not supported yet: ")},
        {"planner wording", callers::kChatPlanner, with([](auto& e) { e.provider = "Gemini"; }),
         CoreError::adapter("chat planner provider does not support native tool calling yet: gemini")},
        {"blank key", callers::kComposeReply, with([](auto& e) { e.api_key = " \n "; }),
         CoreError::validation("compose reply API key is required")},
        {"blank model", callers::kAssignmentParser, with([](auto& e) { e.model = "\u3000"; }),
         CoreError::validation("assignment parser model is required")},
        {"provider checked before the key", callers::kDecisionExtractor, with([](auto& e) {
             e.provider = "x";
             e.api_key = "";
         }),
         CoreError::adapter("decision extractor provider is not supported yet: x")},
        {"key checked before the model", callers::kThreadSynthesizer, with([](auto& e) {
             e.api_key = "";
             e.model = "";
         }),
         CoreError::validation("thread synthesizer API key is required")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = check_chat_endpoint(c.endpoint, c.caller);
        if (c.expected) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.expected);
        } else {
            EXPECT_TRUE(r) << r.error().display();
        }
    }
}

TEST(ChatRequestObject, CallerConstantsWithSortedKeys) {
    // Callers differ in more than numbers: the importance classifier sends no response_format, and
    // the chat planner sends neither that nor a temperature. The model name keeps its blanks, and
    // a temperature of zero is written as 0.0. Because whole texts are compared, an added or
    // renamed member fails here too.
    const std::vector<std::pair<ChatCaller, std::string>> cases = {
        {callers::kRuleParser,
         R"({"max_tokens":700,"messages":[],"model":" m ","response_format":{"type":"json_object"},"temperature":0.0})"},
        {callers::kThreadSynthesizer,
         R"({"max_tokens":700,"messages":[],"model":" m ","response_format":{"type":"json_object"},"temperature":0.1})"},
        {callers::kDecisionExtractor,
         R"({"max_tokens":500,"messages":[],"model":" m ","response_format":{"type":"json_object"},"temperature":0.0})"},
        {callers::kComposeReply,
         R"({"max_tokens":1200,"messages":[],"model":" m ","response_format":{"type":"json_object"},"temperature":0.2})"},
        {callers::kAssignmentParser,
         R"({"max_tokens":900,"messages":[],"model":" m ","response_format":{"type":"json_object"},"temperature":0.0})"},
        {callers::kImportanceClassifier, R"({"max_tokens":900,"messages":[],"model":" m ","temperature":0.1})"},
        {callers::kChatPlanner, R"({"max_tokens":2048,"messages":[],"model":" m "})"},
    };
    for (const auto& [caller, expected] : cases) {
        SCOPED_TRACE(std::string(caller.label));
        EXPECT_EQ(write_value_text(chat_request_object(" m ", json::array(), caller)), expected);
    }
}

TEST(ChatMessages, SystemThenUserWithSortedKeys) {
    const json parts = json::array({{{"type", "text"}, {"text", "看图"}}});
    EXPECT_EQ(write_value_text(chat_messages("sys", "user")),
              R"([{"content":"sys","role":"system"},{"content":"user","role":"user"}])");
    // User content given as an array of parts is embedded as an array, not turned into a string,
    // and the keys inside each part are sorted as well.
    EXPECT_EQ(write_value_text(chat_messages("sys", parts)),
              R"([{"content":"sys","role":"system"},{"content":[{"text":"看图","type":"text"}],"role":"user"}])");
}

// ---------------------------------------------------------------------------------------------------
// Reply reading without the network: status, reply JSON, shape, first choice and JSON object.

struct ReplyCase {
    std::string name;
    // Handed straight to the reader, which allows statuses and broken bodies without any server.
    HttpResponse response;
    Outcome<std::string> expected;  // the JSON text cut out of the content
};

// Chains the reading steps and returns the first error met. The result is only cut out of the
// content, not parsed, so text that is not one valid JSON object can still count as a success
// here.
CoreResult<std::string> reply_to_json(const HttpResponse& response, const ChatCaller& caller) {
    auto reply = read_chat_reply(response, caller, "openai");
    if (!reply) return std::unexpected(reply.error());
    auto content = first_choice_content(reply->response.choices, caller);
    if (!content) return std::unexpected(content.error());
    return extract_json_object(*content, caller);
}

// Takes any JSON value as content, so that null, numbers and arrays reach the reader in an
// otherwise well-formed reply with status 200.
HttpResponse content_reply(const json& content) {
    return {200, json{{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})}}.dump()};
}

TEST(ChatReplyReading, AdapterReplies) {
    const std::string body600(600, 'e');
    const std::string body512(512, 'f');
    // Each character takes three bytes in UTF-8, so this is 600 characters in 1800 bytes. A cut at
    // 512 bytes would keep 170 characters and two stray bytes; the expected cut keeps 512
    // characters, 1536 bytes.
    const std::string wide600 = [] {
        std::string s;
        for (int i = 0; i < 600; ++i) s += "错";
        return s;
    }();
    const std::string wide512 = [] {
        std::string s;
        for (int i = 0; i < 512; ++i) s += "错";
        return s;
    }();
    // Has no text member, so it is skipped among text parts, and an array holding nothing more
    // useful fails.
    const json image_part = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}}}};
    const auto& l = callers::kRuleParser;
    auto rule = [](std::string m) { return CoreError::rule(std::move(m)); };
    // The cut runs from the first opening brace to the last closing one, which is why a stray
    // brace after the object, or a second object, stays in the result. Text parts are joined by a
    // newline, harmless between JSON tokens. Null content and an empty string give different
    // errors. Statuses 200 to 299 pass; others fail before the body is parsed. A missing field is
    // reported at the opening brace of the object lacking it: in {"choices":[{"index":0}]} that
    // brace is column 13.
    const std::vector<ReplyCase> cases = {
        {"plain object", content_reply(R"({"answer":"ok"})"), std::string(R"({"answer":"ok"})")},
        {"blanks around the object", content_reply("\n  {\"answer\":\"ok\"}\t\n"), std::string(R"({"answer":"ok"})")},
        {"fenced with a language", content_reply("```json\n{\"answer\":\"ok\"}\n```"),
         std::string(R"({"answer":"ok"})")},
        {"fenced without a language", content_reply("```\n{\"answer\":\"ok\"}\n```"),
         std::string(R"({"answer":"ok"})")},
        {"prose around", content_reply("好的：{\"answer\":\"ok\"} 以上。"), std::string(R"({"answer":"ok"})")},
        {"stray brace in the prose after", content_reply("{\"answer\":\"ok\"} note: }"),
         std::string(R"({"answer":"ok"} note: })")},
        {"two objects kept whole", content_reply(R"({"answer":"a"} {"answer":"b"})"),
         std::string(R"({"answer":"a"} {"answer":"b"})")},
        {"array halves joined by one newline",
         content_reply(json::array({{{"type", "text"}, {"text", "{\"answer\":"}}, image_part,
                                    {{"type", "text"}, {"text", "\"ok\"}"}}})),
         std::string("{\"answer\":\n\"ok\"}")},
        {"array with an empty first text", content_reply(json::array({{{"text", ""}}, {{"text", "{\"answer\":\"ok\"}"}}})),
         std::string(R"({"answer":"ok"})")},
        {"array: non-string text skipped", content_reply(json::array({{{"text", 5}}, {{"text", "{\"answer\":\"ok\"}"}}})),
         std::string(R"({"answer":"ok"})")},
        {"array without text", content_reply(json::array({image_part, "loose string"})),
         rule("rule parser content array did not include text")},
        {"array of blank texts", content_reply(json::array({{{"text", " "}}, {{"text", "\n"}}})),
         rule("rule parser content array did not include text")},
        {"number content", content_reply(42), rule("unsupported rule parser content shape: 42")},
        {"boolean content", content_reply(true), rule("unsupported rule parser content shape: true")},
        {"object content", content_reply(json{{"b", 1}, {"a", "x"}}),
         rule(R"(unsupported rule parser content shape: {"a":"x","b":1})")},
        {"null content", content_reply(nullptr), rule("rule parser returned no content")},
        {"message without content", {200, R"({"choices":[{"message":{"role":"assistant"}}]})"},
         rule("rule parser returned no content")},
        {"only the first choice counts",
         {200, R"({"choices":[{"message":{"content":null}},{"message":{"content":"{}"}}]})"},
         rule("rule parser returned no content")},
        {"empty choices", {200, R"({"choices":[]})"}, rule("rule parser returned no choices")},
        {"empty content string", content_reply(""), rule("rule parser output did not include JSON")},
        {"no opening brace", content_reply("no json here }"), rule("rule parser output did not include JSON")},
        {"no closing brace", content_reply("{\"answer\":"), rule("rule parser output did not include complete JSON")},
        {"closing brace before the opening", content_reply("} then {"),
         rule("rule parser output did not include complete JSON")},
        {"status 401 with a long body", {401, body600},
         CoreError::adapter("rule parser API returned HTTP 401: " + body600.substr(0, 512) + "...")},
        {"status with exactly 512 characters", {500, body512},
         CoreError::adapter("rule parser API returned HTTP 500: " + body512)},
        {"body cut by characters, not bytes", {503, wide600},
         CoreError::adapter("rule parser API returned HTTP 503: " + wide512 + "...")},
        {"status 199", {199, "{}"}, CoreError::adapter("rule parser API returned HTTP 199: {}")},
        {"status 300", {300, ""}, CoreError::adapter("rule parser API returned HTTP 300: ")},
        {"status 299 is success", {299, R"({"choices":[{"message":{"content":"{}"}}]})"}, std::string("{}")},
        {"body not JSON", {200, "<html>oops</html>"},
         rule("invalid rule parser response JSON: expected value at line 1 column 1")},
        {"no choices member", {200, R"({"id":"x"})"},
         rule("invalid rule parser chat response: missing field `choices` at line 1 column 1")},
        {"choice without message", {200, R"({"choices":[{"index":0}]})"},
         rule("invalid rule parser chat response: missing field `message` at line 1 column 13")},
        {"choices given twice", {200, R"({"choices":[],"choices":[]})"},
         rule("invalid rule parser chat response: duplicate field `choices` at line 1 column 25")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_outcome(reply_to_json(c.response, l), c.expected);
    }
}

TEST(ChatReplyReading, ClassifierWording) {
    const std::string body600(600, 'r');
    // This caller reports each failure as a classification error, even a bad HTTP status, which is
    // an adapter error for the rule parser.
    auto cls = [](std::string m) { return CoreError::classification(std::move(m)); };
    // Unsupported content is not quoted back for this caller, so a number and an object give the
    // same message. For "not json" the parser takes the n as the start of null and stops at the o,
    // hence column 2.
    const std::vector<ReplyCase> cases = {
        {"429 with a 600-character body", {429, body600},
         cls("OpenAI-compatible API returned HTTP 429: " + body600.substr(0, 512) + "...")},
        {"body not JSON", {200, "not json"},
         cls("invalid OpenAI-compatible response: expected ident at line 1 column 2")},
        {"no choices member", {200, "{}"}, cls("invalid OpenAI-compatible response: missing field `choices` at line 1 column 1")},
        {"empty choices", {200, R"({"choices":[]})"}, cls("model returned no choices")},
        {"null content", content_reply(nullptr), cls("model returned no content")},
        {"only images", content_reply(json::array({{{"type", "image_url"}}})),
         cls("model content array did not include text")},
        {"number content", content_reply(42), cls("model content was not text")},
        {"object content", content_reply(json::object()), cls("model content was not text")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stops at the raw content: extract_json_object is not part of this path, so the table
        // covers only the status, shape and content errors.
        auto reply = read_chat_reply(c.response, callers::kImportanceClassifier, "openai_compatible");
        // An error from either step ends up in the same result type, so one comparison serves
        // both.
        CoreResult<std::string> content = reply ? first_choice_content(reply->response.choices,
                                                                         callers::kImportanceClassifier)
                                                : CoreResult<std::string>(std::unexpected(reply.error()));
        expect_outcome(content, c.expected);
    }
}

TEST(ChatReplyReading, UsageIsReadButNeverFailsTheReply) {
    auto with_usage = content_reply("{}");
    auto body = json::parse(with_usage.body);
    // The usage of 900, 200 and 300 reads as 700, 200, 0, 300: the 200 gets a field of its own and
    // is taken off the 900, so no token is counted twice.
    body["usage"] = openai_usage(900, 200, 300);
    // The provider name is given with blanks and capitals on purpose; usage must still be found.
    auto reply = read_chat_reply({200, body.dump()}, callers::kRuleParser, " OpenAI ");
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->usage, (UsageFields{700, 200, 0, 300}));

    // Usage of the wrong type costs only the usage: the reply succeeds and the field becomes
    // nullopt, so users of the result have to allow for its absence.
    body["usage"] = "garbage";
    reply = read_chat_reply({200, body.dump()}, callers::kRuleParser, "openai");
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->usage, std::nullopt);
}

// A reply shape of a caller's own, as the chat planner reads it: the first choice's whole message.
struct WholeMessageChoice {
    // Kept as raw JSON so that members such as tool_calls, which the plain content path does not
    // return, survive the read.
    json message;
};
struct WholeMessageResponse {
    std::vector<WholeMessageChoice> choices;
};
JsonStatus json_read(const JsonNode& n, WholeMessageChoice& out) {
    return read_struct(n, "struct WholeMessageChoice", {field("message", out.message)});
}
// A choice that cannot be read fails the whole response, as the empty choice in the test below
// shows.
JsonStatus json_read(const JsonNode& n, WholeMessageResponse& out) {
    return read_struct(n, "struct WholeMessageResponse", {field("choices", out.choices)});
}

TEST(ChatReplyReading, CallerShapesShareStatusJsonAndUsage) {
    const auto& planner = callers::kChatPlanner;
    const std::string body =
        R"({"choices":[{"message":{"role":"assistant","tool_calls":[{"id":"c1"}]}}],)"
        R"("usage":{"prompt_tokens":10,"completion_tokens":2}})";
    // The document step covers the status, JSON parsing and usage, and leaves choices alone. The
    // caller's own type comes in only with read_chat_reply_shape, which works on that document.
    auto reply = read_chat_reply_document({200, body}, planner, "custom");
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->usage, (UsageFields{10, 0, 0, 2}));
    auto shape = read_chat_reply_shape<WholeMessageResponse>(*reply, planner);
    ASSERT_TRUE(shape) << shape.error().display();
    ASSERT_EQ(shape->choices.size(), 1u);
    // at() throws when a key is absent, whereas operator[] on this non-const value would quietly
    // insert a null.
    EXPECT_EQ(shape->choices[0].message.at("tool_calls").at(0).at("id"), "c1");

    // An empty choice gets through the document step and fails only in the shape step, this time
    // as a validation error, since the planner's kind differs from the rule parser's.
    reply = read_chat_reply_document({200, R"({"choices":[{}]})"}, planner, "custom");
    ASSERT_TRUE(reply) << reply.error().display();
    shape = read_chat_reply_shape<WholeMessageResponse>(*reply, planner);
    ASSERT_FALSE(shape);
    EXPECT_EQ(shape.error(),
              CoreError::validation("invalid chat planner chat response: missing field `message` at line 1 column 13"));

    // A bad status ends the document step already, with an adapter error, so no shape is
    // attempted.
    auto status = read_chat_reply_document({502, "bad gateway"}, planner, "custom");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), CoreError::adapter("chat planner API returned HTTP 502: bad gateway"));
}

// ---------------------------------------------------------------------------------------------------
// Against the fake endpoint

TEST(ChatExchange, SendsTheRequestAsSpecified) {
    FakeOpenAiServer server;
    server.push(chat_reply(R"({"answer":"ok","count":3})", openai_usage(900, 200, 300)));
    CurlHttpClient client;
    // Each value is untidy in its own way. Provider and key are trimmed, the key because a newline
    // must not end up inside the Authorization header; extra slashes are dropped from the base;
    // the model is sent exactly as given, blanks included.
    const ChatEndpoint endpoint{" OpenAI ", server.base_url() + "//", "  sk-test-key \n", " gpt-4o-mini ", 5};

    auto out = exchange_chat<Probe>(client, endpoint, callers::kRuleParser, "系统提示\n", "用户：\"你好\"");

    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->output, (Probe{"ok", 3}));
    EXPECT_EQ(out->usage, (UsageFields{700, 200, 0, 300}));
    // Asserted before last_request() is used, so the checks that follow have a request to look at.
    ASSERT_EQ(server.request_count(), 1u);
    const auto seen = server.last_request();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/v1/chat/completions");
    EXPECT_EQ(seen.header("Authorization"), "Bearer sk-test-key");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    // Inside the raw string, \n and \" are the two-character JSON escapes expected on the wire,
    // while the Chinese text goes out as plain UTF-8. The trailing newline of the system prompt is
    // kept.
    EXPECT_EQ(seen.body,
              R"({"max_tokens":700,"messages":[{"content":"系统提示\n","role":"system"},)"
              R"({"content":"用户：\"你好\"","role":"user"}],"model":" gpt-4o-mini ",)"
              R"("response_format":{"type":"json_object"},"temperature":0.0})");
}

TEST(ChatExchange, SuffixAlreadyInTheBaseIsNotRepeated) {
    FakeOpenAiServer server;
    server.push(chat_reply(R"({"answer":"ok"})"));
    CurlHttpClient client;
    ChatEndpoint endpoint = endpoint_for(server);
    // Built from origin() because base_url() would bring in /v1. The final slash has to go before
    // the suffix can be recognised.
    endpoint.base_url = server.origin() + "/proxy/chat/completions/";
    auto out = exchange_chat<Probe>(client, endpoint, callers::kDecisionExtractor, "s", "u");
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(server.last_request().path, "/proxy/chat/completions");
}

TEST(ChatExchange, ZeroTimeOutBecomesOneSecond) {
    // Only builds the request. No client takes part, so nothing is sent to this address.
    auto request = build_chat_request({"openai", "http://127.0.0.1:9/v1", "k", "m", 0}, callers::kRuleParser, "s", "u");
    ASSERT_TRUE(request) << request.error().display();
    EXPECT_EQ(request->timeout, std::chrono::seconds(1));
    EXPECT_EQ(request->url, "http://127.0.0.1:9/v1/chat/completions");
    EXPECT_EQ(request->method, HttpMethod::Post);
}

TEST(ChatExchange, FailedChecksSendNothing) {
    FakeOpenAiServer server;
    // A good answer stands ready, so a request sent by mistake would succeed and be caught by the
    // assertions below instead of looking like another failure.
    server.set_fallback(chat_reply(R"({"answer":"ok"})"));
    CurlHttpClient client;
    ChatEndpoint endpoint = endpoint_for(server);
    endpoint.provider = "anthropic";
    auto a = exchange_chat<Probe>(client, endpoint, callers::kRuleParser, "s", "u");
    endpoint = endpoint_for(server);
    endpoint.api_key = "   ";
    auto b = exchange_chat<Probe>(client, endpoint, callers::kRuleParser, "s", "u");
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_EQ(a.error(), CoreError::adapter("rule parser provider is not supported yet: anthropic"));
    EXPECT_EQ(b.error(), CoreError::validation("rule parser API key is required"));
    // Both attempts used the same server, so one count of zero covers the two of them.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(ChatExchange, EmptyBaseUrlIsATransportError) {
    CurlHttpClient client;
    // An empty base passes the endpoint check and yields the URL "/chat/completions", which has no
    // host, so the failure comes from the HTTP client.
    auto out = exchange_chat<Probe>(client, {"openai", "", "k", "m", 5}, callers::kRuleParser, "s", "u");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), CoreErrorKind::Adapter);
    // Only the prefix is compared, as the rest of the text comes from the client.
    EXPECT_THAT(out.error().message(), StartsWith("HTTP request failed: "));
}

struct CannedCase {
    std::string name;
    test_support::ScriptedReply reply;
    Outcome<Probe> expected;
};

TEST(ChatExchange, CannedReplies) {
    // The letters cycle, so a cut at the wrong place shows up, which a uniform body would reveal
    // only by its length. The last character kept has index 511, and 511 % 26 is 17, so the
    // expected text ends in "r...".
    const std::string body600 = [] {
        std::string s;
        for (int i = 0; i < 600; ++i) s += static_cast<char>('a' + i % 26);
        return s;
    }();
    auto rule = [](std::string m) { return CoreError::rule(std::move(m)); };
    // Columns count from 1 within the extracted object, not within the HTTP body. In
    // {"answer":"a","answer":"b"} the duplicate is reported at the second value, column 24. The
    // two objects that the cutting step keeps whole are refused here, because parsing ends at
    // column 14 and finds the next brace at column 16. A trailing comma is reported at the closing
    // brace after it.
    const std::vector<CannedCase> cases = {
        {"fenced JSON", chat_reply("```json\n{\"answer\":\"ok\",\"count\":null}\n```"), Probe{"ok", std::nullopt}},
        {"trailing comma", chat_reply("{\"answer\":\"ok\",}"),
         rule("invalid rule parser output: trailing comma at line 1 column 16")},
        {"array content", chat_reply(json::array({{{"type", "text"}, {"text", "{\"answer\":"}},
                                                  {{"type", "image_url"}},
                                                  {{"type", "text"}, {"text", "\"ok\", \"count\": 2}"}}})),
         Probe{"ok", 2}},
        {"429 with a 600-character body", text_reply(429, body600),
         CoreError::adapter("rule parser API returned HTTP 429: " + body600.substr(0, 512) + "...")},
        {"non-JSON body", text_reply(200, "upstream says hello"),
         rule("invalid rule parser response JSON: expected value at line 1 column 1")},
        {"repeated key in the answer", chat_reply(R"({"answer":"a","answer":"b"})"),
         rule("invalid rule parser output: duplicate field `answer` at line 1 column 24")},
        {"object followed by more text", chat_reply(R"({"answer":"a"} {"answer":"b"})"),
         rule("invalid rule parser output: trailing characters at line 1 column 16")},
        {"output of the wrong type", chat_reply(R"({"answer":5})"),
         rule("invalid rule parser output: invalid type: integer `5`, expected a string at line 1 column 11")},
    };
    CurlHttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case keeps an unused reply from being served to the next one. The
        // client is shared across all cases.
        FakeOpenAiServer server;
        server.push(c.reply);
        auto out = exchange_chat<Probe>(client, endpoint_for(server), callers::kRuleParser, "s", "u");
        // Drops the usage and keeps the output or the error, the two things an Outcome<Probe> can
        // describe.
        CoreResult<Probe> output = out ? CoreResult<Probe>(out->output) : std::unexpected(out.error());
        expect_outcome(output, c.expected);
    }
}

TEST(ChatExchange, AnErrorBodyEchoingTheKeyNeverCarriesIt) {
    struct Case {
        std::string name, key, body, expected;
    };
    // Masking has to come before the cut. With 505 filler characters and an 18-character key, the
    // body has 523 characters, and cutting first would leave "sk-live" at the end. Masked first,
    // it shrinks to 505 + 6 = 511 characters, below the limit of 512, so no "..." follows. A
    // two-character key could match ordinary text, and there the whole body is dropped, leaving
    // only the status.
    const std::vector<Case> cases = {
        {"key and bearer header echoed", "sk-live-0123456789",
         R"({"error":"invalid key sk-live-0123456789","header":"Bearer sk-live-0123456789"})",
         R"(rule parser API returned HTTP 401: {"error":"invalid key ******","header":"Bearer ******"})"},
        {"key past the 512-character cut", "sk-live-0123456789", std::string(505, 'x') + "sk-live-0123456789",
         "rule parser API returned HTTP 401: " + std::string(505, 'x') + "******"},
        {"a key too short to cut out drops the body", "k1", "bad key k1 (k1)", "rule parser API returned HTTP 401: "},
    };
    CurlHttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOpenAiServer server;
        server.push(text_reply(401, c.body));
        auto endpoint = endpoint_for(server);
        endpoint.api_key = c.key;
        auto out = exchange_chat<Probe>(client, endpoint, callers::kRuleParser, "s", "u");
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message(), c.expected);
    }
}

// A body of megabytes that repeats the key: masked in one pass, so the failure comes back at once with
// no piece of the key in it.
TEST(ChatExchange, AHugeErrorBodyRepeatingTheKeyIsMaskedWhole) {
    // Four characters are enough for the key to be masked, unlike the two-character key above.
    // Each copy becomes six asterisks, so the masked text is longer than the body.
    const std::string key = "sk-k";
    std::string body;
    // As large as a model reply may be (a larger one is refused before it is read).
    for (size_t i = 0; i < (kMaxModelReplyBytes - 4096) / key.size(); ++i) body += key;
    FakeOpenAiServer server;
    server.push(text_reply(401, body));
    auto endpoint = endpoint_for(server);
    endpoint.api_key = key;
    CurlHttpClient client;
    auto out = exchange_chat<Probe>(client, endpoint, callers::kRuleParser, "s", "u");
    ASSERT_FALSE(out);
    const std::string& message = out.error().message();
    // Prints only the first 80 characters on failure, as the message may be long.
    EXPECT_TRUE(message.starts_with("rule parser API returned HTTP 401: ******")) << message.substr(0, 80);
    // Searches for the start of the key, not all of it, so that a copy cut in half would be found
    // as well.
    EXPECT_EQ(message.find("sk-"), std::string::npos);
}

TEST(ChatExchange, AReplyLargerThanAnyModelSendsIsRefusedUnread) {
    // The content alone is 20 << 20, or 20,971,520 bytes, against the limit of 1,048,576 named in
    // the error. The JSON itself is valid, so the size is what makes the exchange fail.
    FakeOpenAiServer server;
    // A valid reply whose content runs to 20 MB.
    server.push(chat_reply("{\"answer\":\"" + std::string(20u << 20, 'x') + "\"}"));
    CurlHttpClient client;
    auto out = exchange_chat<Probe>(client, endpoint_for(server), callers::kRuleParser, "s", "u");
    ASSERT_FALSE(out);
    // An oversized reply counts as a transport failure, not as a bad answer from the model, which
    // would be a rule error for this caller.
    EXPECT_EQ(out.error().kind(), CoreErrorKind::Adapter);
    EXPECT_NE(out.error().message().find("HTTP response body is larger than 1048576 bytes"), std::string::npos)
        << out.error().message().substr(0, 200);
}

TEST(ChatExchange, TimeOutIsAnAdapterError) {
    FakeOpenAiServer server;
    auto slow = chat_reply(R"({"answer":"late"})");
    // Far longer than the one-second limit, so even a slow machine will not let the reply arrive
    // first.
    slow.delay = std::chrono::seconds(20);
    server.push(slow);
    CurlHttpClient client;
    // 0 is raised to one second rather than meaning "wait forever".
    auto out = exchange_chat<Probe>(client, endpoint_for(server, 0), callers::kRuleParser, "s", "u");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), CoreErrorKind::Adapter);
    // "Timeout was reached" is libcurl's own text for an expired time limit, which tells this
    // failure apart from a refused connection with the same prefix and kind.
    EXPECT_THAT(out.error().message(), StartsWith("HTTP request failed: Timeout was reached"));
    // The request did reach the server, and the timeout did not lead to a second attempt.
    EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace pellora::core
