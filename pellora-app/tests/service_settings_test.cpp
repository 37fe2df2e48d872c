// The settings: envelope reading and writing, the three load layers, the view, and the validated update
// with its fallbacks, clamps and rollback.
#include <gtest/gtest.h>

#include "service/core/util.hpp"
#include "service_test_support.hpp"

namespace pellora::app {
namespace {

using core::CredentialCategory;
using testing::make_app;
using testing::RefusingCredentialStore;

// A stored envelope with every key, as this service writes it; tests then change one part.
nlohmann::json envelope_value() {
    // Goes through the real writer and back into a JSON tree, so a test can edit one key by name
    // and the rest stays exactly what the service would store.
    AppSettingsBlob blob;
    blob.user = UserSettings::defaults();
    // The initializer is positional: four groups of provider, base URL and model, then two
    // switches and an empty override list. A field inserted into the middle of AiSettingsBlob
    // would shift these values without any name here to show it.
    blob.ai = {"openai_compatible", "https://api.example.com/v1", "m-fast", "openai_compatible",
               "https://api.example.com/v1", "m-capable", "openai_compatible", "https://api.example.com/v1",
               "m-fast", "openai_compatible", "https://vision.example.com/v1", "m-vision", true, true, {}};
    // A nonzero time, so that the case which erases this key can tell a fallback to 0 from the
    // value written here.
    blob.updated_at_ms = 1700000000000;
    return nlohmann::json::parse(write_app_settings_blob(blob).value());
}

// Each case edits a fresh envelope and says whether the parser must still take it. Unknown keys
// and an absent write time are tolerated, and some user keys may be absent, but an out-of-range
// number, a fraction or a string of the wrong type refuses the whole envelope; nothing is clamped
// or converted while reading.
TEST(ServiceSettingsEnvelope, ReadingRules) {
    struct Case {
        std::string name;
        std::function<void(nlohmann::json&)> edit;
        bool readable;
    };
    const std::vector<Case> cases = {
        {"as written", [](nlohmann::json&) {}, true},
        {"extra keys anywhere", [](nlohmann::json& j) { j["x"] = 1; j["user"]["y"] = {1}; j["ai"]["z"] = nullptr; }, true},
        {"no updated_at_ms", [](nlohmann::json& j) { j.erase("updated_at_ms"); }, true},
        {"user lacks optional keys",
         [](nlohmann::json& j) {
             // These keys are erased together, and the block at the end of the loop checks the
             // default that each one falls back to.
             for (const char* k : {"language_preference", "bubble_for_nudges", "nudge_lead_time_now_threshold_minutes",
                                   "nudge_lead_time_today_threshold_minutes", "bubble_ttl_seconds_now",
                                   "bubble_ttl_seconds_today"})
                 j["user"].erase(k);
         },
         true},
        {"ai lacks task_overrides", [](nlohmann::json& j) { j["ai"].erase("task_overrides"); }, false},
        {"user lacks email", [](nlohmann::json& j) { j["user"].erase("email"); }, false},
        {"imap_port 70000", [](nlohmann::json& j) { j["user"]["imap_port"] = 70000; }, false},
        {"poll_seconds -5", [](nlohmann::json& j) { j["user"]["poll_seconds"] = -5; }, false},
        {"fraction for an integer", [](nlohmann::json& j) { j["user"]["poll_seconds"] = 60.5; }, false},
        {"string for a switch", [](nlohmann::json& j) { j["ai"]["enabled"] = "true"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto j = envelope_value();
        c.edit(j);
        // The edited tree is turned back into text because the parser under test reads text, not a
        // JSON value.
        auto blob = parse_app_settings_blob(j.dump());
        EXPECT_EQ(blob.has_value(), c.readable) << (blob ? "" : blob.error());
        // The extra checks are tied to the case by its name. Renaming the case in the table
        // without changing this string would skip them with no failure.
        if (blob && c.name == "no updated_at_ms") {
            EXPECT_EQ(blob->updated_at_ms, 0);
        }
        if (blob && c.name == "user lacks optional keys") {
            const UserSettings s = blob->user;
            EXPECT_EQ(s.language_preference, "zh-CN");
            EXPECT_TRUE(s.bubble_for_nudges);
            EXPECT_EQ(s.nudge_lead_time_now_threshold_minutes, 60u);
            EXPECT_EQ(s.nudge_lead_time_today_threshold_minutes, 1440u);
            EXPECT_EQ(s.bubble_ttl_seconds_now, 120u);
            EXPECT_EQ(s.bubble_ttl_seconds_today, 600u);
        }
    }

    // The strict reader: a repeated key, text past the value and an oversized text are refused.
    const std::string text = envelope_value().dump();
    // A JSON tree cannot hold one key twice, so the text is built by hand: the closing brace is
    // cut off and a second version key with a new brace is appended. The value equals the first
    // one, which shows that the repetition itself is refused and not a conflict.
    auto repeated = parse_app_settings_blob(text.substr(0, text.size() - 1) + ",\"version\":1}");
    ASSERT_FALSE(repeated);
    EXPECT_NE(repeated.error().find("duplicate field `version`"), std::string::npos) << repeated.error();
    EXPECT_FALSE(parse_app_settings_blob(text + " {}"));
    // Both user and ai are absent here, and the message must name user, the one that comes first
    // in the envelope.
    auto missing = parse_app_settings_blob(R"({"version":1})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing field `user`"), std::string::npos) << missing.error();
    // Trailing blanks are legal JSON, so this text would parse if it were shorter. It exceeds the
    // limit by the length of the envelope, which leaves its size as the reason for refusal.
    EXPECT_FALSE(parse_app_settings_blob(text + std::string(kMaxSettingsBlobBytes, ' ')));

    // The cache policy is read leniently, unlike the numbers and switches above: "Headers" is
    // accepted as a spelling of the headers-only policy, and an unknown word means the full policy
    // instead of an error.
    for (const auto& [written, policy] : std::vector<std::pair<std::string, core::BodyCachePolicy>>{
             {"Headers", core::BodyCachePolicy::StoreHeadersOnly}, {"whatever", core::BodyCachePolicy::StoreFull}}) {
        SCOPED_TRACE(written);
        auto j = envelope_value();
        j["user"]["body_cache_policy"] = written;
        auto blob = parse_app_settings_blob(j.dump());
        ASSERT_TRUE(blob);
        EXPECT_EQ(blob->user.body_cache_policy, policy);
        // Writing the record normalises the spelling, so "Headers" comes back as
        // "store_headers_only" and the odd text does not survive a save.
        EXPECT_EQ(core::to_json_value(blob->user).value()["body_cache_policy"],
                  policy == core::BodyCachePolicy::StoreFull ? "store_full" : "store_headers_only");
    }
}

// Every user setting: its stored key, the screen's key, its default and another value.
TEST(ServiceSettingsEnvelope, EverySettingRoundTripsWithItsDefault) {
    struct Case {
        std::string stored_key;
        std::string page_key;
        nlohmann::json default_value;
        // Must differ from the default. Otherwise a reader that ignored the key and used its
        // default would still pass the comparisons below.
        nlohmann::json other;
        // True when a stored record without this key still loads and takes the default; false when
        // the whole record is refused.
        bool may_be_missing;
    };
    const std::vector<Case> cases = {
        {"email", "email", "", "me@example.com", false},
        {"imap_host", "imapHost", "", "imap.example.com", false},
        {"imap_port", "imapPort", 993, 143, false},
        {"poll_seconds", "pollSeconds", 60, 120, false},
        {"scan_window_days", "scanWindowDays", 30, 7, false},
        {"privacy_level", "privacyLevel", "standard", "strict", false},
        {"body_cache_policy", "bodyCachePolicy", "store_full", "store_headers_only", false},
        {"language_preference", "languagePreference", "zh-CN", "en", true},
        {"self_introduction", "selfIntroduction", "", "我是产品经理", true},
        {"auto_generate_on_reply", "autoGenerateOnReply", false, true, true},
        {"bubble_for_nudges", "bubbleForNudges", true, false, true},
        {"nudge_lead_time_now_threshold_minutes", "nudgeLeadTimeNowThresholdMinutes", 60, 15, true},
        {"nudge_lead_time_today_threshold_minutes", "nudgeLeadTimeTodayThresholdMinutes", 1440, 720, true},
        {"bubble_ttl_seconds_now", "bubbleTtlSecondsNow", 120, 90, true},
        {"bubble_ttl_seconds_today", "bubbleTtlSecondsToday", 600, 900, true},
        {"auto_archive_answered_after_days", "autoArchiveAnsweredAfterDays", 30, 3, true},
    };
    const nlohmann::json defaults = core::to_json_value(UserSettings::defaults()).value();
    // Ties the table to the record: a setting added to UserSettings fails here until it gets a row
    // of its own.
    EXPECT_EQ(defaults.size(), cases.size());
    nlohmann::json changed = defaults;
    // All settings change at once, and the numbers in the table are distinct, so two numeric
    // fields crossed in either direction would show up as a wrong value.
    for (const auto& c : cases) changed[c.stored_key] = c.other;
    auto record = core::from_json_value<UserSettings>(changed);
    ASSERT_TRUE(record) << record.error().display();
    const nlohmann::json rewritten = core::to_json_value(*record).value();

    // The record as the screen shows it, and read back as the screen's write form.
    SettingsDto shown;
    record->to_page(shown);
    // Passes through text, so what is compared is the JSON the screen receives, with its own key
    // spelling such as imapPort for imap_port.
    const nlohmann::json page = nlohmann::json::parse(core::to_json_text(shown).value());
    // The JSON of the view is read directly as an update form. This holds the two types to the
    // same keys for user settings, so a screen can send back what it was given.
    auto form = core::from_json_value<SettingsUpdateDto>(page);
    ASSERT_TRUE(form) << form.error().display();
    // Equality also means that from_form leaves the table's other values as they are. A value
    // outside the limits applied to a form, such as a bubble time of 5 seconds, would be changed
    // and fail here.
    EXPECT_EQ(UserSettings::from_form(*form), *record);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored_key);
        EXPECT_EQ(defaults[c.stored_key], c.default_value);
        EXPECT_EQ(rewritten[c.stored_key], c.other);
        EXPECT_EQ(page[c.page_key], c.other);
        // Starts from the changed record, not from the defaults, so the default found afterwards
        // can only come from the fallback for the erased key.
        nlohmann::json without = changed;
        without.erase(c.stored_key);
        auto missing = core::from_json_value<UserSettings>(without);
        // This has to be fatal: a record that loads when it should not, or the reverse, would make
        // the default check below meaningless.
        ASSERT_EQ(missing.has_value(), c.may_be_missing);
        if (missing) {
            EXPECT_EQ(core::to_json_value(*missing).value()[c.stored_key], c.default_value);
        }
    }
}

TEST(ServiceSettingsEnvelope, PersistWritesTheWholeEnvelope) {
    // Fixes the time the envelope is stamped with: 1700000000 seconds become the 1700000000000
    // milliseconds expected at the end of the text. The guard has to outlive the persist call.
    core::time::ScopedClock clock(std::make_shared<core::FakeClock>(core::Timestamp::from_unix(1700000000).value()));
    auto store = std::make_shared<RefusingCredentialStore>();
    auto app = make_app({.credential_store = store});
    ASSERT_TRUE(app);
    // Two layers are told apart: the read succeeds, and its value is empty because nothing was
    // stored yet. An error is reserved for a keychain that refuses, as checked further down.
    EXPECT_EQ(app->read_persisted_settings_blob().value(), std::nullopt);
    ASSERT_TRUE(app->persist_app_settings_blob());
    const std::string text = store->secret(CredentialCategory::AppSettings).value();
    // Finding no blank at all proves compact output, but only because no default value contains a
    // blank either.
    EXPECT_EQ(text.find(' '), std::string::npos);
    // Compares raw text and not a parsed tree, so the key order is pinned too: version first, then
    // user in its declared order, and the write time last.
    EXPECT_TRUE(text.starts_with(R"({"version":1,"user":{"email":"","imap_host":"","imap_port":993,"poll_seconds":60,)"))
        << text;
    EXPECT_TRUE(text.ends_with(R"("task_overrides":[]},"updated_at_ms":1700000000000})")) << text;
    auto blob = app->read_persisted_settings_blob().value();
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->user, UserSettings::defaults());
    EXPECT_EQ(blob->ai.provider, "local_heuristic");
    EXPECT_EQ(blob->ai.capable_model, "rule-parser-heuristic-v1");

