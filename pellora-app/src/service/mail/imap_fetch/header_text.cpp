#include "service/mail/imap_fetch/header_text.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <vector>

#include "service/mail/imap_fetch/charsets.hpp"
#include "text.hpp"

namespace pellora::app {
namespace {

namespace text = core::text;

bool is_wsp(char c) {
    return c == ' ' || c == '\t';
}

bool has_8bit(std::string_view s) {
    return std::ranges::any_of(s, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// One encoded word, its encoded text undone.
struct EncodedWord {
    size_t end = 0;     // offset just behind "?="
    std::string label;  // the charset label as written
    std::string bytes;  // the decoded bytes, still in that charset
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Padding is optional (many senders leave it off) and ends the data; any other character outside the
// alphabet makes the word no word.
std::optional<std::string> decode_b(std::string_view s) {
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : s) {
        if (c == '=') break;
        int v = base64_value(c);
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        if (++count == 4) {
            out.push_back(static_cast<char>((bits >> 16) & 0xFF));
            out.push_back(static_cast<char>((bits >> 8) & 0xFF));
            out.push_back(static_cast<char>(bits & 0xFF));
            bits = 0;
            count = 0;
        }
    }
    if (count == 2) out.push_back(static_cast<char>((bits >> 4) & 0xFF));
    if (count == 3) {
        out.push_back(static_cast<char>((bits >> 10) & 0xFF));
        out.push_back(static_cast<char>((bits >> 2) & 0xFF));
    }
    return out;
}

// "_" is a space; "=" and two hex digits a byte; any other "=" stays.
std::string decode_q(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_') {
            out.push_back(' ');
        } else if (s[i] == '=' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// "=?charset?B|Q?text?=" at `pos`, none of its pieces holding "?" nor, but for the spaces some senders
// leave inside Q text, white space.
std::optional<EncodedWord> encoded_word_at(std::string_view s, size_t pos) {
    if (s.substr(pos, 2) != "=?") return std::nullopt;
    size_t q1 = s.find('?', pos + 2);
    if (q1 == std::string_view::npos || q1 == pos + 2 || q1 + 2 >= s.size() || s[q1 + 2] != '?')
        return std::nullopt;
    char encoding = s[q1 + 1];
    size_t q3 = s.find('?', q1 + 3);
    if (q3 == std::string_view::npos || q3 + 1 >= s.size() || s[q3 + 1] != '=') return std::nullopt;
    std::string_view label = s.substr(pos + 2, q1 - pos - 2);
    std::string_view encoded = s.substr(q1 + 3, q3 - q1 - 3);
    auto blank = [](char c) { return is_wsp(c) || c == '\r' || c == '\n'; };
    const bool q = encoding == 'q' || encoding == 'Q';
    if (std::ranges::any_of(label, blank) || (!q && std::ranges::any_of(encoded, blank))) return std::nullopt;
    EncodedWord w;
    w.end = q3 + 2;
    w.label = std::string(label);
    if (encoding == 'b' || encoding == 'B') {
        auto bytes = decode_b(encoded);
        if (!bytes) return std::nullopt;
        w.bytes = std::move(*bytes);
    } else if (encoding == 'q' || encoding == 'Q') {
        w.bytes = decode_q(encoded);
    } else {
        return std::nullopt;
    }
    return w;
}

// Raw 8-bit header bytes: see decode_header_text.
std::string decode_raw(std::string_view raw, std::string_view charset_hint) {
    if (!has_8bit(raw) || text::is_valid_utf8(raw)) return std::string(raw);
    if (auto charset = charset_for_label(charset_hint); charset && converts_cleanly(raw, *charset))
        return convert_to_utf8(raw, *charset);
    return convert_to_utf8(raw, detected_charset(raw));
}

// How decoded words are written where they stand: wrapped (a display name becomes a quoted string) and
// with the characters their context gives a meaning escaped.
struct WordContext {
    std::string_view open, close;
    std::string_view escaped;  // characters written with a backslash before them
};

constexpr WordContext kUnstructured{};
constexpr WordContext kInQuotes{"", "", "\"\\"};
constexpr WordContext kInComment{"", "", "()\\"};
constexpr WordContext kPhrase{"\"", "\"", "\"\\"};

// Decodes encoded words in `s`, writing into `out`.
class WordDecoder {
public:
    WordDecoder(std::string& out, std::string_view charset_hint, const WordContext& context)
        : out_(out), hint_(charset_hint), context_(context) {}

    void run(std::string_view s) {
        size_t cursor = 0;
        bool after_word = false;
        for (size_t hit = s.find("=?"); hit != std::string_view::npos; hit = s.find("=?", hit + 1)) {
            auto word = encoded_word_at(s, hit);
            if (!word) continue;
            std::string_view between = s.substr(cursor, hit - cursor);
            // White space between two encoded words is no part of the text.
            if (!(after_word && std::ranges::all_of(between, is_wsp))) {
                close_group();
                out_ += decode_raw(between, hint_);
            }
            cursor = word->end;
            add(std::move(*word));
            after_word = true;
            hit = cursor - 1;
        }
        close_group();
        out_ += decode_raw(s.substr(cursor), hint_);
    }

private:
    // The charset a run of words is joined under: what the label names, else the label itself.
    static std::string run_key(std::string_view label) {
        return charset_for_label(label).value_or("?" + text::ascii_lowercase(label));
    }

    void add(EncodedWord word) {
        std::string key = run_key(word.label);
        if (!run_label_.empty() && key != run_key_) flush_run();
        if (run_label_.empty()) {
            run_label_ = word.label;
            run_key_ = std::move(key);
        }
        run_bytes_ += word.bytes;
        in_group_ = true;
        // Each word of a stateful charset ends back in its initial state (RFC 2047 section 5): joined, the
        // shift back and the next word's shift out would meet as an empty, ill-formed segment.
        if (is_stateful_charset(run_key_)) flush_run();
    }

    void flush_run() {
        if (run_label_.empty()) return;
        group_ += decode_labelled_text(run_bytes_, run_label_.substr(0, run_label_.find('*')));
        run_label_.clear();
        run_key_.clear();
        run_bytes_.clear();
    }

    void close_group() {
        flush_run();
        if (!in_group_) return;
        out_ += context_.open;
        for (char c : group_) {
            if (context_.escaped.find(c) != std::string_view::npos) out_.push_back('\\');
            out_.push_back(c);
        }
        out_ += context_.close;
        group_.clear();
        in_group_ = false;
    }

    std::string& out_;
    std::string_view hint_;
    const WordContext& context_;
    std::string group_;  // decoded text of the words since the last literal text
    bool in_group_ = false;
    std::string run_label_, run_key_, run_bytes_;  // words of one charset not yet converted
};

// Line breaks of folding dropped (the white space after them stays), leading white space too.
std::string unfold(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        if (c != '\r' && c != '\n') out.push_back(c);
    }
    size_t start = 0;
    while (start < out.size() && is_wsp(out[start])) ++start;
    return out.substr(start);
}

// The end of the quoted string or comment that opens at `pos` (the offset of its closing character, or
// the text's size when it is not closed).
size_t delimited_end(std::string_view s, size_t pos) {
    const bool comment = s[pos] == '(';
    int depth = 0;
    for (size_t i = pos; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\\') {
            ++i;
        } else if (comment && c == '(') {
            ++depth;
        } else if (comment && c == ')') {
            if (--depth == 0) return i;
        } else if (!comment && c == '"' && i > pos) {
            return i;
        }
    }
    return s.size();
}

// How far back from the limit a cut looks for white space, and how far past it an encoded word that the
// cut would split is looked for.
constexpr size_t kCutSearchBytes = 1024;

// The cut in `raw`, at most `limit`, that splits no character.
size_t character_cut(std::string_view raw, size_t limit) {
    size_t n = limit;
    if (text::is_valid_utf8(raw)) {
        while (n > 0 && (static_cast<unsigned char>(raw[n]) & 0xC0) == 0x80) --n;
        return n;
    }
    const size_t floor = n > kCutSearchBytes ? n - kCutSearchBytes : 0;
    for (size_t i = n; i > floor; --i) {
        if (is_wsp(raw[i - 1]) || raw[i - 1] == '\r' || raw[i - 1] == '\n') return i;
    }
    size_t run = n;
    while (run > 0 && static_cast<unsigned char>(raw[run - 1]) >= 0x80) --run;
    return n - (n - run) % 2;
}

}  // namespace

std::string_view raw_header_prefix(std::string_view raw, size_t limit) {
    if (raw.size() <= limit) return raw;
    size_t cut = character_cut(raw, limit);
    // The words as the decoder finds them, walked up to the cut: the one that reaches past it is left out.
    const std::string_view near = raw.substr(0, std::min(raw.size(), cut + kCutSearchBytes));
    for (size_t hit = near.find("=?"); hit != std::string_view::npos && hit < cut; hit = near.find("=?", hit + 1)) {
        auto word = encoded_word_at(near, hit);
        if (!word) continue;
        if (word->end > cut) {
            cut = hit;
            break;
        }
        hit = word->end - 1;
    }
    // White space at the end would be kept as text, where before a word that follows it is none.
    while (cut > 0 && (is_wsp(raw[cut - 1]) || raw[cut - 1] == '\r' || raw[cut - 1] == '\n')) --cut;
    return raw.substr(0, cut);
}

std::string decode_header_text(std::string_view raw, std::string_view charset_hint) {
    std::string out;
    WordDecoder(out, charset_hint, kUnstructured).run(unfold(raw));
    return out;
}

std::string raw_header_charset(const std::vector<std::string_view>& raw_values, std::string_view declared) {
    std::string bytes;
    for (std::string_view v : raw_values) {
        if (!has_8bit(v) || text::is_valid_utf8(v)) continue;
        if (!bytes.empty()) bytes.push_back('\n');
        bytes.append(v);
    }
    if (bytes.empty()) return {};
    if (auto charset = charset_for_label(declared); charset && converts_cleanly(bytes, *charset)) return *charset;
    return detected_charset(bytes);
}

std::string decode_address_header(std::string_view raw, std::string_view charset_hint) {
    const std::string s = unfold(raw);
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == '"' || c == '(') {
            size_t end = delimited_end(s, i);
            out.push_back(c);
            WordDecoder(out, charset_hint, c == '"' ? kInQuotes : kInComment)
                .run(std::string_view(s).substr(i + 1, end - i - 1));
            out.push_back(c == '"' ? '"' : ')');
            i = end + 1;
        } else if (c == '<') {
            size_t end = std::min(s.find('>', i), s.size());
            out += decode_raw(std::string_view(s).substr(i, end - i), charset_hint);
            i = end;
        } else {
            size_t end = std::min(s.find_first_of("\"(<,;:>", i + 1), s.size());
            if (std::string_view(",;:>").find(c) != std::string_view::npos) end = i + 1;
            WordDecoder(out, charset_hint, kPhrase).run(std::string_view(s).substr(i, end - i));
            i = end;
        }
    }
    return out;
}

