// The service's cloud sync run and its bookkeeping reader.
#include <fmt/format.h>

#include "credential.hpp"
#include "json.hpp"
#include "service/cloud/sync_resources.hpp"
#include "service/core/pel_app.hpp"
#include "service/core/settings.hpp"

namespace pellora::app {

namespace {

AppError from_sync(const SyncError& error) { return AppError::sync(error.display()); }

}  // namespace

AppResult<std::vector<core::CloudSyncState>> PelApp::cloud_sync_state() { return lift(storage()->list_sync_state()); }

// Syncs the four record kinds through the engine, then handles settings itself, because they are
// one stored blob and not a list of records. The first failure ends the run and drops the outcomes
// gathered so far, though work already done for earlier kinds stays in place.
AppResult<std::vector<KindOutcome>> PelApp::run_cloud_sync(CloudTransport& transport, const SyncToggles& toggles) {
    auto& store = *storage();
    SyncEngine engine(store, transport, toggles);
    std::vector<KindOutcome> outcomes;
    const RuleResource rules;
    const ReminderResource reminders;
    const MemoryResource memory;
    const MailEventResource mail_events;
    for (const SyncResource* resource : std::initializer_list<const SyncResource*>{&rules, &reminders, &memory, &mail_events}) {
        auto outcome = engine.sync_kind(*resource);
        if (!outcome) return std::unexpected(from_sync(outcome.error()));
        outcomes.push_back(*outcome);
    }

    // An empty toggle set also counts as settings being off. The outcome is still reported, with
    // zero counts and its last field true, so the caller gets an entry for this kind.
    if (toggles.empty() || !toggles.contains(SyncKind::Settings)) {
        outcomes.push_back({SyncKind::Settings, 0, 0, true});
        return outcomes;
    }

    auto blob = read_persisted_settings_blob();
    if (!blob) return std::unexpected(blob.error());
    // A blob with a time of 0 or less is persisted again and reread, because its time is used both
    // in the push and in the comparison with pulled items.
    if (*blob && (*blob)->updated_at_ms <= 0) {
        PELLORA_APP_CHECK(persist_app_settings_blob());
        blob = read_persisted_settings_blob();
        if (!blob) return std::unexpected(blob.error());
    }
    // With no stored blob the lowest value is used, so even an item without a time, read as 0,
    // counts as newer.
    const int64_t local_time = *blob ? (**blob).updated_at_ms : INT64_MIN;

    uint32_t pushed = 0;
    // The push comes before the pull, so the local blob is sent as it stood before a pulled one
    // could replace it.
    if (*blob) {
        auto payload = core::to_json_value(**blob);
        if (!payload) return std::unexpected(AppError::validation(fmt::format("序列化设置失败: {}", payload.error().display())));
        std::vector<nlohmann::json> items;
        items.push_back(nlohmann::json{{"payload", std::move(*payload)}, {"updated_at_ms", (**blob).updated_at_ms}});
        auto accepted = transport.push(SyncKind::Settings, std::move(items));
        if (!accepted) return std::unexpected(from_sync(accepted.error()));
        pushed = *accepted;
    }

    const std::string word(sync_kind_word(SyncKind::Settings));
    // Pulling resumes from the cursor saved for this kind by an earlier run.
    PELLORA_APP_TRY(cursor, store.get_sync_cursor(word));
    int64_t next = cursor;
    uint32_t pulled = 0;
    for (;;) {
        auto page = transport.pull(SyncKind::Settings, next, SyncEngine::kPageLimit);
        if (!page) return std::unexpected(from_sync(page.error()));
        for (const auto& item : page->items) {
            const int64_t remote = wire_i64(item, "updated_at_ms").value_or(0);
            if (remote <= local_time || !item.is_object() || !item.contains("payload")) continue;
            // The replace handler swaps invalid UTF-8 for a substitute character where dump would
            // otherwise throw. The same text is then parsed and stored, so what was checked is
            // what is kept.
            const std::string text = item.at("payload").dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            // Only a readable envelope of version 1 replaces the stored one, so the next start can still
            // load its settings.
            auto parsed = parse_app_settings_blob(text);
            if (!parsed || parsed->version != 1) continue;
            PELLORA_APP_CHECK(store_secret(core::CredentialCategory::AppSettings, "default", text));
            // Must follow the write, since it loads the settings that were just stored.
            load_app_settings_from_keychain();
        }
        // Counts the items received, including those skipped above as old or unreadable.
        pulled += static_cast<uint32_t>(page->items.size());
        next = page->next_cursor;
        // A page shorter than the limit is the last one. When the final page is exactly full, one
        // more pull is made and returns nothing further.
        if (page->items.size() < SyncEngine::kPageLimit) break;
    }

    const auto now = core::time::now();
    std::optional<int64_t> last_push;
    // Stays empty when nothing was accepted, so no push time is reported for this run.
    if (pushed != 0) last_push = now.unix_millis();
    // The cursor is saved only after the last page, so a run that fails midway starts again from
    // the old cursor.
    PELLORA_APP_CHECK(store.set_sync_cursor(word, next, last_push, now));
    outcomes.push_back({SyncKind::Settings, pushed, pulled, false});
    return outcomes;
}

}  // namespace pellora::app