    // Blank entries read as none; non-ASCII is written as UTF-8.
    store->store(CredentialCategory::AppSettings, " \n\t ");
    EXPECT_EQ(app->read_persisted_settings_blob().value(), std::nullopt);
    // A keychain that refuses to answer must give an error. If it read as an empty entry, the
    // caller could not tell a first start from stored settings it failed to reach.
    store->refuse_gets(true);
    EXPECT_FALSE(app->read_persisted_settings_blob());
    store->refuse_gets(false);

    WebhookRuntimeSettings webhook;
    webhook.kind = core::WebhookKind::WeComBot;
    webhook.mention_mobiles = {"13800000000"};
    webhook.enabled = true;
    // The stored configuration holds the bot kind, the numbers to mention and the switch. The URL
    // and the secret are not part of this text; they have keychain categories of their own.
    ASSERT_TRUE(app->store_webhook_runtime_config(webhook));
    EXPECT_EQ(store->secret(CredentialCategory::WebhookConfig),
              R"({"kind":"wecom_bot","mention_mobiles":["13800000000"],"enabled":true})");
}

// Measures an envelope with default settings, fills the rest of the limit through
// self_introduction and then goes one byte over. The introduction is empty by default, so each
// byte added to it, whether ASCII or part of a Chinese character, adds one byte to the envelope.
TEST(ServiceSettingsEnvelope, SizeLimitIsExact) {
    auto store = std::make_shared<RefusingCredentialStore>();
    auto app = make_app({.credential_store = store});
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->persist_app_settings_blob());
    const std::string base = store->secret(CredentialCategory::AppSettings).value();
    const size_t room = kMaxSettingsBlobBytes - base.size();
    // Each Chinese character is three bytes of UTF-8; pad to land exactly on the limit and one past it.
    const auto with_intro = [&](size_t bytes) {
        // Whole characters are added while three more bytes fit, then zero to two letters fill the
        // rest. For 8 bytes that is two characters, 6 bytes, and then "aa".
        std::string intro;
        while (intro.size() + 3 <= bytes) intro += "字";
        intro.append(bytes - intro.size(), 'a');
        UserSettings user = app->user_settings();
        user.self_introduction = intro;
        // The write time is 1, a single digit, while persist stamps the current time in 13 digits.
        // The blob stored here is therefore 12 bytes shorter than the one persist will write, so
        // even the room + 1 case still fits the limit and can be loaded; only the later persist
        // goes over it.
        AppSettingsBlob blob{1, user, AiSettingsBlob::from(app->ai_runtime()->clone()), 1};
        store->store(CredentialCategory::AppSettings, write_app_settings_blob(blob).value());
        // Loading brings the padded introduction into memory without update_settings, so the size
        // check met next is the one in persist.
        app->load_app_settings_from_keychain();
    };
    with_intro(room);
    ASSERT_TRUE(app->persist_app_settings_blob());
    EXPECT_EQ(store->secret(CredentialCategory::AppSettings)->size(), kMaxSettingsBlobBytes);
    with_intro(room + 1);
    // This is the entry the helper has just stored, not the earlier persisted one. A refused write
    // has to leave it byte for byte.
    const std::string kept = store->secret(CredentialCategory::AppSettings).value();
    auto too_big = app->persist_app_settings_blob();
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().display(), "validation: 应用设置过大，无法写入钥匙串");
    EXPECT_EQ(store->secret(CredentialCategory::AppSettings), kept);
}

