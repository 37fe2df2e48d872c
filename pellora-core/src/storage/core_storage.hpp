// CoreStorage: everything the core keeps, as one abstract set of operations. SqliteStorage
// (storage/sqlite.hpp) is the implementation; callers that only pass the store on hold this interface.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent_ask.hpp"
#include "assignment.hpp"
#include "audit.hpp"
#include "chat.hpp"
#include "decision_item.hpp"
#include "error.hpp"
#include "event.hpp"
#include "focus.hpp"
#include "harness.hpp"
#include "mailbox.hpp"
#include "memory.hpp"
#include "notification.hpp"
#include "outbox.hpp"
#include "reminder.hpp"
#include "rule.hpp"
#include "storage/store_mark.hpp"
#include "thread_line.hpp"
#include "time.hpp"
#include "wakeup.hpp"

namespace pellora::core {

// The cloud sync's bookkeeping for one resource kind; one row of `cloud_sync_state`, no JSON form.
struct CloudSyncState {
    std::string kind;
    int64_t pull_cursor_ms = 0;
    std::optional<int64_t> last_push_ms;
    Timestamp updated_at;

    friend bool operator==(const CloudSyncState&, const CloudSyncState&) = default;
};

// ---------------------------------------------------------------------------------------------------
// Search terms and scoring of the mail search, and the matching rules of the memory searches. Free
// functions, so that the rules can be read and tested apart from the database.

// Separators of search queries: white space, ASCII and full-width punctuation, CJK brackets and quotes.
bool is_search_separator(char32_t c);
// Stop phrases removed, lower-cased, split at separators, trimmed to letters and digits at both ends;
// pieces shorter than two characters, stop words and repeats dropped. Order of first appearance.
std::vector<std::string> lexical_search_terms(std::string_view query);
// The lexical terms, then the adjacent character pairs of each all-CJK term of three or more characters.
std::vector<std::string> expanded_mail_search_terms(std::string_view query);
// Subject 100, sender 50, AI summary 35, body preview 10 for every term a field contains (lower-cased);
// nothing when the sum is 0.
std::optional<int64_t> mail_event_text_score(const MailEvent& event, std::span<const std::string> terms);

struct ScoredMailEvent {
    int64_t score = 0;
    MailEvent event;
};
// Best score seen per event id.
using MailScoreMap = std::unordered_map<std::string, ScoredMailEvent>;
// Keeps the higher score for the event's id; an equal score keeps the entry already there.
void upsert_scored_event(MailScoreMap& best, MailEvent event, int64_t score);

// Whether an active memory item concerns the mail a query describes (ASCII case folding only).
bool memory_matches_query(const MemoryItem& item, const MemoryQuery& query);
// Whether an active memory item's text holds every term (the terms come fully folded already).
bool memory_item_text_matches(const MemoryItem& item, std::span<const std::string> terms);

// One page of the mail events, newest received first (equal times in the order they were stored), taken
// from those that pass every filter given.
struct MailEventPageQuery {
    // Only events with one of these decisions; none: every decision.
    std::optional<std::vector<MailDecision>> decisions{};
    std::optional<std::string> mailbox_id{};
    // The trimmed text as one phrase (ASCII case ignored) in the subject, sender, body preview or AI
    // summary, or in the address of the mail's mailbox; blank: no text filter.
    std::string search{};
    uint64_t offset = 0;
    uint64_t limit = 50;
    // The page starts right after this mail in the listing order, and `offset` is not used; a mail no
    // longer stored names no place, and `offset` is used instead.
    std::optional<std::string> after_id{};
};

// One page of the audit entries of a span of time, and how many the span holds.
struct AuditLogPage {
    std::vector<AuditLog> entries;
    uint64_t total = 0;
};

// Who made a rule candidate: the user (a sentence or the form) or the system on its own (the first
// scan's marker "first_scan_sender_cluster", or a producer's "kind:id" marker such as a thread's feedback).
enum class CandidateOrigin { Any, User, System };
bool is_system_rule_candidate(const RuleCandidate& candidate);

// One page of the candidates of one status, newest first (equal times by id), and how many it is taken from.
struct RuleCandidatePage {
    std::vector<RuleCandidate> candidates;
    uint64_t total = 0;
};
struct AssignmentCandidatePage {
    std::vector<AssignmentCandidate> candidates;
    uint64_t total = 0;
};

struct MailEventPage {
    // Without their bodies, as `list_mail_events_without_bodies` gives them.
    std::vector<MailEvent> events;
    // How many events pass the filters, on every page.
    uint64_t total = 0;
};

// A mail event with its bodies cut (see `get_mail_event_with_bodies_cut`), and whether one was.
struct MailEventCut {
    MailEvent event;
    bool bodies_cut = false;

    friend bool operator==(const MailEventCut&, const MailEventCut&) = default;
};

// `event` as `get_mail_event_with_bodies_cut` gives it: the text and the HTML cut to `max_bytes` bytes,
// no images.
MailEventCut cut_bodies(MailEvent event, uint64_t max_bytes);

// What a body refetch needs of a mail without a body: which mail, and the UID it was read under.
struct MailBodyGap {
    std::string id;
    std::string message_uid;
    std::optional<uint32_t> uid_validity;

