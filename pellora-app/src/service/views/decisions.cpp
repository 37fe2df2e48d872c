/*
 * Builds the rows of the decisions screen from stored mails and the records around them. An index
 * over accounts, reminders, memory items and audit entries is made once; a row is then put
 * together from one mail and lookups in that index. The list path sorts the mails newest first and
 * fills its rows in parallel slices with bounded texts, while the single-mail path finds one mail
 * by id and gives its texts whole or its bodies cut to a byte limit. The index points into the
 * caller's records, which must stay in place while rows are built.
 */
#include "service/views/decisions.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "parallel.hpp"
#include "service/views/memories.hpp"
#include "service/views/rules.hpp"
#include "text.hpp"

namespace pellora::app::views {

namespace {

// Shown as the mailbox address when a mail's account is not among the given ones.
constexpr std::string_view kUnknownMailbox = "未知邮箱";

// What a row carries of its mail: a listed row without bodies or with bounded ones, or the whole mail.
enum class RowBodies { None, Bounded, Whole };

// The text cut to `chars` characters, "..." marking the cut.
std::string bounded(std::string_view text, size_t chars) {
    // The kept part is a prefix of the text, so equal sizes mean nothing was cut. The mark comes
    // on top of the limit: "abcdef" cut to 3 gives "abc...", 6 characters, while "abc" stays as it
    // is.
    const std::string_view kept = core::text::take_chars(text, chars);
    if (kept.size() == text.size()) return std::string(text);
    return std::string(kept) + "...";
}

std::optional<std::string> bounded_opt(const std::optional<std::string>& text, size_t chars) {
    if (!text) return std::nullopt;
    return bounded(std::string_view(*text), chars);
}

// A missing body counts as 0 bytes and so never exceeds a size limit.
size_t byte_size(const std::optional<std::string>& text) { return text ? text->size() : 0; }

// The first kRowRecipients names of a recipient list, and how many it has.
std::vector<std::string> first_recipients(const std::vector<std::string>& all, uint64_t& total) {
    // The total is the full length, taken before the cut: a list of 120 gives 50 names and a total
    // of 120.
    total = all.size();
    const auto kept = all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), kRowRecipients));
    return std::vector<std::string>(all.begin(), kept);
}

// The first `bytes` bytes of a body, cut back to the start of a character; `cut` set when it was cut.
std::optional<std::string> first_bytes(const std::optional<std::string>& body, size_t bytes, bool& cut) {
    // A missing or fitting body leaves `cut` untouched, so one flag can serve two calls in a row
    // and stays set if either body was cut. With a limit of 4, two characters of 3 bytes each are
    // cut to the first one, 3 bytes.
    if (!body || body->size() <= bytes) return body;
    cut = true;
    return std::string(core::text::take_bytes(*body, bytes));
}

// The records a row reads, each list indexed once by the id the rows look up.
class RowIndex {
public:
    // The maps hold pointers and string views into these spans, not copies, so the records must
    // neither move nor go away while the index is in use. When an account or memory id occurs
    // twice, `emplace` keeps the first.
    RowIndex(std::span<const core::MailboxAccount> accounts, std::span<const core::ReminderTask> reminders,
             std::span<const core::MemoryItem> memory_items, std::span<const core::AuditLog> audit) {
        for (const auto& a : accounts) accounts_.emplace(a.id, &a);
        for (const auto& r : reminders) reminders_[r.event_id].push_back(&r);
        for (const auto& m : memory_items) {
            memory_by_id_.emplace(m.id, &m);
            // Files the item under a mail at most once. Looking at the last entry is enough,
            // because items are handled one after another and the current one can only be last.
            // With source "a" and ids "b", "a", "b", it is added under "a" once and under "b"
            // once; the second "b" finds it already there.
            auto relate = [&](std::string_view event_id) {
                auto& list = related_[event_id];
                if (list.empty() || list.back() != &m) list.push_back(&m);
            };
            relate(m.source_event_id);
            for (const auto& id : m.source_event_ids)
                if (id != m.source_event_id) relate(id);
        }
        for (const auto& log : audit) {
            const auto& md = log.metadata;
            if (!md.is_object()) continue;
            auto event = md.find("event_id");
            auto task = md.find("task_type");
            // The type tests come before `get_ref`, which needs a value that really is a string.
            // Entries of other tasks, or without a record of used memory, are passed over, so an
            // older entry that has one can still be found.
            if (event == md.end() || !event->is_string() || task == md.end() || !task->is_string() ||
                task->get_ref<const std::string&>() != "classify_importance" || !md.contains("used_memory_ids"))
                continue;
            // `try_emplace` keeps the first entry per mail, which is the newest because the audit
            // list comes newest first. The key is a view of the string inside the entry's
            // metadata, so it must not be taken from a copy.
            classification_.try_emplace(event->get_ref<const std::string&>(), &log);
        }
    }

