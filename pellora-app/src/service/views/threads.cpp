/*
 * Turns stored thread lines into the rows a screen shows, giving empty and failed lines their
 * explanation. A line of another state is converted as it is, while an empty or failed one also
 * reads the audit logs of its source run and a sample mail. For a failed line the raw error found
 * there, or else the run's error code, becomes a readable message, and both together pick the
 * resolution that decides whether the row can be retried. Mails and runs are found through one
 * lookup shared by a whole listing.
 */
#include "service/views/threads.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "service/core/app_error.hpp"
#include "text.hpp"

namespace pellora::app::views {

namespace text = core::text;

namespace {

constexpr std::string_view kRefused = "thread synthesizer refused to synthesize: ";
constexpr std::string_view kInsufficient = "insufficient_signal";

// The result is a view, so the text behind `raw` has to outlive it.
std::string_view normalized_error(std::string_view raw) { return strip_core_error_prefix(text::trim(raw)); }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The newest audit record of the run whose details' "state" is `state`, or nullptr.
const core::AuditLog* newest_state_entry(std::span<const core::AuditLog> logs, std::string_view state) {
    // Takes the first match and sorts nothing, so the entry is the newest only as long as the logs
    // arrive newest first.
    for (const auto& log : logs) {
        if (!log.metadata.is_object()) continue;
        auto it = log.metadata.find("state");
        // The type test has to precede get_ref, which throws on a value that is not a string.
        if (it != log.metadata.end() && it->is_string() && it->get_ref<const std::string&>() == state) return &log;
    }
    return nullptr;
}

// The trimmed text under `key` when it is a text that is not blank.
std::optional<std::string> usable_text(const core::AuditLog& log, std::string_view key) {
    auto it = log.metadata.find(key);
    if (it == log.metadata.end() || !it->is_string()) return std::nullopt;
    const std::string_view t = text::trim(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Codes not named here, such as "storage_error" or "not_found", end as a manual retry.
std::string code_resolution(std::string_view code) {
    if (code == "adapter_error" || code == "classification_error") return "auto_retry";
    if (code == "harness_error" || code == "validation_error") return "internal";
    if (code == "privacy_violation") return "open_rules";
    return "manual_retry";
}

}  // namespace

// Tests the error with its core prefix stripped, by whole text or by leading words, so rewording a
// synthesizer error means changing these strings and those in thread_failure_resolution too. An
// error that matches nothing is returned stripped but untranslated.
std::string humanize_thread_error(std::string_view raw) {
    const std::string_view e = normalized_error(raw);
    if (e.starts_with(kRefused)) {
        const std::string_view rest = text::trim(e.substr(kRefused.size()));
        if (rest == kInsufficient)
            return "AI 判定这组邮件信息量不够整理出主线（如只有 1 来 1 回、缺少进展时间线），同一组邮件重试不会有新结果。";
        return fmt::format("AI 认为这簇邮件不适合整理为主线：{}", rest);
    }
    if (e == "thread synthesizer title is required" || e == "thread synthesizer status_summary is required")
        return "AI 输出缺少标题或状态摘要";
    if (e.starts_with("thread synthesizer title exceeds")) return "AI 生成的标题过长（>60 字）";
    if (e.starts_with("thread synthesizer status_summary exceeds")) return "AI 生成的状态摘要过长（>200 字）";
    constexpr std::string_view kUrgency = "thread synthesizer returned unknown urgency: ";
    if (e.starts_with(kUrgency)) return fmt::format("AI 返回了无法识别的紧急度值：{}", e.substr(kUrgency.size()));
    if (e == "thread synthesizer API key is required") return "AI 模型缺少 API Key 配置";
    if (e == "thread synthesizer model is required") return "AI 模型档位未配置 model 名";
    return std::string(e);
}

std::string humanize_thread_error_code(std::string_view code) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kCodes = {{
        {"adapter_error", "调用 AI 服务网络/HTTP 失败"},
        {"classification_error", "AI 响应 JSON 解析失败"},
        {"validation_error", "AI 输出未通过校验（可能模型拒绝整理这簇邮件，或返回字段不合规）"},
        {"harness_error", "Harness 内部错误"},
        {"storage_error", "本地存储错误"},
        {"privacy_violation", "隐私级别拒绝读取正文"},
        {"not_found", "依赖记录已不存在"},
        {"duplicate", "幂等键冲突"},
    }};
    for (const auto& [c, label] : kCodes)
        if (c == code) return std::string(label);
    return fmt::format("错误码 {}", code);
}

// The order of the tests is the rule: settings problems first, then privacy, then malformed
// output, and the code's own mapping last. For example, "thread synthesizer API key is required"
// with code "adapter_error" gives "open_settings", though the code alone would give "auto_retry".
std::string thread_failure_resolution(std::optional<std::string_view> raw_error, std::optional<std::string_view> code) {
    std::optional<std::string_view> e;
    if (raw_error && !text::is_blank(*raw_error)) e = normalized_error(*raw_error);
    std::optional<std::string_view> c;
    if (code && !text::is_blank(*code)) c = text::trim(*code);

    if (e) {
        const std::string lower = text::ascii_lowercase(*e);
        // The Chinese fragments are sought in the unlowered text because two of them contain Latin
        // capitals or sit beside Latin words; "缺少 API Key" could never match once lowercased.
        if (contains(lower, "api key") || contains(lower, "missing api key") || contains(lower, "model is required") ||
            contains(*e, "请配置远端模型") || contains(*e, "缺少 API Key") || contains(*e, "未配置 model"))
            return "open_settings";
    }
    if (c == "privacy_violation") return "open_rules";
    if (!e) return c ? code_resolution(*c) : "manual_retry";
    if (contains(text::ascii_lowercase(*e), "privacy") || contains(*e, "隐私") || contains(*e, "拒绝读取正文"))
        return "open_rules";
    if (*e == "thread synthesizer title is required" || *e == "thread synthesizer status_summary is required" ||
        *e == "thread synthesizer next_step is required when a matched focus has desired_outcome" ||
        *e == "thread synthesizer next_step must reference matched focus desired_outcome" ||
        e->starts_with("thread synthesizer title exceeds") || e->starts_with("thread synthesizer status_summary exceeds") ||
        e->starts_with("thread synthesizer returned unknown urgency: "))
        return "internal";
    // A refusal is settled before its code is asked: with "validation_error" the mapping would
    // answer "internal" and the row would lose its retry.
    if (e->starts_with(kRefused) || !c) return "manual_retry";
    return code_resolution(*c);
}

namespace {

// The mails and runs a line looks up, each by id, the first of a repeated id kept. Indexed at the first
// look-up: only empty and failed lines look anything up. Without the mail given, each mail looked up is
// read from the store (without its bodies) once.
class ThreadLookup {
public:
    // The spans are kept, not copied, so the arrays behind them must outlive the lookup.
    ThreadLookup(std::span<const core::MailEvent> events, std::span<const core::HarnessRun> runs)
        : events_(events), runs_(runs) {}
    ThreadLookup(core::CoreStorage& store, std::span<const core::HarnessRun> runs) : runs_(runs), store_(&store) {}

