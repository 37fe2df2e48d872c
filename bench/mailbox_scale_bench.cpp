// What one click costs as the mailbox grows: over a file store built by the sync's own intake at 10,000,
// 50,000 and 100,000 stored mails, the snapshot (built and written as the command sends it), one inbox
// page past the snapshot's window, a search through the full-text index, the first background tick
// after start (a fresh service on the same file; the account is paused, so the tick syncs nothing) and
// the tick of every later minute (on a service that has ticked, with nothing written since).
// Beside them what start-up and search cost: the start-up body refetch's look for mail without a body
// (the account keeps bodies and every mail has one, so it finds none and fetches nothing), a common term
// in English and in Chinese (its count and first page of 100 inbox rows), a page 10,000 rows deep by key
// (the row before it named) and by offset, and the common term's page 10,000 rows deep by key; their
// growth is divided by the smallest store that holds a full page that deep.
//
// When notmuch and its Python bindings (Debian's notmuch and python3-notmuch2) are installed, the same
// mail is written as a maildir and indexed by `notmuch new` once per size (kept beside the store), and a
// warm notmuch (a process of its own that keeps the database open) is asked for the same terms as we are:
// the common ones, two letters, two Chinese characters, a rare thread number, a rare subject and a term no
// mail holds, each its count and newest 100 messages. Both sides are timed alike: the CPU time of one
// query on the same clock, each term once per round on each side, the two sides one after the other term
// by term, a round not counted first, then the medians of PELLORA_BENCH_ROUNDS rounds (default 7), with
// both counts. notmuch splits Chinese text into words
// only when indexed (and queried) with XAPIAN_CJK_NGRAM set: the Chinese terms are compared with a second
// index made so over the same files (the table says when none could be made). notmuch finds words where
// we find any substring, so its count for two letters is smaller.
//
// The store: generated RFC 822 messages (multipart text and HTML bodies of 1-4 KB, threads of replies,
// newsletters, system notices, deadline and invoice mail) parsed by the same MIME code as a fetch, taken
// in rounds of 50 through PelCore::process_header inside one write batch with the cursor, as a sync round
// does; after each round the decision extraction of the new mail, and every 100 rounds the cold-start rule
// proposals and their approval asks. Active thread lines are written for the reply threads, and AI runs,
// rule hits and decision items in proportion to the mail (see enrich_store), and asks, outgoing messages,
// notifications, wakeups and memory candidates (see enrich_store_with_agent_records) and reminders. Building
// 100,000 mails takes minutes: the files are kept under PELLORA_BENCH_DIR (default
// /tmp/pellora-mailbox-scale) and reused by later runs.
//
// Prints, per size and operation, the wall time and the process CPU time per run (Google Benchmark's
// table; the summary gives the medians over every timed run, and the least CPU time, which other load
// on the machine can only raise), the bytes of reply text, and the peak resident memory an operation
// adds on top of an opened service, measured in a fresh process of its own; then the ratio of 100,000
// to 10,000 for each and the core count; then the search beside notmuch, and what the commands each of
// the five screens sends as it opens cost on every size and on an empty store, timed the same way (per
// round each screen once on each store). PELLORA_BENCH_SIZES="10000,50000" changes the sizes. On a
// shared machine single runs scatter widely: --benchmark_repetitions=N adds runs to the medians.
// --stores-only builds the stores (and the empty one) and times nothing.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "credential.hpp"
#include "dto/codec.hpp"
#include "dto/mailboxes.hpp"
#include "dto/snapshot.hpp"
#include "service/agent/steps.hpp"
#include "service/pipeline/ai_pipeline.hpp"
#include "service/mail/imap_fetch.hpp"
#include "service/mail/imap_fetch/mime.hpp"
#include "service/core/pel_app.hpp"
#include "service/pipeline/steps.hpp"

namespace pellora::app::bench {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::abort();
}

template <class T>
T must(T r) {
    if (!r) die(r.error().display());
    return r;
}

std::vector<size_t> sizes() {
    std::vector<size_t> out;
    const char* env = std::getenv("PELLORA_BENCH_SIZES");
    std::stringstream in(env ? env : "10000,50000,100000");
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty()) out.push_back(std::stoul(part));
    return out;
}

fs::path bench_dir() {
    const char* env = std::getenv("PELLORA_BENCH_DIR");
    fs::path dir = env ? env : "/tmp/pellora-mailbox-scale";
    fs::create_directories(dir);
    return dir;
}

fs::path store_file(size_t mails) { return bench_dir() / fmt::format("mailbox-{}.sqlite3", mails); }

constexpr std::string_view kMailbox = "mailbox_scale";
// The newest generated mail; every next one a quarter of an hour older.
constexpr int64_t kNewest = 1772352000;  // 2026-03-01T08:00:00Z

const char* const kSenders[] = {
    "王珊 <wang.shan@partner.example>",      "Chen Li <chen.li@client.example>",
    "财务部 <finance@corp.example>",         "Weekly Digest <digest@newsletter.example>",
    "系统通知 <noreply@notify.example>",      "Marketing <promo@shop.example>",
    "Ops Alerts <alerts@ops.example>",       "李娜 <li.na@team.example>",
};

std::string paragraph(size_t i) {
    static const char* const kLines[] = {
        "请在周五前确认预算表并回复，我们需要在下周一提交给委员会。\n",
        "Please review the attached draft report and send your comments by Thursday.\n",
        "本周项目进展：接口联调完成，测试覆盖率提升到百分之八十。\n",
        "Your invoice INV-{} is ready. The amount due is 1,280.00 and the due date is the 15th.\n",
        "会议纪要：一、预算调整；二、人员安排；三、下阶段目标。\n",
    };
    std::string out;
    const size_t target = 1024 + (i * 7919) % (3 * 1024);
    for (size_t k = 0; out.size() < target; ++k) out += fmt::format(fmt::runtime(kLines[(i + k) % 5]), i);
    return out;
}

