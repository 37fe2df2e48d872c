// Mailbox sync: new mail of one account through the triage engine, the UID cursor moved after it.
//
// A round's triage runs before its one store batch, so no model call happens while the batch holds the
// store. The sync re-reads the account before each write and writes only the fields it owns (status, cursor,
// UIDVALIDITY, times), so an edit saved while it ran is kept and an account deleted meanwhile stays
// deleted. Syncs of one account are serialised; a second one waits for the first. What else a round that
// imported mail does, in its batch and for each new mail after it, its caller gives (`SyncRoundFollowUp`).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "service/mail/service_support.hpp"
#include "service/core/pel_app.hpp"
#include "service/mail/steps.hpp"
#include "service/notify/steps.hpp"
#include "service/core/event_body_accessor.hpp"
#include "service/mail/imap_fetch.hpp"

namespace pellora::app {

using core::MailboxAccount;
using mail_service::report;

// A round the tick started, on its own thread; its result once it has ended.
struct TickRound {
    std::thread thread;
    std::optional<AppResult<MailboxSyncDto>> result;  // under TickSyncRounds::mutex
    // The mails whose AI steps the round's follow-up finished (under TickSyncRounds::mutex).
    std::vector<std::string> ai_done;
    // Set once the server has handed over the round's mail: what is left is the model's and the store's.
    std::atomic<bool> past_server = false;
};

// The tick's rounds by account id: running, or ended and not yet taken up by a tick.
class TickSyncRounds {
public:
    TickSyncRounds() = default;
    TickSyncRounds(const TickSyncRounds&) = delete;
    TickSyncRounds& operator=(const TickSyncRounds&) = delete;
    ~TickSyncRounds() {
        for (auto& [id, round] : rounds)
            if (round->thread.joinable()) round->thread.join();
    }