// The app starts with environment variables and keychain entries but no envelope, and then again
// with an envelope added to the same store. Together the two starts show which layer wins for
// keys, endpoints and switches.
TEST(ServiceSettingsLoad, ThreeLayers) {
    ::setenv("PELLORA_OPENAI_API_KEY", "sk-env-0123456789abcdef", 1);
    ::setenv("PELLORA_OPENAI_MODEL", "env-model", 1);
    auto store = std::make_shared<RefusingCredentialStore>();
    // The blanks around the key are deliberate: the key in memory keeps them, while its mask is
    // made from the trimmed text.
    store->store(CredentialCategory::AiCapable, "  sk-capable-0123456789  ");
    store->store(CredentialCategory::AiFast, "    ");
    store->store(CredentialCategory::WebhookUrl, "https://oapi.dingtalk.example/robot?token=abcdef");
    // The kind is matched after trimming and without regard to case, and the numbers are trimmed
    // with blank ones dropped, so the three entries here load as one number.
    store->store(CredentialCategory::WebhookConfig,
                 R"({"kind":" WeCom ","mention_mobiles":[" 13800000000 ",""," "],"enabled":true})");
    auto app = PelApp::create({.credential_store = store});
    // Runs before the first assertion that could end the test, so the variables set above do not
    // leak into later tests of the same process. The app has already read them by then.
    testing::clear_ai_environment();
    ASSERT_TRUE(app) << app.error().display();

    const AiRuntimeInfo ai = (*app)->ai_runtime()->clone();
    // Secrets: the keychain's capable key (untrimmed) wins; the blank fast entry leaves the environment's.
    EXPECT_EQ(ai.capable_api_key, "  sk-capable-0123456789  ");
    EXPECT_EQ(ai.capable_key_masked, views::mask_secret("sk-capable-0123456789"));
    EXPECT_TRUE(ai.capable_has_key);
    EXPECT_EQ(ai.fast_api_key, "sk-env-0123456789abcdef");
    // Defaults and environment: no envelope, so the environment's endpoints stay.
    EXPECT_EQ(ai.fast_model, "env-model");
    EXPECT_TRUE(ai.enabled);
    const WebhookRuntimeSettings webhook = (*app)->webhook_settings();
    EXPECT_EQ(webhook.kind, core::WebhookKind::WeComBot);
    EXPECT_EQ(webhook.mention_mobiles, std::vector<std::string>{"13800000000"});
    EXPECT_TRUE(webhook.enabled);
    EXPECT_EQ(webhook.url_masked, views::mask_secret(*webhook.url));
    // Neither the absent envelope nor the blank fast key counts as a bad entry, so starting up
    // leaves no audit row.
    EXPECT_TRUE((*app)->list_audit().empty());

    // Envelope: replaces user settings and every endpoint; image recognition stays off while AI is off.
    auto j = envelope_value();
    j["user"]["email"] = "from-envelope@example.com";
    j["ai"]["enabled"] = false;
    // Stored as on next to AI stored as off. The check below expects the loaded switch to be off,
    // so the load derives it from both values and does not copy it.
    j["ai"]["image_recognition_enabled"] = true;
    j["ai"]["fast_model"] = "stored-fast";
    store->store(CredentialCategory::AppSettings, j.dump());
    // The environment has been cleared by now, and the same store still holds the key entries. The
    // fast model can thus only come from the envelope, and the capable key from its own entry.
    auto reloaded = make_app({.credential_store = store});
    ASSERT_TRUE(reloaded);
    const AiRuntimeInfo stored_ai = reloaded->ai_runtime()->clone();
    EXPECT_EQ(reloaded->user_settings().email, "from-envelope@example.com");
    EXPECT_EQ(stored_ai.fast_model, "stored-fast");
    EXPECT_FALSE(stored_ai.enabled);
    EXPECT_FALSE(stored_ai.image_recognition_enabled);
    EXPECT_EQ(stored_ai.capable_api_key, "  sk-capable-0123456789  ");
}