// One generated message as a server would send it; every 20th mail starts a thread that the next few
// replies (same subject with "Re:", In-Reply-To) continue.
std::string raw_message(size_t i) {
    const size_t thread = i / 20;
    const bool reply = i % 20 != 0 && i % 20 < 5;
    const std::string sender = kSenders[(i * 5 + i / 7) % std::size(kSenders)];
    // "第{}期" closes the number, so that a search for one thread's number finds that thread alone at
    // every size ("#400" would also find #4000 to #4009 once there are 80,000 mails).
    std::string subject = reply ? fmt::format("Re: 项目评审 第{}期", thread) : fmt::format("项目评审 第{}期", thread);
    if (i % 20 >= 5) subject = fmt::format("{} {}", i % 3 ? "周报" : "Invoice", i);
    const int64_t when = kNewest - static_cast<int64_t>(i) * 900;
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const core::CivilTime c = core::Timestamp::from_unix(when).value().civil();
    const std::string date =
        fmt::format("{} {} {} {:02}:{:02}:{:02} +0000", c.day, kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
    const std::string text = paragraph(i);
    std::string html = "<html><body>";
    for (size_t p = 0; p < text.size(); p += 400) html += "<p>" + text.substr(p, 400) + "</p>";
    html += "</body></html>";
    std::string out = fmt::format(
        "From: {}\r\nTo: me@example.com\r\nSubject: {}\r\nDate: {}\r\nMessage-ID: <m{}@bench.example>\r\n", sender,
        subject, date, i);
    if (reply) out += fmt::format("In-Reply-To: <m{}@bench.example>\r\n", thread * 20);
    out += "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"b\"\r\n\r\n";
    out += "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + text;
    out += "\r\n--b\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + html;
    out += "\r\n--b--\r\n";
    return out;
}

std::shared_ptr<PelApp> open_app(const fs::path& file) {
    auto app = PelApp::create(
        {.db_path = file, .credential_store = std::make_shared<core::InMemoryCredentialStore>()});
    if (!app) die(app.error().display());
    return *app;
}

// The store of `mails` messages, built once through the sync's intake and kept for later runs.
fs::path built_store(size_t mails) {
    const fs::path file = store_file(mails);
    const fs::path done = fs::path(file).concat(".done");
    if (fs::exists(done)) return file;
    fs::remove(file);
    const auto started = std::chrono::steady_clock::now();
    auto app = open_app(file);
    core::CoreStorage& store = *app->storage();
    core::MailboxAccount account = core::MailboxAccount::create(core::MailProvider::Imap, "me@example.com", "我",
                                                                core::MailAuthType::Password, std::nullopt);
    account.id = std::string(kMailbox);
    account.imap_host = "127.0.0.1";
    account.status = core::MailboxStatus::Connected;
    must(store.upsert_mailbox_account(account));
    EventBackedBodyAccessor accessor(app->storage());
    std::map<size_t, std::vector<std::string>> threads;  // thread -> event ids
    constexpr size_t kRound = 50;
    // The oldest mail first, as UIDs grow.
    for (size_t round = 0; round * kRound < mails; ++round) {
        std::vector<ImapFetchedMessage> messages;
        for (size_t k = 0; k < kRound && round * kRound + k < mails; ++k) {
            const size_t uid = round * kRound + k + 1;
            const size_t i = mails - uid;  // i = 0 is the newest
            auto parsed = ParsedMessage::parse(raw_message(i));
            if (!parsed) die(parsed.error());
            messages.push_back(imap_message_from_parsed(account, static_cast<uint32_t>(uid), *parsed));
            messages.back().header.uid_validity = 1;
        }
        auto fetcher = StaticBodyFetcher::from_intake(messages);
        std::vector<core::ProcessedMail> fresh;
        must(store.write_batch([&]() -> core::CoreResult<void> {
            for (const auto& m : messages) {
                auto processed = app->core().process_header(m.header, fetcher, accessor);
                if (!processed) return std::unexpected(processed.error());
                const size_t i = mails - std::stoul(m.header.message_uid);
                if (i % 20 < 5) threads[i / 20].push_back(processed->event.id);
                fresh.push_back(std::move(*processed));
            }
            account.last_seen_uid = messages.back().header.message_uid;
            account.uid_validity = 1;
            return store.upsert_mailbox_account(account);
        }));
        for (const auto& p : fresh) (void)PipelineSteps::extract_decision_after_classification(*app, p);
        if (round % 100 == 99) must(AgentSteps::propose_cold_start_rule_candidates(*app));
    }
    must(AgentSteps::propose_cold_start_rule_candidates(*app));
    must(AgentSteps::ensure_candidate_agent_asks(*app));
    must(store.write_batch([&]() -> core::CoreResult<void> {
        for (const auto& [thread, members] : threads) {
            if (members.size() < 2) continue;
            core::ThreadLine line = core::ThreadLine::active(fmt::format("项目评审 第{}期", thread), "等待确认",
                                                             core::ThreadUrgency::Calm, members, "run_bench");
            // Threads older than the newest 200 were settled long ago.
            if (thread >= 200) line.state = core::ThreadLineState::Archived;
            if (auto r = store.insert_thread_line(line); !r) return r;
        }
        return {};
    }));
    account.status = core::MailboxStatus::Paused;  // the measured ticks sync nothing
    must(store.upsert_mailbox_account(account));
    app.reset();
    std::ofstream(done) << "ok\n";
    std::printf("built %zu mails in %.0f s (%s)\n", mails,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                file.string().c_str());
    return file;
}

// Every stored mail's id, sorted; the enrichments spread their records over them.
std::vector<std::string> sorted_mail_ids(core::CoreStorage& store) {
    std::vector<std::string> ids;
    must(store.visit_mail_events_without_bodies([&](const core::MailEvent& e) { ids.push_back(e.id); }));
    std::sort(ids.begin(), ids.end());
    if (ids.empty()) die("no mail to enrich");
    return ids;
}

// Runs `add` once per file (the mark `<file><suffix>` beside it says it ran) over the opened service,
// its store and every mail's id, and logs what it added and how long it took.
void enrich_once(const fs::path& file, std::string_view suffix,
                 const std::function<std::string(PelApp&, core::CoreStorage&, const std::vector<std::string>&)>&
                     add) {
    const fs::path done = fs::path(file).concat(suffix);
    if (fs::exists(done)) return;
    const auto started = std::chrono::steady_clock::now();
    auto app = open_app(file);
    const std::string added = add(*app, *app->storage(), sorted_mail_ids(*app->storage()));
    app.reset();
    std::ofstream(done) << "ok\n";
    std::printf("enriched %s in %.0f s\n", added.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// What the assistant adds beside the mail over the mailbox's life, through the store's own writes and in
// proportion to the mail: a run of the AI harness per five mails (both tiers, several kinds, mostly
// succeeded, some failed, cache reads, degraded and escalated runs, estimated and reported usage), a rule
// hit per four mails over four rules, and a decision item per twenty mails (the newest 30 pending, the
// rest resolved or dismissed), each spread evenly back from the time it is added over as long as the
// mail spans (a quarter of an hour per mail), so that every month holds about as many as any other. Done
// once per file, after it is built; a file marked done before this existed gets it at its next run.
void enrich_store(size_t mails, const fs::path& file) {
    enrich_once(file, ".enriched",
                [&](PelApp& app, core::CoreStorage& store, const std::vector<std::string>& ids) {
    const RuleDraftDto drafts[] = {{"联系人", "promo@shop.example", "block", std::nullopt},
                                   {"关键词", "发票", "protect", std::nullopt},
                                   {"联系人", "digest@newsletter.example", "block", std::nullopt},
                                   {"关键词", "验证码", "protect", std::nullopt}};
    std::vector<std::string> rule_ids;
    for (const auto& d : drafts) {
        auto rule = app.add_rule(d);
        if (!rule) die(rule.error().display());
        rule_ids.push_back(rule->id);
    }
    const core::Timestamp now = core::time::now();
    const auto back = [&](int64_t seconds) { return now.sub_seconds(seconds).value(); };
    const core::HarnessTaskType tasks[] = {
        core::HarnessTaskType::ClassifyImportance, core::HarnessTaskType::ExtractDecisionItem,
        core::HarnessTaskType::SynthesizeThreadLine, core::HarnessTaskType::ReviewActiveItems,
        core::HarnessTaskType::ComposeReply};
    constexpr size_t kChunk = 2000;
    const size_t runs = mails / 5, hits = mails / 4, items = mails / 20;
    for (size_t from = 0; from < std::max({runs, hits, items}); from += kChunk) {
        must(store.write_batch([&]() -> core::CoreResult<void> {
            for (size_t k = from; k < from + kChunk; ++k) {
                if (k < runs) {
                    core::HarnessRun run = core::HarnessRun::queued(
                        {.event_id = ids[(k * 7) % ids.size()], .task_type = tasks[k % std::size(tasks)],
                         .access_level = core::HarnessAccessLevel::Header,
                         .input_hash = fmt::format("bench_input_{}", k), .output_schema = "bench"});
                    run.id = fmt::format("run_bench_{}", k);
                    run.status = k % 17 == 0 ? core::HarnessRunStatus::Failed : core::HarnessRunStatus::Succeeded;
                    if (run.status == core::HarnessRunStatus::Failed) run.error_code = "adapter_error";
                    core::HarnessRunCost& c = run.cost;
                    c.tier_used = k % 3 == 0 ? core::ModelTier::Capable : core::ModelTier::Fast;
                    c.model_used = c.tier_used == core::ModelTier::Capable ? "bench-large" : "bench-small";
                    c.input_tokens_uncached = 600 + k % 900;
                    c.input_tokens_cache_read = k % 4 == 0 ? 1200 + k % 300 : 0;
                    c.input_tokens_cache_write = k % 7 == 0 ? 300 : 0;
                    c.output_tokens = 120 + k % 250;
                    c.usage_source = k % 5 == 0 ? core::UsageSource::Estimated : core::UsageSource::Provider;
                    c.price_micros = (c.input_tokens_uncached + c.output_tokens * 4) *
                                     (c.tier_used == core::ModelTier::Capable ? 3 : 1);
                    if (k % 23 == 0) {
                        c.degraded_from_tier = core::ModelTier::Capable;
                        c.degrade_reason = "remote_model_unavailable";
                    }
                    if (k % 29 == 0) c.escalated_from_run_id = fmt::format("run_bench_{}", k + 1);
                    run.started_at = back(static_cast<int64_t>(k) * 4500);
                    run.finished_at = run.started_at->add_seconds(2).value();
                    if (auto r = store.insert_harness_run(run); !r) return r;
                }
                if (k < hits) {
                    core::RuleHitEvent hit = core::RuleHitEvent::create(rule_ids[k % rule_ids.size()],
                                                                        ids[(k * 11) % ids.size()]);
                    hit.hit_at = back(static_cast<int64_t>(k) * 3600);
                    if (auto r = store.insert_rule_hit_event(hit); !r) return r;
                }
                if (k < items) {
                    core::DecisionItem item = core::DecisionItem::pending(
                        ids[(k * 13) % ids.size()], "请确认预算表", "请在周五前确认预算表",
                        core::DecisionUrgency::Normal, std::nullopt, fmt::format("run_bench_{}", k));
                    item.created_at = back(static_cast<int64_t>(k) * 18000);
                    if (k >= 30) {
                        if (k % 3) item.resolve(); else item.dismiss();
                        item.resolved_at = item.created_at.add_seconds(3600).value();
                    }
                    if (auto r = store.insert_decision_item(item); !r) return r;
                }
            }
            return {};
        }));
    }
        return fmt::format("{} mails with {} runs, {} rule hits, {} decision items", mails, runs, hits, items);
    });
}

// What the agent adds beside the mail over the mailbox's life, in proportion to it and spread back over the
// same span as the runs: an ask per twenty mails (the newest 12 open, the rest answered, dismissed,
// expired or superseded), an outgoing message per twenty-five (sent, the newest five drafts), a
// notification per four (most answered by opening, dismissing or letting them time out, over 40 senders,
// so that the newest month holds groups the notification aggregator judges), a fired wakeup per ten and
// 30 pending ones a year ahead (so that no tick fires them), and a memory candidate per ten (the newest
// 20 pending, the rest approved or rejected; the rejected ones made by the notification aggregator).
// Done once per file, after the first enrichment (a mark of its own, so a file enriched before gets it
// at its next run).
void enrich_store_with_agent_records(size_t mails, const fs::path& file) {
    enrich_once(file, ".enriched-agent",
                [&](PelApp&, core::CoreStorage& store, const std::vector<std::string>& ids) {
    const core::Timestamp now = core::time::now();
    const auto back = [&](int64_t seconds) { return now.sub_seconds(seconds).value(); };
    const auto ahead = [&](int64_t seconds) { return now.add_seconds(seconds).value(); };
    constexpr size_t kChunk = 2000;
    const size_t asks = mails / 20, outgoing = mails / 25, notifications = mails / 4, wakeups = mails / 10,
                 candidates = mails / 10;
    const core::AskStatus closed[] = {core::AskStatus::Answered, core::AskStatus::Answered, core::AskStatus::Dismissed,
                                      core::AskStatus::Expired, core::AskStatus::Superseded};
    const core::NotificationUserAction actions[] = {
        core::NotificationUserAction::Opened, core::NotificationUserAction::Dismissed,
        core::NotificationUserAction::Timeout, core::NotificationUserAction::Opened,
        core::NotificationUserAction::Snoozed};
    for (size_t from = 0; from < notifications; from += kChunk) {
        must(store.write_batch([&]() -> core::CoreResult<void> {
            for (size_t k = from; k < from + kChunk; ++k) {
                if (k < asks) {
                    core::AgentAsk ask;
                    ask.id = fmt::format("ask_bench_{}", k);
                    ask.kind = core::AskKind::Clarification;
                    ask.question = fmt::format("这封邮件需要回复吗？#{}", k);
                    ask.context_refs.push_back({core::ContextKind::Event, ids[(k * 17) % ids.size()], std::nullopt});
                    ask.created_at = back(static_cast<int64_t>(k) * 18000);
                    if (k >= 12) {
                        ask.status = closed[k % std::size(closed)];
                        ask.bubble_shown_at = ask.created_at.add_seconds(60).value();
                        if (ask.status == core::AskStatus::Answered) {
                            ask.answered_at = ask.created_at.add_seconds(600).value();
                            ask.answered_with = core::AskAnswer{"ack", std::nullopt, core::AnswerChannel::Bubble};
                        }
                    }
                    if (auto r = store.upsert_agent_ask(ask); !r) return r;
                }
                if (k < outgoing) {
                    core::OutgoingMessage m;
                    m.id = fmt::format("outgoing_bench_{}", k);
                    m.mailbox_id = std::string(kMailbox);
                    m.source_event_id = ids[(k * 19) % ids.size()];
                    m.subject = fmt::format("回复：项目评审 第{}期", k);
                    m.body_text = "收到，我周五前确认预算表。\n\n谢谢";
                    m.recipients_to = {fmt::format("colleague{}@example.com", k % 30)};
                    m.created_at = back(static_cast<int64_t>(k) * 22500);
                    m.updated_at = m.created_at.add_seconds(120).value();
                    if (k >= 5) {
                        m.status = core::OutgoingStatus::Sent;
                        m.sent_at = m.updated_at;
                    }
                    if (auto r = store.upsert_outgoing_message(m); !r) return r;
                }
                if (k < notifications) {
                    core::NotificationEvent e = core::NotificationEvent::create(
                        fmt::format("reminder_bench_{}", k), ids[(k * 23) % ids.size()], std::string(kMailbox),
                        fmt::format("sender{}@example.com", k % 40), "bubble", std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt);
                    e.id = fmt::format("notify_bench_{}", k);
                    e.shown_at = back(static_cast<int64_t>(k) * 3600);
                    e.created_at = e.shown_at;
                    if (k >= 3) {
                        e.user_action = actions[k % std::size(actions)];
                        e.responded_at = e.shown_at.add_seconds(30).value();
                    }
                    if (auto r = store.insert_notification_event(e); !r) return r;
                }
                if (k < wakeups) {
                    const bool pending = k < 30;
                    core::AgentWakeup w = core::AgentWakeup::deterministic(
                        core::WakeupKind::DeadlineCheck, core::WakeupTargetKind::DecisionItem,
                        fmt::format("item_bench_{}", k),
                        pending ? ahead(365 * 86400 + static_cast<int64_t>(k) * 3600)
                                : back(static_cast<int64_t>(k) * 9000),
                        "deadline check", 0);
                    w.id = fmt::format("wakeup_bench_{}", k);
                    w.created_at = pending ? now : w.wake_at.sub_seconds(86400).value();
                    if (!pending) w.mark_fired(w.wake_at);
                    if (auto r = store.upsert_agent_wakeup(w); !r) return r;
                }
                if (k < candidates) {
                    core::MemoryCandidate c;
                    c.id = fmt::format("memory_candidate_bench_{}", k);
                    c.event_id = ids[(k * 29) % ids.size()];
                    c.kind = core::MemoryKind::Contact;
                    c.title = fmt::format("联系人 sender{}@example.com", k % 40);
                    c.summary = "常来往的联系人";
                    c.confidence = 0.6f;
                    c.created_by_run_id = k % 4 == 0 ? "aggregator:notify_response_v1" : fmt::format("run_bench_{}", k);
                    c.created_at = back(static_cast<int64_t>(k) * 9000);
                    if (k >= 20) {
                        c.status = k % 4 == 0 || k % 3 == 0 ? core::MemoryCandidateStatus::Rejected
                                                            : core::MemoryCandidateStatus::Approved;
                        c.reviewed_at = c.created_at.add_seconds(3600).value();
                    }
                    if (auto r = store.insert_memory_candidate(c); !r) return r;
                }
            }
            return {};
        }));
    }
        return fmt::format("{} mails with {} asks, {} outgoing, {} notifications, {} wakeups, {} memory candidates",
                           mails, asks, outgoing, notifications, wakeups, candidates);
    });
}

// A reminder per ten mails, each on a mail of its own: sent, failed or dismissed, spread back over the
// mailbox's span, the newest 20 pending a year ahead (so that no tick delivers them). Done once per file,
// after the other enrichments (a mark of its own).
void enrich_store_with_reminders(size_t mails, const fs::path& file) {
    enrich_once(file, ".enriched-reminders",
                [&](PelApp&, core::CoreStorage& store, const std::vector<std::string>& ids) {
    const core::Timestamp now = core::time::now();
    const size_t reminders = mails / 10;
    const core::ReminderStatus settled[] = {core::ReminderStatus::Sent, core::ReminderStatus::Sent,
                                            core::ReminderStatus::Failed, core::ReminderStatus::Dismissed};
    constexpr size_t kChunk = 2000;
    for (size_t from = 0; from < reminders; from += kChunk) {
        must(store.write_batch([&]() -> core::CoreResult<void> {
            for (size_t k = from; k < std::min(reminders, from + kChunk); ++k) {
                core::ReminderTask t;
                t.id = fmt::format("reminder_bench_{}", k);
                t.event_id = ids[(k * 10) % ids.size()];
                t.title = "截止提醒";
                t.body = "请在周五前确认预算表";
                t.status = k < 20 ? core::ReminderStatus::Pending : settled[k % std::size(settled)];
                t.scheduled_at = k < 20 ? now.add_seconds(365 * 86400 + static_cast<int64_t>(k) * 60).value()
                                        : now.sub_seconds(static_cast<int64_t>(k) * 9000).value();
                if (t.status == core::ReminderStatus::Sent) t.sent_at = t.scheduled_at;
                // A failed reminder of long ago has used up its retries, as in a store that has run for
                // years; one that could still retry would be due, and the first tick would deliver them all
                // at once, on one day.
                if (t.status == core::ReminderStatus::Failed) t.retry_count = core::CoreConfig{}.reminder_retry_limit;
                t.created_at = t.scheduled_at;
                t.updated_at = t.scheduled_at;
                if (auto r = store.insert_reminder_task(t); !r) return r;
            }
            return {};
        }));
    }
        return fmt::format("{} mails with {} reminders", mails, reminders);
    });
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Operations over an opened service; each gives the bytes of its reply text.
using Operation = std::function<size_t(std::shared_ptr<PelApp>&, const fs::path&)>;

template <class T>
size_t reply_bytes(const AppResult<T>& r) {
    if (!r) die(r.error().display());
    auto text = reply_text(*r);
    if (!text) die(text.error().message);
    return text->size();
}

// Terms every generated mail holds, in its preview.
constexpr std::string_view kCommonTerms[] = {"report", "预算表"};

// A term searched beside notmuch; `op` names the figures it is kept under, `cjk`: notmuch needs its CJK
// n-gram index to find it.
struct SearchedTerm {
    std::string_view op;
    std::string_view term;
    bool cjk;
};

// The total of the last page an operation read, by operation; run_operation keeps it per size.
std::map<std::string, uint64_t> g_last_total;

// An inbox page query; the fields not named keep their defaults.
DecisionPageQuery inbox_query(std::string search = {}, uint64_t offset = 0, uint64_t limit = 0,
                              std::optional<std::string> after_id = std::nullopt,
                              std::optional<std::string> mailbox_id = std::nullopt) {
    DecisionPageQuery q;
    q.filter = "inbox";
    q.mailbox_id = std::move(mailbox_id);
    q.search = std::move(search);
    q.offset = offset;
    q.limit = limit;
    q.after_id = std::move(after_id);
    return q;
}

size_t search_page(std::shared_ptr<PelApp>& app, std::string_view op, std::string_view term) {
    auto page = app->decision_page({.filter = "inbox", .mailbox_id = std::nullopt, .search = std::string(term),
                                    .offset = 0, .limit = 0, .after_id = std::nullopt});
    if (page) g_last_total[std::string(op)] = page->total;
    return reply_bytes(page);
}
constexpr uint64_t kDeepRows = 10000;
// The rows of the inbox, and of the common term's search in it, per size: a deep page is a full page only
// where there are kDeepRows + 100 of them.
std::map<size_t, std::pair<uint64_t, uint64_t>> g_depth;

// The id of the inbox row just before row kDeepRows (with the search text `search`), read once per file
// before anything is timed (see main).
std::map<std::pair<fs::path, std::string>, std::string> g_deep_keys;
std::optional<std::string> deep_key(const fs::path& file, const std::string& search) {
    auto it = g_deep_keys.find({file, search});
    if (it == g_deep_keys.end()) return std::nullopt;
    return it->second;
}
void read_deep_keys(size_t mails, const fs::path& file) {
    auto app = open_app(file);
    const auto first_row = [&](std::string search) {
        return app->decision_page({.filter = "inbox", .mailbox_id = std::nullopt, .search = std::move(search),
                                   .offset = 0, .limit = 1, .after_id = std::nullopt});
    };
    auto inbox = first_row("");
    auto searched = first_row(std::string(kCommonTerms[0]));
    if (!inbox || !searched) die("cannot count the inbox");
    g_depth[mails] = {inbox->total, searched->total};
    for (const std::string& search : {std::string(), std::string(kCommonTerms[0])}) {
        auto page = app->decision_page({.filter = "inbox", .mailbox_id = std::nullopt, .search = search,
                                        .offset = kDeepRows - 1, .limit = 1, .after_id = std::nullopt});
        if (!page || page->rows.empty()) die("no row " + std::to_string(kDeepRows) + " for the deep pages");
        g_deep_keys[{file, search}] = page->rows.front().id;
    }
}

// ---- notmuch on the same mail

bool notmuch_installed() {
    return std::system("command -v notmuch >/dev/null 2>&1 && /usr/bin/python3 -c 'import notmuch2' >/dev/null 2>&1") ==
           0;
}

// The plain index, and the one made with XAPIAN_CJK_NGRAM set, which splits Chinese text into n-grams
// (without it notmuch finds no Chinese word inside a run of Chinese text).
fs::path notmuch_dir(size_t mails, bool ngram) {
    return bench_dir() / fmt::format("notmuch-{}{}", ngram ? "ngram-" : "", mails);
}
std::string notmuch_env(bool ngram) { return ngram ? "XAPIAN_CJK_NGRAM=1 " : ""; }

// The store's mail as a maildir indexed by `notmuch new`, made once per size and kind; false when that
// failed. The n-gram index reads the plain one's files through hard links.
bool notmuch_index(size_t mails, bool ngram) {
    const fs::path dir = notmuch_dir(mails, ngram);
    const fs::path done = dir / "indexed";
    if (fs::exists(done)) return true;
    fs::remove_all(dir);
    const fs::path maildir = dir / "mail";
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir / sub);
    for (size_t i = 0; i < mails; ++i) {
        const fs::path name = maildir / "cur" / fmt::format("m{}.bench:2,", i);
        std::error_code ec;
        if (ngram) fs::create_hard_link(notmuch_dir(mails, false) / "mail" / "cur" / name.filename(), name, ec);
        if (!ngram || ec) std::ofstream(name, std::ios::binary) << raw_message(i);
    }
    std::ofstream(dir / "config") << "[database]\npath=" << maildir.string()
                                  << "\n[user]\nname=Bench\nprimary_email=me@example.com\n[new]\ntags=inbox;\n"
                                     "[maildir]\nsynchronize_flags=false\n";
    const auto started = std::chrono::steady_clock::now();
    const int rc = std::system(fmt::format("{}NOTMUCH_CONFIG='{}' notmuch new --quiet >/dev/null 2>&1",
                                           notmuch_env(ngram), (dir / "config").string())
                                   .c_str());
    if (rc != 0) return false;
    std::ofstream(done) << "ok\n";
    std::printf("notmuch indexed %zu mails%s in %.0f s\n", mails, ngram ? " with CJK n-grams" : "",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return true;
}

// A warm notmuch in a process of its own: the database stays open, and each term written to it on a line
// is counted and its newest 100 messages read; it answers with the CPU milliseconds of that one query
// (the same clock as ours, CLOCK_PROCESS_CPUTIME_ID), the count and the rows read.
constexpr std::string_view kNotmuchPeer = R"(
import sys, time, notmuch2
db = notmuch2.Database(sys.argv[1], mode=notmuch2.Database.MODE.READ_ONLY, config=notmuch2.Database.CONFIG.EMPTY)
for line in sys.stdin:
    term = line.rstrip('\n')
    t0 = time.clock_gettime(time.CLOCK_PROCESS_CPUTIME_ID)
    n = db.count_messages(term)
    ids = []
    for m in db.messages(term, sort=notmuch2.Database.SORT.NEWEST_FIRST):
        ids.append((m.messageid, m.header('subject'), m.header('from')))
        if len(ids) == 100: break
    ms = (time.clock_gettime(time.CLOCK_PROCESS_CPUTIME_ID) - t0) * 1e3
    print(f"{ms:.4f} {n} {len(ids)}", flush=True)
)";

struct NotmuchFigure {
    double ms = 0;
    uint64_t count = 0;
};

class NotmuchPeer {
public:
    static std::unique_ptr<NotmuchPeer> start(size_t mails, bool ngram) {
        const fs::path script = bench_dir() / "notmuch_peer.py";
        std::ofstream(script) << kNotmuchPeer;
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) die("pipe");
        const std::string db = (notmuch_dir(mails, ngram) / "mail").string();
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            close(in[1]);
            close(out[0]);
            if (ngram) setenv("XAPIAN_CJK_NGRAM", "1", 1);
            execl("/usr/bin/python3", "python3", script.c_str(), db.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        auto peer = std::unique_ptr<NotmuchPeer>(new NotmuchPeer);
        peer->pid_ = pid;
        peer->to_ = fdopen(in[1], "w");
        peer->from_ = fdopen(out[0], "r");
        return peer;
    }
    ~NotmuchPeer() {
        if (to_) std::fclose(to_);
        if (from_) std::fclose(from_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    std::optional<NotmuchFigure> ask(std::string_view term) {
        std::fprintf(to_, "%.*s\n", static_cast<int>(term.size()), term.data());
        std::fflush(to_);
        NotmuchFigure f;
        unsigned long long count = 0, rows = 0;
        if (std::fscanf(from_, "%lf %llu %llu", &f.ms, &count, &rows) != 3) return std::nullopt;
        f.count = count;
        return f;
    }

private:
    NotmuchPeer() = default;
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

const std::map<std::string, Operation>& operations() {
    static const std::map<std::string, Operation> ops = {
        {"snapshot", [](std::shared_ptr<PelApp>& app, const fs::path&) { return reply_bytes(app->snapshot()); }},
        // The page the inbox reads first when its list runs past the snapshot's rows.
        {"inbox_page",
         [](std::shared_ptr<PelApp>& app, const fs::path&) {
             return reply_bytes(app->decision_page(inbox_query({}, 1000, 100)));
         }},
        // A term in one thread's subjects, whose mails sit past the snapshot's window at every size and
        // are the same mails at every size.
        {"search",
         [](std::shared_ptr<PelApp>& app, const fs::path&) {
             return reply_bytes(app->decision_page(inbox_query("第400期")));
         }},
        // What the start-up refetch does for a mailbox that keeps bodies: find the mail without one.
        {"startup_refetch",
         [](std::shared_ptr<PelApp>& app, const fs::path&) {
             return reply_bytes(app->refetch_mailbox_bodies(kMailbox));
         }},
        // A term in every generated mail, its count and the first page, as the inbox asks.
        {"search_common",
         [](std::shared_ptr<PelApp>& app, const fs::path&) {
             return search_page(app, "search_common", kCommonTerms[0]);
         }},
        {"search_common_zh",
         [](std::shared_ptr<PelApp>& app, const fs::path&) {
             return search_page(app, "search_common_zh", kCommonTerms[1]);
         }},
        // Two characters: shorter than the full-text index's pieces.
        {"search_two_letters",
         [](std::shared_ptr<PelApp>& app, const fs::path&) { return search_page(app, "search_two_letters", "Li"); }},
        {"search_two_zh",
         [](std::shared_ptr<PelApp>& app, const fs::path&) { return search_page(app, "search_two_zh", "预算"); }},
        // 10,000 rows deep: by key (the row before named, as the inbox pages) and by offset.
        {"deep_page_key",
         [](std::shared_ptr<PelApp>& app, const fs::path& file) {
             return reply_bytes(app->decision_page(inbox_query({}, kDeepRows, 100, deep_key(file, ""))));
         }},
        {"deep_page_offset",
         [](std::shared_ptr<PelApp>& app, const fs::path&) {
             return reply_bytes(app->decision_page(inbox_query({}, kDeepRows, 100)));
         }},
        {"deep_search_key",
         [](std::shared_ptr<PelApp>& app, const fs::path& file) {
             const std::string term(kCommonTerms[0]);
             return reply_bytes(app->decision_page(inbox_query(term, kDeepRows, 100, deep_key(file, term))));
         }},
        // A fresh service on the same file and its first tick.
        {"first_tick",
         [](std::shared_ptr<PelApp>& app, const fs::path& file) {
             app.reset();
             app = open_app(file);
             auto r = app->background_tick();
             if (!r) die(r.error().display());
             return r->size();
         }},
        // Every later minute's tick: the service has ticked before (see run_operation) and nothing was
        // written since.
        {"next_tick",
         [](std::shared_ptr<PelApp>& app, const fs::path&) {
             auto r = app->background_tick();
             if (!r) die(r.error().display());
             return r->size();
         }},
    };
    return ops;
}

// Per size and operation, the wall and CPU time of every timed run; the table prints their medians.
std::map<std::pair<std::string, size_t>, size_t> g_bytes;
std::map<std::pair<std::string, size_t>, std::vector<double>> g_seconds;
std::map<std::pair<std::string, size_t>, std::vector<double>> g_cpu;
std::map<std::pair<std::string, size_t>, uint64_t> g_counts;
std::map<std::pair<std::string, size_t>, long> g_peaks;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// What an operation needs done on the opened service before it is measured: the later minutes' tick
// follows two ticks, after which nothing is left to write.
void prepare(const std::string& name, PelApp& app) {
    if (name != "next_tick") return;
    for (int i = 0; i < 2; ++i)
        if (auto r = app.background_tick(); !r) die(r.error().display());
}

void run_operation(benchmark::State& state, const std::string& name, size_t mails) {
    const fs::path file = built_store(mails);
    auto app = open_app(file);
    const Operation& op = operations().at(name);
    size_t bytes = 0;
    double cpu = 0, wall = 0;
    const auto record = [&](double wall_s, double cpu_s) {
        wall += wall_s;
        cpu += cpu_s;
        g_seconds[{name, mails}].push_back(wall_s);
        g_cpu[{name, mails}].push_back(cpu_s);
    };
    prepare(name, *app);
    for (auto _ : state) {
        if (name == "first_tick") {
            // Only the tick is timed; opening the store is not.
            state.PauseTiming();
            app.reset();
            app = open_app(file);
            state.ResumeTiming();
            const double c0 = cpu_seconds();
            const auto t0 = std::chrono::steady_clock::now();
            auto r = app->background_tick();
            record(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu_seconds() - c0);
            if (!r) die(r.error().display());
            bytes = r->size();
            continue;
        }
        const double c0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        bytes = op(app, file);
        record(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu_seconds() - c0);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["cpu_ms"] = cpu / runs * 1e3;
    g_bytes[{name, mails}] = bytes;
    if (auto it = g_last_total.find(name); it != g_last_total.end()) g_counts[{name, mails}] = it->second;

}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"); -1 when it cannot be read.
long status_kib(std::string_view field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

constexpr std::string_view kPeakFlag = "--added-peak=";

// Run as `--added-peak=NAME:MAILS` in a fresh process: opens the service, sets the process's peak to
// what is resident now, runs the operation once and prints how far the peak rose. A fresh process,
// because a child forked from the benchmark's own would start with its parent's heap: memory the
// operation took from that heap's free space would raise no peak, and the figure would depend on what
// ran before.
int print_added_peak(std::string_view arg) {
    const size_t colon = arg.rfind(':');
    if (colon == std::string_view::npos) die("--added-peak=NAME:MAILS");
    const std::string name(arg.substr(0, colon));
    const size_t mails = std::stoul(std::string(arg.substr(colon + 1)));
    const fs::path file = built_store(mails);
    auto app = open_app(file);
    prepare(name, *app);
    // Writing 5 sets the peak resident size to the resident size now.
    if (!(std::ofstream("/proc/self/clear_refs") << "5")) die("cannot reset the peak resident size");
    const long before = status_kib("VmHWM");
    (void)operations().at(name)(app, file);
    std::printf("%ld\n", status_kib("VmHWM") - before);
    return 0;
}

// The peak resident memory an operation adds to an opened service, measured by a fresh process of this
// program (see print_added_peak).
long added_peak_kib(const std::string& name, size_t mails) {
    int fds[2];
    if (pipe(fds) != 0) die("pipe");
    const std::string arg = fmt::format("{}{}:{}", kPeakFlag, name, mails);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        execl("/proc/self/exe", "mailbox_scale_bench", arg.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[64];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) return -1;
    return std::stol(out);
}

// The ratio of the largest size to the smallest for each operation. A deep page is divided by the
// smallest store whose inbox (or search) holds a full page past kDeepRows: a smaller one answers with
// fewer rows, or none.
void print_growth(const std::vector<size_t>& measured) {
    if (measured.size() < 2) return;
    const size_t hi = measured.back();
    const auto deep_enough = [&](const std::string& name, size_t mails) {
        if (!name.starts_with("deep_")) return true;
        const auto [inbox, searched] = g_depth[mails];
        return (name == "deep_search_key" ? searched : inbox) >= kDeepRows + 100;
    };
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    const auto least = [](const std::vector<double>& v) { return v.empty() ? 0.0 : std::ranges::min(v); };
    std::printf("\nratio %zu / %zu (goal <= 1.2)\n", hi, measured.front());
    for (const auto& [name, op] : operations()) {
        if (!g_seconds.contains({name, hi})) continue;  // left out by a filter
        const auto lo = std::ranges::find_if(measured, [&](size_t m) { return m < hi && deep_enough(name, m); });
        if (lo == measured.end()) {
            std::printf("%-11s no store below %zu holds %llu rows: no ratio\n", name.c_str(), hi,
                        static_cast<unsigned long long>(kDeepRows + 100));
            continue;
        }
        const std::string over = *lo == measured.front() ? "" : fmt::format("  (over {}: the first store deep enough)", *lo);
        std::printf("%-11s wall %.2f  cpu %.2f  min cpu %.2f  bytes %.2f  added peak %.2f%s\n", name.c_str(),
                    ratio(median(g_seconds[{name, hi}]), median(g_seconds[{name, *lo}])),
                    ratio(median(g_cpu[{name, hi}]), median(g_cpu[{name, *lo}])),
                    ratio(least(g_cpu[{name, hi}]), least(g_cpu[{name, *lo}])),
                    ratio(static_cast<double>(g_bytes[{name, hi}]), static_cast<double>(g_bytes[{name, *lo}])),
                    ratio(static_cast<double>(g_peaks[{name, hi}]), static_cast<double>(g_peaks[{name, *lo}])),
                    over.c_str());
    }
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

int rounds() {
    const char* env = std::getenv("PELLORA_BENCH_ROUNDS");
    return env ? std::max(1, std::atoi(env)) : 7;
}

// The terms searched beside notmuch, as a user searches them: the common ones, two characters, a rare
// thread number, a rare subject and a term no mail holds.
constexpr SearchedTerm kComparedTerms[] = {
    {"search_common", kCommonTerms[0], false}, {"search_common_zh", kCommonTerms[1], true},
    {"search_two_letters", "Li", false},      {"search_two_zh", "预算", true},
    {"search_rare_zh", "第400期", true},       {"search_rare", "Invoice 9999", false},
    {"search_none", "zzqxjv", false},
};

// Our count and first page beside a warm notmuch's, CPU time of each single query on the same clock: per
// round every term once on each side, the two sides one after the other term by term, after a round that
// is not counted; the medians over the rounds and both counts. The Chinese terms are compared with the
// n-gram index (the plain one finds none of them).
void print_beside_notmuch(const std::vector<size_t>& measured, bool notmuch, bool ngram) {
    if (!notmuch) {
        std::printf("\nnotmuch or python3-notmuch2 is not installed: no notmuch figures\n");
        return;
    }
    if (!ngram) std::printf("\nno notmuch index with CJK n-grams could be made: the Chinese rows compare nothing\n");
    const int n = rounds();
    std::printf("\nsearch beside a warm notmuch: each term once per round on each side, interleaved, median of %d rounds\n", n);
    std::printf("%-13s %7s %12s %14s %7s %11s %13s %8s %s\n", "term", "mails", "ours cpu ms", "notmuch cpu ms",
                "ratio", "ours count", "notmuch count", "index", "load");
    for (size_t mails : measured) {
        auto app = open_app(built_store(mails));
        auto plain = NotmuchPeer::start(mails, false);
        auto cjk = ngram ? NotmuchPeer::start(mails, true) : nullptr;
        std::map<std::string_view, std::vector<double>> ours, theirs;
        std::map<std::string_view, uint64_t> our_count, their_count;
        for (int round = 0; round <= n; ++round)
            for (const auto& t : kComparedTerms) {
                NotmuchPeer* peer = t.cjk ? cjk.get() : plain.get();
                if (!peer) continue;
                const double c0 = process_cpu_ms();
                (void)search_page(app, t.op, t.term);
                const double ms = process_cpu_ms() - c0;
                const auto nm = peer->ask(t.term);
                if (!nm) die(fmt::format("notmuch did not answer for '{}'", t.term));
                if (round == 0) continue;  // warms both sides
                ours[t.term].push_back(ms);
                theirs[t.term].push_back(nm->ms);
                our_count[t.term] = g_last_total[std::string(t.op)];
                their_count[t.term] = nm->count;
            }
        for (const auto& t : kComparedTerms) {
            if (!ours.contains(t.term)) continue;
            const double a = median(ours[t.term]), b = median(theirs[t.term]);
            std::printf("%-13s %7zu %12.3f %14.3f %7.2f %11llu %13llu %8s %s\n",
                        fmt::format("\"{}\"", t.term).c_str(), mails, a, b, b > 0 ? a / b : 0.0,
                        static_cast<unsigned long long>(our_count[t.term]),
                        static_cast<unsigned long long>(their_count[t.term]), t.cjk ? "n-gram" : "plain",
                        load_average().c_str());
        }
    }
}

// What a switch to each of the five screens asks of the service: the commands the page sends when the
// screen opens (the rest of each screen is drawn from the snapshot the page already holds).
struct Screen {
    std::string_view name;
    std::string_view commands;
    std::function<size_t(PelApp&)> run;
};
template <class T>
size_t value_bytes(const T& value) {
    auto text = reply_text(value);
    if (!text) die(text.error().message);
    return text->size();
}
const std::vector<Screen>& screens() {
    static const std::vector<Screen> all = {
        {"收件箱", "cmd_list_decision_page inbox limit 1, all and per mailbox",
         [](PelApp& app) {
             size_t bytes = reply_bytes(app.decision_page(inbox_query({}, 0, 1)));
             auto accounts = app.storage()->list_mailbox_accounts();
             if (!accounts) die(accounts.error().display());
             for (const auto& a : *accounts)
                 bytes += reply_bytes(app.decision_page(inbox_query({}, 0, 1, std::nullopt, a.id)));
             return bytes;
         }},
        {"哨兵", "cmd_list_candidate_page assignment limit 3",
         [](PelApp& app) {
             CandidatePageQuery q;
             q.kind = "assignment";
             q.limit = 3;
             return reply_bytes(app.candidate_page(q));
         }},
    };
    return all;
}

// An empty store with the same mailbox account, the base every screen's figure is divided by.
fs::path empty_store() {
    const fs::path file = bench_dir() / "mailbox-empty.sqlite3";
    const fs::path done = fs::path(file).concat(".done");
    if (fs::exists(done)) return file;
    fs::remove(file);
    {
        auto app = open_app(file);
        core::MailboxAccount account = core::MailboxAccount::create(
            core::MailProvider::Imap, "me@example.com", "我", core::MailAuthType::Password, std::nullopt);
        account.id = std::string(kMailbox);
        account.imap_host = "127.0.0.1";
        account.status = core::MailboxStatus::Paused;
        must(app->storage()->upsert_mailbox_account(account));
    }
    std::ofstream(done) << "ok\n";
    return file;
}

// Per screen and store, the CPU milliseconds of that screen's commands: per round each screen once on
// each store, the stores one after the other screen by screen, after a round that is not counted.
void print_screens(const std::vector<size_t>& measured) {
    const int n = rounds();
    std::vector<std::pair<std::string, std::shared_ptr<PelApp>>> stores = {{"empty", open_app(empty_store())}};
    for (size_t mails : measured) stores.emplace_back(std::to_string(mails), open_app(built_store(mails)));
    std::map<std::pair<std::string_view, std::string>, std::vector<double>> cpu;
    std::map<std::pair<std::string_view, std::string>, size_t> bytes;
    for (int round = 0; round <= n; ++round)
        for (const auto& screen : screens())
            for (auto& [name, app] : stores) {
                const double c0 = process_cpu_ms();
                const size_t b = screen.run(*app);
                const double ms = process_cpu_ms() - c0;
                if (round == 0) continue;
                cpu[{screen.name, name}].push_back(ms);
                bytes[{screen.name, name}] = b;
            }
    std::printf("\nscreen switches: the commands each screen sends as it opens, CPU ms, median of %d rounds "
                "(goal: at most 1.5 x the empty store)\n", n);
    std::printf("cores: %u, load average %s\n", std::thread::hardware_concurrency(), load_average().c_str());
    std::printf("(系统设置, 待处理 and 价值看板 send no command as they open: they draw what the snapshot holds)\n");
    std::printf("%-14s %8s %10s %10s %8s  %s\n", "screen", "store", "cpu ms", "bytes", "ratio", "commands");
    for (const auto& screen : screens()) {
        const double base = median(cpu[{screen.name, "empty"}]);
        for (const auto& [name, app] : stores) {
            const double ms = median(cpu[{screen.name, name}]);
            std::printf("%-14s %8s %10.3f %10zu %8.2f  %s\n", std::string(screen.name).c_str(), name.c_str(), ms,
                        bytes[{screen.name, name}], base > 0 ? ms / base : 0.0,
                        name == "empty" ? std::string(screen.commands).c_str() : "");
        }
    }
}

}  // namespace
}  // namespace pellora::app::bench

int main(int argc, char** argv) {
    using namespace pellora::app::bench;
    if (argc == 2 && std::string_view(argv[1]).starts_with(kPeakFlag))
        return print_added_peak(std::string_view(argv[1]).substr(kPeakFlag.size()));
    benchmark::Initialize(&argc, argv);
    const auto measured = sizes();
    // With --stores-only the files are built (for the real program's benchmarks under Xvfb) and nothing is timed.
    const bool stores_only = argc == 2 && std::string_view(argv[1]) == "--stores-only";
    for (size_t mails : measured) {  // before anything is timed
        enrich_store(mails, built_store(mails));
        enrich_store_with_agent_records(mails, built_store(mails));
        enrich_store_with_reminders(mails, built_store(mails));
        if (stores_only) continue;
        read_deep_keys(mails, built_store(mails));
    }
    if (stores_only) {
        std::printf("stores: %s\n", empty_store().string().c_str());
        for (size_t mails : measured) std::printf("stores: %s\n", built_store(mails).string().c_str());
        return 0;
    }
    const bool notmuch = notmuch_installed();
    bool ngram = notmuch;
    if (notmuch)
        for (size_t mails : measured) {
            if (!notmuch_index(mails, false)) die("notmuch new failed");
            if (ngram && !notmuch_index(mails, true)) ngram = false;
        }
    for (const auto& [name, op] : operations())
        for (size_t mails : measured)
            benchmark::RegisterBenchmark(fmt::format("BM_{}/mails:{}", name, mails).c_str(),
                                         [name, mails](benchmark::State& s) { run_operation(s, name, mails); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();

    // Only for the operations that ran (a filter may leave some out).
    for (const auto& [key, seconds] : g_seconds) g_peaks[key] = added_peak_kib(key.first, key.second);

    std::printf("\ncores: %u, load average %s\n", std::thread::hardware_concurrency(), load_average().c_str());
    std::printf("%-11s %9s %11s %11s %11s %12s %14s\n", "operation", "mails", "wall ms", "cpu ms", "min cpu ms",
                "bytes", "added peak KiB");
    for (const auto& [key, seconds] : g_seconds)
        std::printf("%-11s %9zu %11.2f %11.2f %11.2f %12zu %14ld\n", key.first.c_str(), key.second,
                    median(seconds) * 1e3, median(g_cpu[key]) * 1e3, std::ranges::min(g_cpu[key]) * 1e3, g_bytes[key],
                    g_peaks[key]);
    print_growth(measured);
    print_beside_notmuch(measured, notmuch, ngram);
    print_screens(measured);
    benchmark::Shutdown();
    return 0;
}
