// Mail events. The full-text rows follow every write through the table's triggers.
#include "storage/sqlite.hpp"
#include "storage/sqlite_ops.hpp"
#include "storage/sqlite_schema.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace pellora::core {

using namespace sqlite_ops;

CoreResult<void> SqliteStorage::insert_mail_event(const MailEvent& event) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(decision, json_key(event.decision));
        PELLORA_TRY(payload, encode(event));
        return run(db,
                   "INSERT INTO mail_event (id, mailbox_id, message_uid, message_id, decision, received_at, "
                   "processed_at, payload) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                   event.id, event.mailbox_id, event.message_uid, event.message_id, decision,
                   time_text(event.received_at), time_text(event.processed_at), payload);
    });
}

CoreResult<void> SqliteStorage::update_mail_event(const MailEvent& event) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(decision, json_key(event.decision));
        PELLORA_TRY(payload, encode(event));
        return execute_update(db, "mail event", event.id,
                              "UPDATE mail_event SET decision = ?2, processed_at = ?3, payload = ?4 WHERE id = ?1",
                              event.id, decision, time_text(event.processed_at), payload);
    });
}

// A retired UID matches nothing, whatever UID is asked for.
CoreResult<std::optional<MailEvent>> SqliteStorage::find_mail_event(std::string_view mailbox_id,
                                                                    std::string_view message_uid,
                                                                    const std::optional<std::string>& message_id) {
    return locked([&](sqlite::Database& db) {
        return query_one<MailEvent>(db,
                                    "SELECT payload FROM mail_event WHERE mailbox_id = ?1 AND ((message_uid = ?2 "
                                    "AND message_uid NOT LIKE 'retired:%') OR message_id = ?3) LIMIT 1",
                                    mailbox_id, message_uid, message_id);
    });
}

// A retired event's `message_uid` column becomes "retired:" and the event's id: unique as the id is, and
// never equal to an IMAP UID (digits only), so it leaves UNIQUE(mailbox_id, message_uid) and the duplicate
// look-up by UID for good. The payload is not touched: it keeps the UID and UIDVALIDITY the mail came with.
CoreResult<uint64_t> SqliteStorage::retire_stale_mail_uids(std::string_view mailbox_id, uint32_t uid_validity) {
    return locked([&](sqlite::Database& db) -> CoreResult<uint64_t> {
        PELLORA_TRY(changed, execute(db,
                                     "UPDATE mail_event SET message_uid = 'retired:' || id WHERE mailbox_id = ?1 "
                                     "AND message_uid NOT LIKE 'retired:%' "
                                     "AND json_extract(payload, '$.uid_validity') IS NOT ?2",
                                     mailbox_id, uid_validity));
        return static_cast<uint64_t>(changed);
    });
}

CoreResult<std::optional<MailEvent>> SqliteStorage::get_mail_event(std::string_view id) {
    return locked([&](sqlite::Database& db) {
        return query_one<MailEvent>(db, "SELECT payload FROM mail_event WHERE id = ?1", id);
    });
}

namespace {

// The events whose rowids `order_sql` lists (one column), in its order, each decoded by `decode` from
// the statement stepped onto its payload. Sorting only the keys and then reading each payload by rowid
// keeps the payloads (2-20 KB each) out of SQLite's sorter and its temporary files.
template <class Decode>
CoreResult<std::vector<MailEvent>> events_by_rowid_order(sqlite::Database& db, std::string_view order_sql,
                                                         Decode decode) {
    PELLORA_TRY(order, prepare(db, order_sql));
    std::vector<int64_t> rowids;
    for (;;) {
        PELLORA_TRY(has_row, order.step());
        if (!has_row) break;
        rowids.push_back(order.column_int64(0));
    }
    PELLORA_TRY(read, prepare(db, "SELECT payload FROM mail_event WHERE rowid = ?1"));
    std::vector<MailEvent> events;
    events.reserve(rowids.size());
    for (int64_t rowid : rowids) {
        read.reset();
        read.bind(1, rowid);
        PELLORA_TRY(has_row, read.step());
        if (!has_row) continue;
        PELLORA_TRY(event, decode(read));
        events.push_back(std::move(event));
    }
    return events;
}

// Newest first; events received at the same instant in the order they were stored.
constexpr std::string_view kNewestFirst = "SELECT rowid FROM mail_event ORDER BY received_at DESC, rowid";

}  // namespace

CoreResult<std::vector<MailEvent>> SqliteStorage::list_mail_events() {
    return locked([&](sqlite::Database& db) {
        return events_by_rowid_order(db, kNewestFirst, sqlite_codec::decode_row<MailEvent>);
    });
}

// Both go through the partial index that holds only these events.
CoreResult<std::vector<MailEvent>> SqliteStorage::list_mail_events_without_ai_result() {
    return locked([&](sqlite::Database& db) {
        return events_by_rowid_order(db, sqlite_schema::lacking_ai_result_order(), sqlite_codec::decode_row<MailEvent>);
    });
}

