// Reply drafting on the runtime endpoint (refusals before any request, one call on the fake model
// server) and the cost record of a drafting run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_openai_server.hpp"
#include "service/mail/compose_runtime.hpp"
#include "time.hpp"

namespace pellora::app {
namespace {

using core::ComposeDraft;
using core::ComposeOutcome;
using core::ComposeReplyOutput;
using test_support::chat_reply;
using test_support::FakeOpenAiServer;
using test_support::openai_usage;

// The address lists are members declared ahead of input, so they live as long as it does, whether
// input copies them or refers to them.
struct ComposeFixture {
    std::vector<std::string> to{"me@example.com"};
    std::vector<std::string> none;
    core::ComposeReplyInput input;

    ComposeFixture() {
        input.language_preference = "zh-CN";
        input.source_from = "Alice <alice@acme.com>";
        input.source_to = to;
        input.source_cc = none;
        // 2025-10-09T08:53:20Z, a fixed instant, so the input is the same on every run.
        input.source_received_at = Timestamp::from_unix(1'760'000'000).value();
        input.source_subject = "Q2 预算";
        input.body_access_note = "未授权正文。";
        input.retrieved_memory = none;
    }
};

// The endpoint points at the running fake server with a key set, so it is usable as it stands. A
// test that wants a refusal changes only the fields it is about.
RuntimeModelEndpoint endpoint_at(const FakeOpenAiServer& server) {
    return RuntimeModelEndpoint{"openai_compatible", server.base_url(), "gpt-4o-mini", core::ModelTier::Capable, true,
                                "sk-compose-key"};
}

// A refusal has to come from the endpoint's own fields. The address works and the input is
// complete in each case, so neither can be what stops the draft.
TEST(ServiceComposeRuntime, RefusesLocalProvidersAndMissingKeysBeforeAnyRequest) {
    FakeOpenAiServer server;
    ComposeFixture f;
    struct Case {
        const char* name;
        std::string provider;
        std::optional<std::string> key;
        core::CoreError error;
    };
    // The first case has a key, so only its provider can cause the refusal, and the spaces and
    // capital in " Local " show that the name is matched trimmed and without regard to case. The
    // second fails both checks and expects the provider's message, which fixes the order: provider
    // first, key second. The third passes the provider check and reaches the one for the key.
    const std::vector<Case> cases = {
        {"local with a key", " Local ", "sk-compose-key",
         core::CoreError::adapter("AI 不可用：起草回复需要远端模型，请配置 Capable 档位后再试")},
        {"heuristic without a key", "heuristic", std::nullopt,
         core::CoreError::adapter("AI 不可用：起草回复需要远端模型，请配置 Capable 档位后再试")},
        {"remote without a key", "openai", std::nullopt,
         core::CoreError::validation("compose reply endpoint is missing API key")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeModelEndpoint endpoint = endpoint_at(server);
        endpoint.provider = c.provider;
        endpoint.api_key = c.key;
        auto r = compose_reply_with_runtime_endpoint(endpoint, f.input);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // Counted over all the cases together. The endpoint's address is live, so a request sent
    // before a refusal would show up here.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(ServiceComposeRuntime, DraftsOnTheEndpointWithItsKey) {
    FakeOpenAiServer server;
    // Queued before the call, since the draft is requested and answered inside
    // compose_reply_with_runtime_endpoint.
    server.push(chat_reply(R"({"refused":false,"subject":"Re: Q2 预算","body":"同意。","recipients_to":["alice@acme.com"]})",
                           openai_usage(120, 20, 40)));
    ComposeFixture f;
    auto r = compose_reply_with_runtime_endpoint(endpoint_at(server), f.input);
    ASSERT_TRUE(r) << r.error().display();
    // The outcome holds either a draft or a refusal. get_if gives null for a refusal, so the
    // assertion below must come before the subject is read.
    const auto* draft = std::get_if<ComposeOutcome::Draft>(&r->outcome.value);
    ASSERT_NE(draft, nullptr);
    EXPECT_EQ(draft->draft.subject, "Re: Q2 预算");
    // Only the presence of usage is checked here; how usage becomes a cost is covered by
    // CostFromUsageOrEstimate.
    EXPECT_TRUE(r->usage);
    const auto request = server.last_request();
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-compose-key");
    EXPECT_EQ(request.json()["model"], "gpt-4o-mini");
}

// Usage is left empty so that the cost has to be estimated from the text. The language tag is 30
// bytes long, enough to shift the estimate if it were ever counted.
ComposeReplyOutput draft_output(std::string subject, std::string body, std::vector<std::string> to,
                                std::vector<std::string> cc) {
    return ComposeReplyOutput{
        ComposeOutcome{ComposeOutcome::Draft{ComposeDraft{std::move(subject), std::move(body), std::move(to),
                                                          std::move(cc), "zh-CN-a-very-long-language-tag"}}},
        std::nullopt};
}

TEST(ServiceComposeRuntime, CostFromUsageOrEstimate) {
    struct Case {
        const char* name;
        ComposeReplyOutput output;
        uint64_t input_bytes;
        core::UsageFields expected;
        core::UsageSource source;
    };
    // 100 bytes of subject, body and recipients (the language does not count).
    ComposeReplyOutput hundred = draft_output(std::string(30, 's'), std::string(40, 'b'),
                                              {std::string(20, 't')}, {std::string(10, 'c')});
    // 100 + 300 + 6 bytes make 406, and 406 / 4 gives 101 output tokens, rounded down. With the
    // language tag it would be 436 bytes and 109 tokens, so this case shows that the tag is left
    // out.
    ComposeReplyOutput big_draft = draft_output(std::string(100, 's'), std::string(300, 'b'), {"a@b.cc"}, {});
    ComposeReplyOutput refusal{ComposeOutcome{ComposeOutcome::Refused{std::string(200, 'r')}}, std::nullopt};
    ComposeReplyOutput short_refusal{ComposeOutcome{ComposeOutcome::Refused{"no"}}, std::nullopt};
    ComposeReplyOutput reported = hundred;
    // In the order of the fields read back below: uncached input, cache read, cache write, output.
    reported.usage = core::UsageFields{1200, 300, 0, 150};
    // An estimate is bytes / 4, rounded down, with a floor of 16 for input and, for output, 32 for
    // a draft and 8 for a refusal. The small draft has 40 / 4 = 10 and 100 / 4 = 25, both raised
    // to their floors; 4003 input bytes give 1000; a 200-byte refusal gives 50. Reported usage is
    // taken as it is, and the 99999 input bytes play no part.
    const std::vector<Case> cases = {
        {"small draft: floors", hundred, 40, {16, 0, 0, 32}, core::UsageSource::Estimated},
        {"larger draft", big_draft, 4003, {1000, 0, 0, 101}, core::UsageSource::Estimated},
        {"refusal", refusal, 4000, {1000, 0, 0, 50}, core::UsageSource::Estimated},
        {"short refusal: floor", short_refusal, 0, {16, 0, 0, 8}, core::UsageSource::Estimated},
        {"provider usage", reported, 99999, {1200, 300, 0, 150}, core::UsageSource::Provider},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::HarnessRunCost cost;
        cost.model_used = "gpt-4o-mini";
        cost.tier_used = core::ModelTier::Capable;
        cost.degrade_reason = "primary_unconfigured";
        // Each expected row has 0 cache-write tokens, so a value left standing here fails the
        // comparison.
        cost.input_tokens_cache_write = 777;  // overwritten
        // The copy serves to show that the call leaves the model, tier and degrade reason as the
        // run recorded them.
        const core::HarnessRunCost before = cost;
        apply_compose_cost(cost, "openai", "gpt-4o-mini", c.output, c.input_bytes);
        EXPECT_EQ((core::UsageFields{cost.input_tokens_uncached, cost.input_tokens_cache_read,
                                     cost.input_tokens_cache_write, cost.output_tokens}),
                  c.expected);
        EXPECT_EQ(cost.usage_source, c.source);
        // The price is worked out from the expected tokens, not written as a number, so a change
        // of rates doesn't break the test. The check for more than zero keeps two zero prices from
        // passing as equal.
        EXPECT_EQ(cost.price_micros, core::estimate_price_micros("openai", "gpt-4o-mini", c.expected));
        EXPECT_GT(cost.price_micros, 0u);
        EXPECT_EQ(cost.model_used, before.model_used);
        EXPECT_EQ(cost.tier_used, before.tier_used);
        EXPECT_EQ(cost.degrade_reason, before.degrade_reason);
    }
    // The same draft that has a price above on a remote provider.
    core::HarnessRunCost local;
    apply_compose_cost(local, "local", "x", hundred, 400);
    EXPECT_EQ(local.price_micros, 0u) << "local providers cost nothing";
}

}  // namespace
}  // namespace pellora::app
