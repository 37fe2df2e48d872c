// Small record builders for the service view and dashboard tests, and a fixed clock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit.hpp"
#include "dto_test_support.hpp"
#include "event.hpp"
#include "harness.hpp"
#include "mailbox.hpp"
#include "memory.hpp"
#include "reminder.hpp"
#include "rule.hpp"
#include "time.hpp"

namespace pellora::app::testing {

// Holds the process clock at `at` for the test's lifetime.
class FixedClock {
public:
    // The same shared clock goes to the member and to the scope, so a later set() reaches whatever
    // reads time through the scope.
    explicit FixedClock(std::string_view at)
        : clock_(std::make_shared<core::FakeClock>(ts(at))), scope_(clock_) {}
    void set(std::string_view at) { clock_->set(ts(at)); }

private:
    // Must stay declared before scope_: members are built in declaration order, and scope_ is
    // built from this pointer.
    std::shared_ptr<core::FakeClock> clock_;
    core::time::ScopedClock scope_;
};

// One time fills received, created and updated, so sorting by any of the three gives the same
// order. Sender and subject are fixed; a test that needs others overwrites them on the returned
// value.
inline core::MailEvent mail(std::string id, std::string_view received,
                            core::MailDecision decision = core::MailDecision::Pending, std::string mailbox = "mailbox_a") {
    core::MailEvent e;
    e.id = std::move(id);
    e.mailbox_id = std::move(mailbox);
    e.sender = "alice@example.com";
    e.subject = "报价单";
    e.received_at = ts(received);
    e.created_at = e.received_at;
    e.updated_at = e.received_at;
    e.decision = decision;
    return e;
}

inline core::MailboxAccount mailbox(std::string id, std::string email) {
    core::MailboxAccount a;
    a.id = std::move(id);
    a.email = std::move(email);
    a.status = core::MailboxStatus::Connected;
    a.created_at = ts("2026-03-01T08:00:00Z");
    a.updated_at = a.created_at;
    return a;
}

// `updated` also becomes the creation time, so an item never looks edited after it was made.
inline core::MemoryItem memory_item(std::string id, core::MemoryKind kind, std::string title,
                                    std::string source_event = "", std::string_view updated = "2026-03-01T08:00:00Z") {
    core::MemoryItem m;
    m.id = std::move(id);
    m.kind = kind;
    m.title = std::move(title);
    m.source_event_id = std::move(source_event);
    m.confidence = 0.7f;
    m.created_at = ts(updated);
    m.updated_at = m.created_at;
    return m;
}

// The target type is fixed to HarnessRun, so `target` has to be a run id for a lookup by target to
// find the entry. Pass `at` when the order of several entries for one run matters.
inline core::AuditLog audit(std::string id, std::string target, nlohmann::json metadata,
                            core::AuditAction action = core::AuditAction::AiCall,
                            std::string_view at = "2026-03-01T08:00:00Z") {
    core::AuditLog log;
    log.id = std::move(id);
    log.action = action;
    log.target_type = core::AuditTargetType::HarnessRun;
    log.target_id = std::move(target);
    log.metadata = std::move(metadata);
    log.created_at = ts(at);
    return log;
}

// Both times are the same constant for each rule, so rules differ only by what the caller passes
// in.
inline core::MailRule rule(std::string id, core::RuleType type, core::RuleAction action, std::string pattern = "",
                           int32_t priority = 0) {
    core::MailRule r;
    r.id = std::move(id);
    r.rule_type = type;
    r.action = action;
    r.pattern = std::move(pattern);
    r.priority = priority;
    r.created_at = ts("2026-03-01T08:00:00Z");
    r.updated_at = r.created_at;
    return r;
}

// Without `started`, started_at keeps the default of HarnessRun. Error code and retry count are
// not parameters; tests set them on the returned run.
inline core::HarnessRun run(std::string id, core::HarnessTaskType task, core::HarnessRunStatus status,
                            std::optional<std::string_view> started) {
    core::HarnessRun r;
    r.id = std::move(id);
    r.task_type = task;
    r.status = status;
    if (started) r.started_at = ts(*started);
    return r;
}

// The due time doubles as creation and update time, which keeps a reminder from being created
// after it is due.
inline core::ReminderTask reminder(std::string id, std::string event_id, core::ReminderChannel channel,
                                   core::ReminderStatus status, std::string_view scheduled = "2026-03-01T08:00:00Z") {
    core::ReminderTask t;
    t.id = std::move(id);
    t.event_id = std::move(event_id);
    t.channel = channel;
    t.status = status;
    t.scheduled_at = ts(scheduled);
    t.created_at = t.scheduled_at;
    t.updated_at = t.scheduled_at;
    return t;
}

}  // namespace pellora::app::testing