// One damaged entry must not stop the start. Each case stores a single bad text, expects the app
// to be created with defaults in its place, and looks for one audit row that names the entry and
// the reason.
TEST(ServiceSettingsLoad, BadEntriesAreAuditedAndSkipped) {
    struct Case {
        std::string name;
        CredentialCategory category;
        std::string text;
        std::string action;
        std::string emphasis_part;
    };
    // A complete envelope that differs from a readable one in its version number alone, so that
    // number has to be the cause of the refusal.
    auto version_2 = envelope_value();
    version_2["version"] = 2;
    // The action separates the causes: an envelope of another version from one that is not JSON,
    // and an unknown bot kind from a configuration that lacks a key. For text that is not JSON,
    // the row also carries the raw text.
    const std::vector<Case> cases = {
        {"envelope version 2", CredentialCategory::AppSettings, version_2.dump(), "应用设置版本不兼容", "version=2"},
        {"envelope not JSON", CredentialCategory::AppSettings, "not json", "解析应用设置失败", "; raw=not json"},
        {"unsupported bot", CredentialCategory::WebhookConfig, R"({"kind":"slack","mention_mobiles":[],"enabled":true})",
         "解析 Webhook 类型失败", "不支持的 Webhook 类型"},
        {"config without enabled", CredentialCategory::WebhookConfig, R"({"kind":"dingtalk","mention_mobiles":[]})",
         "解析 Webhook 设置失败", "missing field `enabled`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<RefusingCredentialStore>();
        store->store(c.category, c.text);
        auto app = make_app({.credential_store = store});
        ASSERT_TRUE(app);
        const auto rows = app->list_audit();
        // Exactly one row, so the entry is neither skipped silently nor reported twice. The
        // assertion is fatal because rows[0] is read next.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].action, c.action);
        EXPECT_EQ(rows[0].category, "note");
        EXPECT_EQ(rows[0].target, core::category_name(c.category));
        EXPECT_NE(rows[0].emphasis.find(c.emphasis_part), std::string::npos) << rows[0].emphasis;
        // Both groups are checked in every case: the damaged one falls back to its defaults, and
        // the other is not disturbed by it.
        EXPECT_EQ(app->user_settings(), UserSettings::defaults());
        EXPECT_EQ(app->webhook_settings(), WebhookRuntimeSettings::defaults());
    }
}

// Covers the values the view computes instead of copying: masks, whether the capable tier can be
// used, and whether the webhook counts as configured and on.
TEST(ServiceSettingsView, MasksAndDerivedSwitches) {
    // Stops the clock, so that a circuit opened 299 or 300 seconds ago is exactly that old when
    // the view is built.
    core::time::ScopedClock clock(std::make_shared<core::FakeClock>(core::Timestamp::from_unix(1700000000).value()));
    auto store = std::make_shared<RefusingCredentialStore>();
    auto app = make_app({.credential_store = store});
    ASSERT_TRUE(app);
    SettingsDto view = app->settings();
    // Pointers to the view's own strings let one loop cover every masked field. Without a secret
    // each holds the text for "not configured" and not an empty string.
    for (const auto* masked : {&view.ai_key_masked, &view.ai_capable_key_masked, &view.ai_fast_key_masked,
                               &view.ai_vision_key_masked, &view.webhook_url_masked, &view.webhook_secret_masked}) {
        EXPECT_EQ(*masked, "未配置");
    }
    EXPECT_EQ(view.webhook_kind, "dingtalk");
    EXPECT_FALSE(view.webhook_enabled);
    EXPECT_FALSE(view.webhook_configured);
    EXPECT_EQ(view.body_cache_policy, "store_full");
    EXPECT_EQ(view.privacy_level, "standard");
    EXPECT_FALSE(view.capable_available);

    struct Case {
        std::string name;
        bool enabled;
        std::string provider;
        bool has_key;
        std::string model;
        std::optional<int64_t> opened_seconds_ago;
        bool available;
    };
    // The tier is available when AI is on, the model is not blank, a remote provider has a key,
    // and no circuit is still open. A circuit blocks for 300 seconds: at 299 the tier is
    // unavailable, at exactly 300 it is available again.
    const std::vector<Case> cases = {
        {"AI off", false, "local_heuristic", true, "m", std::nullopt, false},
        {"local needs only a model", true, "local", false, "m", std::nullopt, true},
        {"local without model", true, "local", false, "  ", std::nullopt, false},
        {"remote without key", true, "openai_compatible", false, "m", std::nullopt, false},
        {"remote with key", true, "openai_compatible", true, "m", std::nullopt, true},
        {"circuit opened 299 s ago", true, "openai_compatible", true, "m", 299, false},
        {"circuit opened 300 s ago", true, "openai_compatible", true, "m", 300, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block releases the lock before settings() is called. That call reads the
            // same state, and keeping the mutex held across it could block the test forever.
            std::unique_lock lock(app->ai_runtime()->mutex);
            auto& ai = app->ai_runtime()->info;
            ai.enabled = c.enabled;
            ai.capable_provider = c.provider;
            ai.capable_has_key = c.has_key;
            ai.capable_model = c.model;
            // One app serves all the cases, so an opening time left by an earlier one is cleared
            // first. Cases can then be added or reordered freely.
            ai.capable_health.circuit_open_at = std::nullopt;
            if (c.opened_seconds_ago) {
                ai.capable_health.circuit_open_at = core::time::now().sub_seconds(*c.opened_seconds_ago).value();
            }
        }
        EXPECT_EQ(app->settings().capable_available, c.available);
    }

    // A URL of blanks is not configured; a real one is, and the channel follows.
    store->store(CredentialCategory::WebhookUrl, "   ");
    store->store(CredentialCategory::WebhookConfig, R"({"kind":"dingtalk","mention_mobiles":[],"enabled":true})");
    auto blank_url = make_app({.credential_store = store});
    // The stored configuration says enabled, yet the view shows the webhook as off, because the
    // switch counts only together with a usable URL.
    EXPECT_FALSE(blank_url->settings().webhook_configured);
    EXPECT_FALSE(blank_url->settings().webhook_enabled);
    store->store(CredentialCategory::WebhookUrl, "https://hooks.example/robot/send?access_token=abcdef123");
    auto with_url = make_app({.credential_store = store});
    view = with_url->settings();
    EXPECT_TRUE(view.webhook_configured);
    EXPECT_TRUE(view.webhook_enabled);
    // The first three and the last four characters stay visible. The run of stars is shorter than
    // the 48 characters it replaces, so the mask does not give away the length of the URL.
    EXPECT_EQ(view.webhook_url_masked, "htt************************f123");
    const auto channels = with_url->channel_list();
    const auto hook = std::ranges::find(channels, std::string("local-webhook"), &ChannelDto::id);
    // Has to be fatal, since the iterator is dereferenced right below.
    ASSERT_NE(hook, channels.end());
    EXPECT_TRUE(hook->on);
    EXPECT_EQ(hook->status, "已启用");
    EXPECT_EQ(hook->meta, "钉钉 群机器人 · 已保存 URL");
}

// A form that passes every check, with AI off and local endpoints.
SettingsUpdateDto valid_form() {
    SettingsUpdateDto f;
    f.imap_port = 993;
    f.poll_seconds = 60;
    f.scan_window_days = 30;
    f.ai_provider = "local_heuristic";
    f.ai_base_url = "local";
    f.ai_model = "heuristic-keywords-v1";
    f.ai_vision_provider = "local_heuristic";
    f.ai_vision_base_url = "local";
    f.ai_vision_model = "none";
    f.privacy_level = "standard";
    return f;
}

constexpr const char* kInsecureBot = "机器人 URL 必须以 https:// 开头（http:// 只能指向本机地址）";

TEST(ServiceSettingsUpdate, ValidationOrderAndNothingChanges) {
    struct Case {
        std::string name;
        std::function<void(SettingsUpdateDto&)> edit;
        std::string message;
    };
    // Many forms break two rules at once, and the expected message shows which is checked first: a
    // poll interval of 9 with a scan window of 0 reports the interval. In the tab case the fast
    // base URL is empty and takes the general one, which is why the message names the fast model's
    // address.
    const std::vector<Case> cases = {
        {"port 0 before poll 5", [](auto& f) { f.imap_port = 0; f.poll_seconds = 5; }, "IMAP 端口必须大于 0"},
        {"poll 9", [](auto& f) { f.poll_seconds = 9; f.scan_window_days = 0; }, "轮询间隔不能小于 10 秒"},
        {"scan window 0", [](auto& f) { f.scan_window_days = 0; f.ai_provider = ""; }, "扫描窗口必须大于 0 天"},
        {"blank provider", [](auto& f) { f.ai_provider = "  "; f.ai_model = ""; }, "AI 服务商不能为空"},
        {"blank base URL", [](auto& f) { f.ai_base_url = ""; }, "AI 接口地址不能为空"},
        {"blank model", [](auto& f) { f.ai_model = ""; f.ai_vision_model = ""; }, "文本模型不能为空"},
        {"blank vision provider", [](auto& f) { f.ai_vision_provider = ""; }, "视觉 AI 服务商不能为空"},
        {"blank vision base URL", [](auto& f) { f.ai_vision_base_url = ""; }, "视觉 AI 接口地址不能为空"},
        {"blank vision model", [](auto& f) { f.ai_vision_model = " "; f.webhook_kind = "slack"; }, "视觉模型不能为空"},
        {"unknown bot", [](auto& f) { f.webhook_kind = "wecom-bot"; f.webhook_enabled = true; }, "不支持的 Webhook 类型"},
        {"webhook on without URL", [](auto& f) { f.webhook_enabled = true; f.webhook_url = "  "; },
         "启用本地 Webhook 前需要填写机器人 URL"},
        {"remote AI without fast key",
         [](auto& f) { f.ai_enabled = true; f.ai_fast_provider = "openai_compatible"; f.privacy_level = ""; },
         "启用远程 AI 前需要填写快速模型 API 密钥"},
        {"image recognition without vision key",
         [](auto& f) { f.ai_enabled = true; f.image_recognition_enabled = true; }, "启用图像识别前需要填写视觉模型 API 密钥"},
        {"blank privacy", [](auto& f) { f.privacy_level = " "; }, "隐私级别不能为空"},
        {"file: bot URL", [](auto& f) { f.webhook_url = "file:///etc/passwd"; }, kInsecureBot},
        {"gopher: bot URL", [](auto& f) { f.webhook_url = "gopher://127.0.0.1:25/_HELO"; }, kInsecureBot},
        {"plain http to another host", [](auto& f) { f.webhook_url = "http://bot.example.com/hook"; }, kInsecureBot},
        {"bot URL with a line break", [](auto& f) { f.webhook_url = "https://bot.example.com/a\r\nHost: x"; },
         "机器人 URL不能包含控制字符（如换行）"},
        {"IMAP host with a line break", [](auto& f) { f.imap_host = "imap.example.com\nA1 LOGOUT"; },
         "IMAP 服务器不能包含控制字符（如换行）"},
        {"AI base URL with a tab", [](auto& f) { f.ai_base_url = "https://api.example.com/\tv1"; f.ai_fast_base_url = ""; },
         "快速模型接口地址不能包含控制字符（如换行）"},
        {"vision base URL with DEL", [](auto& f) { f.ai_vision_base_url = "https://v.example.com/\x7f"; },
         "视觉 AI 接口地址不能包含控制字符（如换行）"},
    };
    // One app takes every refused form: a refused form changes nothing (checked after each), so each case
    // meets the app as it was made.
    auto store = std::make_shared<RefusingCredentialStore>();
    auto app = make_app({.credential_store = store});
    ASSERT_TRUE(app);
    // Taken once before the loop and compared after each refusal, so a change left behind by any
    // case fails at that case.
    const SettingsDto made = app->settings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto form = valid_form();
        c.edit(form);
        auto r = app->update_settings(form);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "validation: " + c.message);
        EXPECT_EQ(app->settings(), made);
        EXPECT_EQ(store->secret(CredentialCategory::AppSettings), std::nullopt);
        EXPECT_TRUE(app->list_audit().empty());
    }
    auto form = valid_form();
    // The lower limit itself; the table above refuses 9.
    form.poll_seconds = 10;
    EXPECT_TRUE(app->update_settings(form)) << "10 seconds is accepted";
    // Plain http is accepted for a loopback address and for localhost. The last entry shows that
    // surrounding blanks and a trailing line break are trimmed before the control character check,
    // and that the scheme may be in capitals; a line break inside the URL is refused above.
    for (const char* url : {"https://oapi.dingtalk.example/robot/send?access_token=t", "http://127.0.0.1:8080/hook",
                            "http://localhost/hook", " HTTPS://bot.example.com/x \n"}) {
        SCOPED_TRACE(url);
        form.webhook_url = url;
        EXPECT_TRUE(app->update_settings(form)) << "a bot URL the delivery takes is accepted";
    }
}