    // The pointer stays good while the lookup and the given mails live, since adding to either map
    // does not move what it points to.
    const core::MailEvent* event(std::string_view id) const {
        if (store_) {
            auto it = fetched_.find(id);
            if (it == fetched_.end()) {
                const std::string key(id);
                std::optional<core::MailEvent> found;
                if (auto read = store_->list_mail_events_by_id_without_bodies(std::span(&key, 1)); read && !read->empty())
                    found = std::move(read->front());
                // A miss or a failed read is stored as an empty entry too, so the same id is not
                // asked of the store again by this lookup.
                it = fetched_.emplace(key, std::move(found)).first;
            }
            return it->second ? &*it->second : nullptr;
        }
        if (events_by_id_.empty())
            for (const auto& e : events_) events_by_id_.try_emplace(e.id, &e);
        auto it = events_by_id_.find(id);
        return it != events_by_id_.end() ? it->second : nullptr;
    }
    const core::HarnessRun* run(std::string_view id) const {
        if (runs_by_id_.empty())
            for (const auto& r : runs_) runs_by_id_.try_emplace(r.id, &r);
        auto it = runs_by_id_.find(id);
        return it != runs_by_id_.end() ? it->second : nullptr;
    }

private:
    std::span<const core::MailEvent> events_;
    std::span<const core::HarnessRun> runs_;
    // Null means the mails were given; otherwise `events_` stays empty and event() goes to the
    // store.
    core::CoreStorage* store_ = nullptr;
    mutable std::unordered_map<std::string_view, const core::MailEvent*> events_by_id_;
    // The transparent comparison lets find take a string_view without building a string.
    mutable std::map<std::string, std::optional<core::MailEvent>, std::less<>> fetched_;
    mutable std::unordered_map<std::string_view, const core::HarnessRun*> runs_by_id_;
};

// Only the first member is tried; if it is not found, or a field is blank, the sample fields are
// left as they were.
void attach_sample(ThreadLineDto& dto, std::span<const std::string> member_event_ids, const ThreadLookup& lookup) {
    if (member_event_ids.empty()) return;
    const core::MailEvent* e = lookup.event(member_event_ids.front());
    if (!e) return;
    if (const std::string_view s = text::trim(e->subject); !s.empty()) dto.sample_subject = std::string(s);
    if (const std::string_view s = text::trim(e->sender); !s.empty()) dto.sample_sender = std::string(s);
}

ThreadLineDto line_to_dto(const core::ThreadLine& line, const ThreadLookup& lookup, core::CoreStorage& store) {
    ThreadLineDto dto = ThreadLineDto::from(line);
    const bool empty = line.state == core::ThreadLineState::NoThreadLine;
    const bool failed = line.state == core::ThreadLineState::ExtractionFailed;
    if (!empty && !failed) return dto;

    std::vector<core::AuditLog> logs;
    // A failed read leaves the logs empty, and the line is still shown with its fallback texts.
    if (auto read = store.find_audit_logs_by_target(line.source_run_id)) logs = std::move(*read);

    if (empty) {
        // Starting from this value gives a line without a usable recorded reason the same text as
        // one recorded as "insufficient_signal".
        std::string reason(kInsufficient);
        if (const core::AuditLog* entry = newest_state_entry(logs, "no_thread_line"))
            if (auto r = usable_text(*entry, "reason")) reason = std::move(*r);
        dto.no_thread_line_reason = reason == kInsufficient
                                        ? std::string("这组邮件暂无可整理的主线；等同一主题出现更多进展后，哨兵会重新整理。")
                                        : fmt::format("这组邮件暂未形成可整理的主线：{}", reason);
        attach_sample(dto, line.member_event_ids, lookup);
        return dto;
    }

    if (const core::HarnessRun* run = lookup.run(line.source_run_id)) {
        dto.error_code = run->error_code;
        dto.retry_count = run->retry_count;
    }
    std::optional<std::string> raw;
    if (const core::AuditLog* entry = newest_state_entry(logs, "extraction_failed")) raw = usable_text(*entry, "error");
    if (raw) dto.error_message = humanize_thread_error(*raw);
    // The code speaks only when no raw error was recorded: "not_found" alone shows "依赖记录已不存在" and
    // resolves to "manual_retry", so the row is retryable.
    if ((!dto.error_message || dto.error_message->empty()) && dto.error_code)
        dto.error_message = humanize_thread_error_code(*dto.error_code);
    // The resolution is judged on the raw error, not on the translated message, because its tests
    // compare the synthesizer's own wording. Both views borrow from `raw` and `dto`, which must
    // stay unchanged until the call returns.
    std::optional<std::string_view> raw_view, code_view;
    if (raw) raw_view = *raw;
    if (dto.error_code) code_view = *dto.error_code;
    const std::string resolution = thread_failure_resolution(raw_view, code_view);
    dto.retryable = resolution == "manual_retry" || resolution == "auto_retry";
    dto.resolution = resolution;
    attach_sample(dto, line.member_event_ids, lookup);
    return dto;
}

}  // namespace

ThreadLineDto thread_line_to_dto(const core::ThreadLine& line, std::span<const core::MailEvent> events,
                                 std::span<const core::HarnessRun> runs, core::CoreStorage& store) {
    return line_to_dto(line, ThreadLookup(events, runs), store);
}

namespace {

// Sharing one lookup means the indexes are built once and a mail sampled by several lines is
// fetched once.
std::vector<ThreadLineDto> listed_with(std::span<const core::ThreadLine> lines, const ThreadLookup& lookup,
                                       core::CoreStorage& store) {
    std::vector<ThreadLineDto> out;
    for (const auto& line : lines)
        if (line.state != core::ThreadLineState::Archived) out.push_back(line_to_dto(line, lookup, store));
    return out;
}

}  // namespace

std::vector<ThreadLineDto> listed_thread_lines(std::span<const core::ThreadLine> lines,
                                               std::span<const core::MailEvent> events,
                                               std::span<const core::HarnessRun> runs, core::CoreStorage& store) {
    return listed_with(lines, ThreadLookup(events, runs), store);
}

// `runs` need only hold the source runs of failed lines, since no other line looks one up; the
// snapshot passes just those.
std::vector<ThreadLineDto> listed_thread_lines(std::span<const core::ThreadLine> lines,
                                               std::span<const core::HarnessRun> runs, core::CoreStorage& store) {
    return listed_with(lines, ThreadLookup(store, runs), store);
}

}  // namespace pellora::app::views
