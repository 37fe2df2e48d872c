// What every model adapter hands the HTTP client: address, bearer token and time-out, for the time-outs
// the service passes and for a zero.
#include <gtest/gtest.h>

#include <functional>

#include "adapter_test_support.hpp"
#include "assignment_parser.hpp"
#include "chat_planner.hpp"
#include "compose_reply.hpp"
#include "decision_extractor.hpp"
#include "thread_synthesizer.hpp"

namespace pellora::core {
namespace {

using namespace pellora::core::testing;
using std::chrono::seconds;

// Works for each endpoint type that has these five fields, so all adapters are given the same
// values.
template <class E>
E endpoint(uint64_t timeout_seconds) {
    E e;
    e.provider = "openai";
    // The trailing slash here and the spaces around the key below are deliberate: the expected
    // address has a single slash before chat/completions, and the expected token is the bare
    // "sk-x".
    e.base_url = "http://127.0.0.1:9/v1/";
    e.api_key = " sk-x ";
    e.model = "m";
    e.timeout_seconds = timeout_seconds;
    return e;
}

TEST(AdapterRequests, AddressTokenAndTimeOut) {
    const ThreadCluster cluster{"acme.com", "budget", {}};
    DecisionExtractionInput decision;
    ComposeReplyInput reply;
    const std::vector<nlohmann::json> conversation = {{{"role", "user"}, {"content", "hi"}}};

    using Call = std::function<void(HttpClient&, uint64_t)>;
    // One adapter: how to call it, the time-out the service passes, and the time-out its request
    // must carry when given 0.
    struct Case {
        std::string name;
        Call call;
        uint64_t service_timeout;
        std::chrono::milliseconds zero_becomes;
    };
    // The calls discard their results, since only the request that reaches the client is checked.
    // The lambdas hold the inputs above by reference, so those must outlive the loop.
    const std::vector<Case> cases = {
        {"thread synthesizer",
         [&](HttpClient& c, uint64_t t) {
             (void)synthesize_thread_with_model(c, endpoint<RuleParseModelEndpoint>(t), cluster, {}, {}, {});
         },
         kThreadSynthesisTimeoutSeconds, seconds(1)},
        {"decision extractor",
         [&](HttpClient& c, uint64_t t) {
             (void)extract_decision_with_model(c, endpoint<RuleParseModelEndpoint>(t), decision);
         },
         kDecisionExtractionTimeoutSeconds, seconds(1)},
        {"compose reply",
         [&](HttpClient& c, uint64_t t) {
             (void)compose_reply_with_model(c, endpoint<ComposeReplyEndpoint>(t), reply);
         },
         kComposeReplyTimeoutSeconds, seconds(1)},
        {"assignment parser",
         [&](HttpClient& c, uint64_t t) {
             (void)parse_assignment_with_model(c, endpoint<AssignmentParseModelEndpoint>(t), "x", {}, {});
         },
         kAssignmentParseTimeoutSeconds, seconds(1)},
        // The planner sets no floor of its own; the HTTP client raises anything below a second.
        {"chat planner",
         [&](HttpClient& c, uint64_t t) {
             (void)plan_chat_turn_with_model(c, endpoint<ChatPlannerModelEndpoint>(t), conversation);
         },
         kChatPlannerTimeoutSeconds, seconds(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingClient client;
        c.call(client, c.service_timeout);
        // ASSERT and not EXPECT: without a recorded request the lines below would dereference an
        // empty optional.
        ASSERT_TRUE(client.seen.has_value());
        EXPECT_EQ(client.seen->method, HttpMethod::Post);
        EXPECT_EQ(client.seen->url, "http://127.0.0.1:9/v1/chat/completions");
        EXPECT_EQ(client.seen->bearer_token, "sk-x");
        EXPECT_EQ(client.seen->content_type, "application/json");
        EXPECT_EQ(client.seen->timeout, seconds(c.service_timeout));

        // A fresh client, so the request checked here cannot be the one left by the first call.
        RecordingClient zero;
        c.call(zero, 0);
        ASSERT_TRUE(zero.seen.has_value());
        EXPECT_EQ(zero.seen->timeout, c.zero_becomes);
    }
    // The loop compares each time-out with the same constant it passed in, so it would hold for
    // any value; the numbers themselves are pinned here.
    EXPECT_EQ(kThreadSynthesisTimeoutSeconds, 60u);
    EXPECT_EQ(kDecisionExtractionTimeoutSeconds, 30u);
    EXPECT_EQ(kComposeReplyTimeoutSeconds, 60u);
    EXPECT_EQ(kAssignmentParseTimeoutSeconds, 45u);
    EXPECT_EQ(kChatPlannerTimeoutSeconds, 45u);
}

}  // namespace
}  // namespace pellora::core
