/*
 * Groups mail events into clusters by sender domain and normalised subject, and turns a cluster
 * into a status card with one model call. cluster_mail_events filters and groups, with
 * subject_signature supplying half of the key; cluster_fingerprint_payload gives a cluster an
 * identity that does not depend on member order. For synthesis, the cluster, focus data and
 * corrections are rendered into one message, exchange_chat returns a ModelThreadOutput, and
 * into_result checks it before a draft is handed out. The focus projects and hits serve twice, in
 * the prompt and in that check, so both steps must be given the same ones. Nothing is kept between
 * calls.
 */
#include "thread_synthesizer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "classifier.hpp"
#include "mailbox.hpp"
#include "text.hpp"

namespace pellora::core {

namespace {

// Tested in this order against the text with only A-Z lowered; "：" is the full-width colon.
constexpr std::string_view kReplyPrefixes[] = {"re:",   "re：",   "fw:",   "fwd:",   "fw：",  "fwd：",
                                               "回复:", "回复：", "答复:", "答复：", "转发:", "转发："};

// Looked for inside the address's local part only.
constexpr std::string_view kNoisyLocalWords[] = {
    "noreply",       "no-reply",      "no_reply",     "donotreply", "do-not-reply",
    "do_not_reply",  "notifications", "notification", "notify",     "notice",
    "mailer-daemon", "mailerdaemon",  "postmaster",   "bounce",     "bounces",
    "auto-confirm",  "autoconfirm",   "automated",    "system"};

// Looked for anywhere in the sender text, display name included.
constexpr std::string_view kNoisyPhrases[] = {"请勿回复", "勿回复", "系统通知", "自动通知"};

// Kept as strings because each bracket takes several bytes in UTF-8, so the code below advances by
// the bracket's size and not by one.
constexpr std::string_view kFullWidthOpen = "【";
constexpr std::string_view kFullWidthClose = "】";

// One leading prefix or bracket group less, or nothing when none leads the (trimmed) text.
std::optional<std::string_view> peel_once(std::string_view work) {
    // No entry is the beginning of another ("fw:" and "fwd:" part at the third character), so at
    // most one can match and the order does not affect the result.
    for (std::string_view prefix : kReplyPrefixes) {
        if (work.size() >= prefix.size() && text::ascii_iequals(work.substr(0, prefix.size()), prefix))
            return work.substr(prefix.size());
    }
    // The group ends at the first closing bracket, so "[a [b] c] x" leaves " c] x". Without a
    // closing bracket the text is not a group and stays as it is.
    if (work.starts_with('[')) {
        const size_t close = work.find(']');
        if (close != std::string_view::npos) return work.substr(close + 1);
    }
    if (work.starts_with(kFullWidthOpen)) {
        const size_t close = work.find(kFullWidthClose);
        if (close != std::string_view::npos) return work.substr(close + kFullWidthClose.size());
    }
    return std::nullopt;
}

// Gives one line of the prompt's member list. A blank summary counts as none and gets the same
// placeholder, so the model does not see an empty field. The summary is trimmed before it is cut,
// so outer white space does not use up the 200 characters.
std::string member_line(const MailEvent& event) {
    std::string summary = "（无 AI 摘要）";
    if (event.ai_summary && !text::is_blank(*event.ai_summary))
        summary = thread_synthesizer::truncate_chars(text::trim(*event.ai_summary), 200);
    return fmt::format("- [{}] {} | 主题: {} | 摘要: {}", event.received_at.to_rfc3339_offset(), event.sender,
                       event.subject, summary);
}

// T is deduced from a span only; a vector does not convert during deduction, so callers holding
// one have to wrap it in a span themselves.
template <class T, class F>
std::string join_lines(std::span<const T> items, F&& line) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += '\n';
        out += line(item);
    }
    return out;
}

// The pointer refers into the caller's span and is valid only as long as those projects are. With
// duplicate ids the first one wins; null means no match.
const FocusProject* find_project(std::span<const FocusProject> projects, std::string_view id) {
    for (const auto& p : projects)
        if (p.id == id) return &p;
    return nullptr;
}

