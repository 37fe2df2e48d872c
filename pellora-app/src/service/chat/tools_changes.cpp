// PelChat tools that change or remove what the user has; each runs only after the user accepted its
// confirmation. Preferences: eight whitelisted settings and nothing else.
#include <fmt/format.h>

#include "service/agent/steps.hpp"
#include "service/chat/internal.hpp"
#include "service/chat/steps.hpp"
#include "service/core/pel_app.hpp"
#include "service/pipeline/steps.hpp"
#include "text.hpp"

namespace pellora::app {

using core::ToolName;
using nlohmann::json;

namespace {

using chat_detail::value_of;

// The JSON library keeps signed and unsigned integers apart, so both forms are tested. -1, 3.0,
// "3" and true all give nothing.
std::optional<uint64_t> non_negative_integer(const json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
}

// Clamps in 64 bits before narrowing, so 4294967297 becomes `hi` instead of wrapping to 1. Needs
// lo <= hi, and `hi` must fit 32 bits.
uint32_t clamp_u32(uint64_t v, uint64_t lo, uint64_t hi) {
    return static_cast<uint32_t>(std::clamp(v, lo, hi));
}

// Writes the value into the setting it names; the refusal text otherwise. Nothing else is touched.
AppResult<void> apply_preference(UserSettings& s, std::string_view field, const json& value) {
    // Each setting answers to its snake_case and camelCase name, matched exactly and with case.
    auto is = [&](std::string_view a, std::string_view b) { return field == a || field == b; };
    // Refuses what isn't a whole non-negative number. Zero gets through and is raised to the lower
    // bound by the clamp that follows.
    auto count = [&](std::string_view message) -> AppResult<uint64_t> {
        auto n = non_negative_integer(value);
        if (!n) return std::unexpected(AppError::validation(std::string(message)));
        return *n;
    };
    if (is("language_preference", "languagePreference")) {
        // The type test must come first, since get_ref throws on a value that isn't a string.
        if (!value.is_string() || core::text::is_blank(value.get_ref<const std::string&>()))
            return std::unexpected(AppError::validation("language_preference 必须是非空文本"));
        s.language_preference = std::string(core::text::trim(value.get_ref<const std::string&>()));
    } else if (is("self_introduction", "selfIntroduction")) {
        // Unlike the language, this may be emptied: blank text, null or another type clears it.
        s.self_introduction =
            value.is_string() ? std::string(core::text::trim(value.get_ref<const std::string&>())) : "";
    } else if (is("bubble_for_nudges", "bubbleForNudges")) {
        // Only a JSON boolean counts; 1 or "true" is refused.
        if (!value.is_boolean())
            return std::unexpected(AppError::validation("bubble_for_nudges 必须是布尔值"));
        s.bubble_for_nudges = value.get<bool>();
    } else if (is("bubble_ttl_seconds_now", "bubbleTtlSecondsNow")) {
        PELLORA_APP_TRY(n, count("bubble ttl 必须是正整数"));
        // Out-of-range numbers are adjusted, not refused: 10 is stored as 30 and 7200 as 3600. The
        // counts below work the same way with their own bounds.
        s.bubble_ttl_seconds_now = clamp_u32(n, 30, 3600);
    } else if (is("bubble_ttl_seconds_today", "bubbleTtlSecondsToday")) {
        PELLORA_APP_TRY(n, count("bubble ttl 必须是正整数"));
        s.bubble_ttl_seconds_today = clamp_u32(n, 60, 86400);
    } else if (is("nudge_lead_time_now_threshold_minutes", "nudgeLeadTimeNowThresholdMinutes")) {
        PELLORA_APP_TRY(n, count("now threshold 必须是正整数"));
        s.nudge_lead_time_now_threshold_minutes = clamp_u32(n, 1, 1440);
    } else if (is("nudge_lead_time_today_threshold_minutes", "nudgeLeadTimeTodayThresholdMinutes")) {
        PELLORA_APP_TRY(n, count("today threshold 必须是正整数"));
        s.nudge_lead_time_today_threshold_minutes = clamp_u32(n, 1, 10080);
    } else if (is("auto_archive_answered_after_days", "autoArchiveAnsweredAfterDays")) {
        PELLORA_APP_TRY(n, count("archive days 必须是正整数"));
        s.auto_archive_answered_after_days = clamp_u32(n, 1, 365);
    } else {
        return std::unexpected(AppError::validation(fmt::format("PelChat 不能修改该设置字段：{}", field)));
    }
    return {};
}

}  // namespace

// Changes the live settings, then persists them, then writes the audit entry. A refused value
// stops before the last two, so nothing is saved or logged for it.
AppResult<void> ChatSteps::update_user_preference_from_chat(PelApp& app, std::string_view field,
                                                            const json& value) {
    const auto name = core::text::trim(field);
    // The change is made under the writer lock, so a save from the settings screen in between is kept.
    auto changed = app.user_settings_.write([&](UserSettings& live) -> AppResult<void> {
        // The value is applied to a copy that replaces the live settings only on success, so a
        // refusal leaves them as they were.
        UserSettings copy = live;
        if (auto r = apply_preference(copy, name, value); !r) return r;
        live = std::move(copy);
        return {};
    });
    if (!changed) return changed;
    if (auto r = app.persist_app_settings_blob(); !r) return r;
    // The entry records the trimmed setting name, not the new value.
    return PelApp::append_audit(*app.storage(), "note", "PelChat更新偏好", name, "settings");
}

// Runs one confirmed change and returns what it affected as JSON. It doesn't ask for the
// confirmation itself, so callers must have it beforehand.
AppResult<json> ChatSteps::chat_tool_change(PelApp& app, ToolName tool, const json& args) {
    auto& store = *app.storage();
    const bool is_preference = tool == ToolName::UpdateUserPreference;
    // Read once for all tools, ahead of the switch; for a preference `id` holds the setting's
    // name. Success also shows that `args` is an object, which the lookups of "value" below rely
    // on.
    PELLORA_APP_TRY(id, require_json_str(args, is_preference ? "field" : "id"));
    switch (tool) {
        case ToolName::UpdateUserPreference: {
            // Only presence is tested, so null is passed on and judged by the setting: it clears
            // the self introduction but is refused for a count.
            if (!args.contains("value")) return std::unexpected(AppError::validation("缺少参数 value"));
            PELLORA_APP_CHECK(ChatSteps::update_user_preference_from_chat(app, id, args["value"]));
            return json{{"field", id}, {"updated", true}};
        }
        case ToolName::CancelAssignment: {
            PELLORA_APP_TRY(found, store.get_user_assignment(id));
            if (!found) return std::unexpected(AppError::not_found(fmt::format("assignment {}", id)));
            auto a = std::move(*found);
            // Cancelling keeps the row and marks it Dismissed with a history entry. After that,
            // edit_assignment refuses to reopen it.
            a.status = core::AssignmentStatus::Dismissed;
            a.append_history(core::AssignmentEventKind::StatusChanged, std::nullopt,
                             "用户通过 PelChat 取消嘱托");
            PELLORA_APP_CHECK(store.upsert_user_assignment(a));
            PELLORA_APP_TRY(v, value_of(UserAssignmentDto::from(a)));
            return json{{"assignment", std::move(v)}};
        }
        case ToolName::DismissDecisionItem: {
            PELLORA_APP_TRY(
                item, PipelineSteps::update_decision_item_status(app, id, core::DecisionStatus::Dismissed));
            PELLORA_APP_TRY(v, value_of(item));
            return json{{"decision", std::move(v)}};
        }
        case ToolName::ArchiveFocusProject: {
            PELLORA_APP_TRY(project, AgentSteps::archive_focus_project(app, id));
            PELLORA_APP_TRY(v, value_of(project));
            return json{{"focusProject", std::move(v)}};
        }
        case ToolName::DeleteMemoryItem: {
            // Fetched before the delete because the audit entry and the reply still need the title
            // once the row is gone.
            PELLORA_APP_TRY(found, store.get_memory_item(id));
            if (!found) return std::unexpected(AppError::not_found(fmt::format("memory {}", id)));
            PELLORA_APP_CHECK(store.delete_memory_item(id));
            PELLORA_APP_CHECK(PelApp::append_audit(store, "note", "删除记忆", (found)->title, (found)->id));
            return json{{"deletedMemoryId", id}, {"title", (found)->title}};
        }
        case ToolName::DismissAgentAsk: {
            PELLORA_APP_TRY(ask, AgentSteps::dismiss_agent_ask(app, id));
            PELLORA_APP_TRY(v, value_of(ask));
            return json{{"ask", std::move(v)}};
        }
        // A tool this function doesn't handle gets here only if it carried an "id"; without one,
        // the missing argument is reported first.
        default:
            return std::unexpected(AppError::validation("未注册的PelChat工具"));
    }
}

}  // namespace pellora::app