    friend bool operator==(const MailBodyGap&, const MailBodyGap&) = default;
};

// What a page's text filter looks for: the trimmed text, ASCII lower-cased, as its one term; none when blank.
std::vector<std::string> mail_page_search_terms(std::string_view search);
// The mailboxes whose address holds every term (ASCII case ignored): all their mail passes the text filter.
std::vector<std::string> mailboxes_in_page_search(std::span<const MailboxAccount> accounts,
                                                  std::span<const std::string> terms);
// Whether a mail's rule source (`mail_rule_source`) holds every term (ASCII case ignored): the mail then
// passes the text filter.
bool rule_source_in_page_search(std::string_view rule_source, std::span<const std::string> terms);
// Whether an event passes a page query's filters (the offset and limit aside): its subject, sender,
// preview, summary or rule source holds the text, or its mailbox's address does; `mailboxes` as
// `mailboxes_in_page_search` gives them.
bool mail_event_in_page_query(const MailEvent& event, const MailEventPageQuery& query,
                              std::span<const std::string> terms, std::span<const std::string> mailboxes = {});

// What a reader that groups mail by sender keeps of one mail event: the sender's identity and one flag
// about the event's text, both derived by that reader. The store keeps them beside the event and knows
// which events changed since (see `list_mail_events_lacking_sender_facts`).
struct MailSenderFact {
    std::string event_id;
    std::string identity;
    bool flagged = false;
};
// One identity's stored mail, summed over the facts: how many events, and whether any is flagged.
struct MailSenderTally {
    std::string identity;
    uint64_t mails = 0;
    bool flagged = false;

    friend bool operator==(const MailSenderTally&, const MailSenderTally&) = default;
};


// ---------------------------------------------------------------------------------------------------
// Mail tallies: figures over every stored mail that the store keeps as counters (SqliteStorage) or
// works out by reading the mail (the defaults below, which are also the rules the counters follow).
// The counters take an event's mailbox and receive time as it was stored first, as the listing order
// does; no write of this program changes either afterwards.

// The words a mail's subject and preview are searched for (ASCII letters compared without case).
inline constexpr std::array<std::string_view, 7> kMailDeadlineKeywords = {
    "截止", "到期", "deadline", "due", "expires", "before", "最后期限"};
inline constexpr std::array<std::string_view, 10> kMailBillOrCodeKeywords = {
    "账单", "对账单", "发票", "invoice", "receipt", "验证码", "校验码", "otp", "verification code", "code"};

// Who sent a mail, as one key: the address inside the last <...> of the trimmed sender when that is
// not blank, else the whole trimmed sender; ASCII letters lowered.
std::string mail_sender_identity(std::string_view sender);

struct MailScanHints {
    bool deadline = false;  // a word of kMailDeadlineKeywords
    bool bill = false;      // a word of kMailBillOrCodeKeywords
    friend bool operator==(const MailScanHints&, const MailScanHints&) = default;
};
// The hints of the subject, one space and the body preview.
MailScanHints mail_scan_hints(const MailEvent& event);

// How many stored mails share one mailbox, one UTC date of receipt and the same values below.
struct MailDayTally {
    std::string mailbox_id;
    std::string day;  // YYYY-MM-DD
    MailDecision decision = MailDecision::Pending;
    // The privacy level is s4_mail_body or s5_attachment, or the mail has an AI result.
    bool ai_touched = false;
    bool processed = false;  // processed_at set
    bool ai_done = false;    // ai_processed_at set
    MailScanHints hints;
    uint64_t mails = 0;

    friend bool operator==(const MailDayTally&, const MailDayTally&) = default;
};

struct MailSenderCount {
    std::string identity;  // as mail_sender_identity gives it
    uint64_t mails = 0;
    Timestamp last_seen;  // the newest receive time

    friend bool operator==(const MailSenderCount&, const MailSenderCount&) = default;
};
// The order the tallies are listed in: by mailbox, day, decision text and flags; the senders by count
// descending, newest mail descending, identity ascending.
namespace mail_tally {
bool before(const MailDayTally& a, const MailDayTally& b);
bool sender_before(const MailSenderCount& a, const MailSenderCount& b);
}  // namespace mail_tally

// The same figures worked out from the given mail, as the store's operations below give them.
std::vector<MailDayTally> mail_day_tallies_of(std::span<const MailEvent> events);
// Tallies as above, keyed by the UTC date each mail was stored (taken in) instead of received, and without
// the scan hints (always false).
std::vector<MailDayTally> mail_scan_day_tallies_of(std::span<const MailEvent> events);
std::vector<MailSenderCount> top_mail_senders_of(std::span<const MailEvent> events, uint64_t limit);
std::vector<std::string> hinted_mail_without_ai_of(std::span<const MailEvent> events, uint64_t min_sender_mails,
                                                   uint64_t limit);

// ---------------------------------------------------------------------------------------------------
// AI run totals: figures over every stored run that the store keeps as counters (SqliteStorage) or works
// out from the runs (the defaults below, which are also the rules the counters follow).

// What a run's cache reads saved: its price per uncached input token (at least one token), less the
// quarter a cache read still costs, for every token read from the cache; saturating.
uint64_t harness_run_cache_savings_micros(const HarnessRunCost& cost);

// One tier's runs (by `cost.tier_used`), every status, summed saturating.
struct HarnessRunTierTotals {
    uint64_t runs = 0;
    uint64_t succeeded = 0;
    uint64_t failed = 0;
    uint64_t estimated = 0;  // usage estimated, not reported
    uint64_t degraded = 0;   // a degrade_from tier set
    uint64_t escalated = 0;  // an escalated_from run set
    uint64_t input_tokens_uncached = 0;
    uint64_t input_tokens_cache_read = 0;
    uint64_t input_tokens_cache_write = 0;
    uint64_t output_tokens = 0;
    uint64_t price_micros = 0;
    uint64_t cache_savings_micros = 0;  // harness_run_cache_savings_micros of each

    friend bool operator==(const HarnessRunTierTotals&, const HarnessRunTierTotals&) = default;
};
struct HarnessRunTotals {
    HarnessRunTierTotals capable;
    HarnessRunTierTotals fast;

    friend bool operator==(const HarnessRunTotals&, const HarnessRunTotals&) = default;
};
HarnessRunTotals harness_run_totals_of(std::span<const HarnessRun> runs);

// ---------------------------------------------------------------------------------------------------
// Day counts: what the dashboard's drill-downs count per UTC date (YYYY-MM-DD), read as counts
// (SqliteStorage: aggregates over a time index) or worked out from the full listings (the defaults
// below, which are also the rules the counts follow).

// How many hits one rule recorded on one UTC date.
struct RuleHitDayCount {
    std::string rule_id;
    std::string day;
    uint64_t hits = 0;

