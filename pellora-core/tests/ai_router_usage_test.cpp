/*
 * Checks the two steps from a provider's reply to a price: reading token counts out of the reply
 * JSON, and turning counts and a model name into millionths of a dollar. UsageFields links them
 * and is filled by position as uncached input, cache read, cache write, output. The provider name
 * selects the reply shape in the first step and can make the price zero in the second, and both
 * steps ignore its case and surrounding blanks. Reading can yield nothing, while pricing gives a
 * number for every case here.
 */
#include "ai_router.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace pellora::core {
namespace {

using nlohmann::json;

struct UsageCase {
    std::string name;
    std::string provider;
    json reply;
    // Absent means the reply gave no usable counts, which is not the same as a record of zeros.
    std::optional<UsageFields> expected;
};

TEST(ProviderUsage, ReadsTheThreeShapes) {
    // Here prompt_tokens includes the cached part, so the uncached count is 900 - 200 = 700.
    const json openai = {{"usage",
                          {{"prompt_tokens", 900},
                           {"completion_tokens", 300},
                           {"prompt_tokens_details", {{"cached_tokens", 200}}}}}};
    // In this shape input_tokens already leaves the cache counts out. It stays 50 although 800
    // tokens were read from cache, and subtracting would be wrong.
    const json anthropic = {{"usage",
                             {{"input_tokens", 50},
                              {"cache_read_input_tokens", 800},
                              {"cache_creation_input_tokens", 20},
                              {"output_tokens", 7}}}};
    // As in the openai shape, the cached part is inside the prompt count: 120 - 20 = 100.
    const json gemini = {
        {"usageMetadata", {{"promptTokenCount", 120}, {"cachedContentTokenCount", 20}, {"candidatesTokenCount", 9}}}};
    // Input and output counts are required: if one is missing, negative, fractional or text, the
    // whole result is absent. Cache counts are optional and fall back to zero. With 500 cached
    // tokens against a prompt of 300 the uncached count stops at 0 and the 500 is kept. The shape
    // follows from the provider name alone, so a reply in another provider's shape gives nothing.
    const std::vector<UsageCase> cases = {
        {"openai with cached tokens", "openai", openai, UsageFields{700, 200, 0, 300}},
        {"custom reads the openai shape", "custom", openai, UsageFields{700, 200, 0, 300}},
        {"openai_compatible reads the openai shape", "openai_compatible", openai, UsageFields{700, 200, 0, 300}},
        {"provider trimmed and lower-cased", "  OpenAI_Compatible \t", openai, UsageFields{700, 200, 0, 300}},
        {"openai without details", "openai",
         {{"usage", {{"prompt_tokens", 900}, {"completion_tokens", 300}}}}, UsageFields{900, 0, 0, 300}},
        {"openai without completion tokens", "openai", {{"usage", {{"prompt_tokens", 900}}}}, std::nullopt},
        {"openai without prompt tokens", "openai", {{"usage", {{"completion_tokens", 3}}}}, std::nullopt},
        {"cached beyond prompt gives zero, not a wrapped count", "openai",
         {{"usage",
           {{"prompt_tokens", 300}, {"completion_tokens", 1}, {"prompt_tokens_details", {{"cached_tokens", 500}}}}}},
         UsageFields{0, 500, 0, 1}},
        {"no usage object", "openai", {{"choices", json::array()}}, std::nullopt},
        {"usage not an object", "openai", {{"usage", "lots"}}, std::nullopt},
        {"negative count is missing", "openai", {{"usage", {{"prompt_tokens", -1}, {"completion_tokens", 3}}}},
         std::nullopt},
        {"fractional count is missing", "openai", {{"usage", {{"prompt_tokens", 1.5}, {"completion_tokens", 3}}}},
         std::nullopt},
        {"text count is missing", "openai", {{"usage", {{"prompt_tokens", "9"}, {"completion_tokens", 3}}}},
         std::nullopt},
        {"malformed cached count counts as zero", "openai",
         {{"usage",
           {{"prompt_tokens", 10}, {"completion_tokens", 3}, {"prompt_tokens_details", {{"cached_tokens", nullptr}}}}}},
         UsageFields{10, 0, 0, 3}},
        {"largest 64-bit count", "openai",
         {{"usage", {{"prompt_tokens", std::numeric_limits<uint64_t>::max()}, {"completion_tokens", 0}}}},
         UsageFields{std::numeric_limits<uint64_t>::max(), 0, 0, 0}},
        {"anthropic", "anthropic", anthropic, UsageFields{50, 800, 20, 7}},
        {"claude", "Claude", anthropic, UsageFields{50, 800, 20, 7}},
        {"anthropic without cache counts", "anthropic",
         {{"usage", {{"input_tokens", 50}, {"output_tokens", 7}}}}, UsageFields{50, 0, 0, 7}},
        {"anthropic without output", "anthropic", {{"usage", {{"input_tokens", 50}}}}, std::nullopt},
        {"gemini", "gemini", gemini, UsageFields{100, 20, 0, 9}},
        {"google", "google", gemini, UsageFields{100, 20, 0, 9}},
        {"gemini shape read as openai", "openai", gemini, std::nullopt},
        {"openai shape read as anthropic", "anthropic", openai, std::nullopt},
        {"unknown provider", "mistral", openai, std::nullopt},
        {"empty provider", "", openai, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_provider_usage(c.provider, c.reply), c.expected);
    }
}

TEST(ProviderUsage, JsonFormHasTheFourKeysInOrder) {
    // Four different numbers, so two swapped fields would show in the text.
    auto text = to_json_text(UsageFields{1, 2, 3, 4});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"uncached_input":1,"cache_read":2,"cache_write":3,"output":4})");
    auto back = from_json_text<UsageFields>(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (UsageFields{1, 2, 3, 4}));
    // The text lacks output. Unlike a provider's reply, this stored form has no optional counts.
    EXPECT_FALSE(from_json_text<UsageFields>(R"({"uncached_input":1,"cache_read":2,"cache_write":3})"));
}