// The keys must match json_read for ModelThreadOutput, and "insufficient_signal" is compared
// literally in into_result. The lengths asked for here (30 for the title, 90 for the summary) are
// tighter than the 60 and 200 that into_result enforces, so a slight overrun still passes.
constexpr std::string_view kThreadSystemPrompt =
    R"PROMPT(你是 Pellora 的"主线综合"模型，执行 SynthesizeThreadLine 任务。你看到的是**一个簇**：发件人域名相同、主题签名相近的多封邮件，以及每封邮件在 ClassifyImportance 阶段的摘要；你的任务是把它们压缩成**一张主线状态卡**。

输出必须是恰好一个 JSON 对象，不要带 markdown 代码围栏，不要使用尾随逗号。结构如下（其中枚举值 `calm` / `watch` / `urgent` 保持英文小写，不要翻译）：
{
  "title": "≤30 字，中文，该事项主题（如 \"Q2 OKR 评审\"、\"acme 合同续签\"）",
  "status_summary": "≤90 字，中文，现在到哪了；不要复述邮件原文",
  "waiting_on": "≤30 字 或 null，'卡在谁'（如 '市场组'、'老板'、'自己'）",
  "last_progress": "≤60 字 或 null，'上次有什么新动作'，可附日期",
  "next_step": "≤60 字 或 null，'下一步建议'",
  "urgency": "calm" | "watch" | "urgent"
}

约束（违反任意一条都请抛错——本地 harness 会落 `harness_run.status = Failed`，UI 会渲染 honey 描边的 "提取失败" 卡片；**绝不允许**输出占位字符串）：

1. 全部自然语言字段使用简体中文。
2. **不允许虚构信息**。如果某字段在簇内邮件里找不到对应内容，输出 `null`（不要写"暂无"、"未提及"、空字符串）。`title` 与 `status_summary` 必填——若都没法填，请抛错（输出 `{"error":"insufficient_signal"}`）。
3. 如果簇内邮件**不是同一回事**（明显不同议题被错误聚到一起）或**信息量太少**（如只有 1 封单方面通知、没有上下文），请抛错而不是硬凑卡片。
4. `urgency`：
   - `urgent` = 簇里存在显式截止 / 关键决策点 / 上级催办
   - `watch` = 有进展但当前无明确动作时间，需要持续关注
   - `calm` = 已经完成 / 仅信息同步 / 无新动向
5. `last_progress` 应该锚定到具体日期或动作（"5/15 老板批了 A 模块预算"），而不是"最近有进展"。
6. 如果"本簇焦点命中"非空，且命中的焦点有 `desired_outcome`，`next_step` 必须回引这个期望，格式优先使用：`按你期望「{desired_outcome}」，下一步是...`。如果邮件流状态与焦点的 `waiting_on` 冲突，必须在 `status_summary` 中明说冲突，不要默认相信任一方。
7. "已批准的焦点归属纠错"是用户审核过的长期纠错信号。若它与当前簇/焦点命中相关，必须优先避免重复犯同类归属错误。
)PROMPT";

// Each placeholder must have an entry of the same name in render_thread_synthesis_message. The
// comment block at the top uses braces as well, but it is stripped before the values are filled
// in.
constexpr std::string_view kThreadTemplate = R"PROMPT(<!--
主线综合的用户消息模板。使用前去掉本注释块。
占位符：sender_domain、subject_sig、member_count、member_lines、focus_context、focus_hits、focus_corrections。
member_lines 每封邮件一行，按时间倒序：- [{received_at}] {sender} | 主题: {subject} | 摘要: {summary}
-->
本簇的发件人域名：{{sender_domain}}
本簇的主题签名：{{subject_sig}}
共 {{member_count}} 封邮件，按时间倒序列出：

{{member_lines}}

当前焦点（用户显式输入，不是邮件事实）：
{{focus_context}}

本簇焦点命中：
{{focus_hits}}

已批准的焦点归属纠错：
{{focus_corrections}}
)PROMPT";

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Clustering

std::vector<std::string> ThreadCluster::member_event_ids() const {
    // Keeps the order of members; cluster_fingerprint_payload does its own sorting.
    std::vector<std::string> ids;
    ids.reserve(members.size());
    for (const auto& m : members) ids.push_back(m.id);
    return ids;
}

// The key names are repeated in json_read below, and a change to one must be made in the other for
// a written payload to be read back.
void json_write(JsonWriter& w, const ClusterFingerprintPayload& v) {
    w.begin_object();
    w.field("sender_domain", v.sender_domain);
    w.field("subject_signature", v.subject_signature);
    w.field("member_ids", v.member_ids);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, ClusterFingerprintPayload& out) {
    return read_struct(
        n, "struct ClusterFingerprintPayload",
        {field("sender_domain", out.sender_domain), field("subject_signature", out.subject_signature),
         field("member_ids", out.member_ids)});
}