    friend bool operator==(const RuleHitDayCount&, const RuleHitDayCount&) = default;
};
// How many AI runs share the UTC date of their start (of their finish, for a run never started; a run
// with neither has no date), a task kind, whether they are settled (succeeded or failed) and whether
// they are degraded (`cost.degraded_from_tier` set).
struct HarnessRunDayCount {
    std::string day;
    HarnessTaskType task_type = HarnessTaskType::ClassifyImportance;
    bool settled = false;
    bool degraded = false;
    uint64_t runs = 0;

    friend bool operator==(const HarnessRunDayCount&, const HarnessRunDayCount&) = default;
};
// Per tier used, how many runs.
struct HarnessRunTierCounts {
    uint64_t capable = 0;
    uint64_t fast = 0;

    friend bool operator==(const HarnessRunTierCounts&, const HarnessRunTierCounts&) = default;
};
// How many reminders with one status are scheduled on one UTC date.
struct ReminderDayCount {
    std::string day;
    uint64_t reminders = 0;

    friend bool operator==(const ReminderDayCount&, const ReminderDayCount&) = default;
};
// The orders the counts are listed in: by rule and day; by day, task kind and the flags; by day.
namespace day_count {
bool before(const RuleHitDayCount& a, const RuleHitDayCount& b);
bool before(const HarnessRunDayCount& a, const HarnessRunDayCount& b);
}  // namespace day_count
// The UTC date of `t` as the counts write it.
std::string utc_date_text(const Timestamp& t);

// The same counts worked out from the given rows, as the store's operations below give them: only the
// rows dated `since_day` or later.
std::vector<RuleHitDayCount> rule_hit_day_counts_of(std::span<const RuleHitEvent> hits, std::string_view since_day);
std::vector<HarnessRunDayCount> harness_run_day_counts_of(std::span<const HarnessRun> runs, std::string_view since_day);
// The runs of `task_type` with a date (see HarnessRunDayCount), by tier used.
HarnessRunTierCounts dated_harness_runs_by_tier_of(std::span<const HarnessRun> runs, HarnessTaskType task_type);
std::vector<ReminderDayCount> reminder_day_counts_of(std::span<const ReminderTask> reminders, ReminderStatus status,
                                                     std::string_view since_day);

// The snapshot's orders: thread lines by newest change, decision items newest first; equal times by id.
bool thread_line_newer(const ThreadLine& a, const ThreadLine& b);
bool decision_item_newer(const DecisionItem& a, const DecisionItem& b);
// How many notifications one sender got with one reaction (none yet: no action); how many memory
// candidates there are of one status and kind. The counts list each key once, ordered by their fields.
struct NotificationResponseCount {
    std::string sender;
    std::optional<NotificationUserAction> action;
    uint64_t shown = 0;

    friend bool operator==(const NotificationResponseCount&, const NotificationResponseCount&) = default;
};
struct MemoryCandidateCount {
    MemoryCandidateStatus status = MemoryCandidateStatus::Pending;
    MemoryKind kind = MemoryKind::Contact;
    uint64_t candidates = 0;

    friend bool operator==(const MemoryCandidateCount&, const MemoryCandidateCount&) = default;
};
std::vector<NotificationResponseCount> notification_response_counts_of(std::span<const NotificationEvent> events);
std::vector<MemoryCandidateCount> memory_candidate_counts_of(std::span<const MemoryCandidate> candidates);

// The full listings' orders of the agent's tables: asks and memory candidates newest created first,
// wakeups soonest first; equal times by id.
bool agent_ask_newer(const AgentAsk& a, const AgentAsk& b);
bool memory_candidate_newer(const MemoryCandidate& a, const MemoryCandidate& b);
bool agent_wakeup_sooner(const AgentWakeup& a, const AgentWakeup& b);

// ---------------------------------------------------------------------------------------------------

// Where a page of the reminders ends: the last task's scheduled time and id.
struct ReminderPageKey {
    Timestamp scheduled_at;
    std::string id;
};

class CoreStorage {
public:
    virtual ~CoreStorage() = default;

    // Schema
    virtual CoreResult<void> run_migrations() = 0;
    virtual CoreResult<void> clear_all() = 0;
    // The mark of the content as it stands, for a pass that leaves its work undone while nothing changed.
    // None inside a write batch, whose writes could still be undone: an error then, as when it cannot
    // be read.
    virtual CoreResult<StoreMark> content_mark() = 0;

    // Mailboxes and rules
    virtual CoreResult<void> upsert_mailbox_account(const MailboxAccount& account) = 0;
    virtual CoreResult<std::optional<MailboxAccount>> get_mailbox_account(std::string_view id) = 0;
    virtual CoreResult<std::vector<MailboxAccount>> list_mailbox_accounts() = 0;
    virtual CoreResult<void> delete_mailbox_account(std::string_view id) = 0;
    // Removes the mailbox's mail events and everything that refers to them; the count of events removed.
    virtual CoreResult<uint64_t> delete_mailbox_local_data(std::string_view mailbox_id) = 0;
    virtual CoreResult<void> save_mail_rule(const MailRule& rule) = 0;
    virtual CoreResult<std::optional<MailRule>> get_mail_rule(std::string_view id) = 0;
    virtual CoreResult<std::vector<MailRule>> list_mail_rules() = 0;
    virtual CoreResult<void> delete_mail_rule(std::string_view id) = 0;
    virtual CoreResult<void> insert_rule_candidate(const RuleCandidate& candidate) = 0;
    virtual CoreResult<void> update_rule_candidate(const RuleCandidate& candidate) = 0;
    virtual CoreResult<std::optional<RuleCandidate>> get_rule_candidate(std::string_view id) = 0;
    virtual CoreResult<std::vector<RuleCandidate>> list_rule_candidates() = 0;
    virtual CoreResult<uint64_t> expire_pending_rule_candidates_before(const Timestamp& cutoff) = 0;
    virtual CoreResult<void> insert_rule_hit_event(const RuleHitEvent& hit) = 0;
    virtual CoreResult<std::vector<RuleHitEvent>> list_rule_hit_events() = 0;

