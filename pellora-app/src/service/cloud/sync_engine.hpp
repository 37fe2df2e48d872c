// The cloud sync engine: one kind of local record at a time, push everything in chunks, then pull the
// cloud's changes page by page from the kind's stored cursor and apply them (newest `updated_at_ms`
// wins, deletions as tombstones). Records are reached through a resource, the network through a
// transport; the engine keeps nothing between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/core_storage.hpp"
#include "time.hpp"

namespace pellora::app {

enum class SyncKind { Settings, Rule, Reminder, Memory, MailEvent };

// "settings", "rule", "reminder", "memory", "mail_event": the kind's name in the store, on the wire and
// in reports.
std::string_view sync_kind_word(SyncKind kind);

class SyncToggles {
public:
    void set(SyncKind kind, bool on);
    bool contains(SyncKind kind) const { return kinds_.contains(kind); }
    bool empty() const { return kinds_.empty(); }

private:
    std::unordered_set<SyncKind> kinds_;
};

struct KindOutcome {
    SyncKind kind = SyncKind::Rule;
    uint32_t pushed = 0;
    uint32_t pulled = 0;
    bool skipped = false;
    friend bool operator==(const KindOutcome&, const KindOutcome&) = default;
};

struct PullPage {
    std::vector<nlohmann::json> items;
    int64_t next_cursor = 0;
};

class SyncError {
public:
    enum class Kind { Transport, Storage, Decode };
    static SyncError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
    static SyncError storage(const core::CoreError& error) { return {Kind::Storage, error.display()}; }
    static SyncError decode(std::string text) { return {Kind::Decode, std::move(text)}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // "transport: ...", "storage: ...", "decode: ...".
    std::string display() const;

private:
    SyncError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

template <class T>
using SyncResult = std::expected<T, SyncError>;

class CloudTransport {
public:
    virtual ~CloudTransport() = default;
    // The number of items the cloud accepted.
    virtual SyncResult<uint32_t> push(SyncKind kind, std::vector<nlohmann::json> items) = 0;
    virtual SyncResult<PullPage> pull(SyncKind kind, int64_t since, uint32_t limit) = 0;
};

class SyncResource {
public:
    virtual ~SyncResource() = default;
    virtual SyncKind kind() const = 0;
    virtual SyncResult<std::vector<nlohmann::json>> local_wire_items(core::CoreStorage& store) const = 0;
    virtual SyncResult<void> apply_pulled(core::CoreStorage& store, const nlohmann::json& item) const = 0;
};

class SyncEngine {
public:
    static constexpr size_t kChunk = 500;
    static constexpr uint32_t kPageLimit = 500;

    SyncEngine(core::CoreStorage& store, CloudTransport& transport, const SyncToggles& toggles)
        : store_(store), transport_(transport), toggles_(toggles) {}

    SyncResult<KindOutcome> sync_kind(const SyncResource& resource);

private:
    core::CoreStorage& store_;
    CloudTransport& transport_;
    const SyncToggles& toggles_;
};

// ---- wire helpers

// The value when it is a JSON string.
std::optional<std::string> wire_str(const nlohmann::json& item, std::string_view key);
// The value when it is a JSON integer within the signed 64-bit range.
std::optional<int64_t> wire_i64(const nlohmann::json& item, std::string_view key);
// Milliseconds since 1970 as a time; out of range gives 1970-01-01T00:00:00Z.
core::Timestamp dt_from_ms(int64_t ms);
std::string sha256_hex(std::string_view text);

// The conflict rule's local time of a record that may be missing.
inline int64_t local_ms(const std::optional<core::Timestamp>& updated_at) {
    return updated_at ? updated_at->unix_millis() : INT64_MIN;
}

}  // namespace pellora::app
