#include "service/mail/imap_fetch/imap_protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "text.hpp"
#include "text_replace.hpp"

namespace pellora::app {
namespace {

using core::text::ascii_iequals;

struct ParseFailure {
    std::string what;
};

// Walks the pieces of one response; a literal is a token of its own between two text pieces.
class Cursor {
public:
    explicit Cursor(RawImapResponse& raw) : raw_(raw) {
        if (raw_.text.empty()) raw_.text.emplace_back();
        while (raw_.literals.size() > raw_.text.size() - 1) raw_.text.emplace_back();
    }

    bool at_literal() const { return pos_ >= cur().size() && seg_ < raw_.literals.size(); }
    bool at_end() const { return seg_ + 1 >= raw_.text.size() && pos_ >= cur().size(); }
    int peek() const { return pos_ < cur().size() ? static_cast<unsigned char>(cur()[pos_]) : -1; }
    void advance() { ++pos_; }

    std::string take_literal() {
        std::string out = std::move(raw_.literals[seg_]);
        ++seg_;
        pos_ = 0;
        return out;
    }

    void skip_spaces() {
        while (peek() == ' ') advance();
    }
    void expect(char c) {
        if (peek() != static_cast<unsigned char>(c)) throw ParseFailure{fmt::format("expected '{}'", c)};
        advance();
    }

    // Everything that is left, literals included, as one text.
    std::string rest() {
        std::string out = cur().substr(std::min(pos_, cur().size()));
        for (size_t i = seg_; i < raw_.literals.size(); ++i) {
            out += raw_.literals[i];
            out += raw_.text[i + 1];
        }
        seg_ = raw_.text.size() - 1;
        pos_ = cur().size();
        return out;
    }

    // Bytes up to (not including) one of `stops`, or to the end of the current text piece.
    std::string take_until(std::string_view stops) {
        size_t start = pos_;
        while (pos_ < cur().size() && stops.find(cur()[pos_]) == std::string_view::npos) ++pos_;
        return cur().substr(start, pos_ - start);
    }

