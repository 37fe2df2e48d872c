/*
 * Converts stored records to JSON wire items, and applies wire items to the store for rules,
 * reminders and memory items; mail events only go outward. On the way out, each local_wire_items
 * lists the store and builds one object per record it shares. On the way in, apply_pulled finds
 * the local record, compares times in milliseconds and writes only when the remote side is
 * strictly newer, so a tie keeps the local record. A deletion mark is settled before any content
 * field is read. Failures come back as a storage error or a decode error, and one bad record ends
 * the call that met it.
 */
#include "service/cloud/sync_resources.hpp"

#include <cctype>

#include "json.hpp"

namespace pellora::app {

namespace {

template <class E>
std::string enum_str(E value) {
    return std::string(core::enum_text(value));
}

// Wraps the text in a JSON string so that the core's own decoder decides which words are valid. A
// word it rejects becomes a decode error, not a default value.
template <class E>
SyncResult<E> parse_enum(const std::string& text) {
    auto value = core::from_json_value<E>(nlohmann::json(text));
    if (!value) return std::unexpected(SyncError::decode(value.error().display()));
    return *value;
}

// The fallback stands in only when wire_str gives no value. A word that is present but not
// accepted still fails in parse_enum.
template <class E>
SyncResult<E> parse_enum_or(const nlohmann::json& item, std::string_view key, std::string_view fallback) {
    return parse_enum<E>(wire_str(item, key).value_or(std::string(fallback)));
}

}  // namespace

std::string rule_kind_word(core::RuleType type) {
    std::string word(core::display_name(type));
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, and a plain char may be negative for bytes above 127.
    for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word;
}

// ---- rules

SyncResult<nlohmann::json> RuleResource::rule_to_wire(const core::MailRule& rule) {
    // The payload holds the whole rule and is what apply_pulled rebuilds it from. The enabled and
    // kind keys repeat parts of it on the outside and are not read back there.
    auto payload = core::to_json_value(rule);
    if (!payload) return std::unexpected(SyncError::decode(payload.error().display()));
    return nlohmann::json{{"enabled", rule.enabled},
                          {"kind", rule_kind_word(rule.rule_type)},
                          {"payload", std::move(*payload)},
                          {"rule_id", rule.id},
                          {"updated_at_ms", rule.updated_at.unix_millis()}};
}

SyncResult<std::vector<nlohmann::json>> RuleResource::local_wire_items(core::CoreStorage& store) const {
    auto rules = store.list_mail_rules();
    if (!rules) return std::unexpected(SyncError::storage(rules.error()));
    std::vector<nlohmann::json> out;
    for (const auto& rule : *rules) {
        auto wire = rule_to_wire(rule);
        // One rule that cannot be converted fails the whole list, so a caller does not get a
        // partial set that looks complete.
        if (!wire) return std::unexpected(wire.error());
        out.push_back(std::move(*wire));
    }
    return out;
}

SyncResult<void> RuleResource::apply_pulled(core::CoreStorage& store, const nlohmann::json& item) const {
    auto rule_id = wire_str(item, "rule_id");
    if (!rule_id) return std::unexpected(SyncError::decode("rule wire missing rule_id"));
    // A missing time counts as 0, so such an item cannot replace a local rule stamped at 0 or
    // later.
    const int64_t remote = wire_i64(item, "updated_at_ms").value_or(0);
    auto local = store.get_mail_rule(*rule_id);
    if (!local) return std::unexpected(SyncError::storage(local.error()));
    // The result has two layers: the outer one reports a storage failure, handled above, and the
    // inner one is empty when no rule has this id.
    const int64_t local_time = local_ms(*local ? std::optional((*local)->updated_at) : std::nullopt);
    // A deletion returns here whether or not it removes anything, so it cannot fall through and be
    // saved as an update. With a local time of 500, a deletion at 600 removes the rule and one at
    // 400 leaves it. A rule that is already absent counts as success.
    if (auto deleted = wire_i64(item, "deleted_at_ms")) {
        if (*local && local_time < *deleted) {
            if (auto r = store.delete_mail_rule(*rule_id); !r) return std::unexpected(SyncError::storage(r.error()));
        }
        return {};
    }
    // Equal times keep the local rule, so an item that was pushed from here and comes back
    // unchanged causes no write.
    if (remote <= local_time) return {};
    // This check must come before at(), which throws when the value is not an object or the key is
    // missing.
    if (!item.is_object() || !item.contains("payload")) return std::unexpected(SyncError::decode("rule wire missing payload"));
    auto rule = core::from_json_value<core::MailRule>(item.at("payload"));
    if (!rule) return std::unexpected(SyncError::decode(rule.error().display()));
    // The rule is saved under the id it was compared by, so a payload naming another rule cannot
    // overwrite a rule whose time was never looked at.
    rule->id = *rule_id;
    if (auto r = store.save_mail_rule(*rule); !r) return std::unexpected(SyncError::storage(r.error()));
    return {};
}

// ---- reminders

SyncResult<std::string> ReminderResource::sync_id(core::CoreStorage& store, const core::ReminderTask& task) {
    // The id is built from the mail and the channel, not from the local task id, so two channels
    // for one mail give two ids.
    const std::string channel = enum_str(task.channel);
    auto event = store.get_mail_event(task.event_id);
    if (!event) return std::unexpected(SyncError::storage(event.error()));
    // Without the mail event there is nothing shared to derive from, so the task's local id is
    // used as it stands.
    if (!*event) return task.id;
    const auto& e = **event;
    // A non-empty message id is preferred; otherwise the mailbox id and message uid identify the
    // mail. Message id "abc" gives "mid:abc", while mailbox "m1" with uid "42" gives "uid:m1:42".
    // The prefixes keep the two forms apart. Changing this text changes the ids, and reminders
    // already synced would no longer match.
    const std::string key = e.message_id && !e.message_id->empty()
                                ? "mid:" + *e.message_id
                                : "uid:" + e.mailbox_id + ":" + e.message_uid;
    return "rmd-" + sha256_hex(key + "|" + channel);
}

SyncResult<nlohmann::json> ReminderResource::task_to_wire(core::CoreStorage& store, const core::ReminderTask& task) {
    // The store is needed here because sync_id has to look up the task's mail event, and that
    // lookup can fail.
    auto id = sync_id(store, task);
    if (!id) return std::unexpected(id.error());
    nlohmann::json wire{{"body", task.body},
                        {"due_at_ms", task.scheduled_at.unix_millis()},
                        {"reminder_id", std::move(*id)},
                        {"status", enum_str(task.status)},
                        {"title", task.title},
                        {"updated_at_ms", task.updated_at.unix_millis()}};
    // The key is left out for an unsent task, and apply_pulled reads its absence as "not sent".
    if (task.sent_at) wire["completed_at_ms"] = task.sent_at->unix_millis();
    return wire;
}

SyncResult<std::vector<nlohmann::json>> ReminderResource::local_wire_items(core::CoreStorage& store) const {
    auto tasks = store.list_reminder_tasks();
    if (!tasks) return std::unexpected(SyncError::storage(tasks.error()));
    std::vector<nlohmann::json> out;
    for (const auto& task : *tasks) {
        auto wire = task_to_wire(store, task);
        if (!wire) return std::unexpected(wire.error());
        out.push_back(std::move(*wire));
    }
    return out;
}

// Updates or deletes a reminder that already exists here; it does not create one.
SyncResult<void> ReminderResource::apply_pulled(core::CoreStorage& store, const nlohmann::json& item) const {
    auto id = wire_str(item, "reminder_id");
    if (!id) return std::unexpected(SyncError::decode("reminder wire missing reminder_id"));
    const int64_t remote = wire_i64(item, "updated_at_ms").value_or(0);
    // The hashed id cannot be turned back into a task id, so sync_id is worked out for each local
    // task until one matches. That costs one event lookup per task tried, and the first match wins
    // if two tasks share an id.
    auto tasks = store.list_reminder_tasks();
    if (!tasks) return std::unexpected(SyncError::storage(tasks.error()));
    std::optional<core::ReminderTask> found;
    for (const auto& task : *tasks) {
        auto task_id = sync_id(store, task);
        if (!task_id) return std::unexpected(task_id.error());
        if (*task_id == *id) {
            found = task;
            break;
        }
    }
    // No match is a success with nothing done, for updates and deletions alike. The wire item
    // carries neither event id nor channel, so a task could not be built from it.
    if (!found) return {};
    const int64_t local_time = found->updated_at.unix_millis();
    if (auto deleted = wire_i64(item, "deleted_at_ms")) {
        if (*deleted > local_time) {
            // The store knows the task by its local id, which usually differs from the hashed id
            // on the wire.
            if (auto r = store.delete_reminder_task(found->id); !r) return std::unexpected(SyncError::storage(r.error()));
        }
        return {};
    }
    if (remote <= local_time) return {};
    // Edits go to a copy that is stored once at the end, so a status that fails to parse leaves
    // the stored task as it was. A title, body, status or due time missing from the item keeps its
    // local value.
    core::ReminderTask task = *found;
    if (auto title = wire_str(item, "title")) task.title = std::move(*title);
    if (auto body = wire_str(item, "body")) task.body = std::move(*body);
    if (auto status = wire_str(item, "status")) {
        auto parsed = parse_enum<core::ReminderStatus>(*status);
        if (!parsed) return std::unexpected(parsed.error());
        task.status = *parsed;
    }
    if (auto due = wire_i64(item, "due_at_ms")) task.scheduled_at = dt_from_ms(*due);
    // Unlike the fields above, a missing completion time is meaningful and clears the local one.
    if (auto done = wire_i64(item, "completed_at_ms")) task.sent_at = dt_from_ms(*done);
    else task.sent_at.reset();
    // Takes the time of the remote change, not the clock's, so the task does not look newer than
    // the edit it came from.
    task.updated_at = dt_from_ms(remote);
    if (auto r = store.update_reminder_task(task); !r) return std::unexpected(SyncError::storage(r.error()));
    return {};
}

// ---- memory

SyncResult<nlohmann::json> MemoryResource::item_to_wire(const core::MemoryItem& item) {
    // Sensitivity, confidence, source run, approval and creation time are not put on the wire. A
    // missing scope value is sent as empty text, which apply_pulled turns back into none.
    nlohmann::json wire{{"kind", enum_str(item.kind)},
                        {"memory_id", item.id},
                        {"scope", enum_str(item.scope)},
                        {"scope_value", item.scope_value.value_or("")},
                        {"status", enum_str(item.status)},
                        {"summary", item.summary},
                        {"title", item.title},
                        {"updated_at_ms", item.updated_at.unix_millis()}};
    if (item.due_at) wire["due_at_ms"] = item.due_at->unix_millis();
    return wire;
}

SyncResult<std::vector<nlohmann::json>> MemoryResource::local_wire_items(core::CoreStorage& store) const {
    auto items = store.list_memory_items();
    if (!items) return std::unexpected(SyncError::storage(items.error()));
    std::vector<nlohmann::json> out;
    for (const auto& item : *items) {
        // The check has to be made here, because item_to_wire converts whatever it is given and
        // does not look at sensitivity.
        if (item.sensitivity != core::MemorySensitivity::Normal) continue;
        auto wire = item_to_wire(item);
        if (!wire) return std::unexpected(wire.error());
        out.push_back(std::move(*wire));
    }
    return out;
}

SyncResult<void> MemoryResource::apply_pulled(core::CoreStorage& store, const nlohmann::json& item) const {
    auto id = wire_str(item, "memory_id");
    if (!id) return std::unexpected(SyncError::decode("memory wire missing memory_id"));
    const int64_t remote = wire_i64(item, "updated_at_ms").value_or(0);
    auto local = store.get_memory_item(*id);
    if (!local) return std::unexpected(SyncError::storage(local.error()));
    const int64_t local_time = local_ms(*local ? std::optional((*local)->updated_at) : std::nullopt);
    // Follows the same rule as for mail rules: only a strictly later deletion removes the item,
    // and the call ends here either way.
    if (auto deleted = wire_i64(item, "deleted_at_ms")) {
        if (*local && local_time < *deleted) {
            if (auto r = store.delete_memory_item(*id); !r) return std::unexpected(SyncError::storage(r.error()));
        }
        return {};
    }
    if (remote <= local_time) return {};

    // The enum words are parsed before any record is built, so a bad one fails the call with the
    // store untouched.
    auto kind = parse_enum_or<core::MemoryKind>(item, "kind", "preference");
    if (!kind) return std::unexpected(kind.error());
    auto scope = parse_enum_or<core::MemoryScope>(item, "scope", "global");
    if (!scope) return std::unexpected(scope.error());
    auto status = parse_enum_or<core::MemoryStatus>(item, "status", "active");
    if (!status) return std::unexpected(status.error());
    std::optional<std::string> scope_value = wire_str(item, "scope_value");
    if (scope_value && scope_value->empty()) scope_value.reset();
    std::optional<core::Timestamp> due;
    if (auto ms = wire_i64(item, "due_at_ms")) due = dt_from_ms(*ms);
    const core::Timestamp updated = dt_from_ms(remote);

    core::MemoryItem out;
    // An existing item is the starting point so that fields the wire lacks survive. In particular,
    // an item marked as more than Normal here keeps that mark after a remote edit.
    if (*local) {
        out = **local;
    } else {
        // A new item needs values for the fields the wire does not carry. Its creation time is the
        // remote update time, the earliest moment known here.
        out.id = *id;
        out.sensitivity = core::MemorySensitivity::Normal;
        out.source_run_id = "cloud-sync";
        out.confidence = 1.0f;
        out.approved_by_user = true;
        out.created_at = updated;
    }
    out.kind = *kind;
    // A missing title or summary becomes empty text, whereas a pulled reminder keeps its local
    // text in that case.
    out.title = wire_str(item, "title").value_or("");
    out.summary = wire_str(item, "summary").value_or("");
    out.scope = *scope;
    out.scope_value = std::move(scope_value);
    out.status = *status;
    // Assigned even when empty, so a due date removed elsewhere is removed here too.
    out.due_at = due;
    out.updated_at = updated;
    auto written = *local ? store.update_memory_item(out) : store.insert_memory_item(out);
    if (!written) return std::unexpected(SyncError::storage(written.error()));
    return {};
}

// ---- mail events

SyncResult<std::vector<nlohmann::json>> MailEventResource::local_wire_items(core::CoreStorage& store) const {
    auto events = store.list_mail_events();
    if (!events) return std::unexpected(SyncError::storage(events.error()));
    std::vector<nlohmann::json> out;
    for (const auto& e : *events) {
        // Only two decisions are shared: Protected goes out as "protected" and Important as
        // "high". Mail with another decision is skipped.
        std::string importance;
        if (e.decision == core::MailDecision::Protected) importance = "protected";
        else if (e.decision == core::MailDecision::Important) importance = "high";
        else continue;
        // Sender and subject leave only as hashes, which still lets equal values be matched. The
        // event id, mailbox id and times go out unhashed.
        out.push_back(nlohmann::json{{"event_id", e.id},
                                     {"importance", importance},
                                     {"mailbox", e.mailbox_id},
                                     {"occurred_at_ms", e.received_at.unix_millis()},
                                     {"sender_hash", sha256_hex(e.sender)},
                                     {"subject_hash", sha256_hex(e.subject)},
                                     {"updated_at_ms", e.updated_at.unix_millis()}});
    }
    return out;
}

}  // namespace pellora::app
