// What one background pass changed, as data: its counts and the ids of the mails, asks and reminders it
// touched. The summary line is made from it, and the shell tells the pages from it which rows to read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pellora::app {

struct TickChanges {
    uint64_t new_mail = 0;
    uint64_t ai_processed = 0;
    uint64_t maintained_asks = 0;
    uint64_t derived_asks = 0;
    uint64_t ask_bubbles = 0;
    uint64_t fired_wakeups = 0;
    uint64_t reminders = 0;
    uint64_t memory_candidates = 0;
    uint64_t rule_candidates = 0;
    uint64_t expired_memory_candidates = 0;
    // Each id once, in the order the pass first touched it. A mail whose AI step failed is named too: it
    // may have been decided, then put back for the next batch.
    std::vector<std::string> event_ids;
    std::vector<std::string> ask_ids;
    std::vector<std::string> reminder_ids;
    // A step failed: it audited its failure and may have stored part of its work without naming it.
    bool step_failed = false;

    // Whether the pass stored or changed anything.
    bool any() const;
    // Whether the ids name every row the pages list that the pass may have changed. A fired wakeup runs
    // a review whose writes are not listed, and a failed step may have stored part of its work, so a
    // pass with either is not described by its ids.
    bool named_by_ids() const;
    // "后台轮询完成：新增 3 封，AI 处理 0 封，…"
    std::string summary() const;

    friend bool operator==(const TickChanges&, const TickChanges&) = default;
};

// Appends the ids of `from` that `to` does not hold yet, in their order.
void add_ids(std::vector<std::string>& to, const std::vector<std::string>& from);

}  // namespace pellora::app
