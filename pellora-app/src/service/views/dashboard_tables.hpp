// The whole-table reads the dashboard is built from. The snapshot reads these and a few tables more.
#pragma once

#include <vector>

#include "decision_item.hpp"
#include "event.hpp"
#include "harness.hpp"
#include "memory.hpp"
#include "reminder.hpp"
#include "rule.hpp"
#include "service/core/app_error.hpp"
#include "service/views/dashboard.hpp"
#include "storage.hpp"
#include "thread_line.hpp"

namespace pellora::app {

struct DashboardTables {
    // Without their bodies (see `CoreStorage::list_mail_events_without_bodies`): no view of the tables reads them.
    std::vector<core::MailEvent> events;
    std::vector<core::ReminderTask> reminders;
    std::vector<core::MemoryItem> memory;
    std::vector<core::MemoryCandidate> memory_candidates;
    std::vector<core::RuleCandidate> rule_candidates;
    std::vector<core::RuleHitEvent> hits;
    std::vector<core::HarnessRun> runs;
    std::vector<core::ThreadLine> thread_lines;
    std::vector<core::DecisionItem> decision_items;

    dashboard::TrendSources trend_sources() const {
        return {events, reminders, memory, memory_candidates, rule_candidates, hits, runs, thread_lines, decision_items};
    }
};

// `Whole`: every table. `Snapshot`: the mail events and the thread lines left empty (the snapshot reads
// their counts and newest rows itself); of the reminders only those scheduled since
// dashboard_rule_hits_since; of the memory candidates only the pending ones; of the rule hits only those since dashboard_rule_hits_since, of
// the decision items those pending or created since dashboard_decision_items_since, of the runs those
// started since dashboard_runs_since and those never started.
enum class DashboardRead : uint8_t { Whole, Snapshot };

// Every table once; a store failure is returned (the first, in the order of the fields).
AppResult<DashboardTables> read_dashboard_tables(core::CoreStorage& store, DashboardRead read = DashboardRead::Whole);

}  // namespace pellora::app
