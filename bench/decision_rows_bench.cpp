// The decision rows of the snapshot built from stored mail and written as reply text, at 1,000, 10,000
// and 50,000 mails, with bodies on the newest 200 rows only (as the snapshot sends them) and on every row.
// Reports the time per build-and-write and the bytes of reply text (counter "bytes").
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "dto/codec.hpp"
#include "ratio_reporter.hpp"
#include "service/views/decisions.hpp"

namespace pellora::app::bench {

// Builds synthetic mail in memory, turns it into decision rows and then into reply text, and times
// those two steps together. The data for a mail count is made on first use and kept for the whole
// run, so the limited and unlimited cases at one size work on identical input. After the run, main
// looks up the recorded times by benchmark name and prints the limited time as a fraction of the
// unlimited one.
std::string body_of(size_t i) {
    static const std::string line =
        "请在周五前确认预算表并回复。Please confirm the budget sheet by Friday, \"final\" version\\v2.\n";
    // Sizes vary but are the same in each run: i = 0 gives 1,024, and i = 1 gives 1,024 + 7,919 %
    // 3,072 = 2,799. Whole lines are appended until the target is reached, so a body can exceed it
    // by less than one line, which the reserve allows for.
    const size_t target = 1024 + (i * 7919) % (3 * 1024);  // 1 KB .. 4 KB
    std::string body;
    body.reserve(target + line.size());
    while (body.size() < target) body += line;
    return body;
}

// A store's worth of mail with its reminders, memory and recent classification records.
struct Store {
    std::vector<core::MailEvent> events;
    std::vector<core::MailboxAccount> accounts;
    std::vector<core::ReminderTask> reminders;
    std::vector<core::MemoryItem> memory;
    std::vector<core::AuditLog> audit;
};

// The returned reference stays valid when other sizes are added later, because std::map does not
// move its elements.
const Store& store_of(size_t mails) {
    static std::map<size_t, Store> stores;
    auto [it, fresh] = stores.try_emplace(mails);
    if (!fresh) return it->second;
    Store& s = it->second;
    const core::Timestamp base = *core::Timestamp::from_unix(1772352000);
    core::MailboxAccount account;
    account.id = "mailbox_1";
    account.email = "me@example.com";
    s.accounts = {account};
    s.events.reserve(mails);
    for (size_t i = 0; i < mails; ++i) {
        core::MailEvent e;
        e.id = "event_" + std::to_string(i);
        e.mailbox_id = "mailbox_1";
        e.sender = "finance@example.com";
        e.subject = "季度预算评审 Quarterly budget review #" + std::to_string(i);
        // Each mail is one minute older than the one before, so event_0 is the newest and the list
        // runs from newest to oldest.
        e.received_at = *base.add_seconds(-static_cast<int64_t>(i) * 60);
        e.created_at = e.received_at;
        e.decision = i % 3 ? core::MailDecision::Normal : core::MailDecision::Important;
        e.decision_reason = "matched rule rule_1";
        e.body_text = body_of(i);
        // substr counts bytes, not characters. In UTF-8 the repeated line is 105 bytes, so 240 is
        // two lines plus 30 bytes, or ten three-byte characters, and the cut splits none of them.
        // Changing the line or the length can break that.
        e.body_preview = e.body_text->substr(0, 240);
        // The HTML holds the body twice, inside the paragraph and again after the closing tag, so
        // it is a little over twice the size of the text.
        e.body_html = "<html><body><p>" + *e.body_text + "</p></body></html>" + *e.body_text;
        e.recipients_to = {"me@example.com"};
        e.ai_summary = "需要在周五前确认预算";
        e.ai_processed_at = e.received_at;
        s.events.push_back(std::move(e));
        if (i % 10 == 0) {
            core::ReminderTask r;
            r.id = "reminder_" + std::to_string(i);
            r.event_id = "event_" + std::to_string(i);
            r.status = core::ReminderStatus::Sent;
            s.reminders.push_back(r);
            core::MemoryItem m;
            m.id = "memory_" + std::to_string(i);
            m.kind = i % 20 ? core::MemoryKind::Contact : core::MemoryKind::Todo;
            m.title = "财务部联系人";
            m.source_event_id = "event_" + std::to_string(i);
            s.memory.push_back(m);
        }
    }
    // Covers the 200 newest mails at most. The records all cite memory_0, which exists in any
    // non-empty store because i = 0 passes the test for multiples of ten.
    for (size_t i = 0; i < 200 && i < mails; ++i) {
        core::AuditLog log;
        log.id = "audit_" + std::to_string(i);
        log.metadata = {{"task_type", "classify_importance"},
                        {"event_id", "event_" + std::to_string(i)},
                        {"used_memory_ids", {"memory_0"}}};
        s.audit.push_back(std::move(log));
    }
    return s;
}

void BM_DecisionRows(benchmark::State& state) {
    const Store& s = store_of(static_cast<size_t>(state.range(0)));
    views::DecisionRowOptions options;
    // An empty body_rows lifts the limit; in the other case the options keep their default.
    if (state.range(1) == 0) options.body_rows = std::nullopt;
    size_t bytes = 0;
    for (auto _ : state) {
        auto rows = views::decision_rows_from_storage(s.events, s.accounts, s.reminders, s.memory, s.audit, options);
        auto text = reply_text(rows);
        if (!text) {
            state.SkipWithError(text.error().message.c_str());
            // The range-based loop does not end by itself after SkipWithError, and going on would
            // read the size of a result that holds no text.
            break;
        }
        // Overwritten rather than summed, so the counter is the size of one reply, whatever the
        // number of iterations.
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetLabel(state.range(1) ? "bodies on the newest 200 rows" : "bodies on every row");
}
// The argument names become part of the benchmark names, as in
// "BM_DecisionRows/mails:1000/limited:1", and main searches for exactly those strings, so a change
// here must be made there too.
BENCHMARK(BM_DecisionRows)
    ->ArgsProduct({{1'000, 10'000, 50'000}, {1, 0}})
    ->ArgNames({"mails", "limited"})
    ->Unit(benchmark::kMillisecond);

}  // namespace pellora::app::bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    pellora::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* mails : {"1000", "10000", "50000"}) {
        // Looking up a name that did not run, for example because of a filter, yields zero, and
        // the check below then skips the line and avoids dividing by zero. A printed 0.250 means
        // the limited rows took a quarter of the time.
        const double limited = reporter.times[std::string("BM_DecisionRows/mails:") + mails + "/limited:1"];
        const double full = reporter.times[std::string("BM_DecisionRows/mails:") + mails + "/limited:0"];
        if (limited > 0 && full > 0) std::printf("%s mails: limited / every row = %.3f\n", mails, limited / full);
    }
    benchmark::Shutdown();
    return 0;
}