    // `cut_bytes` bounds each body of a whole row.
    DecisionRowDto row(const core::MailEvent& e, RowBodies bodies, std::optional<size_t> cut_bytes = {}) const {
        const bool whole = bodies == RowBodies::Whole;
        DecisionRowDto r;
        r.id = e.id;
        r.mailbox_id = e.mailbox_id;
        auto account = accounts_.find(e.mailbox_id);
        r.mailbox_email = account != accounts_.end() ? account->second->email : std::string(kUnknownMailbox);
        r.received_at = e.received_at;
        r.created_at = e.created_at;
        r.time = format_utc(e.received_at, "%H:%M");
        r.from = whole ? e.sender : bounded(e.sender, kRowTextChars);
        // Works on the sender as already bounded, so in a listed row the name comes from the
        // shortened text.
        r.from_name = sender_name(r.from);
        r.subject = whole ? e.subject : bounded(e.subject, kRowTextChars);
        // Three decisions share the rule "allow" and differ in the verdict. Pending assigns none,
        // as do the blocked and protected cases, so the verdict keeps its default there.
        switch (e.decision) {
            case core::MailDecision::Ignored:
                r.rule = "block";
                r.block_note = "已静默或归档";
                break;
            case core::MailDecision::Protected:
                r.rule = "protect";
                r.protected_note = "AI 不读取正文，仅基于元数据判断";
                break;
            case core::MailDecision::Important:
                r.rule = "allow";
                r.verdict = DecisionVerdict::Important;
                break;
            case core::MailDecision::Normal:
                r.rule = "allow";
                r.verdict = DecisionVerdict::Low;
                break;
            case core::MailDecision::Pending: r.rule = "allow"; break;
        }
        r.rule_src = rule_source_label(e);
        if (auto it = reminders_.find(e.id); it != reminders_.end())
            for (const core::ReminderTask* t : it->second)
                r.notified.push_back(
                    fmt::format("{} · {}", reminder_channel_label(t->channel), reminder_state_label(*t)));
        r.ai_summary = e.ai_summary;
        std::string titles;
        if (auto it = related_.find(e.id); it != related_.end()) {
            for (const core::MemoryItem* m : it->second) {
                if (m->kind == core::MemoryKind::Todo) {
                    r.ai_todos.push_back(todo_from_memory_item(*m));
                } else {
                    if (!titles.empty()) titles += "；";
                    titles += m->title;
                }
            }
        }
        // Left unset, not an empty text, when no titled memory belongs to the mail.
        if (!titles.empty()) r.ai_memory = std::move(titles);
        // Without a stored preview the text body stands in, so even a row built without bodies may
        // show its beginning. A listed row cuts it to the preview length; in a whole row the byte
        // limit applies to the bodies alone.
        const std::optional<std::string>& preview = e.body_preview ? e.body_preview : e.body_text;
        r.preview = whole ? preview : bounded_opt(preview, kRowPreviewChars);
        if (whole && cut_bytes) {
            // A bound of 0 gives no body at all: the row of a re-read that needs none again.
            if (*cut_bytes > 0) {
                // Both calls share `body_cut`, which tells that at least one body was shortened,
                // not which.
                r.body_text = first_bytes(e.body_text, *cut_bytes, r.body_cut);
                r.body_html = first_bytes(e.body_html, *cut_bytes, r.body_cut);
            }
        } else if (whole || (bodies == RowBodies::Bounded && byte_size(e.body_text) <= kRowBodyBytes &&
                             byte_size(e.body_html) <= kRowBodyBytes)) {
            // Both bodies go or neither does: a 10 KB text beside a 70 KB HTML body leaves both
            // null, since 70 KB is above the 64 KB bound. A body of exactly 65536 bytes still
            // passes.
            r.body_text = e.body_text;
            r.body_html = e.body_html;
        }
        // Sets the total to the length of the stored list, so it has to run before the totals are
        // raised below.
        r.recipients_to = first_recipients(e.recipients_to, r.recipients_to_total);
        r.recipients_cc = first_recipients(e.recipients_cc, r.recipients_cc_total);
        // the intake stores a long list's first recipients with its total
        r.recipients_to_total = std::max<uint64_t>(r.recipients_to_total, e.recipients_to_total.value_or(0));
        r.recipients_cc_total = std::max<uint64_t>(r.recipients_cc_total, e.recipients_cc_total.value_or(0));
        r.body_attachments.reserve(e.body_attachments.size());
        for (const auto& a : e.body_attachments) r.body_attachments.push_back(AttachmentMetadataDto::from(a));
        r.body_attachments_total = std::max<uint64_t>(e.body_attachments.size(), e.body_attachments_total.value_or(0));
        if (auto it = classification_.find(e.id); it != classification_.end()) {
            // Passes the one indexed entry as a span of length 1, so the ids come from that
            // classification alone.
            r.used_memory_ids = latest_used_memory_ids(std::span(it->second, 1), e.id);
            // An id whose memory item is not in the index stays in `used_memory_ids` but adds no
            // title, so the two lists can differ in length and must not be paired by position.
            for (const auto& id : r.used_memory_ids)
                if (auto m = memory_by_id_.find(id); m != memory_by_id_.end()) r.used_memory.push_back(m->second->title);
        }
        r.ai_processed = e.ai_processed_at.has_value();
        r.ai_processed_at = e.ai_processed_at;
        r.ai_tier_used = e.ai_tier_used;
        r.ai_model_used = e.ai_model_used;
        r.ai_degraded_from_tier = e.ai_degraded_from_tier;
        r.ai_degrade_reason = e.ai_degrade_reason;
        return r;
    }

private:
    std::unordered_map<std::string_view, const core::MailboxAccount*> accounts_;
    std::unordered_map<std::string_view, std::vector<const core::ReminderTask*>> reminders_;
    // One mail can have several items and one item can stand under several mails.
    std::unordered_map<std::string_view, std::vector<const core::MemoryItem*>> related_;
    std::unordered_map<std::string_view, const core::MemoryItem*> memory_by_id_;
    // The newest importance classification of each mail that records the memory it used.
    std::unordered_map<std::string_view, const core::AuditLog*> classification_;
};

}  // namespace

