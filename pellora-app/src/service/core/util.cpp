/*
 * Checks and reshapes text on its way in and out of the service: user input, tool arguments, model
 * replies, sync progress and labels. Most checks rest on one trimming step, non_empty, so text of
 * nothing but whitespace is treated like absent text by the JSON readers too. Failures come back
 * as Validation errors in the result, not as exceptions, and carry a message ready to display.
 * Returned strings own their bytes, so they may outlive the view passed in. Apart from one shared
 * callback that does nothing, no state is kept between calls.
 */
#include "service/core/util.hpp"

#include <fmt/format.h>

#include "dto/secrets.hpp"
#include "dto/snapshot.hpp"
#include "fingerprint.hpp"
#include "storage/core_storage.hpp"
#include "text.hpp"

namespace pellora::app {

namespace util {

AppResult<std::string> required(std::string_view text, std::string_view label) {
    const std::string_view trimmed = core::text::trim(text);
    if (trimmed.empty()) return std::unexpected(AppError::validation(fmt::format("{}不能为空", label)));
    return std::string(trimmed);
}

// Looks at the text as given, without trimming, so even a trailing line break is refused. Tab is
// refused too, while a space (0x20) passes.
AppResult<void> no_control_characters(std::string_view text, std::string_view label) {
    // The bytes must be unsigned. As a signed char, the UTF-8 byte 0xE8 would be -24, which is
    // below 0x20, and ordinary Chinese text would be refused.
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return std::unexpected(AppError::validation(fmt::format("{}不能包含控制字符（如换行）", label)));
    return {};
}

std::optional<std::string> non_empty(std::string_view text) {
    const std::string_view trimmed = core::text::trim(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> non_empty_opt(const std::optional<std::string>& text) {
    return text ? non_empty(*text) : std::nullopt;
}

std::string value_or(std::string_view text, std::string_view fallback) {
    const std::string_view trimmed = core::text::trim(text);
    return std::string(trimmed.empty() ? fallback : trimmed);
}

// Only the empty text gets the fallback. Nothing is trimmed, so a text that starts with a space
// yields that space.
std::string first_char(std::string_view text) {
    if (text.empty()) return "记";
    return std::string(core::text::take_chars(text, 1));
}

// One pass over the source, so an ampersand just written is not escaped again: "a<b" becomes
// "a&lt;b", while a source "&lt;" becomes "&amp;lt;". Quotes pass unchanged, so the result suits
// element text, not a quoted attribute value.
std::string escaped_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace util

namespace service {

std::string hash_string(std::string_view text) { return core::sha256_hex(text); }

std::string default_language_preference() { return "zh-CN"; }

AppResult<std::string> json_str(const nlohmann::json& args, std::string_view name) {
    const auto missing = [&] { return std::unexpected(AppError::validation(fmt::format("缺少参数 {}", name))); };
    if (!args.is_object()) return missing();
    const auto it = args.find(std::string(name));
    // The type test must come before get_ref, which throws on a mismatch. A number is not
    // converted: 5 is reported as missing, just like an absent name.
    if (it == args.end() || !it->is_string()) return missing();
    auto value = util::non_empty(it->get_ref<const std::string&>());
    if (!value) return missing();
    return std::move(*value);
}

// Walks down one level at a time and checks each type before going deeper, so a reply of any shape
// ends in the same error instead of an exception. Only the first choice is looked at.
AppResult<std::string> openai_first_choice_content(const nlohmann::json& reply) {
    const auto missing = [] {
        return std::unexpected(AppError::validation("模型响应缺少 choices[0].message.content"));
    };
    if (!reply.is_object()) return missing();
    const auto choices = reply.find("choices");
    // The empty test guards the [0] below, since indexing a const array past its end is undefined.
    if (choices == reply.end() || !choices->is_array() || choices->empty()) return missing();
    const auto& first = (*choices)[0];
    if (!first.is_object()) return missing();
    const auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return missing();
    const auto content = message->find("content");
    // A null content is not a string and is refused here.
    if (content == message->end() || !content->is_string()) return missing();
    auto text = util::non_empty(content->get_ref<const std::string&>());
    if (!text) return missing();
    return std::move(*text);
}

// Finds the braces but does not parse, so the caller must still expect invalid JSON: "{a} and {b}"
// comes back whole.
AppResult<std::string> extract_json_object(std::string_view output) {
    const std::string_view trimmed = core::text::trim(output);
    if (!trimmed.empty() && trimmed.front() == '{' && trimmed.back() == '}') return std::string(trimmed);
    const size_t open = trimmed.find('{');
    const size_t close = trimmed.rfind('}');
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
        // In `Result: {"a":1}.` the braces are at 8 and 14, so substr(8, 7) gives `{"a":1}`. The +
        // 1 keeps the closing brace.
        return std::string(trimmed.substr(open, close - open + 1));
    }
    return std::unexpected(AppError::validation("模型输出不包含 JSON object"));
}

void progress(const ProgressCallback& callback, const core::MailboxAccount& account, std::string_view stage,
              std::optional<std::string> detail, bool done, bool ok) {
    auto report = SyncProgressDto::make(account, std::string(stage), std::move(detail), done, ok);
    // The shared label table lacks the one stage only the service reports.
    if (stage == "skipped") report.label = "跳过";
    // Both tests are needed: the pointer may be null, and calling an empty std::function throws.
    if (callback && *callback) (*callback)(std::move(report));
}

// Each call hands out the same function, built once on first use.
ProgressCallback noop_progress() {
    static const ProgressCallback discard = std::make_shared<const std::function<void(SyncProgressDto)>>(
        [](SyncProgressDto) {});
    return discard;
}

std::string sender_identity(std::string_view sender) { return core::mail_sender_identity(sender); }

AppResult<std::optional<std::string>> focus_context_hash(std::span<const core::FocusProject> projects) {
    // An empty list is a success holding no hash, which callers can tell apart from a failed
    // serialisation.
    if (projects.empty()) return std::optional<std::string>{};
    const std::vector<core::FocusProject> list(projects.begin(), projects.end());
    auto written = core::record_to_text(list);
    if (!written) return std::unexpected(AppError(written.error()));
    return std::optional<std::string>(hash_string(*written));
}

}  // namespace service

namespace views {

// The project keeps one masking rule for every secret shown at the command boundary.
std::string mask_secret(std::string_view secret) { return app::mask_secret(secret); }

std::string_view audit_target_label(core::AuditTargetType type, const core::AuditLog& log) {
    if (type == log.target_type) return app::audit_target_label(log);
    core::AuditLog relabelled = log;
    relabelled.target_type = type;
    return app::audit_target_label(relabelled);
}

}  // namespace views

}  // namespace pellora::app
