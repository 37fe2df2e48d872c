/*
 * Covers what surrounds a mail classification call: the settings, the prompt texts and the result
 * record. OpenAiClassifierConfig::from_env gathers the settings from environment variables, taking
 * the first usable name of each pair, and parse_env_usize reads the numbers. The prompt is a fixed
 * system text plus a message template, whose leading comment strip_md_comments can remove and
 * whose placeholders render_template can fill. Results are written and read as JSON, checked by
 * validate and given route details by with_route_metadata. json_read does not call validate, so
 * that is left to the caller.
 */
#include "classifier.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <limits>

#include "text.hpp"

namespace pellora::core {

namespace {
// NaN fails both comparisons, so it is out of range too.
bool in_unit_range(float v) { return v >= 0.0f && v <= 1.0f; }
}  // namespace

CoreResult<void> ClassificationResult::validate() const {
    // The checks stop at the first failure, so one error is reported even when more fields are
    // wrong. Both ends, 0 and 1, are allowed.
    if (!in_unit_range(score)) return std::unexpected(CoreError::validation("classification score must be 0..1"));
    if (text::is_blank(reason)) return std::unexpected(CoreError::validation("classification reason is required"));
    // An empty list passes. One candidate out of range fails the whole result.
    for (const auto& candidate : memory_candidates)
        if (!in_unit_range(candidate.confidence))
            return std::unexpected(CoreError::validation("memory candidate confidence must be 0..1"));
    return {};
}

// Called on an expiring result only, whose contents are moved on to the caller. All six fields are
// replaced at once, so a nullopt argument clears what was there, for example a provider read from
// JSON.
ClassificationResult ClassificationResult::with_route_metadata(std::optional<std::string> provider_name,
                                                               std::optional<std::string> model_name,
                                                               std::optional<ModelTier> tier,
                                                               std::optional<ModelTier> degraded_from,
                                                               std::optional<std::string> reason_for_degrade,
                                                               std::optional<std::string> escalated_from) && {
    provider = std::move(provider_name);
    model = std::move(model_name);
    tier_used = tier;
    degraded_from_tier = degraded_from;
    degrade_reason = std::move(reason_for_degrade);
    escalated_from_run_id = std::move(escalated_from);
    return std::move(*this);
}

void json_write(JsonWriter& w, const ActionItem& v) {
    w.begin_object();
    w.field("title", v.title);
    w.field("due_at", v.due_at);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, ActionItem& out) {
    return read_struct(n, "struct ActionItem", {field("title", out.title), field("due_at", out.due_at)});
}

void json_write(JsonWriter& w, const ClassificationResult& v) {
    w.begin_object();
    w.field("importance", v.importance);
    w.field("score", v.score);
    w.field("reason", v.reason);
    w.field("action_items", v.action_items);
    w.field("memory_candidates", v.memory_candidates);
    w.field("reminder", v.reminder);
    w.field("used_memory_ids", v.used_memory_ids);
    w.field("focus_project_ids", v.focus_project_ids);
    w.field("usage", v.usage);
    w.field("provider", v.provider);
    w.field("model", v.model);
    w.field("tier_used", v.tier_used);
    w.field("degraded_from_tier", v.degraded_from_tier);
    w.field("degrade_reason", v.degrade_reason);
    w.field("escalated_from_run_id", v.escalated_from_run_id);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, ClassificationResult& out) {
    return read_struct(n, "struct ClassificationResult",
                       {
                           field("importance", out.importance),
                           field("score", out.score),
                           field("reason", out.reason),
                           field("action_items", out.action_items),
                           field("memory_candidates", out.memory_candidates),
                           field("reminder", out.reminder),
                           field("used_memory_ids", out.used_memory_ids),
                           field("focus_project_ids", out.focus_project_ids),
                           field("usage", out.usage),
                           field("provider", out.provider),
                           field("model", out.model),
                           field("tier_used", out.tier_used),
                           field("degraded_from_tier", out.degraded_from_tier),
                           field("degrade_reason", out.degrade_reason),
                           field("escalated_from_run_id", out.escalated_from_run_id),
                       });
}


// ---------------------------------------------------------------------------------------------------
// Environment

std::optional<std::string> env_value(std::span<const std::string_view> names) {
    // Earlier names win, but a variable that is unset, blank or not valid UTF-8 counts as missing
    // and the search moves on. With PELLORA_OPENAI_MODEL blank and OPENAI_MODEL set to " m1 ", the
    // result is "m1".
    for (std::string_view name : names) {
        // getenv needs a terminated string, which a string_view does not promise, hence the
        // temporary std::string.
        const char* raw = std::getenv(std::string(name).c_str());
        if (!raw) continue;
        const std::string_view value(raw);
        if (!text::is_valid_utf8(value)) continue;
        const std::string_view trimmed = text::trim(value);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

std::optional<std::string> env_value(std::initializer_list<std::string_view> names) {
    return env_value(std::span<const std::string_view>(names.begin(), names.size()));
}

namespace {

std::optional<uint64_t> parse_unsigned(std::string_view s) {
    // One leading plus is accepted: "+12" gives 12, while "+" alone is empty after this and "++1"
    // fails at the second plus.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // The builtins store the result and report overflow. 18446744073709551615 still fits; with
        // a final 6 instead of 5 the addition overflows, and the text is refused rather than
        // wrapped.
        if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
            __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value))
            return std::nullopt;
    }
    return value;
}

}  // namespace

