/*
 * Syncs one kind of record per call, upload first and download second. Local items come from the
 * resource, go out through the transport in chunks, and pulled items go back to the resource to be
 * applied. The store holds a cursor for each kind, read before the first page and written once
 * after the last, so a failed run leaves it where it was. The wire helpers at the end read single
 * fields and return nothing on a mismatch.
 */
#include "service/cloud/sync_engine.hpp"

#include <algorithm>

#include "fingerprint.hpp"

namespace pellora::app {

// The word is also the key of the stored cursor, so renaming one would make that kind lose its
// place.
std::string_view sync_kind_word(SyncKind kind) {
    switch (kind) {
        case SyncKind::Settings: return "settings";
        case SyncKind::Rule: return "rule";
        case SyncKind::Reminder: return "reminder";
        case SyncKind::Memory: return "memory";
        case SyncKind::MailEvent: return "mail_event";
    }
    return "settings";
}

void SyncToggles::set(SyncKind kind, bool on) {
    if (on) kinds_.insert(kind);
    else kinds_.erase(kind);
}

std::string SyncError::display() const {
    switch (kind_) {
        case Kind::Transport: return "transport: " + text_;
        case Kind::Storage: return "storage: " + text_;
        case Kind::Decode: return "decode: " + text_;
    }
    return text_;
}

SyncResult<KindOutcome> SyncEngine::sync_kind(const SyncResource& resource) {
    const SyncKind kind = resource.kind();
    // A kind that is switched off touches neither store nor network and is reported as skipped,
    // which tells it apart from a run that found nothing.
    if (toggles_.empty() || !toggles_.contains(kind)) return KindOutcome{kind, 0, 0, true};

    auto items = resource.local_wire_items(store_);
    if (!items) return std::unexpected(items.error());

    uint32_t pushed = 0;
    // 1200 items go out as 500, 500 and 200; no items means no push at all. If a later chunk
    // fails, the earlier ones have already been sent.
    for (size_t start = 0; start < items->size(); start += kChunk) {
        const size_t end = std::min(items->size(), start + kChunk);
        std::vector<nlohmann::json> chunk(items->begin() + static_cast<std::ptrdiff_t>(start),
                                          items->begin() + static_cast<std::ptrdiff_t>(end));
        auto accepted = transport_.push(kind, std::move(chunk));
        if (!accepted) return std::unexpected(accepted.error());
        pushed += *accepted;
    }

    const std::string word(sync_kind_word(kind));
    auto cursor = store_.get_sync_cursor(word);
    if (!cursor) return std::unexpected(SyncError::storage(cursor.error()));

    uint32_t pulled = 0;
    // Advances only in memory. After a failure midway the next run pulls the same pages again, so
    // `apply_pulled` has to cope with items it has already applied.
    int64_t next = *cursor;
    for (;;) {
        auto page = transport_.pull(kind, next, kPageLimit);
        if (!page) return std::unexpected(page.error());
        for (const auto& item : page->items) {
            if (auto applied = resource.apply_pulled(store_, item); !applied) return std::unexpected(applied.error());
        }
        pulled += static_cast<uint32_t>(page->items.size());
        next = page->next_cursor;
        // A full page may have more behind it: exactly 1000 changes take three pulls, the last one
        // empty.
        if (page->items.size() < kPageLimit) break;
    }

    const auto now = core::time::now();
    // Stays empty when the cloud accepted nothing, so the store is given no push time for this
    // run.
    std::optional<int64_t> last_push;
    if (pushed != 0) last_push = now.unix_millis();
    if (auto saved = store_.set_sync_cursor(word, next, last_push, now); !saved)
        return std::unexpected(SyncError::storage(saved.error()));
    return KindOutcome{kind, pushed, pulled, false};
}

std::optional<std::string> wire_str(const nlohmann::json& item, std::string_view key) {
    if (!item.is_object()) return std::nullopt;
    auto it = item.find(key);
    if (it == item.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<int64_t> wire_i64(const nlohmann::json& item, std::string_view key) {
    if (!item.is_object()) return std::nullopt;
    auto it = item.find(key);
    if (it == item.end()) return std::nullopt;
    // Unsigned values come first because is_number_integer is true for them as well, and reading
    // 9223372036854775808 as signed would not keep its value. Floats such as 1.0 give nothing.
    if (it->is_number_unsigned()) {
        const auto v = it->get<uint64_t>();
        if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    return std::nullopt;
}

core::Timestamp dt_from_ms(int64_t ms) {
    auto t = core::Timestamp::from_unix_millis(ms);
    return t ? *t : core::Timestamp{};
}

std::string sha256_hex(std::string_view text) { return core::sha256_hex(text); }

}  // namespace pellora::app