    // Mail events
    virtual CoreResult<void> insert_mail_event(const MailEvent& event) = 0;
    // Inserts every event, in order, as `insert_mail_event` would one after the other; all or none: on
    // failure none of them is stored.
    virtual CoreResult<void> insert_mail_events(std::span<const MailEvent> events);
    virtual CoreResult<void> update_mail_event(const MailEvent& event) = 0;
    // The duplicate look-up: an event of the mailbox with the same UID or the same Message-ID.
    virtual CoreResult<std::optional<MailEvent>> find_mail_event(std::string_view mailbox_id,
                                                                 std::string_view message_uid,
                                                                 const std::optional<std::string>& message_id) = 0;
    // After the mailbox's UIDVALIDITY became `uid_validity`: the events stored under any other (or none)
    // give up their UID, so that a new message with the same UID is not taken for them. Each keeps its
    // data (its payload still says which UID and UIDVALIDITY it came with) and is still found by its
    // Message-ID. The number of events retired; those retired before are left as they are.
    virtual CoreResult<uint64_t> retire_stale_mail_uids(std::string_view mailbox_id, uint32_t uid_validity) = 0;
    // The UIDs above `above` of the mailbox's events stored under `uid_validity` (retired ones aside),
    // ascending: what intake does not ask the server for again.
    virtual CoreResult<std::vector<uint32_t>> list_stored_mail_uids(std::string_view mailbox_id, uint32_t uid_validity,
                                                                    uint32_t above) = 0;
    // Every event of the mailbox, retired ones too, without bodies (as `list_mail_events_without_bodies`
    // leaves them out), in the order stored.
    virtual CoreResult<std::vector<MailEvent>> list_mailbox_mail_events(std::string_view mailbox_id) = 0;
    // The event's mail is on the server again under `message_uid` and `uid_validity` (after the mailbox
    // was rebuilt): its UID column and the UID and UIDVALIDITY it says it was read under become these.
    virtual CoreResult<void> renumber_mail_event(std::string_view id, std::string_view message_uid,
                                                 uint32_t uid_validity) = 0;
    virtual CoreResult<std::optional<MailEvent>> get_mail_event(std::string_view id) = 0;
    virtual CoreResult<std::vector<MailEvent>> list_mail_events() = 0;
    // The same events in the same order with their bodies left out (no `body_html`, no `body_images`,
    // and no `body_text` where a `body_preview` stands for it): for listings that show rows, not
    // bodies, and would otherwise decode every stored body.
    virtual CoreResult<std::vector<MailEvent>> list_mail_events_without_bodies();
    // The events that have no AI result yet (no `ai_processed_at`), in the order of `list_mail_events`
    // (newest first), and how many there are: what the AI batch still has to do, found without reading
    // the events that are done.
    virtual CoreResult<std::vector<MailEvent>> list_mail_events_without_ai_result();
    virtual CoreResult<uint64_t> count_mail_events_without_ai_result();
    // The same events without their bodies (as `list_mail_events_without_bodies` leaves them out): what
    // the AI batch lists before it reads each mail by itself.
    virtual CoreResult<std::vector<MailEvent>> list_mail_events_without_ai_result_without_bodies();
    // The stored event without its HTML body (`body_html` absent), everything else as `get_mail_event`
    // gives it: for the steps that show or send a mail's text, preview and images but never its HTML.
    virtual CoreResult<std::optional<MailEvent>> get_mail_event_without_html(std::string_view id);
    // The stored event with its text and HTML bodies cut to their first `max_bytes` bytes (back to the
    // start of a character, as text::take_bytes cuts) and without its images, and whether a body was cut;
    // none when no event has that id. For showing the start of a mail whose bodies may be of any size:
    // a store that keeps the bodies apart reads only what is kept.
    virtual CoreResult<std::optional<MailEventCut>> get_mail_event_with_bodies_cut(std::string_view id,
                                                                                   uint64_t max_bytes);
    // Writes what `update_mail_event` writes, but the stored bodies (`body_html`, `body_images`, and
    // `body_text` where a `body_preview` stands for it) stay as they are, whatever the event holds of
    // them: for a change of a mail's decision or labels that leaves its body alone, so that a body is
    // neither written again nor has to be read to be kept.
    virtual CoreResult<void> update_mail_event_keeping_bodies(const MailEvent& event);
    // A number that moves whenever a mail event is stored, changed or removed; none when this store
    // cannot tell (a reader then has to look at the events themselves).
    virtual CoreResult<std::optional<uint64_t>> mail_events_version();
    virtual CoreResult<std::vector<MailEvent>> search_mail_events_fts(std::string_view query, uint64_t limit) = 0;
    // Hands every event, without its bodies as `list_mail_events_without_bodies` gives it, to `visit` one
    // at a time in no particular order, holding none but the current one: for passes over the whole
    // mailbox that keep only what they add up. `visit` must not call the store.
    virtual CoreResult<void> visit_mail_events_without_bodies(const std::function<void(const MailEvent&)>& visit);
    // The mail of a mailbox that has no body at all (no text, no preview, no inline image), as the keys a
    // body refetch needs, in no particular order: found without reading any stored body.
    virtual CoreResult<std::vector<MailBodyGap>> list_mail_events_lacking_bodies(std::string_view mailbox_id);
    // One page of the events that pass the query's filters and their count, read without the events
    // outside the page (the text filter goes through the full-text index).
    virtual CoreResult<MailEventPage> list_mail_event_page(const MailEventPageQuery& query);
    // Sender facts. An event lacks them from the moment it is stored, and again whenever its sender,
    // subject or body preview changes; a removed event's facts go with it. Events without bodies (as
    // `list_mail_events_without_bodies` gives them), oldest stored first, at most `limit`; none when this
    // store keeps no facts (a reader then looks at the events themselves).
    virtual CoreResult<std::optional<std::vector<MailEvent>>> list_mail_events_lacking_sender_facts(uint64_t limit);
    // Stores the facts (replacing any the events had) and marks the events as no longer lacking them;
    // a fact whose event is gone is dropped. A store that keeps no facts does nothing.
    virtual CoreResult<void> put_mail_sender_facts(std::span<const MailSenderFact> facts);
    // The tallies of the given identities that have stored facts, by identity.
    virtual CoreResult<std::vector<MailSenderTally>> tally_mail_senders(std::span<const std::string> identities);
    // The tallies of every identity with at least `min_mails` events, by identity.
    virtual CoreResult<std::vector<MailSenderTally>> list_mail_sender_tallies(uint64_t min_mails);