std::vector<DecisionRowDto> decision_rows_from_storage(std::span<const core::MailEvent> events,
                                                       std::span<const core::MailboxAccount> accounts,
                                                       std::span<const core::ReminderTask> reminders,
                                                       std::span<const core::MemoryItem> memory_items,
                                                       std::span<const core::AuditLog> audit,
                                                       DecisionRowOptions options) {
    const RowIndex index(accounts, reminders, memory_items, audit);
    const std::vector<size_t> ordered = row_order(events);
    // Each row reads only the index and its own event, so slices of a large mailbox are built at once.
    std::vector<DecisionRowDto> rows(ordered.size());
    // The rows are sized beforehand and each index is written by one slice, so the slices need no
    // lock; the index is read-only by now.
    core::in_slices(ordered.size(), 1024, 4, [&](size_t, size_t begin, size_t end) {
        // `i` is the place in the sorted order, not in `events`, so the body limit counts from the
        // newest mail: with 20, places 0 to 19 carry bounded bodies.
        for (size_t i = begin; i < end; ++i)
            rows[i] = index.row(events[ordered[i]],
                                !options.body_rows || i < *options.body_rows ? RowBodies::Bounded : RowBodies::None);
    });
    return rows;
}

std::vector<size_t> row_order(std::span<const core::MailEvent> events) {
    std::vector<size_t> ordered(events.size());
    // Sorting indexes leaves the caller's events in place. Receive times 5, 9, 5 give the order 1,
    // 0, 2: the stable sort keeps the two equal ones as they came.
    for (size_t i = 0; i < ordered.size(); ++i) ordered[i] = i;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [&](size_t a, size_t b) { return events[a].received_at > events[b].received_at; });
    return ordered;
}

std::vector<size_t> body_row_indexes(std::span<const core::MailEvent> events, std::optional<size_t> body_rows) {
    std::vector<size_t> ordered = row_order(events);
    // Only ever shortens: resizing to a larger limit would append zeros, naming the first event
    // again. The order must remain that of `decision_rows_from_storage`, or bodies would be chosen
    // for other rows than those that show them.
    if (body_rows && ordered.size() > *body_rows) ordered.resize(*body_rows);
    return ordered;
}

std::optional<DecisionRowDto> decision_row_for_event(std::string_view event_id,
                                                     std::span<const core::MailEvent> events,
                                                     std::span<const core::MailboxAccount> accounts,
                                                     std::span<const core::ReminderTask> reminders,
                                                     std::span<const core::MemoryItem> memory_items,
                                                     std::span<const core::AuditLog> audit,
                                                     std::optional<size_t> body_bytes) {
    // Takes the first event with that id, in the given order.
    auto it = std::find_if(events.begin(), events.end(), [&](const core::MailEvent& e) { return e.id == event_id; });
    if (it == events.end()) return std::nullopt;
    // The index is a temporary that lives until `row` has returned, and is built over all the
    // given records even for this one mail.
    return RowIndex(accounts, reminders, memory_items, audit).row(*it, RowBodies::Whole, body_bytes);
}

std::string sender_name(std::string_view sender) {
    // A bare address gives the text before its first "@" (the whole sender when that is blank); a sender
    // stored as `Name <address>` gives the name, so a row never shows half of the angle-bracket form.
    return sender_display_name(sender);
}

}  // namespace pellora::app::views