    std::string_view peek_text() const { return std::string_view(cur()).substr(std::min(pos_, cur().size())); }

private:
    const std::string& cur() const { return raw_.text[seg_]; }
    RawImapResponse& raw_;
    size_t seg_ = 0;
    size_t pos_ = 0;
};


std::string atom(Cursor& c) {
    std::string a = c.take_until(" ()\"");
    if (a.empty()) throw ParseFailure{"expected an atom"};
    return a;
}

uint64_t number64(Cursor& c) {
    std::string digits = c.take_until(" ()[]<>");
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec != std::errc{} || p != digits.data() + digits.size()) {
        throw ParseFailure{fmt::format("expected a number, got '{}'", digits)};
    }
    return v;
}

uint32_t number32(Cursor& c) {
    uint64_t v = number64(c);
    if (v > UINT32_MAX) throw ParseFailure{"number out of range"};
    return static_cast<uint32_t>(v);
}

std::string quoted(Cursor& c) {
    c.expect('"');
    std::string out;
    for (;;) {
        int ch = c.peek();
        if (ch < 0) throw ParseFailure{"unterminated quoted string"};
        c.advance();
        if (ch == '"') return out;
        if (ch == '\\') {
            int next = c.peek();
            if (next < 0) throw ParseFailure{"unterminated quoted string"};
            c.advance();
            ch = next;
        }
        out.push_back(static_cast<char>(ch));
    }
}

// nstring / astring: quoted, literal, NIL (absent) or an atom.
std::optional<std::string> string_value(Cursor& c, bool allow_atom) {
    if (c.at_literal()) return c.take_literal();
    if (c.peek() == '"') return quoted(c);
    std::string a = atom(c);
    if (ascii_iequals(a, "NIL")) return std::nullopt;
    if (!allow_atom) throw ParseFailure{fmt::format("expected a string, got '{}'", a)};
    return a;
}

// Far deeper than any body structure or envelope a real server sends; deeper input fails the response.
constexpr size_t kMaxListDepth = 1000;

// Any value, skipped: nested lists (BODYSTRUCTURE, ENVELOPE), strings, literals, atoms. Iterative, so that
// a line of nothing but "(" cannot exhaust the stack.
void skip_value(Cursor& c) {
    size_t depth = 0;
    for (;;) {
        if (c.at_literal()) {
            c.take_literal();
        } else if (c.peek() == '"') {
            quoted(c);
        } else if (c.peek() == '(') {
            c.advance();
            if (++depth > kMaxListDepth) throw ParseFailure{fmt::format("lists nested deeper than {}", kMaxListDepth)};
        } else {
            std::string a = c.take_until(" ()\"");
            if (a.empty()) throw ParseFailure{"expected a value"};
        }
        // Close every list that ends here; inside an open list the next value follows.
        for (;;) {
            if (depth == 0) return;
            c.skip_spaces();
            if (c.peek() == ')') {
                c.advance();
                --depth;
                continue;
            }
            if (c.at_end()) throw ParseFailure{"unterminated list"};
            break;
        }
    }
}

std::vector<std::string> atom_list(Cursor& c) {
    std::vector<std::string> out;
    c.expect('(');
    c.skip_spaces();
    while (c.peek() != ')') {
        if (c.peek() < 0) throw ParseFailure{"unterminated list"};
        out.push_back(atom(c));
        c.skip_spaces();
    }
    c.advance();
    return out;
}

// "[code] text" after a status word.
ImapStatusResponse status_tail(Cursor& c, ImapStatus status, std::optional<std::string> tag) {
    ImapStatusResponse r;
    r.tag = std::move(tag);
    r.status = status;
    c.skip_spaces();
    r.rest = c.rest();
    std::string_view rest = r.rest;
    if (rest.starts_with('[')) {
        size_t close = rest.find(']');
        if (close == std::string_view::npos) throw ParseFailure{"unterminated response code"};
        r.code = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        while (rest.starts_with(' ')) rest.remove_prefix(1);
    }
    r.text = std::string(rest);
    return r;
}

std::optional<ImapStatus> status_word(std::string_view w) {
    if (ascii_iequals(w, "OK")) return ImapStatus::Ok;
    if (ascii_iequals(w, "NO")) return ImapStatus::No;
    if (ascii_iequals(w, "BAD")) return ImapStatus::Bad;
    if (ascii_iequals(w, "PREAUTH")) return ImapStatus::PreAuth;
    if (ascii_iequals(w, "BYE")) return ImapStatus::Bye;
    return std::nullopt;
}

// A FETCH item name: BODY[HEADER.FIELDS (A B)]<0> is one name, spaces and all.
std::string fetch_item_name(Cursor& c) {
    std::string name = c.take_until(" ()[");
    if (c.peek() == '[') {
        int depth = 0;
        do {
            int ch = c.peek();
            if (ch < 0) throw ParseFailure{"unterminated section"};
            if (ch == '[') ++depth;
            if (ch == ']') --depth;
            name.push_back(static_cast<char>(ch));
            c.advance();
        } while (depth > 0);
        if (c.peek() == '<') name += c.take_until(" ()");
    }
    if (name.empty()) throw ParseFailure{"expected a fetch item"};
    return name;
}

ImapFetch fetch_body(Cursor& c, uint32_t seq) {
    ImapFetch f;
    f.seq = seq;
    c.skip_spaces();
    c.expect('(');
    c.skip_spaces();
    while (c.peek() != ')') {
        if (c.at_end()) throw ParseFailure{"unterminated FETCH"};
        std::string name = fetch_item_name(c);
        c.skip_spaces();
        if (ascii_iequals(name, "UID")) {
            f.uid = number32(c);
        } else if (ascii_iequals(name, "FLAGS")) {
            f.flags = atom_list(c);
        } else if (ascii_iequals(name, "INTERNALDATE")) {
            f.internal_date = string_value(c, false);
        } else if (ascii_iequals(name, "RFC822.SIZE")) {
            f.rfc822_size = number64(c);
        } else if (ascii_iequals(name, "RFC822") || ascii_iequals(name, "BODY[]") || ascii_iequals(name, "BODY[HEADER]") ||
                   ascii_iequals(name, "RFC822.HEADER")) {
            // The whole message, or its header block when only that was asked for.
            f.body = string_value(c, false);
        } else {
            skip_value(c);
        }
        c.skip_spaces();
    }
    c.advance();
    return f;
}

ImapList list_body(Cursor& c) {
    ImapList l;
    c.skip_spaces();
    l.attributes = atom_list(c);
    c.skip_spaces();
    l.delimiter = string_value(c, false);
    c.skip_spaces();
    auto name = string_value(c, true);
    if (!name) throw ParseFailure{"LIST without a mailbox name"};
    l.name = std::move(*name);
    c.rest();  // LIST-EXTENDED data, not used
    return l;
}

// NAMESPACE personal other shared: each NIL or a list of (prefix delimiter ...); only the first personal
// one is kept.
ImapNamespace namespace_body(Cursor& c) {
    ImapNamespace ns;
    c.skip_spaces();
    if (c.peek() == '(') {
        c.advance();
        c.skip_spaces();
        if (c.peek() == '(') {
            c.advance();
            c.skip_spaces();
            ns.personal_prefix = string_value(c, false);
            c.skip_spaces();
            ns.delimiter = string_value(c, false);
        }
    }
    c.rest();  // the rest of the personal list, the other users' and the shared namespaces
    return ns;
}

ImapUntagged untagged(Cursor& c) {
    if (c.peek() >= '0' && c.peek() <= '9') {
        uint32_t n = number32(c);
        c.skip_spaces();
        std::string word = atom(c);
        if (ascii_iequals(word, "EXISTS")) return ImapExists{n};
        if (ascii_iequals(word, "RECENT")) return ImapRecent{n};
        if (ascii_iequals(word, "EXPUNGE")) return ImapExpunge{n};
        if (ascii_iequals(word, "FETCH")) return fetch_body(c, n);
        // A server may send any numbered response of an extension; the client keeps reading past it.
        c.rest();
        return ImapOtherUntagged{word};
    }
    std::string_view head = c.peek_text();
    // The server's answer to ID: "ID", one space, then anything (valid UTF-8) to the end of the line.
    if (head.size() >= 3 && ascii_iequals(head.substr(0, 2), "ID") && head[2] == ' ') {
        c.advance();
        c.advance();
        c.advance();
        std::string rest = c.rest();
        if (!core::text::is_valid_utf8(rest)) throw ParseFailure{"ID response is not UTF-8"};
        return ImapIdInfo{};
    }
    std::string word = c.take_until(" ");
    if (auto st = status_word(word)) return status_tail(c, *st, std::nullopt);
    if (ascii_iequals(word, "CAPABILITY")) {
        ImapCapability cap;
        for (;;) {
            c.skip_spaces();
            if (c.at_end()) break;
            cap.names.push_back(atom(c));
        }
        return cap;
    }
    if (ascii_iequals(word, "FLAGS")) {
        c.skip_spaces();
        return ImapFlags{atom_list(c)};
    }
    if (ascii_iequals(word, "SEARCH")) {
        ImapSearch s;
        for (;;) {
            c.skip_spaces();
            if (c.at_end()) break;
            if (c.peek() == '(') {  // CONDSTORE's (MODSEQ n)
                skip_value(c);
                continue;
            }
            s.ids.push_back(number32(c));
        }
        return s;
    }
    if (ascii_iequals(word, "LIST")) return list_body(c);
    if (ascii_iequals(word, "NAMESPACE")) return namespace_body(c);
    // LSUB, STATUS, ENABLED, ESEARCH, VANISHED and whatever an extension adds (XAPPLEPUSH...):
    // a client accepts any untagged response, so one it has no use for is read whole and set aside.
    if (word.empty()) throw ParseFailure{"expected a response name"};
    // An ID answer is known, and one not in its form ("* ID" alone) is a broken one, not an extension.
    if (ascii_iequals(word, "ID")) throw ParseFailure{"ID response without its parameters"};
    c.rest();
    return ImapOtherUntagged{std::move(word)};
}

// The start of the first line, redacted before it is cut so that no piece of a secret survives the cut.
std::optional<std::string> excerpt(const RawImapResponse& raw, std::span<const std::string> secrets) {
    auto first = redact_secrets(raw.text.empty() ? std::string() : raw.text.front(), secrets);
    if (!first) return std::nullopt;
    auto cut = core::text::take_chars(*first, 120);
    return std::string(cut) + (cut.size() < first->size() ? "..." : "");
}

}  // namespace