TEST(ServiceSettingsUpdate, FallbacksClampsAndKeys) {
    auto store = std::make_shared<RefusingCredentialStore>();
    auto app = make_app({.credential_store = store});
    ASSERT_TRUE(app);
    {
        // Puts two values in memory that the form below leaves unset. Finding them unchanged after
        // the update shows that an absent field keeps the stored value and does not reset it.
        UserSettings stored = app->user_settings();
        stored.self_introduction = "我是产品经理";
        stored.language_preference = "en";
        AppSettingsBlob blob{1, stored, AiSettingsBlob::from(app->ai_runtime()->clone()), 1};
        store->store(CredentialCategory::AppSettings, write_app_settings_blob(blob).value());
        app->load_app_settings_from_keychain();
    }
    auto form = valid_form();
    // Only the general endpoint is filled in. The fast tier takes its provider, address, model and
    // key from it, and the capable tier takes the provider.
    form.ai_provider = "openai_compatible";
    form.ai_base_url = "https://api.example.com/v1";
    form.ai_model = "general-model";
    form.ai_enabled = true;
    form.ai_api_key = "  sk-general-0123456789  ";
    // A blank capable model is stored as empty and not replaced by the general model, so this tier
    // ends up not configured although it has a provider.
    form.ai_capable_model = "  ";
    // The next values all lie outside their limits and are corrected without an error: 5 seconds
    // becomes 30, 100000 becomes 86400, and 0 days becomes 1. The "today" threshold may not be
    // below the "now" threshold, so 10 is raised to 60.
    form.bubble_ttl_seconds_now = 5;
    form.bubble_ttl_seconds_today = 100000;
    form.nudge_lead_time_now_threshold_minutes = 60;
    form.nudge_lead_time_today_threshold_minutes = 10;
    form.auto_archive_answered_after_days = 0;
    form.body_cache_policy = " Headers ";
    form.webhook_mention_mobiles = {" 138 ", "", "  "};
    form.ai_task_overrides = {{"classify_importance", "capable", true, false}};
    auto view = app->update_settings(form);
    ASSERT_TRUE(view) << view.error().display();

    const AiRuntimeInfo ai = app->ai_runtime()->clone();
    EXPECT_EQ(ai.fast_model, "general-model");
    EXPECT_EQ(ai.text_model, "general-model");
    // The general fields mirror the fast tier after a save, so code that reads either set sees the
    // same endpoint.
    EXPECT_EQ(ai.provider, ai.fast_provider);
    EXPECT_EQ(ai.base_url, ai.fast_base_url);
    EXPECT_EQ(ai.capable_provider, "openai_compatible");
    EXPECT_EQ(ai.capable_model, "");
    EXPECT_FALSE(ai.endpoint_configured(core::ModelTier::Capable));
    EXPECT_EQ(ai.fast_api_key, "sk-general-0123456789");
    // The trimmed general key is stored under the fast category, in the same form as the key in
    // memory.
    EXPECT_EQ(store->secret(CredentialCategory::AiFast), "sk-general-0123456789");
    EXPECT_EQ(view->ai_key_masked, views::mask_secret("sk-general-0123456789"));
    EXPECT_EQ(view->ai_fast_key_masked, view->ai_key_masked);
    ASSERT_EQ(ai.task_overrides.size(), 1u);
    EXPECT_EQ(ai.task_overrides[0].tier, core::ModelTier::Capable);

    const UserSettings user = app->user_settings();
    EXPECT_EQ(user.bubble_ttl_seconds_now, 30u);
    EXPECT_EQ(user.bubble_ttl_seconds_today, 86400u);
    EXPECT_EQ(user.nudge_lead_time_today_threshold_minutes, 60u);
    EXPECT_EQ(user.auto_archive_answered_after_days, 1u);
    EXPECT_EQ(user.self_introduction, "我是产品经理");
    EXPECT_EQ(user.language_preference, "en");
    EXPECT_EQ(user.body_cache_policy, core::BodyCachePolicy::StoreHeadersOnly);
    EXPECT_EQ(app->webhook_settings().mention_mobiles, std::vector<std::string>{"138"});
    EXPECT_EQ(testing::audits_with_action(*app, "保存系统设置").size(), 1u);

    // Saving again with empty key fields keeps the stored key and its mask; "now" threshold 0 becomes 1.
    form.ai_api_key = std::nullopt;
    form.nudge_lead_time_now_threshold_minutes = 0;
    form.nudge_lead_time_today_threshold_minutes = 0;
    form.cloud_on = true;
    auto again = app->update_settings(form);
    ASSERT_TRUE(again) << again.error().display();
    // The key field is null this time and AI is still on with a remote provider. The save passes
    // because the key already stored satisfies the check.
    EXPECT_EQ(again->ai_key_masked, view->ai_key_masked);
    EXPECT_EQ(app->user_settings().nudge_lead_time_now_threshold_minutes, 1u);
    EXPECT_TRUE(again->cloud_on);
    // The persisted envelope holds no key.
    EXPECT_EQ(store->secret(CredentialCategory::AppSettings)->find("sk-general"), std::string::npos);

    // A local fast provider with AI on needs no key; image recognition with AI off is stored off.
    auto local = make_app({});
    auto local_form = valid_form();
    // With AI off this switch is dropped quietly. With AI on, the same form would be refused for
    // want of a vision key, so it is turned off again before AI is enabled below.
    local_form.image_recognition_enabled = true;
    auto local_view = local->update_settings(local_form);
    ASSERT_TRUE(local_view);
    EXPECT_FALSE(local_view->image_recognition_enabled);
    local_form.ai_enabled = true;
    local_form.image_recognition_enabled = false;
    EXPECT_TRUE(local->update_settings(local_form));
}

