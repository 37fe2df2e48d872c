// Every model caller against a fake model whose otherwise valid answer carries one field far past what
// the field holds: the call is refused with the field named, in the caller's error kind, at once; a long
// text within its own cap still passes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "adapter_test_support.hpp"
#include "assignment_parser.hpp"
#include "chat_completion.hpp"
#include "chat_planner.hpp"
#include "compose_reply.hpp"
#include "decision_extractor.hpp"
#include "rule_parser.hpp"
#include "thread_synthesizer.hpp"

namespace pellora::core {
namespace {

using nlohmann::json;
using test_support::chat_reply;
using test_support::FakeOpenAiServer;
using testing::endpoint_at;

// The outcome of one call: its error, or none.
using Call = std::function<std::optional<CoreError>(HttpClient&, const FakeOpenAiServer&)>;

// Drops the value and keeps only the error, so that callers with different result types fit the
// one Call signature.
template <class R>
std::optional<CoreError> error_of(const CoreResult<R>& r) {
    if (r) return std::nullopt;
    return r.error();
}

// Has to repeat the refusal text exactly, since the test compares whole messages. Sizes are in
// bytes; the oversized test strings are ASCII, so their length in characters is the same number.
std::string refusal(std::string_view path, size_t size, size_t cap) {
    return fmt::format("模型回复的字段过长，已拒绝：{}（{} 字节，上限 {} 字节）", path, size, cap);
}

// Runs each caller against a scripted reply that is well formed apart from its size, and checks
// the error text, the time taken and the number of requests.
TEST(ModelReplyFieldCaps, EveryCallerRefusesAFieldPastItsCap) {
    const Timestamp received = Timestamp::from_unix(1714550400).value();
    const std::vector<std::string> to{"me@acme.com"};
    const DecisionExtractionInput decision_input{"Boss <boss@acme.com>", "Q2 预算", received, "请确认", std::nullopt,
                                                 std::nullopt, {}, {}};
    const ComposeReplyInput compose_input{"zh-CN", std::nullopt, "同意", "alice@acme.com", to, {}, received,
                                          "Q2 预算", std::nullopt, std::nullopt, "", std::nullopt, {}};
    const ThreadCluster cluster{"acme.com", "budget", {testing::mail("e1", "x@acme.com", "Budget", "2024-05-01T08:00:00Z")}};
    const std::vector<json> conversation{json{{"role", "system"}, {"content", "s"}},
                                         json{{"role", "user"}, {"content", "列出主线"}}};

    // The endpoint is built inside the call because each case starts its own server, whose address
    // is not known before. The inputs are captured by reference and must outlive the cases, which
    // they do as locals of this test.
    const Call decision = [&](HttpClient& c, const FakeOpenAiServer& s) {
        return error_of(extract_decision_with_model(c, endpoint_at<RuleParseModelEndpoint>(s), decision_input));
    };
    const Call compose = [&](HttpClient& c, const FakeOpenAiServer& s) {
        return error_of(compose_reply_with_model(c, endpoint_at<ComposeReplyEndpoint>(s), compose_input));
    };
    const Call rule = [&](HttpClient& c, const FakeOpenAiServer& s) {
        return error_of(parse_rule_with_model(c, endpoint_at<RuleParseModelEndpoint>(s), "spam.com 的邮件不要", {}));
    };
    const Call assignment = [&](HttpClient& c, const FakeOpenAiServer& s) {
        return error_of(
            parse_assignment_with_model(c, endpoint_at<AssignmentParseModelEndpoint>(s), "周五前不回就提醒我", {}, {}));
    };
    const Call thread = [&](HttpClient& c, const FakeOpenAiServer& s) {
        return error_of(synthesize_thread_with_model(c, endpoint_at<RuleParseModelEndpoint>(s), cluster, {}, {}, {}));
    };
    const Call planner = [&](HttpClient& c, const FakeOpenAiServer& s) {
        return error_of(plan_chat_turn_with_model(c, endpoint_at<ChatPlannerModelEndpoint>(s), conversation));
    };
    // Wraps a whole assistant message, where chat_reply takes only its content. The tool call case
    // needs this, as its long text sits beside the content and not in it.
    auto planner_reply = [](json message) {
        return test_support::json_reply(json{{"choices", json::array({json{{"message", std::move(message)}}})}});
    };
    // The sizes are picked to tell the two caps apart. 9000 is above the short cap of 8192 but
    // below the long one of 32768, so a short field checked against the wrong cap would pass. In
    // the same way, 20000 would be refused if the body were held to the short cap.
    const std::string big(9000, 'x');      // past the 8 KiB of a short field
    const std::string huge(40000, 'y');    // past the 32 KiB of a long text
    const std::string long_body(20000, 'z');  // a long text within its cap

    struct Case {
        std::string name;
        Call call;
        test_support::ScriptedReply reply;
        std::optional<CoreError> expected;  // none: the call succeeds
    };
    // The expected error kind follows the caller: classification for decision, compose and thread,
    // rule for the rule parser, validation for assignment and planner. The path in the message is
    // the JSON path of the field, and for a tool call it is written with empty brackets, without
    // the index of the call.
    const std::vector<Case> cases{
        {"decision evidence",
         decision,
         chat_reply(json{{"is_decision_request", true}, {"ask_text", "确认"}, {"evidence_excerpt", big}}.dump()),
         CoreError::classification(refusal("evidence_excerpt", 9000, kMaxReplyFieldBytes))},
        {"compose body past its cap",
         compose,
         chat_reply(json{{"refused", false}, {"subject", "Re"}, {"body", huge}, {"recipients_to", {"alice@acme.com"}}}.dump()),
         CoreError::classification(refusal("body", 40000, kMaxReplyTextBytes))},
        {"compose subject",
         compose,
         chat_reply(json{{"refused", false}, {"subject", big}, {"body", "好的"}, {"recipients_to", {"alice@acme.com"}}}.dump()),
         CoreError::classification(refusal("subject", 9000, kMaxReplyFieldBytes))},
        {"compose body of 20 KB passes",
         compose,
         chat_reply(json{{"refused", false}, {"subject", "Re"}, {"body", long_body}, {"recipients_to", {"alice@acme.com"}}}.dump()),
         std::nullopt},
        {"rule rationale",
         rule,
         chat_reply(json{{"predicate", json::object()}, {"result", "block"}, {"rationale", big}}.dump()),
         CoreError::rule(refusal("rationale", 9000, kMaxReplyFieldBytes))},
        {"assignment title", assignment, chat_reply(json{{"title", big}}.dump()),
         CoreError::validation(refusal("title", 9000, kMaxReplyFieldBytes))},
        {"thread summary", thread, chat_reply(json{{"title", "预算"}, {"status_summary", big}}.dump()),
         CoreError::classification(refusal("status_summary", 9000, kMaxReplyFieldBytes))},
        {"planner answer", planner, planner_reply(json{{"role", "assistant"}, {"content", huge}}),
         CoreError::validation(refusal("content", 40000, kMaxReplyTextBytes))},
        {"planner tool call arguments",
         planner,
         planner_reply(json{{"role", "assistant"},
                            {"tool_calls", json::array({json{{"id", "c1"},
                                                             {"type", "function"},
                                                             {"function", {{"name", "list_threads"}, {"arguments", huge}}}}})}}),
         CoreError::validation(refusal("tool_calls[].function.arguments", 40000, kMaxReplyTextBytes))},
    };
    // One client serves all cases, while the server is new in each, so that its queue of replies
    // and its request count start from nothing.
    CurlHttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOpenAiServer server;
        server.push(c.reply);
        // A steady clock is used because a change of the system time cannot disturb it. The limit
        // covers the whole call, so a caller that waited or backed off before refusing would go
        // past it.
        const auto start = std::chrono::steady_clock::now();
        const auto error = c.call(client, server);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        if (c.expected) {
            // Stops here when there is no error, since the next line reads through the optional.
            ASSERT_TRUE(error) << "expected " << c.expected->display();
            EXPECT_EQ(error->display(), c.expected->display());
        } else {
            EXPECT_FALSE(error) << error->display();
        }
        // Exactly one request also in the refused cases: an oversized field must not make the
        // caller ask the model again.
        EXPECT_EQ(server.request_count(), 1u);
    }
}

}  // namespace
}  // namespace pellora::core