    // Mail tallies (see above).
    // Every tally with mails, ordered by mailbox, day, decision and the flags.
    virtual CoreResult<std::vector<MailDayTally>> list_mail_day_tallies();
    // The senders with the most mail, at most `limit`: by count, then newest mail, then identity.
    virtual CoreResult<std::vector<MailSenderCount>> top_mail_senders(uint64_t limit);
    // The ids, ascending, of the mails with a scan hint, no AI result, and a sender with at least
    // `min_sender_mails` stored mails; at most `limit`.
    virtual CoreResult<std::vector<std::string>> list_hinted_mail_without_ai(uint64_t min_sender_mails,
                                                                             uint64_t limit);
    // For every stored rule, how many mails' decision reason contains its id.
    virtual CoreResult<std::unordered_map<std::string, uint64_t>> count_mail_naming_rules();
    // The mails received at or after `since` (and any later), without their bodies, newest first.
    virtual CoreResult<std::vector<MailEvent>> list_mail_events_received_since(const Timestamp& since);
    // The stored ones of the given mails, without their bodies, in the order asked (a missing id is left out).
    virtual CoreResult<std::vector<MailEvent>> list_mail_events_by_id_without_bodies(std::span<const std::string> ids);
    // The stored ones of the given mails with their bodies, in the full listing's order (a missing id is left
    // out, a repeated one given once).
    virtual CoreResult<std::vector<MailEvent>> list_mail_events_by_id(std::span<const std::string> ids);

    // Reminders
    virtual CoreResult<void> insert_reminder_task(const ReminderTask& task) = 0;
    virtual CoreResult<void> update_reminder_task(const ReminderTask& task) = 0;
    virtual CoreResult<void> delete_reminder_task(std::string_view id) = 0;
    virtual CoreResult<std::optional<ReminderTask>> find_reminder_for_event(std::string_view event_id,
                                                                            ReminderChannel channel) = 0;
    virtual CoreResult<std::vector<ReminderTask>> list_reminder_tasks() = 0;
    // The reminder with this id, if stored.
    virtual CoreResult<std::optional<ReminderTask>> find_reminder_task(std::string_view id);
    // The reminders due at `now` (pending or failed, scheduled at or before it), earliest first, equal
    // times in the order stored.
    virtual CoreResult<std::vector<ReminderTask>> list_due_reminders(const Timestamp& now) = 0;

    // Memory
    virtual CoreResult<void> insert_memory_candidate(const MemoryCandidate& candidate) = 0;
    virtual CoreResult<void> update_memory_candidate(const MemoryCandidate& candidate) = 0;
    virtual CoreResult<std::optional<MemoryCandidate>> get_memory_candidate(std::string_view id) = 0;
    virtual CoreResult<std::vector<MemoryCandidate>> list_memory_candidates() = 0;
    virtual CoreResult<void> insert_memory_item(const MemoryItem& item) = 0;
    virtual CoreResult<void> update_memory_item(const MemoryItem& item) = 0;
    virtual CoreResult<std::optional<MemoryItem>> get_memory_item(std::string_view id) = 0;
    virtual CoreResult<void> delete_memory_item(std::string_view id) = 0;
    virtual CoreResult<std::vector<MemoryItem>> list_memory_items() = 0;
    virtual CoreResult<std::vector<MemoryItem>> search_memory_items_fts(std::string_view query, uint64_t limit) = 0;
    virtual CoreResult<std::vector<MemoryItem>> search_memory_items(const MemoryQuery& query) = 0;
    virtual CoreResult<void> touch_memory_last_used(std::string_view id, const Timestamp& used_at) = 0;
    virtual CoreResult<uint64_t> expire_pending_candidates_before(const Timestamp& cutoff) = 0;

    // AI task runs and the audit log
    virtual CoreResult<void> insert_harness_run(const HarnessRun& run) = 0;
    virtual CoreResult<void> update_harness_run(const HarnessRun& run) = 0;
    virtual CoreResult<std::optional<HarnessRun>> find_succeeded_harness_run(HarnessTaskType task_type,
                                                                             std::string_view input_hash) = 0;
    // Newest start first (equal starts: the first stored first), the runs never started last.
    virtual CoreResult<std::vector<HarnessRun>> list_harness_runs(std::optional<HarnessRunStatus> status) = 0;
    // A run's output, kept (JSON text) only while nothing else holds what the run found: an answer the
    // model gave ahead of the write that takes it in. None clears it; a run that is not stored is an error.
    virtual CoreResult<void> set_harness_run_output(std::string_view run_id, std::optional<std::string> output) = 0;
    virtual CoreResult<std::optional<std::string>> get_harness_run_output(std::string_view run_id) = 0;
    virtual CoreResult<void> append_audit_log(const AuditLog& entry) = 0;
    virtual CoreResult<std::vector<AuditLog>> list_audit_logs(uint64_t limit) = 0;
    virtual CoreResult<std::vector<AuditLog>> find_audit_logs_by_target(std::string_view target_id) = 0;
    // The entries created at or after `from` and before `to`, newest first (equal times by id), from
    // `offset` on, at most `limit`; `total` counts the whole span.
    virtual CoreResult<AuditLogPage> list_audit_log_page(const Timestamp& from, const Timestamp& to, uint64_t offset,
                                                         uint64_t limit);