// A fast-tier key field that brings no key, whether null or blank, leaves the place to the general key.
TEST(ServiceSettingsUpdate, GeneralKeyStandsInForAnEmptyFastKey) {
    for (const std::optional<std::string>& fast : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                   std::optional<std::string>{"   "}}) {
        SCOPED_TRACE(fast ? "\"" + *fast + "\"" : "null");
        // A new store for each variant, because a key saved by the previous round would satisfy
        // the check and hide a fallback that no longer works.
        auto store = std::make_shared<RefusingCredentialStore>();
        auto app = make_app({.credential_store = store});
        ASSERT_TRUE(app);
        auto form = valid_form();
        // A remote provider with AI on makes the fast key mandatory, so if the general key did not
        // stand in, the update itself would be refused.
        form.ai_provider = "openai_compatible";
        form.ai_base_url = "https://api.example.com/v1";
        form.ai_model = "general-model";
        form.ai_enabled = true;
        form.ai_fast_api_key = fast;
        form.ai_api_key = "sk-general-0123456789";
        auto view = app->update_settings(form);
        ASSERT_TRUE(view) << view.error().display();
        EXPECT_EQ(app->ai_runtime()->clone().fast_api_key, "sk-general-0123456789");
        EXPECT_EQ(store->secret(CredentialCategory::AiFast), "sk-general-0123456789");
        EXPECT_EQ(view->ai_fast_key_masked, views::mask_secret("sk-general-0123456789"));
    }
}

