// What the bridge lets through to a command: arguments of a bounded size and depth, and the page's key.
#include "bridge_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "shell_test_support.hpp"

namespace pellora::desktop {
namespace {

// `depth` levels of arrays (or objects under key "a") around a number, as JSON text.
std::string nested(int depth, bool objects) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += objects ? R"({"a":)" : "[";
    text += "1";
    for (int i = 0; i < depth; ++i) text += objects ? "}" : "]";
    return text;
}

TEST(BridgeArguments, DepthIsHeldToTheReadersLimit) {
    struct Case {
        std::string name;
        std::string command;
        std::string text;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"127 levels of arrays", "cmd_update_settings", R"({"input":)" + nested(127, false) + "}", ""},
        {"128 levels of arrays", "cmd_update_settings", R"({"input":)" + nested(128, false) + "}",
         "invalid args `input` for command `cmd_update_settings`: recursion limit exceeded"},
        {"37000 levels of arrays", "cmd_update_settings", R"({"input":)" + nested(37000, false) + "}",
         "invalid args `input` for command `cmd_update_settings`: recursion limit exceeded"},
        {"37000 levels of objects", "cmd_toggle_todo", R"({"id":)" + nested(37000, true) + "}",
         "invalid args `id` for command `cmd_toggle_todo`: recursion limit exceeded"},
        {"the deep one among flat ones", "cmd_toggle_todo", R"({"done":true,"id":)" + nested(200, true) + "}",
         "invalid args `id` for command `cmd_toggle_todo`: recursion limit exceeded"},
        {"arguments that are no object", "cmd_snapshot", nested(300, false),
         "invalid args `args` for command `cmd_snapshot`: recursion limit exceeded"},
        {"no JSON", "cmd_snapshot", "{", "a command call needs a name and an argument object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = command_arguments(c.command, c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(read) << read.error();
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.error);
        }
    }
}

// The largest legitimate call, a composed mail whose attachments reach their total limit, goes through;
// a text larger than that is refused before it is parsed.
TEST(BridgeArguments, SizeIsHeldToTheLargestComposedMail) {
    const size_t base64 = 4 * ((app::kMaxTotalAttachmentBytes + 2) / 3);
    const std::string mail = R"({"input":{"subject":"s","bodyText":")" + std::string(1u << 20, 'b') +
                             R"(","attachments":[{"filename":"a.bin","dataBase64":")" + std::string(base64, 'A') +
                             R"("}]}})";
    ASSERT_LE(mail.size(), kMaxCommandArgumentBytes);
    EXPECT_TRUE(command_arguments("cmd_save_outgoing_draft", mail));

    const std::string utterance = R"({"utterance":")" + std::string(kMaxCommandArgumentBytes, 'x') + R"("})";
    auto refused = command_arguments("cmd_parse_rule_utterance", utterance);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("the arguments of command cmd_parse_rule_utterance are too large: {} bytes, "
                                           "at most {} bytes",
                                           utterance.size(), kMaxCommandArgumentBytes));
}

TEST(BridgeKey, FreshEachTimeAndMatchedExactly) {
    const std::string key = new_bridge_key();
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(new_bridge_key(), key);
    EXPECT_TRUE(bridge_key_matches(key, key));
    for (const std::string& other : {std::string(), key.substr(1), key + "0", std::string(32, '0')}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(bridge_key_matches(key, other));
    }
    EXPECT_FALSE(bridge_key_matches("", "")) << "no key set matches nothing";
}

// A deep argument that reaches a command through the router is refused by the conversion itself, and
// the command does not run.
class BridgeRouter : public testing::RouterFixture {};

TEST_F(BridgeRouter, DeepArgumentReachingACommandIsAnArgumentError) {
    nlohmann::json deep = 1;
    for (int i = 0; i < 300; ++i) {
        nlohmann::json outer = nlohmann::json::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    const std::string error = failure("cmd_update_settings", {{"input", std::move(deep)}});
    EXPECT_EQ(error, "invalid args `input` for command `cmd_update_settings`: recursion limit exceeded");
}

}  // namespace
}  // namespace pellora::desktop