    std::mutex mutex;
    std::condition_variable ended;
    std::map<std::string, std::shared_ptr<TickRound>> rounds;
};

std::shared_ptr<TickSyncRounds> make_tick_sync_rounds() {
    return std::make_shared<TickSyncRounds>();
}

namespace {

// One mutex per account id for the life of the process; accounts are few.
std::shared_ptr<std::mutex> account_sync_lock(const std::string& mailbox_id) {
    static std::mutex guard;
    static std::map<std::string, std::shared_ptr<std::mutex>> locks;
    std::lock_guard lock(guard);
    auto& slot = locks[mailbox_id];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

// Re-reads the account, applies `change` to the fresh record and stores it, the read and the write in one
// batch so that an edit saved in between is not written over. False when the account was deleted
// meanwhile: nothing is written then.
template <class F>
AppResult<bool> write_sync_state(core::CoreStorage& store, std::string_view mailbox_id, F&& change) {
    bool found = false;
    auto written = store.write_batch([&]() -> core::CoreResult<void> {
        auto fresh = store.get_mailbox_account(mailbox_id);
        if (!fresh) return std::unexpected(fresh.error());
        if (!*fresh) return {};
        found = true;
        change(**fresh);
        (*fresh)->updated_at = core::time::now();
        return store.upsert_mailbox_account(**fresh);
    });
    if (!written) return std::unexpected(AppError(written.error()));
    return found;
}

// Whether the account is paused because the user paused it. A new account is paused too, until its first
// successful sync connects it; only the user's own pause (its audit entry: nothing else pauses an account
// once made) keeps it from syncing.
AppResult<bool> paused_by_user(core::CoreStorage& store, const MailboxAccount& account) {
    if (account.status != core::MailboxStatus::Paused) return false;
    PELLORA_APP_TRY(entries, store.find_audit_logs_by_target(account.id));
    return std::ranges::any_of(entries, [](const core::AuditLog& e) {
        const auto action = e.metadata.find("action");
        return action != e.metadata.end() && action->is_string() &&
               action->get<std::string>() == mail_service::kPausedByUser;
    });
}

// The status an attempt leaves: an account the user paused stays paused whatever happened (as does any
// account while the audit trail cannot be read).
core::MailboxStatus status_after(core::CoreStorage& store, const MailboxAccount& current,
                                 core::MailboxStatus outcome) {
    auto paused = paused_by_user(store, current);
    return !paused || *paused ? current.status : outcome;
}

MailboxSyncDto result_of(const MailboxAccount& account, bool ok, std::string message) {
    MailboxSyncDto out;
    out.mailbox_id = account.id;
    out.mailbox_email = account.email;
    out.ok = ok;
    out.message = std::move(message);
    return out;
}

// Ends a batch whose real error was kept aside by the caller.
const core::CoreError kRoundFailed = core::CoreError::storage("sync round stopped");

// A listed UID whose message did not come back; after this many syncs that missed it, it is given up.
constexpr std::string_view kMissingAction = "邮件拉取未返回";
constexpr size_t kMissingTries = 3;

constexpr std::string_view kDeletedWhileSyncing = "邮箱账户已被删除，同步已停止";

// What intake asks the store: the UIDs it holds, and its mail of the account for a rebuilt mailbox.
StoredMailLookup stored_mail_of(core::CoreStorage& store, const std::string& mailbox_id) {
    StoredMailLookup lookup;
    lookup.uids = [&store, mailbox_id](uint32_t uid_validity,
                                       uint32_t above) -> std::expected<std::vector<uint32_t>, std::string> {
        auto uids = store.list_stored_mail_uids(mailbox_id, uid_validity, above);
        if (!uids) return std::unexpected(uids.error().display());
        return std::move(*uids);
    };
    lookup.events = [&store, mailbox_id]() -> std::expected<std::vector<core::MailEvent>, std::string> {
        auto events = store.list_mailbox_mail_events(mailbox_id);
        if (!events) return std::unexpected(events.error().display());
        return std::move(*events);
    };
    return lookup;
}

// The same lookup with the UIDs above `account`'s cursor under its UIDVALIDITY, what an intake of it asks
// first, read now: it answers that question from them once, and every other from the store. A read that
// fails is not kept (the intake's own read meets the failure).
StoredMailLookup stored_mail_read_ahead(core::CoreStorage& store, const MailboxAccount& account,
                                        std::optional<std::chrono::year_month_day> since) {
    StoredMailLookup lookup = stored_mail_of(store, account.id);
    if (!account.uid_validity) return lookup;
    const uint32_t uid_validity = *account.uid_validity;
    const uint32_t above = since ? 0 : parse_uid_cursor(account.last_seen_uid);
    auto read = lookup.uids(uid_validity, above);
    if (!read) return lookup;
    auto held = std::make_shared<std::optional<std::vector<uint32_t>>>(std::move(*read));
    lookup.uids = [held, uid_validity, above, from_store = std::move(lookup.uids)](
                      uint32_t v, uint32_t a) -> std::expected<std::vector<uint32_t>, std::string> {
        if (*held && v == uid_validity && a == above) return *std::exchange(*held, std::nullopt);
        return from_store(v, a);
    };
    return lookup;
}

// After a UIDVALIDITY change, in the round's batch: the stale UIDs are given up first, then the stored mail
// found on the server again takes its new UID, so that no two events ever hold one number.
core::CoreResult<void> renumber_after_rebuild(core::CoreStorage& store, const std::string& mailbox_id,
                                              const ImapIntake& intake) {
    if (!intake.uid_validity_changed || !intake.uid_validity) return {};
    if (auto r = store.retire_stale_mail_uids(mailbox_id, *intake.uid_validity); !r) return std::unexpected(r.error());
    for (const auto& r : intake.renumbered)
        if (auto done = store.renumber_mail_event(r.event_id, std::to_string(r.uid), *intake.uid_validity); !done)
            return done;
    return {};
}

// The audit action of an account that cannot be synced, and the key its failures repeat under: a failure
// that comes back sync after sync (no credential, a refused password, a server that is down) is audited
// once, with a count when it changes or ends (a sync that works).
constexpr std::string_view kSyncFailed = "邮箱同步失败";
std::string sync_failure_key(const MailboxAccount& account) { return fmt::format("{}:{}", kSyncFailed, account.id); }

// Why the account cannot be synced at all (no server, no credential), or nothing.
std::optional<std::string> unconfigured_reason(const MailboxAccount& account) {
    const bool no_host = mail_service::blank(account.imap_host);
    const bool no_credential = mail_service::blank(account.credential_ref);
    if (!no_host && !no_credential) return std::nullopt;
    return no_host && no_credential ? "未配置 IMAP 服务器和凭据，无法同步"
           : no_host                ? "未配置 IMAP 服务器，无法同步"
                                    : "未配置凭据，无法同步";
}

AppResult<void> audit_sync_failure(PelApp& app, const MailboxAccount& account, std::string_view text) {
    return app.audit_repeating_failure(*app.storage(), sync_failure_key(account), kSyncFailed, text, account.id);
}

// Why an account cannot be synced as it is set up, audited and reported; nothing when it can.
AppResult<std::optional<MailboxSyncDto>> unconfigured(PelApp& app, const MailboxAccount& account,
                                                      const service::ProgressCallback& progress) {
    auto message = unconfigured_reason(account);
    if (!message) return std::optional<MailboxSyncDto>();
    PELLORA_APP_CHECK(audit_sync_failure(app, account, *message));
    report(progress, account, "failed", *message, true, false);
    return std::optional<MailboxSyncDto>(result_of(account, false, std::move(*message)));
}

// An intake that failed as a whole: the account's status and its card say so in the user's words, the
// failure is audited with the system's own words too, and reported.
AppResult<MailboxSyncDto> intake_failed(PelApp& app, const MailboxAccount& account,
                                        const service::ProgressCallback& progress, const std::string& error) {
    const std::string words(failure_words(error));
    auto written = write_sync_state(*app.storage(), account.id, [&](MailboxAccount& a) {
        a.status = status_after(*app.storage(), a, core::MailboxStatus::Error);
        a.last_sync_error = words;
    });
    if (!written) return std::unexpected(written.error());
    PELLORA_APP_CHECK(audit_sync_failure(app, account, failure_for_audit(error)));
    report(progress, account, "failed", words, true, false);
    return result_of(account, false, words);
}

// Mail the server listed but did not hand over whole: asked for again next time, the cursor stays below
// it. Once a few syncs have missed it, it is given up (into `given_up`), audited with the reason, and the
// cursor passes it. The counts of those given up and of those asked for again grow.
AppResult<void> note_missing_mail(core::CoreStorage& store, const std::string& mailbox_id, const ImapIntake& intake,
                                  std::set<uint32_t>& given_up, uint64_t& skipped, uint64_t& retrying) {
    for (const auto& m : intake.missing) {
        const std::string target = fmt::format("{}:{}", mailbox_id, m.uid);
        PELLORA_APP_TRY(earlier, store.find_audit_logs_by_target(target));
        const auto misses = std::ranges::count_if(earlier, [](const core::AuditLog& e) {
            const auto action = e.metadata.find("action");
            return action != e.metadata.end() && action->is_string() && action->get<std::string>() == kMissingAction;
        });
        if (static_cast<size_t>(misses) + 1 >= kMissingTries) {
            given_up.insert(m.uid);
            ++skipped;
            if (auto r = PelApp::append_audit(store, "note", "邮件同步处理失败",
                                              fmt::format("邮件 {} 多次拉取都未拿到，已跳过：{}", m.uid, m.reason),
                                              std::to_string(m.uid));
                !r)
                return std::unexpected(r.error());
        } else {
            ++retrying;
        }
        if (auto r = PelApp::append_audit(store, "note", kMissingAction, fmt::format("邮件 {}：{}", m.uid, m.reason),
                                          target);
            !r)
            return std::unexpected(r.error());
    }
    return {};
}

// What a round's store batch did with its mail.
struct RoundTally {
    uint64_t imported = 0;
    uint64_t skipped = 0;
    uint64_t step_failed = 0;
    std::vector<std::string> imported_ids;
    std::vector<core::ProcessedMail> new_mail;
};

// The round's new events go into the store together; each mail's other writes follow in order. A mail
// whose steps failed is audited: stored before its model step failed it is new mail all the same.
AppResult<void> store_round_mail(PelApp& app, EventBackedBodyAccessor& accessor, const ImapIntake& intake,
                                 std::vector<core::CoreResult<core::PreparedHeader>>& prepared, RoundTally& tally) {
    auto& store = *app.storage();
    app.core().store_prepared_events(prepared);
    for (size_t i = 0; i < prepared.size(); ++i) {
        const auto& message = intake.messages[i];
        const std::string event_id = prepared[i] && !prepared[i]->duplicate_of ? prepared[i]->event.id : "";
        auto processed =
            prepared[i] ? app.core().store_prepared_header(std::move(*prepared[i]), accessor)
                        : core::CoreResult<core::ProcessedMail>(std::unexpected(prepared[i].error()));
        if (!processed) {
            if (auto r = PelApp::append_audit(store, "note", "邮件同步处理失败", processed.error().display(),
                                              message.header.message_uid);
                !r)
                return std::unexpected(r.error());
            // A mail stored before its model step failed is new mail all the same: it waits, undecided,
            // for the next AI batch.
            auto stored = event_id.empty() ? core::CoreResult<std::optional<core::MailEvent>>(std::nullopt)
                                           : store.get_mail_event(event_id);
            if (stored && *stored) {
                ++tally.imported;
                tally.imported_ids.push_back(event_id);
                ++tally.step_failed;
            } else {
                ++tally.skipped;
            }
            continue;
        }
        if (processed->duplicate) {
            ++tally.skipped;
            continue;
        }
        ++tally.imported;
        tally.imported_ids.push_back(processed->event.id);
        tally.new_mail.push_back(std::move(*processed));
    }
    return {};
}

// The words of a round that went well: what it imported, and what it left for later.
std::string round_text(const ImapIntake& intake, bool pull, uint64_t imported, uint64_t retrying, size_t given_up,
                       uint64_t step_failed) {
    std::string text = fmt::format("已同步 {} 封新邮件", imported);
    if (retrying > 0) text += fmt::format("；{} 封邮件服务器未给出内容，下次同步重试", retrying);
    if (given_up > 0) text += fmt::format("；{} 封邮件多次拉取未果，已跳过（见审计记录）", given_up);
    if (step_failed > 0) text += fmt::format("；其中 {} 封 AI 处理失败，将在下次 AI 处理时重试", step_failed);
    if (intake.uid_validity_changed) text += "；邮箱 UIDVALIDITY 已变化，已按新的编号重新同步";
    if (intake.interrupted)
        text += fmt::format("；{}，已收到的邮件已保存，其余下次同步继续", failure_words(*intake.interrupted));
    // A pull counts what it left; a backlog round counts by the UIDs above what it searched.
    if (intake.left_on_server > 0 && pull)
        text += fmt::format("；服务器上还有 {} 封邮件未同步，再次拉取可继续", intake.left_on_server);
    else if (intake.left_on_server > 0 && !intake.interrupted)
        text += fmt::format("；服务器上还有约 {} 封邮件等待同步，下次同步继续", intake.left_on_server);
    if (intake.older_on_server.value_or(0) > 0)
        text += fmt::format("；服务器上还有 {} 封较早的邮件，可用「历史邮件」拉取", *intake.older_on_server);
    return text;
}

// The sync's start stamp: the account's `updated_at`, written as the sync begins.
AppResult<bool> write_start_stamp(core::CoreStorage& store, const std::string& mailbox_id) {
    return write_sync_state(store, mailbox_id, [](MailboxAccount&) {});
}

// The sync's start stamp and its intake. The stamp commits while the intake talks to the server, so the
// round does not wait on the stamp's disk syncs first; the store lookup the intake makes before its first
// command is read before the stamp takes the store. A stamp that fails is the error, once the intake is
// back, before anything of the round is stored; otherwise the intake, or the text of its failure.
AppResult<std::expected<ImapIntake, std::string>> stamp_and_take_in(
    PelApp& app, ImapSessionPool* sessions, const MailboxAccount& account,
    std::optional<std::chrono::year_month_day> since, const service::ProgressCallback& progress) {
    auto& store = *app.storage();
    auto stamp = [&store, id = account.id] { return write_start_stamp(store, id); };
    ImapProgress imap_progress = [&progress](const MailboxAccount& a, std::string_view stage,
                                             const std::optional<std::string>& detail) {
        report(progress, a, std::string(stage), detail, false, true);
    };
    StoredMailLookup stored = stored_mail_read_ahead(store, account, since);
    std::future<AppResult<bool>> stamped;
    try {
        stamped = std::async(std::launch::async, stamp);
    } catch (const std::system_error&) {
        stamped = std::async(std::launch::deferred, stamp);  // no thread to be had: written first
        stamped.wait();
    }
    auto intake = fetch_imap_messages(account, since, imap_progress, *app.credentials(), {},
                                      sessions, stored);
    if (auto touched = stamped.get(); !touched) return std::unexpected(touched.error());
    return intake;
}

// After the round's batch: each new mail's own step (outside the batch, so other threads are not held
// up meanwhile by a model call), the reminders now due, and the end of a failure that kept coming back.
AppResult<void> after_round(PelApp& app, const MailboxAccount& account, const SyncRoundFollowUp& follow_up,
                            const RoundTally& tally) {
    auto& store = *app.storage();
    if (follow_up.each_new_mail)
        for (const auto& processed : tally.new_mail) follow_up.each_new_mail(processed);
    if (auto dispatched = NotifySteps::dispatch_due_reminders(app); !dispatched) {
        if (auto r =
                PelApp::append_audit(store, "note", "通知投递失败", dispatched.error().display(), account.id);
            !r) {
            return std::unexpected(r.error());
        }
    }
    // The account syncs again.
    (void)app.end_repeating_failure(store, sync_failure_key(account));
    return {};
}

}  // namespace

AppResult<MailboxSyncDto> MailSteps::sync_mailbox(PelApp& app, MailboxAccount account,
                                                  std::optional<std::chrono::year_month_day> since,
                                                  const service::ProgressCallback& progress,
                                                  const SyncRoundFollowUp& follow_up) {
    auto& store = *app.storage();
    auto lock_handle = account_sync_lock(account.id);
    std::lock_guard sync_lock(*lock_handle);

    report(progress, account, "queued", std::nullopt, false, true);

    // What the account is now, not what the caller read before it waited.
    PELLORA_APP_TRY(current, store.get_mailbox_account(account.id));
    if (!current) {
        report(progress, account, "failed", std::string(kDeletedWhileSyncing), true, false);
        return result_of(account, false, std::string(kDeletedWhileSyncing));
    }
    account = std::move(*current);
    if (unconfigured_reason(account)) {
        PELLORA_APP_CHECK(write_start_stamp(store, account.id));
        PELLORA_APP_TRY(not_set_up, unconfigured(app, account, progress));
        return std::move(*not_set_up);
    }
    PELLORA_APP_TRY(intake, stamp_and_take_in(app, app.imap_sessions_.get(), account, since, progress));
    if (!intake) return intake_failed(app, account, progress, intake.error());

    const uint64_t fetched = intake->messages.size() + intake->failures.size();
    report(progress, account, "processing", fmt::format("待处理 {} 封", fetched), false, true);

    RoundTally tally;
    uint64_t retrying = 0;
    std::set<uint32_t> given_up;
    bool account_gone = false;
    std::optional<AppError> failure;
    // The round reads each body through the fetcher only.
    auto fetcher = StaticBodyFetcher::taking_bodies(intake->messages);
    EventBackedBodyAccessor accessor(app.storage());
    // The round's triage first, with no batch open: a rule may send mail to the model, and a slow model
    // must not hold the store from every other thread. Nothing is written here.
    std::vector<core::MailHeader> headers;
    headers.reserve(intake->messages.size());
    for (const auto& message : intake->messages) headers.push_back(message.header);
    // While the classification's model rests the round asks it nothing: the mail waits undecided for the
    // AI batch, as the batch itself waits, with no failed run or audit entry for each mail.
    const bool model_rests = app.ai_runtime_->task_resting(core::HarnessTaskType::ClassifyImportance);
    auto prepared = app.core().prepare_headers(headers, fetcher, true, model_rests);
    // Then one batch writes the round's intake and its cursor: one commit, and a cursor never ahead of
    // the mail.
    auto round = [&]() -> core::CoreResult<void> {
        auto audited = [&](std::string_view action, std::string_view emphasis, std::string_view target) {
            auto r = PelApp::append_audit(store, "note", action, emphasis, target);
            if (!r) failure = r.error();
            return r.has_value();
        };
        // The mailbox was rebuilt: the stored events' UIDs now name other messages. They give theirs up, so
        // that new mail under the same numbers is imported, and those found again take their new one. In the
        // round's batch, so a round that fails leaves them as they were, with the old UIDVALIDITY.
        if (auto r = renumber_after_rebuild(store, account.id, *intake); !r) {
            failure = AppError(r.error());
            return std::unexpected(kRoundFailed);
        }
        // Messages that could not be parsed: audited and skipped, the cursor passes them.
        for (const auto& f : intake->failures) {
            ++tally.skipped;
            if (!audited("邮件同步处理失败", f.text, std::to_string(f.uid)))
                return std::unexpected(kRoundFailed);
        }
        if (auto r = note_missing_mail(store, account.id, *intake, given_up, tally.skipped, retrying); !r) {
            failure = r.error();
            return std::unexpected(kRoundFailed);
        }
        if (auto r = store_round_mail(app, accessor, *intake, prepared, tally); !r) {
            failure = r.error();
            return std::unexpected(kRoundFailed);
        }
        auto written = write_sync_state(store, account.id, [&](MailboxAccount& a) {
            advance_uid_cursor(a, *intake, given_up);
            // What is still on the server and not stored, so that the account does not read as up to date.
            (since ? a.left_by_pull : a.left_past_cursor) = intake->left_on_server + retrying;
            // Counted where the round's search saw it; a pull brings older mail, and so takes from it.
            if (intake->older_on_server)
                a.older_on_server = *intake->older_on_server;
            else if (since)
                a.older_on_server -= std::min(a.older_on_server, tally.imported);
            a.last_sync_error.reset();
            a.status = status_after(store, a, core::MailboxStatus::Connected);
        });
        if (!written) {
            failure = written.error();
            return std::unexpected(kRoundFailed);
        }
        // Deleted while this round ran: its mail is not kept either.
        account_gone = !*written;
        if (account_gone) return std::unexpected(kRoundFailed);
        // The caller's follow-up looks at the round's new mail in the same batch, so that it commits with
        // the round's mail and cursor. Its failure is not the round's: what it stored before it stays.
        if (tally.imported > 0 && follow_up.run) follow_up.run(tally.new_mail);
        return {};
    };
    // The follow-up's lock before the store, the order every holder of it keeps.
    std::unique_lock<std::recursive_mutex> follow_up_lock;
    if (follow_up.lock) follow_up_lock = std::unique_lock(*follow_up.lock);
    auto batch = store.write_batch(round);
    if (follow_up_lock) follow_up_lock.unlock();
    if (!batch && !account_gone) return std::unexpected(failure ? *failure : AppError(batch.error()));
    if (account_gone) {
        report(progress, account, "failed", std::string(kDeletedWhileSyncing), true, false);
        // Nothing of the round was kept.
        auto out = result_of(account, false, std::string(kDeletedWhileSyncing));
        out.fetched = fetched;
        return out;
    }
    PELLORA_APP_CHECK(after_round(app, account, follow_up, tally));
    std::string text =
        round_text(*intake, since.has_value(), tally.imported, retrying, given_up.size(), tally.step_failed);
    report(progress, account, "completed", text, true, true);
    auto out = result_of(account, true, std::move(text));
    out.fetched = fetched;
    out.imported = tally.imported;
    out.imported_event_ids = std::move(tally.imported_ids);
    out.skipped = tally.skipped;
    return out;
}

AppResult<MailboxSyncDto> MailSteps::sync_mailbox_account(PelApp& app, std::string_view mailbox_id,
                                                          std::optional<std::chrono::year_month_day> since,
                                                          const service::ProgressCallback& progress,
                                                          const SyncRoundFollowUp& follow_up) {
    PELLORA_APP_TRY(account, mail_service::load_account(*app.storage(), mailbox_id));
    return MailSteps::sync_mailbox(app, std::move(account), since, progress, follow_up);
}

AppResult<std::vector<MailboxSyncDto>> MailSteps::sync_all_mailboxes(PelApp& app,
                                                                     const service::ProgressCallback& progress,
                                                                     const SyncRoundFollowUp& follow_up) {
    PELLORA_APP_TRY(accounts, app.storage()->list_mailbox_accounts());
    std::vector<MailboxSyncDto> results;
    for (auto& account : accounts) {
        // The user's own pause is kept; a new account, paused until its first sync, is synced.
        // One account's store failure is that account's result; the others are synced all the same.
        // The audit keeps the engine's wording; the page gets the sentence written for the user.
        auto failed = [&](const AppError& error) {
            (void)PelApp::append_audit(*app.storage(), "note", "邮箱同步失败", error.display(), account.id);
            report(progress, account, "failed", error.user_text(), true, false);
            results.push_back(result_of(account, false, error.user_text()));
        };
        auto paused = paused_by_user(*app.storage(), account);
        if (!paused) {
            failed(paused.error());
            continue;
        }
        if (*paused) {
            report(progress, account, "skipped", "邮箱已暂停监听", true, true);
            continue;
        }
        auto result = MailSteps::sync_mailbox(app, account, std::nullopt, progress, follow_up);
        if (!result) {
            failed(result.error());
            continue;
        }
        results.push_back(std::move(*result));
    }
    return results;
}

namespace {

// What one tick's sync is collecting.
struct TickSync {
    PelApp& app;
    std::vector<MailboxAccount> accounts;
    TickSyncOutcome out;