TEST(ServiceSettingsUpdate, AccountsTakeThePolicyButNeverTheAddress) {
    // The form's address is the settings' own: no account is renamed from it, so no save can give two
    // accounts one address, and a cursor a sync stored meanwhile stays.
    for (const char* typed : {" new@example.com ", "b@example.com"}) {
        SCOPED_TRACE(typed);
        auto app = make_app({});
        ASSERT_TRUE(app);
        auto first = testing::account("mailbox_a", "a@example.com", {});
        // Stands for progress already saved on the account; a save that rewrote the account from
        // the form would lose it.
        first.last_seen_uid = "42";
        ASSERT_TRUE(app->storage()->upsert_mailbox_account(testing::account("mailbox_b", "b@example.com", {})));
        ASSERT_TRUE(app->storage()->upsert_mailbox_account(first));
        auto form = valid_form();
        form.email = typed;
        // Another accepted spelling of the headers-only policy. One save applies it to both
        // accounts, whatever address the form carries.
        form.body_cache_policy = "headers_only";
        ASSERT_TRUE(app->update_settings(form));
        // The outer star opens the storage result and the inner one the optional account inside
        // it.
        auto a = **app->storage()->get_mailbox_account("mailbox_a");
        auto b = **app->storage()->get_mailbox_account("mailbox_b");
        EXPECT_EQ(a.email, "a@example.com");
        EXPECT_EQ(b.email, "b@example.com");
        EXPECT_EQ(a.last_seen_uid, std::optional<std::string>("42"));
        EXPECT_EQ(a.body_cache_policy, core::BodyCachePolicy::StoreHeadersOnly);
        EXPECT_EQ(b.body_cache_policy, core::BodyCachePolicy::StoreHeadersOnly);
    }
}

