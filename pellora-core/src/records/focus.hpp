// Focus projects (what the user concentrates on now) and the focus hits that tie mail to them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "classifier.hpp"
#include "error.hpp"
#include "event.hpp"
#include "json.hpp"
#include "time.hpp"

namespace pellora::core {

enum class FocusStatus : uint8_t { Active, Paused, Archived };
PELLORA_JSON_ENUM(FocusStatus, "active", "paused", "archived")
// "Active", "Paused", "Archived".
std::string_view display_name(FocusStatus status);

enum class FocusPriority : uint8_t { Top, Normal };
PELLORA_JSON_ENUM(FocusPriority, "top", "normal")

enum class HitKind : uint8_t { Keyword, AiSemantic };
PELLORA_JSON_ENUM(HitKind, "keyword", "ai_semantic")

// Whom or what a project waits on. Person and External carry a name; Self and Nothing carry nothing
// (their `value` stays empty).
struct WaitingOn {
    enum class Kind : uint8_t { Self, Person, External, Nothing };
    Kind kind = Kind::Nothing;
    std::string value;

    static WaitingOn self() { return {Kind::Self, {}}; }
    static WaitingOn person(std::string name) { return {Kind::Person, std::move(name)}; }
    static WaitingOn external(std::string name) { return {Kind::External, std::move(name)}; }
    static WaitingOn nothing() { return {Kind::Nothing, {}}; }

    friend bool operator==(const WaitingOn&, const WaitingOn&) = default;
};

struct FocusProject {
    std::string id;
    std::string title;
    WaitingOn waiting_on;
    std::optional<std::string> desired_outcome;
    std::optional<Timestamp> due_at;
    FocusPriority priority = FocusPriority::Normal;
    FocusStatus status = FocusStatus::Active;
    std::vector<std::string> keywords;
    std::optional<std::string> mailbox_scope;
    Timestamp created_at;
    Timestamp updated_at;
    std::optional<Timestamp> archived_at;

    // A new active project with normalised keywords; validates nothing (see validate_focus_project).
    static FocusProject active(std::string title, WaitingOn waiting_on, std::optional<std::string> desired_outcome,
                               std::optional<Timestamp> due_at, FocusPriority priority,
                               std::vector<std::string> keywords, std::optional<std::string> mailbox_scope);
    void archive();

    friend bool operator==(const FocusProject&, const FocusProject&) = default;
};

// The tie of one mail to one project.
struct FocusHit {
    std::string focus_id;
    FocusPriority priority = FocusPriority::Normal;
    HitKind hit_kind = HitKind::Keyword;
    std::optional<std::string> matched_term{};

    friend bool operator==(const FocusHit&, const FocusHit&) = default;
};

// Trimmed, non-empty, first occurrence of each exact text kept, in order.
std::vector<std::string> normalize_keywords(std::span<const std::string> keywords);

// Title 1..=60 characters after trimming, outcome at most 200, at most two active top projects.
// `all_projects` may hold the project itself (same id); it is not counted against the limit.
CoreResult<void> validate_focus_project(const FocusProject& project, std::span<const FocusProject> all_projects);

// At most one hit per active, in-scope project, in the order of `projects`: a keyword found in the
// mail's text first, else a suggestion by exact id.
std::vector<FocusHit> match_focus(std::span<const FocusProject> projects, const MailEvent& event,
                                  std::span<const std::string> suggested_focus_ids);

// A top-priority hit makes the mail important; any hit lifts "unknown" to "normal"; nothing lowers it.
Importance apply_focus_boost(Importance importance, std::span<const FocusHit> hits);

void json_write(JsonWriter& w, const WaitingOn& v);
JsonStatus json_read(const JsonNode& n, WaitingOn& out);
void json_write(JsonWriter& w, const FocusProject& v);
JsonStatus json_read(const JsonNode& n, FocusProject& out);
void json_write(JsonWriter& w, const FocusHit& v);
JsonStatus json_read(const JsonNode& n, FocusHit& out);

// Focus context of the prompts (importance, thread lines, decisions):
// "自己", "人：{name}", "外部：{text}" or "无明确卡点".
std::string waiting_on_label(const WaitingOn& waiting_on);
// One "- id=… | 标题=… | …" line per project, joined by line feeds; empty without projects.
std::string focus_context_lines(std::span<const FocusProject> projects);

}  // namespace pellora::core
