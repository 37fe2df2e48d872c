// The settings screen's objects: masks, the 43-key read view and the 41-key write form.
#include <gtest/gtest.h>

#include "dto/secrets.hpp"
#include "dto/settings.hpp"
#include "dto_test_support.hpp"

namespace pellora::app {
namespace {

// Length is judged after trimming, and in characters. Blank text gives the not-configured text, 1
// to 15 characters give nothing but asterisks, and from 16 on the first three and last four
// characters show. The short mask has at least four asterisks, so one character and four look the
// same.
TEST(MaskSecret, ShowsNothingOfShortSecrets) {
    struct Case {
        std::string name;
        std::string secret;
        std::string masked;
    };
    // The run of asterisks in a long mask has a fixed length, so a 16-character secret and the
    // 39-character key give masks of equal width. The wide rows hold 16 and 15 characters of three
    // UTF-8 bytes each; the second is 45 bytes long and would show its ends if bytes were counted.
    const std::vector<Case> cases = {
        {"empty", "", "未配置"},
        {"blank", " \t ", "未配置"},
        {"one character", "a", "****"},
        {"four characters", "abcd", "****"},
        {"five characters", "abcde", "*****"},
        {"eight characters", "abcdefgh", "********"},
        {"nine characters", "abcdefghi", "*********"},
        {"fifteen characters", "abcdefghijklmno", "***************"},
        {"sixteen characters", "abcdefghijklmnop", "abc************************mnop"},
        {"long key", "sk-0123456789abcdefghijklmnopqrstuvwxyz", "sk-************************wxyz"},
        {"trimmed first", "  abcdefghijklmnop \n", "abc************************mnop"},
        {"characters, not bytes", "密钥一二三四五六七八九十甲乙丙丁", "密钥一************************甲乙丙丁"},
        {"fifteen wide characters", "密钥一二三四五六七八九十甲乙丙", "***************"},
    };
    for (const auto& c : cases) {
        // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what tells which row
        // failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mask_secret(c.secret), c.masked);
    }
}

// Sets the values that differ from those of a default SettingsDto and leaves the rest alone, such
// as the port, the poll interval and the nudge limits. The golden text below therefore checks the
// struct's own defaults too.
SettingsDto fresh_settings() {
    SettingsDto s;
    s.ai_provider = s.ai_fast_provider = s.ai_capable_provider = s.ai_vision_provider = "openai_compatible";
    s.ai_base_url = s.ai_fast_base_url = s.ai_capable_base_url = s.ai_vision_base_url = "https://api.example.com/v1";
    s.ai_model = s.ai_fast_model = "fast-model";
    s.ai_vision_model = "vision-model";
    // The same text mask_secret gives for a blank secret, as on a system where no key has been
    // stored.
    s.ai_capable_key_masked = s.ai_fast_key_masked = s.ai_key_masked = s.ai_vision_key_masked = "未配置";
    s.webhook_url_masked = s.webhook_secret_masked = "未配置";
    s.privacy_level = "standard";
    s.body_cache_policy = "store_full";
    s.webhook_kind = "dingtalk";
    s.language_preference = "zh-CN";
    return s;
}

// Compares the whole text, so a renamed key, a changed default or a moved field breaks it.
TEST(SettingsDto, GoldenTexts) {
    const SettingsDto fresh = fresh_settings();
    // The count is checked apart from the text, so an added or dropped key shows up as a plain
    // number before the long comparison.
    EXPECT_EQ(key_count(fresh), 43u);
    EXPECT_EQ(text_of(fresh),
              R"({"email":"","imapHost":"","imapPort":993,"pollSeconds":60,"aiProvider":"openai_compatible",)"
              R"("aiBaseUrl":"https://api.example.com/v1","aiModel":"fast-model","aiCapableProvider":"openai_compatible",)"
              R"("aiCapableBaseUrl":"https://api.example.com/v1","aiCapableModel":"","aiCapableKeyMasked":"未配置",)"
              R"("aiFastProvider":"openai_compatible","aiFastBaseUrl":"https://api.example.com/v1","aiFastModel":"fast-model",)"
              R"("aiFastKeyMasked":"未配置","aiVisionProvider":"openai_compatible",)"
              R"("aiVisionBaseUrl":"https://api.example.com/v1","aiVisionModel":"vision-model","aiKeyMasked":"未配置",)"
              R"("aiVisionKeyMasked":"未配置","aiEnabled":false,"imageRecognitionEnabled":false,"cloudOn":false,)"
              R"("scanWindowDays":30,"privacyLevel":"standard","bodyCachePolicy":"store_full","aiTaskOverrides":[],)"
              R"("capableAvailable":false,"webhookKind":"dingtalk","webhookUrlMasked":"未配置",)"
              R"("webhookSecretMasked":"未配置","webhookMentionMobiles":[],"webhookEnabled":false,)"
              R"("webhookConfigured":false,"languagePreference":"zh-CN","selfIntroduction":"",)"
              R"("autoGenerateOnReply":false,"bubbleForNudges":true,"nudgeLeadTimeNowThresholdMinutes":60,)"
              R"("nudgeLeadTimeTodayThresholdMinutes":1440,"bubbleTtlSecondsNow":120,"bubbleTtlSecondsToday":600,)"
              R"("autoArchiveAnsweredAfterDays":30})");

    // Starts from a copy of the fresh object; the two searches below look at the fields changed
    // here.
    SettingsDto set = fresh;
    set.email = "me@example.com";
    // The values follow the member order: task type, tier, allowDegrade, allowEscalate. The two
    // flags differ so that swapping them would show in the text.
    set.ai_task_overrides = {{"parse_rule", "capable", true, false}};
    set.webhook_mention_mobiles = {"13800000000"};
    set.webhook_kind = "wecom_bot";
    set.webhook_enabled = set.webhook_configured = true;
    set.capable_available = true;
    const std::string text = text_of(set);
    // The searched piece spans neighbouring keys, so it proves their order as well as their
    // values.
    EXPECT_NE(text.find(R"("aiTaskOverrides":[{"taskType":"parse_rule","tier":"capable","allowDegrade":true,)"
                        R"("allowEscalate":false}],"capableAvailable":true,"webhookKind":"wecom_bot")"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("webhookMentionMobiles":["13800000000"],"webhookEnabled":true,"webhookConfigured":true)"),
              std::string::npos)
        << text;
}

// The fifteen required keys with valid values.
nlohmann::json required_update() {
    // Must be readable as it stands, because the reader cases start from it and then change, add
    // or remove a key. The spaces around the email are deliberate: a test below checks that the
    // reader keeps them.
    return nlohmann::json{{"email", " me@example.com "},
                          {"imapHost", "imap.example.com"},
                          {"imapPort", 993},
                          {"pollSeconds", 60},
                          {"aiProvider", "openai_compatible"},
                          {"aiBaseUrl", "https://api.example.com/v1"},
                          {"aiModel", "fast-model"},
                          {"aiVisionProvider", "openai_compatible"},
                          {"aiVisionBaseUrl", "https://api.example.com/v1"},
                          {"aiVisionModel", "vision-model"},
                          {"aiEnabled", false},
                          {"imageRecognitionEnabled", true},
                          {"cloudOn", false},
                          {"scanWindowDays", 30},
                          {"privacyLevel", "standard"}};
}

// Reads the input the way the command would, wrapped under its argument name, and gives "ok" or
// the error without the prefix that names argument and command. The table can then list just the
// part that differs.
std::string update_outcome(const nlohmann::json& input) {
    auto r = read_arg<SettingsUpdateDto>("cmd_update_settings", "input",
                                         CommandPayload::json(nlohmann::json{{"input", input}}));
    if (r) return "ok";
    const std::string prefix = "invalid args `input` for command `cmd_update_settings`: ";
    // A fatal ASSERT cannot be used here, since it returns without a value and this function
    // returns a string.
    EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
    return r.error().substr(prefix.size());
}

// Reads the fifteen required keys alone, so each value checked below apart from the email is a
// default filled in by the reader.
TEST(SettingsUpdateDto, OnlyTheRequiredKeysTakeTheDefaults) {
    auto r = read_input_value<SettingsUpdateDto>(required_update());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->email, " me@example.com ");  // taken as sent; the service trims
    // A missing provider becomes empty text, while a missing secret stays an empty optional. That
    // keeps "not sent" apart from "sent as empty text" for secrets.
    EXPECT_EQ(r->ai_capable_provider, "");
    EXPECT_FALSE(r->ai_capable_api_key);
    EXPECT_FALSE(r->webhook_url);
    EXPECT_EQ(r->body_cache_policy, "store_full");
    EXPECT_TRUE(r->ai_task_overrides.empty());
    EXPECT_TRUE(r->webhook_mention_mobiles.empty());
    EXPECT_FALSE(r->webhook_enabled);
    // This flag defaults to true, unlike its neighbours, so a plain zero-initialised value would
    // be wrong here.
    EXPECT_TRUE(r->bubble_for_nudges);
    EXPECT_FALSE(r->auto_generate_on_reply);
    EXPECT_EQ(r->nudge_lead_time_now_threshold_minutes, 60u);
    EXPECT_EQ(r->nudge_lead_time_today_threshold_minutes, 1440u);
    EXPECT_EQ(r->bubble_ttl_seconds_now, 120u);
    EXPECT_EQ(r->bubble_ttl_seconds_today, 600u);
    EXPECT_EQ(r->auto_archive_answered_after_days, 30u);
}

// Covers both accepted shapes of the input: an object with named keys, and an array whose values
// are matched to keys by position.
TEST(SettingsUpdateDto, ReaderCases) {
    // Builds a new object on each call, so rows cannot affect one another. A key that is already
    // there is replaced, any other is added.
    const auto with = [](std::string key, nlohmann::json value) {
        nlohmann::json j = required_update();
        j[key] = std::move(value);
        return j;
    };
    const auto without = [](std::string key) {
        nlohmann::json j = required_update();
        j.erase(key);
        return j;
    };
    const auto without_two = [](std::string a, std::string b) {
        nlohmann::json j = required_update();
        j.erase(a);
        j.erase(b);
        return j;
    };
    // The positional form, in declaration order. Position alone names a key, so optional ones in
    // the middle need a filler: empty text for strings, null for secrets. Thirty values are the
    // fewest accepted; the eleven keys after them may be left off.
    nlohmann::json thirty = nlohmann::json::array();
    for (const char* k : {"email", "imapHost", "imapPort", "pollSeconds", "aiProvider", "aiBaseUrl", "aiModel"})
        thirty.push_back(required_update()[k]);
    for (int i = 0; i < 3; ++i) thirty.push_back("");
    thirty.push_back(nullptr);
    for (int i = 0; i < 3; ++i) thirty.push_back("");
    thirty.push_back(nullptr);
    for (const char* k : {"aiVisionProvider", "aiVisionBaseUrl", "aiVisionModel"}) thirty.push_back(required_update()[k]);
    thirty.push_back(nullptr);
    thirty.push_back(nullptr);
    for (const char* k : {"aiEnabled", "imageRecognitionEnabled", "cloudOn", "scanWindowDays", "privacyLevel"})
        thirty.push_back(required_update()[k]);
    // Lands at index 25, the body cache policy. It differs from the default "store_full", so the
    // check at the end proves that the value arrived by position.
    thirty.push_back("Headers");
    thirty.push_back(nlohmann::json::array());
    thirty.push_back("");
    thirty.push_back(nullptr);
    thirty.push_back(nullptr);
    // The next two arrays are built from this one, and their expected messages quote lengths 29
    // and 42, so a wrong count must stop the test here.
    ASSERT_EQ(thirty.size(), 30u);
    nlohmann::json twenty_nine = thirty;
    twenty_nine.erase(twenty_nine.end() - 1);
    nlohmann::json forty_two = thirty;
    // 30 + 12 = 42, one more than the 41 keys. The error expected is about length although the
    // added values are null, which the mention list refuses, so length is reported ahead of such a
    // value.
    for (int i = 0; i < 12; ++i) forty_two.push_back(nullptr);

    struct Case {
        std::string name;
        nlohmann::json input;
        std::string expected;
    };
    // With two keys missing, the one declared earlier is reported, whatever order they were erased
    // in. 70000 is over the u16 limit of 65535. Null is accepted for a secret but not for a list.
    // An override may itself be an array of exactly four values, and its task and tier names are
    // taken as any text. A key known only to the read view is skipped without looking at its type.
    const std::vector<Case> cases = {
        {"empty object", nlohmann::json::object(), "missing field `email`"},
        {"all but the privacy level", without("privacyLevel"), "missing field `privacyLevel`"},
        {"first missing in declaration order", without_two("scanWindowDays", "aiVisionModel"),
         "missing field `aiVisionModel`"},
        {"port above u16", with("imapPort", 70000), "invalid value: integer `70000`, expected u16"},
        {"negative poll interval", with("pollSeconds", -5), "invalid value: integer `-5`, expected u32"},
        {"secret key as a number", with("aiApiKey", 5), "invalid type: integer `5`, expected a string"},
        {"secret key null", with("webhookSecret", nullptr), "ok"},
        {"mention list null", with("webhookMentionMobiles", nullptr), "invalid type: null, expected a sequence"},
        {"override list null", with("aiTaskOverrides", nullptr), "invalid type: null, expected a sequence"},
        {"override without allowEscalate",
         with("aiTaskOverrides", nlohmann::json::array({{{"taskType", "parse_rule"}, {"tier", "fast"},
                                                         {"allowDegrade", true}}})),
         "missing field `allowEscalate`"},
        {"override as an array of four",
         with("aiTaskOverrides", nlohmann::json::array({nlohmann::json::array({"parserule", "高级", true, false})})), "ok"},
        {"override array of three",
         with("aiTaskOverrides", nlohmann::json::array({nlohmann::json::array({"parserule", "高级", true})})),
         "invalid length 3, expected struct AiTaskOverrideDto with 4 elements"},
        {"override flag as a string",
         with("aiTaskOverrides", nlohmann::json::array({{{"taskType", "parse_rule"}, {"tier", "fast"},
                                                         {"allowDegrade", "yes"}, {"allowEscalate", false}}})),
         "invalid type: string \"yes\", expected a boolean"},
        {"output-only keys are ignored", with("capableAvailable", "x"), "ok"},
        {"thirty positional values", thirty, "ok"},
        {"twenty-nine positional values", twenty_nine, "invalid length 29, expected struct SettingsUpdateDto with 41 elements"},
        {"forty-two positional values", forty_two, "invalid length 42, expected fewer elements in array"},
        {"not an object", "settings", "invalid type: string \"settings\", expected struct SettingsUpdateDto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(update_outcome(c.input), c.expected);
    }

    // "ok" in the table does not show where the values went, so the array is read again. The last
    // two checks are on keys past the thirtieth, which take their defaults.
    auto positional = read_input_value<SettingsUpdateDto>(thirty);
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->body_cache_policy, "Headers");
    EXPECT_TRUE(positional->bubble_for_nudges);
    EXPECT_EQ(positional->auto_archive_answered_after_days, 30u);
}

TEST(SettingsDto, ComputedKeys) {
    const Timestamp now = ts("2026-03-01T08:00:00Z");
    struct Case {
        std::string name;
        bool ai_enabled;
        std::string provider;
        bool key;
        std::string model;
        std::optional<Timestamp> opened;
        bool available;
    };
    // A local provider needs no key, and its name is matched after trimming and without regard to
    // case. A blank model rules the tier out. An opened circuit blocks for 300 seconds: opened at
    // 07:55:01 it is 299 seconds old at 08:00:00 and still blocks, one second earlier it no longer
    // does. An opening time in the future blocks too.
    const std::vector<Case> cases = {
        {"remote with key", true, "openai_compatible", true, "big", std::nullopt, true},
        {"AI off", false, "openai_compatible", true, "big", std::nullopt, false},
        {"remote without key", true, "openai_compatible", false, "big", std::nullopt, false},
        {"local without key", true, " LOCAL_heuristic ", false, "h", std::nullopt, true},
        {"blank model", true, "local", true, "  ", std::nullopt, false},
        {"circuit opened 299 s ago", true, "local", true, "h", ts("2026-03-01T07:55:01Z"), false},
        {"circuit opened 300 s ago", true, "local", true, "h", ts("2026-03-01T07:55:00Z"), true},
        {"circuit opened in the future", true, "local", true, "h", ts("2026-03-01T08:00:01Z"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(capable_available(c.ai_enabled, c.provider, c.key, c.model, c.opened, now), c.available);
    }
    // A blank address counts the same as none.
    EXPECT_FALSE(webhook_configured(std::nullopt));
    EXPECT_FALSE(webhook_configured(std::string(" ")));
    EXPECT_TRUE(webhook_configured(std::string("https://oapi.example.com/robot/send?access_token=x")));
}

// An empty result means that there is no new secret. Missing, empty and blank input all give that,
// and real text is trimmed before it is returned.
TEST(SettingsUpdateDto, SecretKeysKeepTheStoredSecretUnlessGivenText) {
    EXPECT_EQ(new_secret(std::nullopt), std::nullopt);
    EXPECT_EQ(new_secret(std::string("")), std::nullopt);
    EXPECT_EQ(new_secret(std::string("   ")), std::nullopt);
    EXPECT_EQ(new_secret(std::string(" sk-new ")), "sk-new");
}

}  // namespace
}  // namespace pellora::app