CoreResult<uint64_t> SqliteStorage::count_mail_events_without_ai_result() {
    return locked([&](sqlite::Database& db) -> CoreResult<uint64_t> {
        PELLORA_TRY(count, query_int(db, sqlite_schema::lacking_ai_result_count()));
        return static_cast<uint64_t>(count.value_or(0));
    });
}

CoreResult<std::optional<uint64_t>> SqliteStorage::mail_events_version() {
    return locked([&](sqlite::Database& db) -> CoreResult<std::optional<uint64_t>> {
        PELLORA_TRY(version, query_int(db, sqlite_schema::mail_version()));
        if (!version) return std::optional<uint64_t>{};
        return std::optional<uint64_t>(static_cast<uint64_t>(*version));
    });
}

namespace {

// A small scanner over a stored payload's top-level members, so that a listing can leave the bodies
// out before anything is decoded. Strings are skipped with memchr, which keeps the cost of a large body
// at a fraction of decoding it. Any text it does not understand is handed on whole.
class MemberScanner {
public:
    explicit MemberScanner(std::string_view s) : s_(s) {}

    struct Member {
        std::string_view key;    // raw, between the quotes
        std::string_view whole;  // `"key":value`
        std::string_view value;
    };

    // The members in order, or none when the text is not a plain JSON object.
    std::optional<std::vector<Member>> members() {
        std::vector<Member> out;
        ws();
        if (!eat('{')) return std::nullopt;
        ws();
        if (eat('}')) return out;
        for (;;) {
            ws();
            const size_t key_start = pos_;
            if (!skip_string()) return std::nullopt;
            const std::string_view key = s_.substr(key_start + 1, pos_ - key_start - 2);
            ws();
            if (!eat(':')) return std::nullopt;
            ws();
            const size_t value_start = pos_;
            if (!skip_value()) return std::nullopt;
            out.push_back({key, s_.substr(key_start, pos_ - key_start), s_.substr(value_start, pos_ - value_start)});
            ws();
            if (eat(',')) continue;
            if (eat('}')) return out;
            return std::nullopt;
        }
    }

private:
    bool eat(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    void ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) ++pos_;
    }
    // At a quote; leaves pos_ past the closing one.
    bool skip_string() {
        if (pos_ >= s_.size() || s_[pos_] != '"') return false;
        size_t from = pos_ + 1;
        for (;;) {
            const void* hit = std::memchr(s_.data() + from, '"', s_.size() - from);
            if (hit == nullptr) return false;
            const size_t q = static_cast<size_t>(static_cast<const char*>(hit) - s_.data());
            size_t slashes = 0;
            while (q - slashes > pos_ + 1 && s_[q - slashes - 1] == '\\') ++slashes;
            if (slashes % 2 == 0) {
                pos_ = q + 1;
                return true;
            }
            from = q + 1;
        }
    }
    bool skip_value() {
        if (pos_ >= s_.size()) return false;
        const char c = s_[pos_];
        if (c == '"') return skip_string();
        if (c == '{' || c == '[') {
            size_t depth = 0;
            while (pos_ < s_.size()) {
                const char d = s_[pos_];
                if (d == '"') {
                    if (!skip_string()) return false;
                    continue;
                }
                ++pos_;
                if (d == '{' || d == '[') {
                    ++depth;
                } else if (d == '}' || d == ']') {
                    if (--depth == 0) return true;
                }
            }
            return false;
        }
        const size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != '}' && s_[pos_] != ']' && s_[pos_] != ' ' &&
               s_[pos_] != '\n' && s_[pos_] != '\r' && s_[pos_] != '\t')
            ++pos_;
        return pos_ > start;
    }

    std::string_view s_;
    size_t pos_ = 0;
};

// The payload without `body_html` and `body_images`, and without `body_text` where a preview is
// stored; the payload itself when it cannot be scanned (the decoder then says what is wrong with it).
std::string_view without_bodies(std::string_view payload, std::string& scratch) {
    auto members = MemberScanner(payload).members();
    if (!members) return payload;
    bool has_preview = false;
    for (const auto& m : *members)
        if (m.key == "body_preview" && m.value != "null") has_preview = true;
    scratch.clear();
    scratch += '{';
    for (const auto& m : *members) {
        if (m.key == "body_html" || m.key == "body_images" || (has_preview && m.key == "body_text")) continue;
        if (scratch.size() > 1) scratch += ',';
        scratch += m.whole;
    }
    scratch += '}';
    return scratch;
}

}  // namespace

CoreResult<std::vector<MailEvent>> SqliteStorage::list_mail_events_without_bodies() {
    return locked([&](sqlite::Database& db) {
        std::string scratch;
        return events_by_rowid_order(db, kNewestFirst, [&](const sqlite::Statement& row) -> CoreResult<MailEvent> {
            PELLORA_TRY(payload, sqlite_codec::text_column(row, 0));
            auto event = from_json_text<MailEvent>(without_bodies(payload, scratch));
            if (!event) return std::unexpected(sqlite_codec::conversion_error(0, event.error().display()));
            return std::move(*event);
        });
    });
}

}  // namespace pellora::core