// Works in two passes: markers are peeled from the front until none is left, then the rest is
// lowered with its white space collapsed. "Re: [Ext] 回复：Q2  Plan" loses "Re:", then "[Ext]", then
// "回复：", and ends as "q2 plan", the same signature as a plain "Q2 Plan". Markers further inside
// the subject stay.
std::string subject_signature(std::string_view subject) {
    std::string_view work = text::trim(subject);
    while (true) {
        // Trimming on every round is what lets the next marker be seen, since peel_once looks only
        // at the very first byte. Each successful peel removes at least one byte, so the loop
        // ends; a subject made of markers alone ends up empty.
        work = text::trim(work);
        if (work.empty()) break;
        auto rest = peel_once(work);
        if (!rest) break;
        work = *rest;
    }

    std::string out;
    out.reserve(work.size());
    bool pending_space = false;
    size_t pos = 0;
    while (pos < work.size()) {
        const size_t start = pos;
        // decode_utf8 moves pos past the character, so start to pos covers exactly its bytes,
        // which are lowered below.
        const char32_t c = text::decode_utf8(work, pos);
        if (text::is_whitespace(c)) {
            // White space is only noted here and written out when another character follows. A run
            // therefore gives a single space, and neither leading nor trailing space is produced.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        // Character by character, so a final sigma lowers to "σ" like every other sigma.
        out += text::to_lowercase(work.substr(start, pos - start));
    }
    return std::string(text::trim(out));
}

bool is_noisy_system_sender(std::string_view sender) {
    const std::string lowered = text::ascii_lowercase(sender);
    std::string_view address = lowered;
    const size_t open = lowered.find('<');
    const size_t close = lowered.rfind('>');
    // Without a proper "<...>" pair the whole text is taken as the address.
    if (open != std::string::npos && close != std::string::npos && close > open)
        address = address.substr(open + 1, close - open - 1);
    // When there is no "@", find returns npos and substr keeps the entire text as the local part.
    const std::string_view local = text::trim(address.substr(0, address.find('@')));
    if (local.empty()) return false;
    // Substring matches, so variants such as "noreply-7" or "bounce+123" are caught too.
    for (std::string_view word : kNoisyLocalWords)
        if (local.find(word) != std::string_view::npos) return true;
    for (std::string_view phrase : kNoisyPhrases)
        if (sender.find(phrase) != std::string_view::npos) return true;
    return false;
}

// Events are filtered, grouped in an ordered map, sorted within each group, and the groups are
// then sorted by size. The returned clusters own copies of the events, so they do not depend on
// the input span afterwards.
std::vector<ThreadCluster> cluster_mail_events(std::span<const MailEvent> events, size_t min_members) {
    // Keys compare as plain bytes, so the order of equal-sized clusters does not depend on the input.
    std::map<std::pair<std::string, std::string>, std::vector<MailEvent>> groups;
    for (const auto& event : events) {
        if (is_noisy_system_sender(event.sender)) continue;
        auto domain = sender_domain(event.sender);
        // An event must yield both halves of the key. Skipping empty signatures keeps unrelated
        // mails with blank subjects from one domain out of a common group.
        if (!domain) continue;
        std::string signature = subject_signature(event.subject);
        if (signature.empty()) continue;
        groups[{std::move(*domain), std::move(signature)}].push_back(event);
    }

    // Every group in the map already has one member, so 0 and 1 behave alike.
    const size_t minimum = std::max<size_t>(min_members, 1);
    std::vector<ThreadCluster> clusters;
    for (auto& [key, members] : groups) {
        if (members.size() < minimum) continue;
        // Events with the same time keep their input order.
        std::stable_sort(members.begin(), members.end(), [](const MailEvent& a, const MailEvent& b) {
            return a.received_at > b.received_at;
        });
        // Map keys are const, so the two strings are copied while the members are moved out; the
        // map is not read again after this loop.
        clusters.push_back(ThreadCluster{key.first, key.second, std::move(members)});
    }
    // The sort has to be stable: the clusters arrive in key order, and that order is what decides
    // between equal sizes. Sizes 2, 5, 2 for keys a, b, c come out as b, a, c.
    std::stable_sort(clusters.begin(), clusters.end(), [](const ThreadCluster& a, const ThreadCluster& b) {
        return a.members.size() > b.members.size();
    });
    return clusters;
}

ClusterFingerprintPayload cluster_fingerprint_payload(const ThreadCluster& cluster) {
    ClusterFingerprintPayload payload{cluster.sender_domain, cluster.subject_signature,
                                      cluster.member_event_ids()};
    // Sorts the payload's own list, so the cluster keeps its newest-first order. The same mails in
    // a different order give an equal payload, while one added mail gives a different one.
    std::sort(payload.member_ids.begin(), payload.member_ids.end());
    return payload;
}

// Covers a model that writes the word null as a string: " NULL " becomes absent, while "nullable"
// is kept because the whole trimmed text is compared.
std::optional<std::string> trim_optional(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = text::trim(*text);
    if (trimmed.empty() || text::ascii_iequals(trimmed, "null")) return std::nullopt;
    return std::string(trimmed);
}

// The core:: qualifier is needed: inside this function the plain name finds the function itself
// first, and the call would recurse without end.
std::string thread_synthesizer::truncate_chars(std::string_view text, size_t max_chars) {
    return core::truncate_chars(text, max_chars);
}

// ---------------------------------------------------------------------------------------------------
// Focus context

std::string focus_hit_lines(std::span<const FocusHit> hits, std::span<const FocusProject> projects) {
    return join_lines(hits, [&](const FocusHit& h) {
        const FocusProject* project = find_project(projects, h.focus_id);
        return fmt::format("- focus_id={} | title={} | hit_kind={} | matched_term={}", h.focus_id,
                           project ? std::string_view(project->title) : std::string_view("未知焦点"),
                           enum_text(h.hit_kind), h.matched_term.value_or("无"));
    });
}

// ---------------------------------------------------------------------------------------------------
// Synthesis

JsonStatus json_read(const JsonNode& n, ModelThreadOutput& out) {
    return read_struct(
        n, "struct ModelThreadOutput",
        {field("error", out.error), field("title", out.title), field("status_summary", out.status_summary),
         field("waiting_on", out.waiting_on), field("last_progress", out.last_progress),
         field("next_step", out.next_step), field("urgency", out.urgency)});
}

// Checks run in a fixed order and the first failure is returned: refusal, title, summary, urgency,
// focus reference, then lengths. It consumes the object, as the optional texts are moved out along
// the way.
CoreResult<ThreadSynthesisOutcome> ModelThreadOutput::into_result(
    std::span<const FocusProject> focus_projects, std::span<const FocusHit> focus_hits) && {
    auto fail = [](std::string message) -> CoreResult<ThreadSynthesisOutcome> {
        return std::unexpected(CoreError::validation(std::move(message)));
    };
    // A refusal is looked at before the card fields, because such an answer usually has no title.
    // "insufficient_signal" is a regular outcome and not an error; it must match in exact case,
    // and other non-blank text fails. A blank error is ignored and the card is read as normal.
    if (error) {
        const std::string_view refusal = text::trim(*error);
        if (refusal == "insufficient_signal")
            return ThreadSynthesisOutcome{ThreadSynthesisOutcome::NoThreadLine{std::string(refusal)}};
        if (!refusal.empty())
            return fail(fmt::format("thread synthesizer refused to synthesize: {}", refusal));
    }

    // Views into title and status_summary, which therefore must not be moved from before the draft
    // copies them at the end.
    const std::string_view card_title = title ? text::trim(*title) : std::string_view();
    if (card_title.empty()) return fail("thread synthesizer title is required");
    const std::string_view summary = status_summary ? text::trim(*status_summary) : std::string_view();
    if (summary.empty()) return fail("thread synthesizer status_summary is required");

    // A missing urgency means Calm, but a given word that is not known is an error and does not
    // fall back. Case and outer white space are forgiven, so " Urgent" is read as "urgent".
    ThreadUrgency card_urgency = ThreadUrgency::Calm;
    if (urgency) {
        const std::string word = text::ascii_lowercase(text::trim(*urgency));
        auto parsed = enum_from_text<ThreadUrgency>(word);
        if (!parsed) return fail(fmt::format("thread synthesizer returned unknown urgency: {}", word));
        card_urgency = *parsed;
    }

    ThreadLineDraft draft;
    // Must come before the focus check, so that a blank or "null" next step already counts as
    // absent there.
    draft.waiting_on = trim_optional(std::move(waiting_on));
    draft.last_progress = trim_optional(std::move(last_progress));
    draft.next_step = trim_optional(std::move(next_step));

    // Each hit is checked, so when two matched focuses have different outcomes, next_step must
    // contain both. The trimmed outcome has to occur literally: for "签完合同", a step
    // "按你期望「签完合同」，下一步是催法务" passes and a paraphrase fails. Hits whose project is not in the list,
    // or has no outcome, ask for nothing.
    if (!focus_hits.empty() && !focus_projects.empty()) {
        for (const auto& hit : focus_hits) {
            const FocusProject* project = find_project(focus_projects, hit.focus_id);
            if (!project || !project->desired_outcome) continue;
            const std::string_view outcome = text::trim(*project->desired_outcome);
            if (outcome.empty()) continue;
            if (!draft.next_step)
                return fail(
                    "thread synthesizer next_step is required when a matched focus has desired_outcome");
            if (draft.next_step->find(outcome) == std::string::npos)
                return fail("thread synthesizer next_step must reference matched focus desired_outcome");
        }
    }

    // Counts characters, not bytes: a title of 60 Chinese characters takes 180 bytes in UTF-8 and
    // is still accepted.
    if (text::char_count(card_title) > 60) return fail("thread synthesizer title exceeds 60 chars");
    if (text::char_count(summary) > 200) return fail("thread synthesizer status_summary exceeds 200 chars");

    draft.title = std::string(card_title);
    draft.status_summary = std::string(summary);
    draft.urgency = card_urgency;
    return ThreadSynthesisOutcome{ThreadSynthesisOutcome::Line{std::move(draft)}};
}

std::string_view thread_synthesis_system_prompt() {
    return kThreadSystemPrompt;
}

std::string_view thread_synthesis_template() {
    return kThreadTemplate;
}

// Each focus section is replaced by an explicit sentence when its input is empty, so the model
// reads that there is nothing and does not meet a bare heading. The tests look at the input spans,
// not at the rendered text.
std::string render_thread_synthesis_message(const ThreadCluster& cluster,
                                            std::span<const FocusProject> focus_projects,
                                            std::span<const FocusHit> focus_hits,
                                            std::span<const MemoryItem> focus_corrections) {
    const std::string member_count = std::to_string(cluster.members.size());
    // Members are listed in the order they are stored; the template announces them as newest
    // first, which holds for clusters built by cluster_mail_events.
    const std::string members = join_lines(std::span<const MailEvent>(cluster.members), member_line);
    std::string focus = focus_context_lines(focus_projects);
    if (focus_projects.empty()) focus = "（无当前焦点）";
    std::string hits = focus_hit_lines(focus_hits, focus_projects);
    if (focus_hits.empty()) hits = "（本簇未命中当前焦点）";
    std::string corrections = join_lines(focus_corrections, [](const MemoryItem& item) {
        return fmt::format("- {} | {}", item.title, item.summary);
    });
    if (focus_corrections.empty()) corrections = "（无已批准焦点纠错）";

    return render_template(strip_md_comments(kThreadTemplate), {{"sender_domain", cluster.sender_domain},
                                                          {"subject_sig", cluster.subject_signature},
                                                          {"member_count", member_count},
                                                          {"member_lines", members},
                                                          {"focus_context", focus},
                                                          {"focus_hits", hits},
                                                          {"focus_corrections", corrections}});
}

// Renders, calls, then validates. Transport or decoding errors and validation errors leave by the
// same route, and neither carries token counts.
CoreResult<ThreadSynthesisOutput> synthesize_thread_with_model(
    HttpClient& client, const RuleParseModelEndpoint& endpoint, const ThreadCluster& cluster,
    std::span<const FocusProject> focus_projects, std::span<const FocusHit> focus_hits,
    std::span<const MemoryItem> focus_corrections) {
    const std::string message =
        render_thread_synthesis_message(cluster, focus_projects, focus_hits, focus_corrections);
    auto answer = exchange_chat<ModelThreadOutput>(client, endpoint, chat_callers::kThreadSynthesizer,
                                                   kThreadSystemPrompt, message);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto outcome = std::move(answer->output).into_result(focus_projects, focus_hits);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // Token counts accompany both kinds of outcome, so a cluster the model found too thin still
    // reports what the call used, where the provider gave it.
    return ThreadSynthesisOutput{std::move(*outcome), answer->usage};
}

}  // namespace pellora::core