std::optional<std::string> redact_secrets(std::string text, std::span<const std::string> secrets) {
    std::vector<core::text::Replacement> forms;
    for (const auto& s : secrets) {
        if (s.empty()) continue;
        if (s.size() < kMinRedactableSecret) return std::nullopt;
        forms.push_back({s, "******"});
    }
    // Where forms overlap (one holds another) the whole stretch goes.
    return core::text::replace_all(text, forms);
}

std::expected<ImapResponse, std::string> parse_imap_response(RawImapResponse raw,
                                                             std::span<const std::string> secrets) {
    try {
        Cursor c(raw);
        if (c.peek() == '+') {
            c.advance();
            c.skip_spaces();
            return ImapContinuation{c.rest()};
        }
        if (c.peek() == '*') {
            c.advance();
            c.expect(' ');
            return ImapUntagged(untagged(c));
        }
        std::string tag = c.take_until(" ");
        if (tag.empty()) throw ParseFailure{"missing tag"};
        c.expect(' ');
        std::string word = c.take_until(" ");
        auto st = status_word(word);
        if (!st || *st == ImapStatus::PreAuth || *st == ImapStatus::Bye) {
            throw ParseFailure{fmt::format("unknown completion '{}'", word)};
        }
        return status_tail(c, *st, std::move(tag));
    } catch (const ParseFailure& f) {
        // Only the literals were taken out of `raw` meanwhile: its first line is as it came.
        std::optional<std::string> shown = excerpt(raw, secrets);
        auto what = redact_secrets(f.what, secrets);
        if (!shown || !what) return std::unexpected(std::string("无法解析服务器响应"));
        return std::unexpected(fmt::format("无法解析服务器响应（{}）：{}", *what, *shown));
    }
}