    const MailboxAccount* account(std::string_view id) const {
        auto at = std::ranges::find(accounts, id, &MailboxAccount::id);
        return at == accounts.end() ? nullptr : &*at;
    }
    // The audit keeps the engine's wording; the page gets the sentence written for the user.
    void failed(const MailboxAccount& account, const AppError& error) {
        (void)audit_sync_failure(app, account, error.display());
        out.results.push_back(result_of(account, false, error.user_text()));
    }
    // An ended round's result and what its follow-up finished.
    void take(const MailboxAccount& account, AppResult<MailboxSyncDto> result, const std::vector<std::string>& ai) {
        if (result)
            out.results.push_back(std::move(*result));
        else
            failed(account, result.error());
        out.ai_processed += ai.size();
        out.ai_event_ids.insert(out.ai_event_ids.end(), ai.begin(), ai.end());
    }
};

// The accounts whose round is due: not paused by the user, and configured (an account without a server
// or credential is named in a result, audited once while it stays so).
std::vector<const MailboxAccount*> due_accounts(TickSync& sync) {
    auto& store = *sync.app.storage();
    std::vector<const MailboxAccount*> due;
    for (const auto& account : sync.accounts) {
        auto paused = paused_by_user(store, account);
        if (!paused) {
            sync.failed(account, paused.error());
            continue;
        }
        if (*paused) continue;
        // Ended by the account's next sync that works, not here: a configured account may still fail.
        if (auto reason = unconfigured_reason(account)) {
            (void)audit_sync_failure(sync.app, account, *reason);
            sync.out.results.push_back(result_of(account, false, std::move(*reason)));
            continue;
        }
        due.push_back(&account);
    }
    return due;
}

// Under the book's lock: every round that has ended leaves the book, its thread handed to `joined`; what
// it brought counts now, once, whatever its account is now (paused meanwhile, or deleted: then it is
// dropped). `only` limits this to the rounds of those accounts.
std::vector<std::pair<std::string, std::shared_ptr<TickRound>>> take_ended_rounds(
    TickSyncRounds& book, std::vector<std::thread>& joined, const std::vector<const MailboxAccount*>* only) {
    std::vector<std::pair<std::string, std::shared_ptr<TickRound>>> ended;
    for (auto at = book.rounds.begin(); at != book.rounds.end();) {
        const bool wanted =
            !only || std::ranges::any_of(*only, [&](const MailboxAccount* a) { return a->id == at->first; });
        if (!wanted || !at->second->result) {
            ++at;
            continue;
        }
        joined.push_back(std::move(at->second->thread));
        ended.emplace_back(at->first, std::move(at->second));
        at = book.rounds.erase(at);
    }
    return ended;
}

// Under the book's lock: a round for the account on a thread of its own. Its follow-up notes each mail
// whose AI steps it finished; its progress notes when the server has handed over the mail.
void start_round(PelApp& app, TickSyncRounds& book, const MailboxAccount& account, const SyncRoundFollowUp& follow_up) {
    auto round = std::make_shared<TickRound>();
    SyncRoundFollowUp counted = follow_up;
    if (follow_up.each_new_mail)
        counted.each_new_mail = [inner = follow_up.each_new_mail, round = round.get(),
                                 &book](const core::ProcessedMail& processed) {
            const bool done = inner(processed);
            if (done) {
                std::lock_guard lock(book.mutex);
                round->ai_done.push_back(processed.event.id);
            }
            return done;
        };
    auto progress = std::make_shared<const std::function<void(SyncProgressDto)>>(
        [round = round.get()](SyncProgressDto p) {
            if (p.stage == "processing") round->past_server = true;
        });
    // The follow-up by value: the round may outlive this call.
    round->thread = std::thread([&app, &book, round, account, counted, progress] {
        auto result = MailSteps::sync_mailbox(app, account, std::nullopt, progress, counted);
        {
            std::lock_guard ended(book.mutex);
            round->result = std::move(result);
        }
        book.ended.notify_all();
    });
    book.rounds.emplace(account.id, std::move(round));
}

}  // namespace

AppResult<TickSyncOutcome> MailSteps::sync_all_mailboxes_for_tick(PelApp& app, const SyncRoundFollowUp& follow_up) {
    PELLORA_APP_TRY(accounts, app.storage()->list_mailbox_accounts());
    const auto deadline = std::chrono::steady_clock::now() + app.tick_sync_budget_;
    TickSync sync{app, std::move(accounts), {}};
    const std::vector<const MailboxAccount*> due = due_accounts(sync);

    // Rounds that ended since the last tick count now; each due account then gets its next round at once,
    // unless one is still running. The tick waits for the due accounts' rounds up to its budget.
    auto& book = *app.tick_rounds_;
    std::vector<std::thread> joined;
    std::unique_lock lock(book.mutex);
    auto earlier = take_ended_rounds(book, joined, nullptr);
    for (const MailboxAccount* account : due)
        if (!book.rounds.contains(account->id)) start_round(app, book, *account, follow_up);
    auto ended = [&](const MailboxAccount* a) { return book.rounds.at(a->id)->result.has_value(); };
    book.ended.wait_until(lock, deadline, [&] { return std::ranges::all_of(due, ended); });
    auto now_ended = take_ended_rounds(book, joined, &due);
    std::vector<std::pair<const MailboxAccount*, bool>> slow;
    for (const MailboxAccount* account : due)
        if (auto at = book.rounds.find(account->id); at != book.rounds.end())
            slow.emplace_back(account, at->second->past_server.load());
    lock.unlock();
    for (auto& t : joined) t.join();

    earlier.insert(earlier.end(), std::make_move_iterator(now_ended.begin()), std::make_move_iterator(now_ended.end()));
    for (auto& [id, round] : earlier)
        if (const MailboxAccount* account = sync.account(id)) sync.take(*account, std::move(*round->result), round->ai_done);
    // Still running: it goes on by itself until it ends (or its server stops sending), and the tick goes on
    // without it. The note names what it is waiting for: the server's mail, or the model's work on it.
    for (const auto& [account, past_server] : slow) {
        std::string note = fmt::format("邮箱 {} 同步较慢（{}），本轮跳过", account->email,
                                       past_server ? "模型处理慢" : "邮件服务器响应慢");
        (void)PelApp::append_audit(*app.storage(), "note", "邮箱同步较慢", note, account->id);
        sync.out.results.push_back(result_of(*account, false, std::move(note)));
    }
    return std::move(sync.out);
}

}  // namespace pellora::app