CoreResult<uint64_t> parse_env_usize(std::string_view name, uint64_t default_value) {
    auto value = env_value({name});
    // The default stands in only when env_value finds nothing. A value that is present but
    // malformed, such as "45s" or "-1", is an error, so a typing mistake does not quietly become
    // the default.
    if (!value) return default_value;
    auto number = parse_unsigned(*value);
    if (!number) return std::unexpected(CoreError::validation(fmt::format("{} must be an unsigned integer", name)));
    return *number;
}

CoreResult<std::optional<OpenAiClassifierConfig>> OpenAiClassifierConfig::from_env() {
    auto api_key = env_value({"PELLORA_OPENAI_API_KEY", "OPENAI_API_KEY"});
    // No key is not an error: the result is a success holding an empty optional, and the numeric
    // settings are not parsed at all. Callers have to test both levels.
    if (!api_key) return std::optional<OpenAiClassifierConfig>{};

    OpenAiClassifierConfig c;
    c.api_key = std::move(*api_key);
    c.model = env_value({"PELLORA_OPENAI_MODEL", "OPENAI_MODEL"}).value_or(std::string(kDefaultOpenAiModel));
    // Falls back to c.model, so the model must be set first; likewise the base URL and the key
    // must be set before their vision counterparts.
    c.vision_model = env_value({"PELLORA_OPENAI_VISION_MODEL", "OPENAI_VISION_MODEL"}).value_or(c.model);
    c.base_url =
        env_value({"PELLORA_OPENAI_BASE_URL", "OPENAI_BASE_URL"}).value_or(std::string(kOpenAiPublicBaseUrl));
    // A custom base URL serves vision calls too unless a vision URL of its own is given.
    c.vision_base_url = env_value({"PELLORA_OPENAI_VISION_BASE_URL", "OPENAI_VISION_BASE_URL"}).value_or(c.base_url);
    c.vision_api_key = env_value({"PELLORA_OPENAI_VISION_API_KEY", "OPENAI_VISION_API_KEY"}).value_or(c.api_key);

    // A malformed number fails the whole configuration, and the first one found is the one
    // reported.
    auto timeout = parse_env_usize("PELLORA_OPENAI_TIMEOUT_SECONDS", 45);
    if (!timeout) return std::unexpected(std::move(timeout.error()));
    c.timeout_seconds = *timeout;
    auto body = parse_env_usize("PELLORA_OPENAI_MAX_BODY_CHARS", 12000);
    if (!body) return std::unexpected(std::move(body.error()));
    c.max_body_chars = *body;
    auto images = parse_env_usize("PELLORA_OPENAI_MAX_IMAGES", 4);
    if (!images) return std::unexpected(std::move(images.error()));
    c.max_images = *images;
    return std::optional<OpenAiClassifierConfig>(std::move(c));
}

OpenAiClassifierConfig OpenAiClassifierConfig::create(std::string api_key, std::string model,
                                                      std::string vision_model) {
    OpenAiClassifierConfig c;
    c.base_url = std::string(kOpenAiPublicBaseUrl);
    c.vision_base_url = std::string(kOpenAiPublicBaseUrl);
    // Copied before the next line moves api_key away; in the other order the vision key would be
    // taken from a moved-from string.
    c.vision_api_key = api_key;
    c.api_key = std::move(api_key);
    c.model = std::move(model);
    c.vision_model = std::move(vision_model);
    return c;
}

std::string OpenAiClassifierConfig::masked_api_key() const { return mask_secret(api_key); }
std::string OpenAiClassifierConfig::masked_vision_api_key() const { return mask_secret(vision_api_key); }