std::optional<uint64_t> trailing_literal_size(std::string_view line) {
    if (!line.ends_with('}')) return std::nullopt;
    size_t open = line.rfind('{');
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view digits = line.substr(open + 1, line.size() - open - 2);
    if (digits.ends_with('+')) digits.remove_suffix(1);
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec != std::errc{} || p != digits.data() + digits.size()) return std::nullopt;
    return v;
}

namespace {

constexpr std::string_view kMailboxBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// The UTF-16 units of one "&...-" run, from its base64 text; none when it is not sound.
std::optional<std::vector<uint16_t>> mailbox_base64_units(std::string_view b64) {
    std::vector<uint16_t> units;
    uint32_t bits = 0;
    int nbits = 0;
    for (char ch : b64) {
        const size_t v = kMailboxBase64.find(ch);
        if (v == std::string_view::npos) return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        nbits += 6;
        if (nbits >= 16) {
            nbits -= 16;
            units.push_back(static_cast<uint16_t>((bits >> nbits) & 0xFFFF));
        }
    }
    // What is left over is padding: fewer than 6 bits, all zero.
    if (nbits >= 6 || (bits & ((1u << nbits) - 1)) != 0 || units.empty()) return std::nullopt;
    return units;
}

}  // namespace

std::optional<std::string> decode_imap_mailbox_name(std::string_view wire) {
    std::string out;
    for (size_t i = 0; i < wire.size();) {
        const char ch = wire[i];
        if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7E) return std::nullopt;
        if (ch != '&') {
            out += ch;
            ++i;
            continue;
        }
        const size_t end = wire.find('-', i + 1);
        if (end == std::string_view::npos) return std::nullopt;
        if (end == i + 1) {
            out += '&';
            i = end + 1;
            continue;
        }
        auto units = mailbox_base64_units(wire.substr(i + 1, end - i - 1));
        if (!units) return std::nullopt;
        for (size_t k = 0; k < units->size(); ++k) {
            uint32_t u = (*units)[k];
            if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units->size() && (*units)[k + 1] >= 0xDC00 &&
                (*units)[k + 1] <= 0xDFFF) {
                u = 0x10000 + ((u - 0xD800) << 10) + ((*units)[++k] - 0xDC00);
            } else if (u >= 0xD800 && u <= 0xDFFF) {
                return std::nullopt;
            }
            core::text::append_utf8(out, static_cast<char32_t>(u));
        }
        i = end + 1;
    }
    return out;
}

// Not UTF-8 to begin with: each unreadable byte becomes U+FFFD.
std::string encode_imap_mailbox_name(std::string_view name) {
    std::string out;
    std::vector<uint16_t> run;
    auto flush = [&] {
        if (run.empty()) return;
        out += '&';
        uint32_t bits = 0;
        int nbits = 0;
        for (uint16_t u : run) {
            bits = (bits << 16) | u;
            nbits += 16;
            while (nbits >= 6) {
                nbits -= 6;
                out += kMailboxBase64[(bits >> nbits) & 0x3F];
            }
        }
        if (nbits > 0) out += kMailboxBase64[(bits << (6 - nbits)) & 0x3F];
        out += '-';
        run.clear();
    };
    for (size_t i = 0; i < name.size();) {
        const auto b = static_cast<unsigned char>(name[i]);
        if (b >= 0x20 && b <= 0x7E) {
            flush();
            out += b == '&' ? std::string("&-") : std::string(1, static_cast<char>(b));
            ++i;
            continue;
        }
        const char32_t cp = core::text::decode_utf8(name, i);
        if (cp >= 0x10000) {
            run.push_back(static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            run.push_back(static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            run.push_back(static_cast<uint16_t>(cp));
        }
    }
    flush();
    return out;
}

std::string quote_imap_string(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '\\' || ch == '"') out.push_back('\\');
        out.push_back(ch);
    }
    out.push_back('"');
    return out;
}

}  // namespace pellora::app