    // Notifications
    virtual CoreResult<void> insert_notification_event(const NotificationEvent& event) = 0;
    virtual CoreResult<void> update_notification_event(const NotificationEvent& event) = 0;
    virtual CoreResult<std::optional<NotificationEvent>> get_notification_event(std::string_view id) = 0;
    virtual CoreResult<std::vector<NotificationEvent>> list_notification_events() = 0;
    virtual CoreResult<std::vector<NotificationEvent>> list_notification_events_for_event(
        std::string_view event_id) = 0;
    virtual CoreResult<std::vector<NotificationEvent>> list_notification_events_since(const Timestamp& since) = 0;

    // Thread lines, decisions, outgoing mail, focus projects
    virtual CoreResult<void> insert_thread_line(const ThreadLine& line) = 0;
    virtual CoreResult<void> update_thread_line(const ThreadLine& line) = 0;
    virtual CoreResult<std::optional<ThreadLine>> get_thread_line(std::string_view id) = 0;
    virtual CoreResult<std::vector<ThreadLine>> list_thread_lines(std::optional<ThreadLineState> state) = 0;
    virtual CoreResult<uint64_t> archive_active_thread_lines() = 0;
    // Refused with Duplicate while the item's event has a pending item.
    virtual CoreResult<void> insert_decision_item(const DecisionItem& item) = 0;
    virtual CoreResult<void> update_decision_item(const DecisionItem& item) = 0;
    virtual CoreResult<std::optional<DecisionItem>> get_decision_item(std::string_view id) = 0;
    virtual CoreResult<std::vector<DecisionItem>> list_decision_items(std::optional<DecisionStatus> status) = 0;
    virtual CoreResult<std::optional<DecisionItem>> find_decision_item_for_event(std::string_view event_id) = 0;
    virtual CoreResult<void> upsert_outgoing_message(const OutgoingMessage& message) = 0;
    virtual CoreResult<std::optional<OutgoingMessage>> get_outgoing_message(std::string_view id) = 0;
    virtual CoreResult<std::vector<OutgoingMessage>> list_outgoing_messages(std::optional<OutgoingStatus> status) = 0;
    virtual CoreResult<void> delete_outgoing_message(std::string_view id) = 0;
    virtual CoreResult<void> upsert_focus_project(const FocusProject& project) = 0;
    virtual CoreResult<std::optional<FocusProject>> get_focus_project(std::string_view id) = 0;
    virtual CoreResult<std::vector<FocusProject>> list_focus_projects(std::optional<FocusStatus> status) = 0;

    // Agent records
    virtual CoreResult<void> upsert_agent_wakeup(const AgentWakeup& wakeup) = 0;
    virtual CoreResult<std::optional<AgentWakeup>> get_agent_wakeup(std::string_view id) = 0;
    virtual CoreResult<std::vector<AgentWakeup>> list_agent_wakeups(std::optional<WakeupStatus> status) = 0;
    // Pending wakeups due at `now` (equal counts as due), earliest first, at most `limit`.
    virtual CoreResult<std::vector<AgentWakeup>> list_due_agent_wakeups(const Timestamp& now, uint64_t limit) = 0;
    virtual CoreResult<std::vector<AgentWakeup>> list_agent_wakeups_for_target(
        WakeupTargetKind target_kind, std::string_view target_id, std::optional<WakeupStatus> status) = 0;
    virtual CoreResult<void> upsert_agent_ask(const AgentAsk& ask) = 0;
    virtual CoreResult<std::optional<AgentAsk>> get_agent_ask(std::string_view id) = 0;
    virtual CoreResult<std::vector<AgentAsk>> list_agent_asks(std::optional<AskStatus> status) = 0;
    virtual CoreResult<void> upsert_user_assignment(const UserAssignment& assignment) = 0;
    virtual CoreResult<std::optional<UserAssignment>> get_user_assignment(std::string_view id) = 0;
    virtual CoreResult<std::vector<UserAssignment>> list_user_assignments(std::optional<AssignmentStatus> status) = 0;
    virtual CoreResult<void> insert_assignment_candidate(const AssignmentCandidate& candidate) = 0;
    virtual CoreResult<void> update_assignment_candidate(const AssignmentCandidate& candidate) = 0;
    virtual CoreResult<std::optional<AssignmentCandidate>> get_assignment_candidate(std::string_view id) = 0;
    virtual CoreResult<std::vector<AssignmentCandidate>> list_assignment_candidates(
        std::optional<AssignmentCandidateStatus> status) = 0;

    // Chat transcripts
    // Saving an active session archives every other active one, in one transaction.
    virtual CoreResult<void> upsert_chat_session(const ChatSession& session) = 0;
    virtual CoreResult<std::optional<ChatSession>> get_active_chat_session() = 0;
    virtual CoreResult<std::vector<ChatSession>> list_chat_sessions(std::optional<ChatSessionStatus> status) = 0;
    // Appends the turn and moves its session's count and last activity, in one transaction.
    virtual CoreResult<void> insert_chat_turn(const ChatTurn& turn) = 0;
    virtual CoreResult<void> update_chat_turn(const ChatTurn& turn) = 0;
    virtual CoreResult<std::vector<ChatTurn>> list_chat_turns(std::string_view session_id) = 0;

    // Cloud sync cursors
    // The kind's pull cursor; 0 when the kind has no row.
    virtual CoreResult<int64_t> get_sync_cursor(std::string_view kind) = 0;
    // An absent last push keeps the stored one.
    virtual CoreResult<void> set_sync_cursor(std::string_view kind, int64_t pull_cursor_ms,
                                             std::optional<int64_t> last_push_ms, const Timestamp& updated_at) = 0;
    virtual CoreResult<std::vector<CloudSyncState>> list_sync_state() = 0;

