/*
 * Gives one service error its different readings: a prefixed line for logs, a debug form with
 * quoted payload, a sentence for the page and a machine code. Each of them switches on the error's
 * kind, taking the wrapped engine error for `Core` and the stored message for the service's own
 * kinds. The page sentence of an engine error comes from a chain of tests run from the most
 * specific to the most general, so a later test is reached only when the earlier ones found
 * nothing.
 */
#include "service/core/app_error.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "chat_completion.hpp"
#include "text.hpp"

namespace pellora::app {

namespace {

// The switch has no default, so a compiler can warn when a kind is added without a name here. The
// return after it is reached only by a value outside the listed kinds.
std::string_view kind_name(core::CoreErrorKind kind) {
    switch (kind) {
        case core::CoreErrorKind::Adapter: return "Adapter";
        case core::CoreErrorKind::Audit: return "Audit";
        case core::CoreErrorKind::Classification: return "Classification";
        case core::CoreErrorKind::Duplicate: return "Duplicate";
        case core::CoreErrorKind::Harness: return "Harness";
        case core::CoreErrorKind::NotFound: return "NotFound";
        case core::CoreErrorKind::Privacy: return "Privacy";
        case core::CoreErrorKind::Rule: return "Rule";
        case core::CoreErrorKind::Storage: return "Storage";
        case core::CoreErrorKind::Validation: return "Validation";
    }
    return "Validation";
}

// Debug quoting: backslash and double quote escaped, control characters as \n, \t or \u{..}.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

// `core_` is dereferenced without a test because the one constructor that sets `Kind::Core` also
// fills it.
std::string AppError::display() const {
    switch (kind_) {
        case Kind::Core: return fmt::format("core: {}", core_->display());
        case Kind::NotFound: return fmt::format("not found: {}", message_);
        case Kind::Validation: return fmt::format("validation: {}", message_);
        case Kind::Sync: return fmt::format("cloud sync: {}", message_);
        case Kind::BodyAuthorizationRequired: return fmt::format("body_authorization_required: {}", message_);
    }
    return message_;
}

std::string AppError::debug() const {
    switch (kind_) {
        case Kind::Core:
            // Doubled braces are fmt's escape for a literal brace; only the two single pairs take
            // arguments.
            return fmt::format("Core(CoreError {{ kind: {}, message: {} }})", kind_name(core_->kind()),
                               debug_quoted(core_->message()));
        case Kind::NotFound: return fmt::format("NotFound({})", debug_quoted(message_));
        case Kind::Validation: return fmt::format("Validation({})", debug_quoted(message_));
        case Kind::Sync: return fmt::format("Sync({})", debug_quoted(message_));
        case Kind::BodyAuthorizationRequired: return fmt::format("BodyAuthorizationRequired({})", debug_quoted(message_));
    }
    return {};
}

std::string AppError::user_text() const {
    if (kind_ == Kind::Core) return util::core_error_user_text(*core_);
    return display();
}

namespace util {

namespace {

// One byte outside ASCII is enough, whatever the language; an empty text gives false and so ends
// at the sentence for its kind.
bool written_for_user(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Phrases of the engine's English messages, ASCII lowercase, and what the user is told instead. The
// first phrase found wins, so the narrower ones come first.
constexpr std::string_view kUnreadableReply = "模型返回的结果无法识别，请稍后重试。";
// `phrase` is compared with a lowercased message, so an entry holding a capital letter would never
// match.
struct KnownFailure {
    std::string_view phrase;
    std::string_view text;
};
// Order decides between entries that both match. "API key is required" holds "api key" and
// "required" and gets the sentence about the key; "HTTP request failed: timed out" gets the
// timeout sentence, since that entry stands before the general network one.
constexpr KnownFailure kKnownFailures[] = {
    {"response body is larger than",
     "对方服务的回复超过了大小上限，没有读取；请检查设置里的接口地址，或换用回复更短的模型。"},
    {"database or disk is full", "磁盘空间已满，本地数据没能写入；请清理磁盘空间后重试。"},
    {"disk full", "磁盘空间已满，本地数据没能写入；请清理磁盘空间后重试。"},
    {"no space left", "磁盘空间已满，本地数据没能写入；请清理磁盘空间后重试。"},
    {"readonly database", "本地数据文件只能读不能写，请检查数据文件夹的权限。"},
    {"plain http", "模型接口地址须以 https:// 开头（只有本机地址可以用 http://），请到设置 → 模型里修改。"},
    {"api key", "模型接口缺少 API Key，请到设置 → 模型里填写后再试。"},
    {"model is required", "尚未填写模型名，请到设置 → 模型里填写后再试。"},
    {"configured model endpoint", "尚未配置模型接口，请到设置 → 模型里填写接口地址与模型名后再试。"},
    {"does not support native tool calling", "当前模型不支持工具调用，请到设置 → 模型里换用支持工具调用的模型。"},
    {"timed out", "连接超时，请检查网络后重试。"},
    {"timeout", "连接超时，请检查网络后重试。"},
    {"http request failed", "网络请求失败，请检查网络或接口地址后重试。"},
    {"http client could not", "无法发起网络请求，请稍后重试。"},
    // Model output that is not the JSON asked for, whatever kind the step gave it.
    {"model response", kUnreadableReply},
    {"json", kUnreadableReply},
    {"database is locked", "本地数据库正忙，请稍后重试。"},
    {"lock poisoned", "程序内部状态异常，请重启 Pellora 后重试。"},
    {"credential", "钥匙串中的凭据无效，请重新填写后再试。"},
    {"time stamp", "时间超出可用范围，请检查后重试。"},
    {"calendar date", "日期或时间无效，请检查后重试。"},
    {"already terminal", "这条记录已经处理过了。"},
    {"limited to", "已达到数量上限，请先停用一项后再试。"},
    {"chars", "内容长度不符合要求，请检查后重试。"},
    {"required", "缺少必填内容，请补全后再试。"},
};

// The last resort, for messages in which no known phrase was found; it needs nothing but the kind.
std::string_view kind_user_text(core::CoreErrorKind kind) {
    switch (kind) {
        case core::CoreErrorKind::Adapter: return "连接外部服务失败，请检查网络和设置后重试。";
        case core::CoreErrorKind::Audit: return "写入操作记录失败，请稍后重试。";
        case core::CoreErrorKind::Classification: return kUnreadableReply;
        case core::CoreErrorKind::Duplicate: return "这条记录已经存在。";
        case core::CoreErrorKind::Harness: return "AI 任务运行失败，请稍后重试。";
        case core::CoreErrorKind::NotFound: return "找不到要操作的记录，它可能已被删除。";
        case core::CoreErrorKind::Privacy: return "出于隐私保护，这一步没有执行。";
        case core::CoreErrorKind::Rule: return "规则无法识别，请检查规则设置。";
        case core::CoreErrorKind::Storage: return "读写本地数据失败，请稍后重试。";
        case core::CoreErrorKind::Validation: return "内容不符合要求，请检查后重试。";
    }
    return "操作失败，请稍后重试。";
}

}  // namespace

std::string core_error_user_text(const core::CoreError& error) {
    const std::string& message = error.message();
    // A message already written for the user is returned whole, before any phrase search could
    // replace it with a more general sentence.
    if (written_for_user(message)) return message;
    const std::string lower = core::text::ascii_lowercase(message);
    // "… returned HTTP 503: …": the status is what the user can act on.
    if (const size_t at = lower.find("returned http "); at != std::string::npos) {
        // 14 is the length of "returned http ", so "returned HTTP 503: busy" leaves "503: busy".
        // This runs before the phrase table, so that words such as "json" in the text after the
        // status cannot choose the sentence.
        const std::string_view rest = std::string_view(lower).substr(at + 14);
        // When the message ends in digits the search gives npos, and min turns that into the
        // length of the rest.
        const size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
        // Only a run of exactly three digits counts as a status; with any other length the message
        // goes on to the tests below.
        if (digits == 3)
            return fmt::format("模型接口返回 HTTP {}，请稍后重试；若一直如此，请检查设置里的接口地址与 API Key。",
                               rest.substr(0, 3));
    }
    // "… the model took longer than 30 s to answer": the connection stood, the model was slow.
    if (const size_t at = lower.find(core::kModelTookTooLong); at != std::string::npos) {
        const std::string_view rest = std::string_view(lower).substr(at + core::kModelTookTooLong.size() + 1);
        // From "30 s to answer" this takes "30". Without a leading digit it is empty, and the
        // message falls through to the table.
        const std::string_view seconds = rest.substr(0, std::min(rest.find_first_not_of("0123456789"), rest.size()));
        if (!seconds.empty())
            return fmt::format("模型在 {} 秒的时限内没有答完（网络连接正常，是模型回复太慢）；请稍后重试，"
                               "或在设置 → 模型里换用更快的模型。",
                               seconds);
    }
    for (const auto& known : kKnownFailures)
        if (lower.find(known.phrase) != std::string::npos) return std::string(known.text);
    return std::string(kind_user_text(error.kind()));
}

std::string_view error_code_for_core(const core::CoreError& error) { return core::error_code(error); }

// A `Core` error answers with the engine's own code, not with one for the wrapper. `source()` is
// non-null for that kind, so the dereference holds.
std::string_view error_code_for_app(const AppError& error) {
    switch (error.kind()) {
        case AppError::Kind::Core: return error_code_for_core(*error.source());
        case AppError::Kind::NotFound: return "not_found";
        case AppError::Kind::Validation: return "validation_error";
        case AppError::Kind::Sync: return "cloud_sync_error";
        case AppError::Kind::BodyAuthorizationRequired: return "body_authorization_required";
    }
    return "validation_error";
}

}  // namespace util

namespace views {

// The result is a view into `text`, so the caller must keep that text alive as long as it uses the
// result.
std::string_view strip_core_error_prefix(std::string_view text) {
    // A new engine kind has to be added here as well, or its prefix stays in the text.
    static constexpr std::array<core::CoreErrorKind, 10> kKinds = {
        core::CoreErrorKind::Adapter,  core::CoreErrorKind::Audit,   core::CoreErrorKind::Classification,
        core::CoreErrorKind::Duplicate, core::CoreErrorKind::Harness, core::CoreErrorKind::NotFound,
        core::CoreErrorKind::Privacy,  core::CoreErrorKind::Rule,    core::CoreErrorKind::Storage,
        core::CoreErrorKind::Validation,
    };
    for (auto kind : kKinds) {
        const std::string_view prefix = core::display_prefix(kind);
        // Returning at the first match removes one prefix only: "rule error: rule error: x"
        // becomes "rule error: x".
        if (text.starts_with(prefix)) return text.substr(prefix.size());
    }
    return text;
}

}  // namespace views

}  // namespace pellora::app