namespace {

struct Parameter {
    std::string key;    // lowercased, "*" and section numbers included
    std::string value;  // unquoted, otherwise as written
};

// The parameters after the first ";" of a header value, in order.
std::vector<Parameter> header_parameters(std::string_view raw_value) {
    const std::string unfolded = unfold(raw_value);
    const std::string_view s = unfolded;
    std::vector<Parameter> out;
    size_t i = s.find(';');
    while (i != std::string_view::npos && i < s.size()) {
        ++i;  // past ";"
        size_t eq = s.find_first_of("=;", i);
        if (eq == std::string_view::npos || s[eq] == ';') {
            i = eq;
            continue;
        }
        Parameter p{text::ascii_lowercase(text::trim(s.substr(i, eq - i))), {}};
        size_t v = eq + 1;
        while (v < s.size() && is_wsp(s[v])) ++v;
        if (v < s.size() && s[v] == '"') {
            size_t j = v + 1;
            for (; j < s.size() && s[j] != '"'; ++j) {
                if (s[j] == '\\' && j + 1 < s.size()) ++j;
                p.value.push_back(s[j]);
            }
            i = s.find(';', j);
        } else {
            size_t end = s.find(';', v);
            p.value = std::string(text::trim(s.substr(v, end == std::string_view::npos ? end : end - v)));
            i = end;
        }
        out.push_back(std::move(p));
    }
    return out;
}

std::string percent_decoded(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The RFC 2231 form of a parameter ("name*=" or the sections "name*0*=", "name*1=", ... joined in the
// order of their numbers), converted from the charset named before its first "'"; nothing without one.
std::optional<std::string> extended_parameter(const std::vector<Parameter>& params, const std::string& name,
                                              std::string_view charset_hint) {
    std::map<unsigned, const Parameter*> sections;
    for (const auto& p : params) {
        if (p.key == name + "*") {
            sections.clear();
            sections.emplace(0, &p);
            break;
        }
        if (!p.key.starts_with(name + "*")) continue;
        std::string_view number = std::string_view(p.key).substr(name.size() + 1);
        if (number.ends_with('*')) number.remove_suffix(1);
        unsigned n = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
        if (ec == std::errc{} && end == number.data() + number.size() && !number.empty())
            sections.emplace(n, &p);
    }
    if (sections.empty()) return std::nullopt;
    std::string label;
    std::string bytes;
    bool first = true;
    for (const auto& [n, p] : sections) {
        std::string_view value = p->value;
        const bool encoded = p->key.ends_with('*');
        if (first && encoded) {
            // charset'language'text
            size_t q1 = value.find('\'');
            size_t q2 = q1 == std::string_view::npos ? q1 : value.find('\'', q1 + 1);
            if (q2 != std::string_view::npos) {
                label = std::string(value.substr(0, q1));
                value.remove_prefix(q2 + 1);
            }
        }
        first = false;
        bytes += encoded ? percent_decoded(value) : std::string(value);
    }
    if (text::is_blank(label)) return decode_raw(bytes, charset_hint);
    return decode_labelled_text(bytes, label);
}

}  // namespace

std::optional<std::string> plain_parameter(std::string_view raw_value, std::string_view name) {
    const std::string lower = text::ascii_lowercase(name);
    std::optional<std::string> found;
    for (auto& p : header_parameters(raw_value)) {
        if (p.key.starts_with(lower + "*")) return std::nullopt;
        if (p.key == lower && !found) found = std::move(p.value);
    }
    return found;
}

std::optional<std::string> parameter_text(std::string_view raw_value, std::string_view name,
                                          std::string_view charset_hint) {
    const std::string lower = text::ascii_lowercase(name);
    const std::vector<Parameter> params = header_parameters(raw_value);
    if (auto extended = extended_parameter(params, lower, charset_hint)) return extended;
    for (const auto& p : params) {
        if (p.key == lower) return decode_header_text(p.value, charset_hint);
    }
    return std::nullopt;
}

}  // namespace pellora::app
