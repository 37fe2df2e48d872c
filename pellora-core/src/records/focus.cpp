/*
 * Builds focus projects, checks them against their limits, ties mail to them and renders them as
 * JSON or as prompt lines. A mail goes through match_focus, which yields the hits, and
 * apply_focus_boost then turns those hits into a raised importance. Nothing here validates on its
 * own: a caller that builds or changes a project has to call validate_focus_project with the other
 * projects at hand. The name tables are tied to the enums by position, and the functions share no
 * mutable state.
 */
#include "focus.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "text.hpp"

namespace pellora::core {

namespace {
// Indexed by the numeric value of FocusStatus, so the order here must follow the enum.
constexpr std::array<std::string_view, 3> kFocusStatusNames{"Active", "Paused", "Archived"};
// The position of a tag is cast to WaitingOn::Kind when reading, so the order must follow that
// enum. The texts must also equal the tags that json_write spells out for WaitingOn.
constexpr std::array<std::string_view, 4> kWaitingOnKinds{"self_", "person", "external", "nothing"};
}  // namespace

std::string_view display_name(FocusStatus status) { return kFocusStatusNames[static_cast<size_t>(status)]; }

FocusProject FocusProject::active(std::string title, WaitingOn waiting_on, std::optional<std::string> desired_outcome,
                                  std::optional<Timestamp> due_at, FocusPriority priority,
                                  std::vector<std::string> keywords, std::optional<std::string> mailbox_scope) {
    FocusProject p;
    p.id = time::new_id("focus");
    p.title = std::move(title);
    p.waiting_on = std::move(waiting_on);
    p.desired_outcome = std::move(desired_outcome);
    p.due_at = due_at;
    p.priority = priority;
    p.status = FocusStatus::Active;
    // Normalised once at creation; code that sets `keywords` later has to call normalize_keywords
    // itself.
    p.keywords = normalize_keywords(keywords);
    p.mailbox_scope = std::move(mailbox_scope);
    p.created_at = time::now();
    // Copied rather than read from the clock again, so a project that was never changed has two
    // equal stamps.
    p.updated_at = p.created_at;
    return p;
}

// Does not look at the current status: archiving a project a second time moves both stamps
// forward.
void FocusProject::archive() {
    status = FocusStatus::Archived;
    archived_at = time::now();
    updated_at = time::now();
}

// Comparison is exact, so case matters: {" Tax ", "tax", "Tax", " "} gives {"Tax", "tax"}. Each
// keyword is looked up in the whole result so far, which suits short lists only.
std::vector<std::string> normalize_keywords(std::span<const std::string> keywords) {
    std::vector<std::string> out;
    for (const auto& keyword : keywords) {
        auto trimmed = text::trim(keyword);
        if (trimmed.empty()) continue;
        if (std::find(out.begin(), out.end(), trimmed) != out.end()) continue;
        out.emplace_back(trimmed);
    }
    return out;
}

// Checks run in order and the first one that fails is the error returned.
CoreResult<void> validate_focus_project(const FocusProject& project, std::span<const FocusProject> all_projects) {
    auto title_chars = text::char_count(text::trim(project.title));
    if (title_chars < 1 || title_chars > 60)
        return std::unexpected(CoreError::validation("focus project title must be 1..=60 chars"));
    // Counted as it stands, without the trimming the title gets, so surrounding spaces use up part
    // of the 200.
    if (project.desired_outcome && text::char_count(*project.desired_outcome) > 200)
        return std::unexpected(CoreError::validation("focus project desired_outcome must be <= 200 chars"));
    // The limit concerns only a project that is itself both active and top; a paused top project
    // passes however many others there are.
    if (project.priority == FocusPriority::Top && project.status == FocusStatus::Active) {
        // Leaving out the project's own id lets one of the two be saved again. With A and B active
        // and top, checking A counts only B and passes, while a new C counts two and is refused.
        auto others = std::count_if(all_projects.begin(), all_projects.end(), [&](const FocusProject& other) {
            return other.id != project.id && other.status == FocusStatus::Active &&
                   other.priority == FocusPriority::Top;
        });
        if (others >= 2) return std::unexpected(CoreError::validation("active top focus projects are limited to 2"));
    }
    return {};
}

std::vector<FocusHit> match_focus(std::span<const FocusProject> projects, const MailEvent& event,
                                  std::span<const std::string> suggested_focus_ids) {
    // The spaces keep the end of one field from joining the start of the next into a false match.
    // A mail without an AI summary is matched on subject and sender alone.
    std::string mail_text = event.subject + " " + event.sender + " " + event.ai_summary.value_or("");
    // Only ASCII letters are folded, here and in the keywords below; other letters must match
    // exactly.
    mail_text = text::ascii_lowercase(text::trim(mail_text));
    std::vector<FocusHit> hits;
    for (const auto& project : projects) {
        if (project.status != FocusStatus::Active) continue;
        // A project without a scope takes mail from every mailbox.
        if (project.mailbox_scope && *project.mailbox_scope != event.mailbox_id) continue;
        std::optional<FocusHit> hit;
        for (const auto& keyword : project.keywords) {
            auto term = text::ascii_lowercase(text::trim(keyword));
            // An empty term would be found in any text and must be skipped. The search is for a
            // plain substring, so "art" also hits "start".
            if (term.empty() || mail_text.find(term) == std::string::npos) continue;
            // The first matching keyword in the project's order ends the search, and its trimmed,
            // lowercased form is what the hit records.
            hit = FocusHit{project.id, project.priority, HitKind::Keyword, std::move(term)};
            break;
        }
        // A suggested id counts only when no keyword matched, so a project never gives two hits.
        // Such a hit has no matched term.
        if (!hit && std::find(suggested_focus_ids.begin(), suggested_focus_ids.end(), project.id) !=
                        suggested_focus_ids.end())
            hit = FocusHit{project.id, project.priority, HitKind::AiSemantic, std::nullopt};
        if (hit) hits.push_back(std::move(*hit));
    }
    return hits;
}

Importance apply_focus_boost(Importance importance, std::span<const FocusHit> hits) {
    if (hits.empty()) return importance;
    bool top = std::any_of(hits.begin(), hits.end(), [](const FocusHit& h) { return h.priority == FocusPriority::Top; });
    // Decided before the Unknown case, so an unknown mail with a top hit becomes Important, not
    // Normal.
    if (top) return Importance::Important;
    if (importance == Importance::Unknown) return Importance::Normal;
    return importance;
}

void json_write(JsonWriter& w, const WaitingOn& v) {
    switch (v.kind) {
        case WaitingOn::Kind::Self: write_kind(w, "self_"); break;
        case WaitingOn::Kind::Person: write_kind_value(w, "person", v.value); break;
        case WaitingOn::Kind::External: write_kind_value(w, "external", v.value); break;
        case WaitingOn::Kind::Nothing: write_kind(w, "nothing"); break;
    }
}

JsonStatus json_read(const JsonNode& n, WaitingOn& out) {
    return read_tagged(n, "WaitingOn", kWaitingOnKinds, [&](size_t index, const JsonNode* value) -> JsonStatus {
        auto kind = static_cast<WaitingOn::Kind>(index);
        // These two kinds carry no value, so `value` is stored empty, which also keeps the
        // defaulted equality true for equal kinds.
        if (kind == WaitingOn::Kind::Self || kind == WaitingOn::Kind::Nothing) {
            if (auto r = expect_unit(value, n, kWaitingOnKinds[index]); !r) return r;
            out = {kind, {}};
            return {};
        }
        auto node = expect_value(value, n);
        if (!node) return std::unexpected(std::move(node.error()));
        // Read into a local first, so `out` stays as it was when the value cannot be read.
        std::string name;
        if (auto r = json_read(**node, name); !r) return r;
        out = {kind, std::move(name)};
        return {};
    });
}

void json_write(JsonWriter& w, const FocusProject& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("title", v.title);
    w.field("waiting_on", v.waiting_on);
    w.field("desired_outcome", v.desired_outcome);
    w.field("due_at", v.due_at);
    w.field("priority", v.priority);
    w.field("status", v.status);
    w.field("keywords", v.keywords);
    w.field("mailbox_scope", v.mailbox_scope);
    w.field("created_at", v.created_at);
    w.field("updated_at", v.updated_at);
    w.field("archived_at", v.archived_at);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, FocusProject& out) {
    // Emptied first, so a reused `out` cannot carry an earlier project's keywords into a payload
    // that has none.
    out.keywords.clear();
    return read_struct(n, "struct FocusProject",
                       {
                           field("id", out.id),
                           field("title", out.title),
                           field("waiting_on", out.waiting_on),
                           field("desired_outcome", out.desired_outcome),
                           field("due_at", out.due_at),
                           field("priority", out.priority),
                           field("status", out.status),
                           defaulted("keywords", out.keywords),
                           field("mailbox_scope", out.mailbox_scope),
                           field("created_at", out.created_at),
                           field("updated_at", out.updated_at),
                           field("archived_at", out.archived_at),
                       });
}

void json_write(JsonWriter& w, const FocusHit& v) {
    w.begin_object();
    w.field("focus_id", v.focus_id);
    w.field("priority", v.priority);
    w.field("hit_kind", v.hit_kind);
    w.field("matched_term", v.matched_term);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, FocusHit& out) {
    return read_struct(n, "struct FocusHit",
                       {
                           field("focus_id", out.focus_id),
                           field("priority", out.priority),
                           field("hit_kind", out.hit_kind),
                           field("matched_term", out.matched_term),
                       });
}

std::string waiting_on_label(const WaitingOn& waiting_on) {
    switch (waiting_on.kind) {
        case WaitingOn::Kind::Self:
            return "自己";
        case WaitingOn::Kind::Person:
            return "人：" + waiting_on.value;
        case WaitingOn::Kind::External:
            return "外部：" + waiting_on.value;
        case WaitingOn::Kind::Nothing:
            break;
    }
    // Reached by Nothing, and by a kind value outside the enum.
    return "无明确卡点";
}

std::string focus_context_lines(std::span<const FocusProject> projects) {
    std::string out;
    for (const FocusProject& p : projects) {
        // Placed before each line but the first, so the text has no trailing line feed.
        if (!out.empty()) out += '\n';
        std::string keywords;
        for (const auto& k : p.keywords) {
            if (!keywords.empty()) keywords += " / ";
            keywords += k;
        }
        if (p.keywords.empty()) keywords = "无";
        // Missing values are written as "无" so that each project shows the same seven fields; a
        // bare one ends in "desired_outcome=无 | due_at=无 | keywords=无".
        out += fmt::format(
            "- id={} | 标题={} | priority={} | waiting_on={} | desired_outcome={} | due_at={} | keywords={}",
            p.id, p.title, enum_text(p.priority), waiting_on_label(p.waiting_on),
            p.desired_outcome.value_or("无"), p.due_at ? p.due_at->to_rfc3339_offset() : std::string("无"),
            keywords);
    }
    return out;
}

}  // namespace pellora::core