    // Single-row look-ups beside the listings, for callers that would otherwise list a whole table to
    // find one record; each returns exactly what the listing would hold for that id.
    virtual CoreResult<std::optional<ChatSession>> get_chat_session(std::string_view id) = 0;

    // Write batch: runs `body`, which calls this store's operations on the calling thread, as one unit
    // that commits once at its end (one sync round's intake and cursor save, say, instead of a commit
    // per write).
    //   - `body` failing undoes everything it wrote; so does a failed final commit.
    //   - An operation inside that fails undoes only its own writes and returns its error as usual;
    //     `body` decides whether to go on. A store may hold a batch's audit entries and write them
    //     together later in the batch; one of those that cannot be written fails the whole batch.
    //   - Other threads' operations wait until the batch ends, and then see all of it or none of it.
    //     Keep a batch short, and never wait inside `body` for another thread that uses the store.
    //   - write_batch called again from inside `body` nests: the inner batch is a savepoint of the
    //     outer one (its failure undoes only itself) and commits with the outer one.
    //   - A process killed mid-batch leaves the store as it was before the batch.
    virtual CoreResult<void> write_batch(const std::function<CoreResult<void>()>& body) = 0;

    // ---- What a background tick or a sync round acts on, read without the rows it would pass over
    // (answered asks, reviewed candidates, delivered reminders pile up over the years). Each returns
    // exactly the rows of the full listing that pass its filter, in the listing's order; a store
    // without a cheaper way filters the full listing.
    // The asks still open (pending or bubble shown), newest first.
    virtual CoreResult<std::vector<AgentAsk>> list_open_agent_asks();
    // The rule and memory candidates with this status, newest first.
    virtual CoreResult<std::vector<RuleCandidate>> list_rule_candidates_with_status(RuleCandidateStatus status);
    virtual CoreResult<std::vector<MemoryCandidate>> list_memory_candidates_with_status(MemoryCandidateStatus status);
    // The bubble reminders still to go out (pending or failed, with fewer than `retry_limit` retries
    // behind them) whose mail has no reminder on `channel`, newest scheduled first, equal times in the
    // order stored.
    virtual CoreResult<std::vector<ReminderTask>> list_bubble_reminders_missing_on(ReminderChannel channel,
                                                                                   uint32_t retry_limit);
    // ---- end of the tick's reads

    // ---- The reminders a dispatch may still try, read without the failed ones whose retries are used
    // up (they stay failed, and pile up over the years). Each gives exactly the rows of the full read that
    // pass its filter, in that read's order; a store without a cheaper way filters the full read.
    // The due reminders (see list_due_reminders) with fewer than `retry_limit` retries behind them.
    virtual CoreResult<std::vector<ReminderTask>> list_due_reminders_to_try(const Timestamp& now,
                                                                            uint32_t retry_limit);
    // ---- end of the reminders a dispatch may still try
    // ---- What the cold-start proposals read of the rule candidates
    // The senders the rule candidates' drafts name, as written, each distinct text once and in no set
    // order: exactly the present `draft.predicate.sender` values of the full listing, without decoding
    // the candidates. A store without a cheaper way takes them from the full listing.
    virtual CoreResult<std::vector<std::string>> list_rule_candidate_senders();
    // ---- end of the cold-start proposals' reads
    // ---- What the candidate screens page through, read without the rows before and after the page
    // The rule candidates with `status` made by `origin`, from `offset` on, at most `limit`; `total` counts
    // them all. With `after_id` naming a stored candidate of the kind (of any status: it may have been
    // reviewed since), the page starts right after it in the listing's order instead. A store without a
    // cheaper way pages the full listing.
    virtual CoreResult<RuleCandidatePage> list_rule_candidate_page(RuleCandidateStatus status, CandidateOrigin origin,
                                                                   uint64_t offset, uint64_t limit,
                                                                   const std::optional<std::string>& after_id = {});
    virtual CoreResult<AssignmentCandidatePage> list_assignment_candidate_page(
        AssignmentCandidateStatus status, uint64_t offset, uint64_t limit,
        const std::optional<std::string>& after_id = {});
    // ---- end of the candidate pages

    // ---- What the snapshot shows of tables that grow with the mailbox, read without the rows it leaves
    // out. Each returns exactly what its default below works out from the full listing.
    // The newest `limit` thread lines by last change whose state is not `excluded`, newest first (equal
    // times by id, see `thread_line_newer`).
    virtual CoreResult<std::vector<ThreadLine>> list_newest_thread_lines_except(ThreadLineState excluded,
                                                                                uint64_t limit);
    // How many thread lines are in `state`.
    virtual CoreResult<uint64_t> count_thread_lines(ThreadLineState state);
    // Every rule's recorded hits (see `insert_rule_hit_event`), by rule id; a rule without any is left out.
    virtual CoreResult<std::unordered_map<std::string, uint64_t>> count_rule_hits_by_rule();
    // The recorded hits at or after `since`, in the full listing's order (newest first).
    virtual CoreResult<std::vector<RuleHitEvent>> list_rule_hit_events_since(const Timestamp& since);
    // The decision items still pending and those created at or after `since`, newest first (see
    // `decision_item_newer`).
    virtual CoreResult<std::vector<DecisionItem>> list_decision_items_pending_or_since(const Timestamp& since);
    // Every stored AI run's figures, by tier (see `harness_run_totals_of`).
    virtual CoreResult<HarnessRunTotals> harness_run_totals();
    // The runs started at or after `since` and every run never started, in the full listing's order
    // (`list_harness_runs`: newest start first, the never started last).
    virtual CoreResult<std::vector<HarnessRun>> list_harness_runs_started_since(const Timestamp& since);
    // The first `limit` runs with a start in the full listing's order, only of `task_type` when given.
    virtual CoreResult<std::vector<HarnessRun>> list_newest_started_harness_runs(uint64_t limit,
                                                                                 std::optional<HarnessTaskType> task_type);
    // The stored ones of the given runs, in the order asked (a missing id is left out).
    virtual CoreResult<std::vector<HarnessRun>> list_harness_runs_by_id(std::span<const std::string> ids);
    // ---- end of the snapshot's reads

