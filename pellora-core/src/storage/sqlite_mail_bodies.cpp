#include "storage/sqlite_mail_bodies.hpp"

#include <cstring>
#include <vector>

#include "json.hpp"
#include "storage/sqlite_codec.hpp"
#include "storage/sqlite_ops.hpp"

namespace pellora::core::mail_bodies {

namespace {

// A small scanner over a stored event's top-level members, so that its bodies can be set apart
// without decoding it. Strings are skipped with memchr, which keeps the cost of a large body
// at a fraction of decoding it. Any text it does not understand is handed on whole.
class MemberScanner {
public:
    explicit MemberScanner(std::string_view s) : s_(s) {}

    struct Member {
        std::string_view key;    // raw, between the quotes
        std::string_view whole;  // `"key":value`
        std::string_view value;
    };

    // The members in order, or none when the text is not a plain JSON object with nothing but white space
    // after it.
    std::optional<std::vector<Member>> members() {
        std::vector<Member> out;
        ws();
        if (!eat('{')) return std::nullopt;
        ws();
        if (eat('}')) return at_end() ? std::optional(std::move(out)) : std::nullopt;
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
            if (eat('}')) return at_end() ? std::optional(std::move(out)) : std::nullopt;
            return std::nullopt;
        }
    }

private:
    bool at_end() {
        ws();
        return pos_ == s_.size();
    }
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

bool is_body(std::string_view key, bool has_preview) {
    return key == "body_html" || key == "body_images" || (has_preview && key == "body_text");
}

bool has_preview(const std::vector<MemberScanner::Member>& members) {
    for (const auto& m : members)
        if (m.key == "body_preview" && m.value != "null") return true;
    return false;
}

// The members that are (or are not) bodies, as one object.
void append_object(std::string& out, const std::vector<MemberScanner::Member>& members, bool bodies, bool preview) {
    out += '{';
    bool first = true;
    for (const auto& m : members) {
        if (is_body(m.key, preview) != bodies) continue;
        if (!first) out += ',';
        first = false;
        out += m.whole;
    }
    out += '}';
}

}  // namespace

Columns split(std::string whole) {
    auto members = MemberScanner(whole).members();
    if (!members) return {std::move(whole), std::nullopt};
    const bool preview = has_preview(*members);
    Columns out;
    out.payload.reserve(whole.size());
    append_object(out.payload, *members, false, preview);
    out.bodies.emplace();
    append_object(*out.bodies, *members, true, preview);
    return out;
}

CoreResult<Laid> lay_out(const MailEvent& event) {
    auto whole = sqlite_codec::encode(event);
    if (!whole) return std::unexpected(whole.error());
    auto members = MemberScanner(*whole).members();
    if (!members) return Laid{std::move(*whole), false, std::nullopt};
    const bool preview = has_preview(*members);
    Laid out;
    out.payload.reserve(whole->size());
    append_object(out.payload, *members, false, preview);
    out.apart = true;
    BodyRow row;
    if (preview && event.body_text) row.text = *event.body_text;
    if (event.body_html) row.html = *event.body_html;
    for (const auto& m : *members)
        if (m.key == "body_images" && m.value != "[]" && m.value != "null") row.images.emplace(m.value);
    if (row.text || row.images || row.html) out.bodies = std::move(row);
    return out;
}

CoreResult<uint64_t> stored_bytes(const MailEvent& event) {
    auto laid = lay_out(event);
    if (!laid) return std::unexpected(laid.error());
    if (!laid->bodies) return 0;
    const BodyRow& b = *laid->bodies;
    return (b.text ? b.text->size() : 0) + (b.images ? b.images->size() : 0) + (b.html ? b.html->size() : 0);
}

namespace {

// The payload of a row stored whole, without its bodies; the text itself when it cannot be scanned
// (the decoder then says what is wrong with it). `scratch` holds the result.
std::string_view without_bodies(std::string_view whole, std::string& scratch) {
    auto members = MemberScanner(whole).members();
    if (!members) return whole;
    scratch.clear();
    append_object(scratch, *members, false, has_preview(*members));
    return scratch;
}

// One object of the payload's members followed by the bodies' members; none when either is not an object.
std::optional<std::string> joined(std::string_view payload, std::string_view bodies) {
    // Both are objects as `split` writes them: no space around the braces.
    if (bodies.size() < 2 || bodies.front() != '{' || bodies.back() != '}') return std::nullopt;
    if (payload.size() < 2 || payload.front() != '{' || payload.back() != '}') return std::nullopt;
    if (bodies.size() == 2) return std::string(payload);
    std::string out;
    out.reserve(payload.size() + bodies.size());
    out.append(payload.substr(0, payload.size() - 1));
    if (payload.size() > 2) out += ',';
    out.append(bodies.substr(1));
    return out;
}

CoreResult<MailEvent> decode_text(std::string_view text) {
    auto event = from_json_text<MailEvent>(text);
    if (!event) return std::unexpected(sqlite_codec::conversion_error(0, event.error().display()));
    return std::move(*event);
}

// The text of a column that may be null.
std::optional<std::string> optional_text(const sqlite::Statement& row, int index) {
    if (row.column_type(index) == sqlite::ColumnType::Null) return std::nullopt;
    return std::string(row.column_text(index));
}

// An event whose bodies sit in their own row: the images go through the decoder with the payload, the
// texts are taken as they are.
CoreResult<MailEvent> decode_apart(std::string_view payload, const sqlite::Statement& row) {
    auto event = [&]() -> CoreResult<MailEvent> {
        if (row.column_type(3) == sqlite::ColumnType::Null) return decode_text(payload);
        const auto whole = joined(payload, "{\"body_images\":" + std::string(row.column_text(3)) + "}");
        if (!whole) return std::unexpected(sqlite_codec::conversion_error(3, "the payload is not an object"));
        return decode_text(*whole);
    }();
    if (!event) return event;
    if (auto text = optional_text(row, 2)) event->body_text = std::move(text);
    event->body_html = optional_text(row, 4);
    return event;
}

}  // namespace

CoreResult<MailEvent> decode_whole(const sqlite::Statement& row) {
    PELLORA_TRY(payload, sqlite_codec::text_column(row, 0));
    switch (row.column_type(1)) {
        case sqlite::ColumnType::Null:
            return decode_text(payload);
        case sqlite::ColumnType::Blob:
            return decode_apart(payload, row);
        default:
            break;
    }
    PELLORA_TRY(bodies, sqlite_codec::text_column(row, 1));
    const auto whole = joined(payload, bodies);
    if (!whole) return std::unexpected(sqlite_codec::conversion_error(1, "the payload and bodies are not two objects"));
    return decode_text(*whole);
}

CoreResult<void> read_payload(std::string_view payload, bool stored_whole, std::string& scratch, MailEvent& out) {
    auto read = read_json_text(stored_whole ? without_bodies(payload, scratch) : payload, out);
    if (!read) return std::unexpected(sqlite_codec::conversion_error(0, read.error().display()));
    return {};
}

CoreResult<MailEvent> decode_listed(const sqlite::Statement& row, std::string& scratch) {
    PELLORA_TRY(payload, sqlite_codec::text_column(row, 0));
    MailEvent e;
    if (auto read = read_payload(payload, row.column_int64(1) != 0, scratch, e); !read)
        return std::unexpected(read.error());
    return e;
}

}  // namespace pellora::core::mail_bodies

namespace pellora::core::sqlite_codec {

template <>
CoreResult<MailEvent> decode_row<MailEvent>(const sqlite::Statement& row) {
    return mail_bodies::decode_whole(row);
}

}  // namespace pellora::core::sqlite_codec
