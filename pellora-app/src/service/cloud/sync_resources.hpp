// The record side of the cloud sync: each resource turns the local records of one kind into wire items
// and applies the items the cloud sends back. Wire objects keep their keys in sorted order.
#pragma once

#include "event.hpp"
#include "memory.hpp"
#include "reminder.hpp"
#include "rule.hpp"
#include "service/cloud/sync_engine.hpp"

namespace pellora::app {

class RuleResource final : public SyncResource {
public:
    SyncKind kind() const override { return SyncKind::Rule; }
    SyncResult<std::vector<nlohmann::json>> local_wire_items(core::CoreStorage& store) const override;
    SyncResult<void> apply_pulled(core::CoreStorage& store, const nlohmann::json& item) const override;
    static SyncResult<nlohmann::json> rule_to_wire(const core::MailRule& rule);
};

class ReminderResource final : public SyncResource {
public:
    SyncKind kind() const override { return SyncKind::Reminder; }
    SyncResult<std::vector<nlohmann::json>> local_wire_items(core::CoreStorage& store) const override;
    SyncResult<void> apply_pulled(core::CoreStorage& store, const nlohmann::json& item) const override;
    static SyncResult<nlohmann::json> task_to_wire(core::CoreStorage& store, const core::ReminderTask& task);
    // The same text on every device that made a reminder for the same mail and channel.
    static SyncResult<std::string> sync_id(core::CoreStorage& store, const core::ReminderTask& task);
};

// Private and sensitive items stay on this machine: they are never pushed.
class MemoryResource final : public SyncResource {
public:
    SyncKind kind() const override { return SyncKind::Memory; }
    SyncResult<std::vector<nlohmann::json>> local_wire_items(core::CoreStorage& store) const override;
    SyncResult<void> apply_pulled(core::CoreStorage& store, const nlohmann::json& item) const override;
    static SyncResult<nlohmann::json> item_to_wire(const core::MemoryItem& item);
};

// Hashed summaries of protected and important mail; push only.
class MailEventResource final : public SyncResource {
public:
    SyncKind kind() const override { return SyncKind::MailEvent; }
    SyncResult<std::vector<nlohmann::json>> local_wire_items(core::CoreStorage& store) const override;
    SyncResult<void> apply_pulled(core::CoreStorage&, const nlohmann::json&) const override { return {}; }
};

// The rule type's display name in lower case: "senderdomain" for sender_domain.
std::string rule_kind_word(core::RuleType type);

}  // namespace pellora::app