std::string mask_secret(std::string_view secret) {
    // Four characters at each end of a short key would give most of it away.
    constexpr size_t kShownFrom = 16;
    const size_t n = text::char_count(secret);
    // Fixed length, so the mask does not show how long a short secret is; an empty one gives the
    // same eight asterisks.
    if (n < kShownFrom) return std::string(8, '*');
    std::string out(text::take_chars(secret, 4));
    // The run is 24 asterisks whatever it hides: a secret of 16 characters hides 8 yet comes out
    // 32 long.
    out.append(24, '*');
    out += secret.substr(text::char_offset(secret, n - 4));
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Templates

std::string_view strip_md_comments(std::string_view tmpl) {
    // Only one comment is removed, and only at the start, after any blanks. Without one, or with
    // one never closed, the text comes back whole, leading blanks included. The result is a view
    // into tmpl, so the text behind tmpl must outlive it.
    const std::string_view rest = text::trim_start(tmpl);
    if (!rest.starts_with("<!--")) return tmpl;
    const std::string_view after_open = rest.substr(4);
    // Searched after the opening mark, so the dashes of "<!-->" cannot serve as both opening and
    // closing.
    const size_t close = after_open.find("-->");
    if (close == std::string_view::npos) return tmpl;
    return text::trim_start(after_open.substr(close + 3));
}

// Makes a single pass over tmpl and appends values to a separate string, so a value that itself
// contains "{{subject}}" is not expanded again. Placeholders with no matching value stay in the
// output as written.
std::string render_template(std::string_view tmpl, std::span<const TemplateValue> values) {
    std::string out;
    out.reserve(tmpl.size());
    size_t pos = 0;
    while (pos < tmpl.size()) {
        const size_t open = tmpl.find("{{", pos);
        if (open == std::string_view::npos) break;
        out.append(tmpl, pos, open - pos);
        const std::string_view at = tmpl.substr(open + 2);
        const TemplateValue* hit = nullptr;
        for (const auto& v : values) {
            // The name must be followed directly by the closing braces, so a value named "body"
            // does not match "{{body_text}}", and "{{ body }}" with spaces does not match it
            // either. With duplicate names the first wins.
            if (at.starts_with(v.name) && at.substr(v.name.size()).starts_with("}}")) {
                hit = &v;
                break;
            }
        }
        if (hit) {
            out += hit->value;
            // Skips both brace pairs and the name: for "{{sender}}" found at 10 that is 10 + 2 + 6
            // + 2 = 20.
            pos = open + 2 + hit->name.size() + 2;
        } else {
            // One brace only: "{{{name}}}" still finds its placeholder one character on.
            out += '{';
            pos = open + 1;
        }
    }
    out.append(tmpl.substr(std::min(pos, tmpl.size())));
    return out;
}

std::string render_template(std::string_view tmpl, std::initializer_list<TemplateValue> values) {
    return render_template(tmpl, std::span<const TemplateValue>(values.begin(), values.size()));
}

// ---------------------------------------------------------------------------------------------------
// Prompts

namespace {

// The eight keys asked for are also key names in json_read for ClassificationResult, so rename
// them in both places. Within the text, an ASCII closing parenthesis followed by a double quote
// would end the raw string.
constexpr std::string_view kClassifierSystemPrompt =
    R"(你是Pellora的邮件分诊模型。只允许根据用户授权的邮件内容做判断。若邮件附带图片（截图、扫描件 PDF 转图、收据、发票、安全提醒、二维码或登录提示、纯图邮件等），必须用视觉能力读取其中可见文字与意图。

输出必须是恰好一个 JSON 对象，不要带 markdown，不要使用代码围栏，不要出现尾随逗号。所有自然语言字段（reason、action_items[].title、memory_candidates[].title、memory_candidates[].summary、reminder.title、reminder.body）一律使用简体中文，不要混入英文。结构如下（其中枚举值保持英文小写，请勿翻译）：
{
  "importance": "important" | "normal" | "unknown",
  "score": 0.0,
  "reason": "不超过 40 字，说明做出该 importance 判断的依据",
  "action_items": [{ "title": "中文待办标题", "due_at": "RFC3339 时间戳或 null" }],
  "memory_candidates": [{ "kind": "contact|project|commitment|todo|risk|preference|rule_hint", "title": "中文标题", "summary": "中文摘要", "proposed_action": "remember|create_task|create_rule_hint|ignore", "confidence": 0.0 }],
  "reminder": { "title": "中文提醒标题", "body": "中文提醒正文", "scheduled_at": "RFC3339 时间戳或 null" } | null,
  "used_memory_ids": ["实际引用的记忆 id"],
  "focus_project_ids": ["语义上命中的当前焦点 id；只允许填写当前焦点里真实存在的 id"]
}

reason 会原样显示在 UI 的"AI 判断理由"里，请精炼。memory_candidates 中不得包含密码、验证码、密钥或原始个人身份信息；优先写中文摘要，不要整段抄录正文。
当前焦点列表是用户显式录入的目标上下文，不是邮件里的事实；你可以在 focus_project_ids 中声明语义命中，但命中是否最终成立、是否据此提升邮件重要性，由程序端校验决定。
)";

// The leading comment block is part of the string, and classification_template returns it
// unstripped, so strip_md_comments has to remove it. The eight placeholder names must match the
// TemplateValue names exactly, or they stay in the message as written.
constexpr std::string_view kClassificationTemplate = R"(<!--
重要性分类的用户消息模板。使用前去掉本注释块。
占位符：sender、subject、received_at、memory_context、focus_context、sanitized_preview、body_text、image_note。
-->

邮件头：
- 发件人：{{sender}}
- 主题：{{subject}}
- 接收时间：{{received_at}}

已获批的记忆上下文：
{{memory_context}}

当前焦点：
{{focus_context}}

授权的清洗预览：
{{sanitized_preview}}

授权的正文：
{{body_text}}

图片内容：
{{image_note}}
)";

}  // namespace

std::string_view classifier_system_prompt() { return kClassifierSystemPrompt; }
std::string_view classification_template() { return kClassificationTemplate; }

}  // namespace pellora::core