    // ---- What the snapshot reads of the mail itself, without the rows or days it leaves out. Each
    // returns exactly what its default below works out from the full reads.
    // The newest `limit` mail events in the pages' order (`list_mail_event_page`: newest received first,
    // equal times in the order stored); the first `with_bodies` of them whole, as `get_mail_event` gives
    // them, the rest without their bodies. With `max_body_bytes`, one of the first whose bodies take more
    // than that many bytes as stored (the JSON text of its body members) comes without them as well, so
    // that one outsized mail never loads for a list that would not show it.
    virtual CoreResult<std::vector<MailEvent>> list_newest_mail_events(
        uint64_t limit, uint64_t with_bodies, std::optional<uint64_t> max_body_bytes = std::nullopt);
    // The day tallies of `since_day` (YYYY-MM-DD) and later as `list_mail_day_tallies` gives them, and the
    // earlier days summed into one tally per mailbox, decision and flags whose `day` is empty; ordered as
    // `list_mail_day_tallies` orders them.
    virtual CoreResult<std::vector<MailDayTally>> list_mail_day_tallies_folded_before(std::string_view since_day);
    // The mail taken in on `since_day` (YYYY-MM-DD) or later, counted by the UTC date it was stored (its
    // created_at) instead of the date it was received, as `mail_scan_day_tallies_of` gives them: what the
    // program scanned on each day, whenever the mail itself was sent.
    virtual CoreResult<std::vector<MailDayTally>> list_mail_scan_day_tallies_since(std::string_view since_day);
    // ---- end of what the snapshot reads of the mail

    // ---- What the dashboard's drill-downs count over tables that grow with the mailbox, read without
    // the rows they count (see "Day counts" above). Each returns exactly what its default below works
    // out from the full listing.
    // The recorded hits dated `since_day` or later, by rule and UTC date.
    virtual CoreResult<std::vector<RuleHitDayCount>> count_rule_hits_by_day(std::string_view since_day);
    // The runs dated `since_day` or later, by date, task kind and the flags.
    virtual CoreResult<std::vector<HarnessRunDayCount>> count_harness_runs_by_day(std::string_view since_day);
    // The runs of `task_type` with a date, by tier used.
    virtual CoreResult<HarnessRunTierCounts> count_dated_harness_runs_by_tier(HarnessTaskType task_type);
    // The reminders with `status` scheduled on `since_day` or later, by UTC date of the schedule.
    virtual CoreResult<std::vector<ReminderDayCount>> count_reminders_by_day(ReminderStatus status,
                                                                             std::string_view since_day);
    // ---- end of the drill-downs' reads

    // ---- What the snapshot and the first tick read of the agent's tables that grow with time (answered
    // asks, sent messages, fired wakeups and reviewed candidates pile up), without the rows they leave
    // out. Each returns exactly the rows of the full listing that pass its filter, in the listing's order
    // (see the order functions below); a store without a cheaper way filters the full listing.
    // The asks still open (pending or bubble shown), and those whose answer time (without one, their
    // bubble time; without that, their creation) is at or after `since`.
    virtual CoreResult<std::vector<AgentAsk>> list_agent_asks_open_or_since(const Timestamp& since);
    // The first `limit` outgoing messages of the full listing.
    virtual CoreResult<std::vector<OutgoingMessage>> list_newest_outgoing_messages(uint64_t limit);
    // The wakeups still pending, and those fired at or after `since`.
    virtual CoreResult<std::vector<AgentWakeup>> list_agent_wakeups_pending_or_fired_since(const Timestamp& since);
    // The memory candidates still pending, and the rejected ones reviewed (without a review time,
    // created) at or after `since`.
    virtual CoreResult<std::vector<MemoryCandidate>> list_memory_candidates_pending_or_rejected_since(
        const Timestamp& since);
    // Every stored notification counted by sender and reaction, and every memory candidate by status and
    // kind (see notification_response_counts_of, memory_candidate_counts_of).
    virtual CoreResult<std::vector<NotificationResponseCount>> count_notification_responses();
    virtual CoreResult<std::vector<MemoryCandidateCount>> count_memory_candidates();
    // The reminders of these mails; the first `limit` of the full listing (latest scheduled first, equal
    // times in the order stored); those scheduled at or after `since`; how many there are of each status
    // (a status without any left out).
    virtual CoreResult<std::vector<ReminderTask>> list_reminder_tasks_for_events(std::span<const std::string> event_ids);
    virtual CoreResult<std::vector<ReminderTask>> list_newest_reminder_tasks(uint64_t limit);
    virtual CoreResult<std::vector<ReminderTask>> list_reminder_tasks_scheduled_since(const Timestamp& since);
    virtual CoreResult<std::map<ReminderStatus, uint64_t>> count_reminder_tasks_by_status();
    // One page of the reminders: latest scheduled first, equal times by id; of one status or of all;
    // those after `after` (a task's scheduled time and id) in that order when given, so that a page
    // goes on where the one before ended whatever was added or removed meanwhile.
    virtual CoreResult<std::vector<ReminderTask>> list_reminder_task_page(std::optional<ReminderStatus> status,
                                                                          const std::optional<ReminderPageKey>& after,
                                                                          uint64_t limit);
    // ---- end of the agent tables' reads

    // The runs of one mail event, and those of one task kind, input and status, each in the full
    // listing's order, read without the other runs.
    virtual CoreResult<std::vector<HarnessRun>> list_harness_runs_for_event(std::string_view event_id);
    virtual CoreResult<std::vector<HarnessRun>> list_harness_runs_for_input(HarnessTaskType task_type,
                                                                            std::string_view input_hash,
                                                                            HarnessRunStatus status);
};

}  // namespace pellora::core