// An update writes several keychain entries. Refusing one category at a time stops it at different
// points, and each time the settings, the view, the webhook and the key in memory must equal what
// they were before the call.
TEST(ServiceSettingsUpdate, FailedKeychainWritesLeaveMemoryAsItWas) {
    struct Case {
        std::string name;
        CredentialCategory refused;
    };
    const std::vector<Case> cases = {
        {"capable key", CredentialCategory::AiCapable},
        {"webhook secret", CredentialCategory::WebhookSecret},
        {"webhook configuration", CredentialCategory::WebhookConfig},
        {"settings envelope", CredentialCategory::AppSettings},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<RefusingCredentialStore>();
        auto app = make_app({.credential_store = store});
        ASSERT_TRUE(app);
        // Set after the app has been made, so the refusal meets the update and not the start.
        store->refuse_put(c.refused);
        const UserSettings user = app->user_settings();
        const SettingsDto view = app->settings();
        const WebhookRuntimeSettings webhook = app->webhook_settings();
        auto form = valid_form();
        // The form changes user settings, AI endpoints, keys and the webhook together, so a
        // rollback that forgets one group shows up in the comparisons below.
        form.poll_seconds = 300;
        form.ai_fast_model = "other-model";
        form.ai_fast_api_key = "sk-fast-0123456789abc";
        form.ai_capable_api_key = "sk-capable-0123456789";
        form.webhook_url = "https://hooks.example/robot?token=1";
        form.webhook_secret = "SECabcdef0123456789";
        form.webhook_enabled = true;
        auto r = app->update_settings(form);
        ASSERT_FALSE(r);
        EXPECT_EQ(util::error_code_for_app(r.error()), "adapter_error");
        // The error names the refused category, which proves that the update stopped at the
        // intended write and not at an earlier one.
        EXPECT_NE(r.error().display().find(core::category_name(c.refused)), std::string::npos) << r.error().display();
        EXPECT_EQ(app->user_settings(), user);
        EXPECT_EQ(app->settings(), view);
        EXPECT_EQ(app->webhook_settings(), webhook);
        // Checked separately because the view shows only a mask. The fast key was accepted by the
        // keychain in every case here, but it may not reach memory unless the whole save succeeds.
        EXPECT_EQ(app->ai_runtime()->clone().fast_api_key, std::nullopt);
        EXPECT_TRUE(testing::audits_with_action(*app, "保存系统设置").empty());
    }
}

TEST(ServiceSettingsUpdate, OversizedEnvelopeRollsBackTheSettings) {
    auto store = std::make_shared<RefusingCredentialStore>();
    auto app = make_app({.credential_store = store});
    ASSERT_TRUE(app);
    const SettingsDto before = app->settings();
    auto form = valid_form();
    // The introduction alone fills the limit, so the JSON around it takes the envelope over. The
    // form's own checks let it through, and the refusal comes from the later write, after keys
    // have been stored.
    form.self_introduction = std::string(kMaxSettingsBlobBytes, 'x');
    form.ai_fast_api_key = "sk-fast-0123456789abc";
    auto r = app->update_settings(form);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "validation: 应用设置过大，无法写入钥匙串");
    EXPECT_EQ(app->settings(), before);
    // The key went to the keychain before the envelope was refused; the next start loads it.
    EXPECT_EQ(store->secret(CredentialCategory::AiFast), "sk-fast-0123456789abc");
    // Rolling back covers memory, not the keychain, so the running app and the next one differ in
    // this key after such a failure.
    auto next = make_app({.credential_store = store});
    EXPECT_EQ(next->ai_runtime()->clone().fast_api_key, "sk-fast-0123456789abc");
}

}  // namespace
}  // namespace pellora::app