struct PriceCase {
    std::string name;
    std::string provider;
    std::string model;
    UsageFields usage;
    uint64_t expected;
};

TEST(PriceEstimate, ClassesByModelName) {
    // With a million tokens the price in micro-dollars equals the rate per million, so the
    // expected value can be read as the rate itself: 5000000 is 5 dollars.
    const UsageFields million_in{1000000, 0, 0, 0};
    // Prices all four kinds at once; the expected sums keep one term per rate, in field order.
    const UsageFields all{1000000, 1000000, 1000000, 1000000};
    // At this size count times rate no longer fits in 64 bits. The expected price treats each
    // product as capped at the maximum and then divided by a million, giving 18446744073709 per
    // term and 73786976294836 for the four.
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // The small class is tested before the large one: "gpt-4o-mini" contains "gpt-4" and
    // "pro-mini" contains "pro", yet both are small. A name that matches neither class, or an
    // empty one, gets the default rates. The local and offline providers cost nothing whatever the
    // model is called. One token of each kind comes to 27 whether the terms are rounded singly or
    // as a sum of 27.5, so the case with three cache tokens is the one that tells the two apart.
    const std::vector<PriceCase> cases = {
        {"default class, one million uncached", "openai", "some-model", million_in, 5000000},
        {"default class, every count", "openai", "some-model", all, 5000000 + 1250000 + 6250000 + 15000000},
        {"empty model is default", "openai", "", million_in, 5000000},
        {"small: mini", "openai", "gpt-4o-mini", all, 1000000 + 250000 + 1250000 + 4000000},
        {"small: haiku", "anthropic", "claude-3-haiku", million_in, 1000000},
        {"small: flash", "google", "gemini-1.5-flash", million_in, 1000000},
        {"mini wins over pro", "openai", "pro-mini", million_in, 1000000},
        {"every gemini name is small", "google", "gemini-1.5-pro", million_in, 1000000},
        {"large: opus", "anthropic", "claude-3-opus", all, 20000000 + 2000000 + 25000000 + 80000000},
        {"large: sonnet", "anthropic", "claude-3-5-sonnet", million_in, 20000000},
        {"large: pro", "custom", "qwen-pro", million_in, 20000000},
        {"large: gpt-4", "openai", "gpt-4-turbo", million_in, 20000000},
        {"large: gpt-4o", "openai", "gpt-4o", million_in, 20000000},
        {"large: begins with o", "openai", "o3", million_in, 20000000},
        {"model name trimmed and lower-cased", "openai", "  GPT-4O-MINI ", million_in, 1000000},
        {"one token of each kind", "openai", "some-model", UsageFields{1, 1, 1, 1}, 5 + 1 + 6 + 15},
        // 3.75 + 18.75 would round to 22 as a sum.
        {"each term rounded down on its own", "openai", "some-model", UsageFields{0, 3, 3, 0}, 21},
        {"a fraction of a micro-dollar", "openai", "some-model", UsageFields{0, 0, 0, 67}, 1005},
        {"local", "local", "gpt-4o", all, 0},
        {"local_heuristic", " Local_Heuristic ", "o1", all, 0},
        {"heuristic", "heuristic", "x", all, 0},
        {"offline", "offline", "x", all, 0},
        {"counts near the limit saturate per term", "openai", "some-model", UsageFields{kMax, kMax, kMax, kMax},
         4 * (kMax / 1000000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(estimate_price_micros(c.provider, c.model, c.usage), c.expected);
    }
}

}  // namespace
}  // namespace pellora::core
