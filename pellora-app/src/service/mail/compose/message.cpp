// Validation of an outgoing message and its MIME form, built by GMime.
#include <gmime/gmime.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "service/mail/compose.hpp"
#include "service/mail/compose/reply_references.hpp"
#include "service/mail/gmime_support.hpp"
#include "service/mail/imap_fetch/mime.hpp"
#include "service/mail/line_breaks.hpp"
#include "text.hpp"
#include "time.hpp"

namespace pellora::app {
namespace {

namespace text = core::text;

// A header value we write must stay one header: a line break would let it add headers of its own.
std::expected<void, std::string> single_line(std::string_view value, std::string_view label) {
    // The label opens the error text, so the user sees which field was refused; the value is never
    // repeated in it.
    if (has_line_break_or_nul(value)) return std::unexpected(fmt::format("{}不能包含换行符或空字符", label));
    return {};
}

// The dot is not among these characters: parse_addr_spec admits it separately, because its place
// matters. Quotes, spaces and a second "@" fail here, so quoted local parts are refused.
bool is_atext(unsigned char c) {
    if (c >= 0x80) return true;  // internationalised addresses
    if (std::isalnum(c)) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Checks a bare "local@domain" without trimming or changing it; callers strip white space and
// angle brackets first. The errors carry no role label, which make_mailbox puts in front.
std::expected<std::string, std::string> parse_addr_spec(std::string_view s) {
    // Splitting at the last "@" leaves an earlier one in the local part, where is_atext refuses
    // it: "a@b@c" fails on the character "@".
    size_t at = s.rfind('@');
    if (at == std::string_view::npos) return std::unexpected("缺少 @ 符号");
    std::string_view local = s.substr(0, at);
    std::string_view domain = s.substr(at + 1);
    if (local.empty()) return std::unexpected("@ 前的用户名为空");
    if (domain.empty()) return std::unexpected("@ 后的域名为空");
    for (char c : local) {
        if (!is_atext(static_cast<unsigned char>(c)) && c != '.') {
            return std::unexpected(fmt::format("用户名中有不允许的字符「{}」", c));
        }
    }
    // No dot may open or close the local part or follow another, so ".a@x", "a.@x" and "a..b@x"
    // are refused. front() and back() need the emptiness tests above.
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) {
        return std::unexpected("用户名中的点号位置不合法");
    }
    // Narrower than the local part: letters, digits, "-", "." and bytes from 0x80 up, the last so
    // that a domain written in UTF-8 passes. An underscore is refused here though the local part
    // takes it.
    for (char c : domain) {
        unsigned char u = static_cast<unsigned char>(c);
        if (!(u >= 0x80 || std::isalnum(u) || c == '-' || c == '.')) {
            return std::unexpected(fmt::format("域名中有不允许的字符「{}」", c));
        }
    }
    if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos) {
        return std::unexpected("域名中的点号位置不合法");
    }
    return std::string(s);
}

// Only a name with a quote at both ends is unescaped; anything else comes back trimmed but
// otherwise as written.
std::string unquote_name(std::string_view name) {
    name = text::trim(name);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
        std::string out;
        for (size_t i = 1; i + 1 < name.size(); ++i) {
            // A backslash is dropped and the character after it kept, so "a\"b" in quotes gives
            // a"b. The bound stops the skip from reaching the closing quote: a backslash directly
            // before it is kept as text.
            if (name[i] == '\\' && i + 2 < name.size()) ++i;
            out.push_back(name[i]);
        }
        return out;
    }
    return std::string(name);
}

// Takes what stands between the first "@" and the next one or the end. With no "@" or nothing
// after it, the fixed local domain is used, so a Message-ID can be formed for every input.
std::string sender_domain_for_id(std::string_view from_email) {
    size_t at = from_email.find('@');
    if (at == std::string_view::npos) return std::string(kLocalMessageIdDomain);
    std::string_view rest = from_email.substr(at + 1);
    rest = rest.substr(0, rest.find('@'));
    if (rest.empty()) return std::string(kLocalMessageIdDomain);
    return std::string(rest);
}

// Tests one half of a media type: non-empty printable ASCII without spaces or the separators
// listed, so "a/b/c" fails on the second slash.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7F || std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// "type/subtype" with optional parameters; nothing when it is no media type.
GMimeContentType* parse_media_type(std::string_view text_value) {
    // Only the part before the first ";" is checked here; the parameters go to GMime unchecked by
    // this code. The result is a new reference the caller must release, which build_message does
    // through GPtr.
    std::string_view main = text_value.substr(0, text_value.find(';'));
    main = text::trim(main);
    size_t slash = main.find('/');
    if (slash == std::string_view::npos || !is_token(main.substr(0, slash)) || !is_token(main.substr(slash + 1))) {
        return nullptr;
    }
    return g_mime_content_type_parse(nullptr, std::string(text_value).c_str());
}

// Text in canonical form (CR LF line ends, as MIME wants it before any transfer encoding).
std::string canonical_line_ends(std::string_view s) {
    // Turns CR LF, a lone CR and a lone LF each into one CR LF: "a\nb\r\nc\r" becomes
    // "a\r\nb\r\nc\r\n". Text already in this form comes out unchanged.
    std::string out;
    out.reserve(s.size() + s.size() / 16);
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += "\r\n";
            // Skips the LF of a CR LF pair, which would otherwise be written as a second line
            // break.
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else if (s[i] == '\n') {
            out += "\r\n";
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Returns a new part that the caller owns. The charset is set after the text so that the label
// written is utf-8.
GMimeObject* text_body(const std::string& subtype, const std::string& content) {
    GMimeTextPart* part = g_mime_text_part_new_with_subtype(subtype.c_str());
    g_mime_text_part_set_text(part, canonical_line_ends(content).c_str());
    g_mime_text_part_set_charset(part, "utf-8");
    return GMIME_OBJECT(part);
}

// The longest line a header is folded to where its pieces allow (RFC 5322 section 2.1.1).
constexpr size_t kMaxLineChars = 78;
// The longest encoded word (RFC 2047 section 2).
constexpr size_t kMaxEncodedWordChars = 75;
// These two take 10 + 2 = 12 of the 75 characters, leaving 63 for base64. Whole groups of four fit
// 60 of them, which carry 45 bytes.
constexpr std::string_view kWordOpen = "=?UTF-8?B?";
constexpr std::string_view kWordClose = "?=";

bool has_non_ascii(std::string_view s) {
    return std::ranges::any_of(s, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// A text as RFC 2047 encoded words (UTF-8, base64), cut at character boundaries, each within the 75
// characters a word may take, the first within `first_word_chars` (the room left on a header's first
// line); readers join them again.
std::vector<std::string> encoded_word_list(std::string_view text_value, size_t first_word_chars = kMaxEncodedWordChars) {
    // Turns a width in characters into source bytes, in whole base64 groups so that no word but
    // the last needs padding for its own sake. For a subject the first width is 69: 69 - 12 = 57,
    // 14 groups, 42 bytes. The width must be at least 12, since the subtraction is unsigned.
    auto bytes_for = [](size_t chars) {
        const size_t room = std::min(chars, kMaxEncodedWordChars) - kWordOpen.size() - kWordClose.size();
        return std::max<size_t>(room / 4 * 3, 3);  // a character of up to four bytes needs at least 8 characters
    };
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text_value.size()) {
        // Only the first word shares its line with the header name; later ones start a line of
        // their own or are folded by folded_value, and get the full 45 bytes.
        const size_t word_bytes = std::min<size_t>(bytes_for(out.empty() ? first_word_chars : kMaxEncodedWordChars), 45);
        size_t end = std::min(start + word_bytes, text_value.size());
        // Bytes of the form 10xxxxxx continue a UTF-8 character. The loop below moves the cut back
        // until it falls before a lead byte, since each word has to decode on its own. It stops at
        // start + 1, so even a run of stray continuation bytes makes progress.
        auto continuation = [&](size_t i) { return (static_cast<unsigned char>(text_value[i]) & 0xC0) == 0x80; };
        while (end > start + 1 && end < text_value.size() && continuation(end)) --end;
        out.push_back(std::string(kWordOpen) + base64_encode(text_value.substr(start, end - start)) +
                      std::string(kWordClose));
        start = end;
    }
    return out;
}

// The words joined by folding white space, which readers drop between words.
std::string encoded_words(std::string_view text_value) {
    // Used for attachment names, where the words stand inside a quoted parameter. The line breaks
    // are bare LF; the DOS newline format set at writing gives the final CR LF.
    std::string out;
    for (const auto& word : encoded_word_list(text_value)) {
        if (!out.empty()) out += "\n ";
        out += word;
    }
    return out;
}

// A header's raw value from pieces that must stay whole (encoded words, addresses): joined by a space
// while the line stays within 78 characters, else each on a line of its own.
std::string folded_value(std::string_view header_name, const std::vector<std::string>& pieces) {
    // The result is a raw header value as GMime stores it: it begins with the space after the
    // colon and ends with a line feed.
    std::string out;
    size_t line = header_name.size() + 1;  // "Name:"
    const size_t first_line = line;
    for (const auto& piece : pieces) {
        // The first comparison keeps the first piece on the header's own line, however long it is.
        // For a subject the count starts at 8, the space makes 9 and a full first word of 42 bytes
        // adds 68, giving 77; another full word would pass 78 and goes to the next line.
        if (line > first_line && line + 1 + piece.size() > kMaxLineChars) {
            out += "\n ";
            // The continuation line already holds its leading space.
            line = 1;
        } else {
            out += ' ';
            ++line;
        }
        out += piece;
        line += piece.size();
    }
    return out + "\n";
}

void set_raw_header(GMimeObject* object, const char* name, const std::string& raw_value) {
    // Replaces the text of a header that GMime has already created; when the message has none of
    // that name, nothing is added. The setters in build_message must therefore run first.
    GMimeHeader* h = g_mime_header_list_get_header(g_mime_object_get_header_list(object), name);
    if (h) g_mime_header_set_raw_value(h, raw_value.c_str());
}

// A non-ASCII subject in encoded words of at most 75 characters on lines of at most 78: GMime writes it
// as one word, however long, since it folds only at white space.
void write_subject(GMimeMessage* message, const std::string& subject) {
    // A pure ASCII subject stays as GMime formats it.
    if (!has_non_ascii(subject)) return;
    constexpr std::string_view kName = "Subject";
    set_raw_header(GMIME_OBJECT(message), kName.data(),
                   folded_value(kName, encoded_word_list(subject, kMaxLineChars - kName.size() - 2)));
}

// An address header whose display names are not all ASCII, written as `write_subject` writes a subject:
// each name in encoded words, each address whole, folded between them.
void write_address_header(GMimeMessage* message, const char* name, const std::vector<ParsedMailbox>& mailboxes) {
    // With no non-ASCII name, which includes an empty list such as a missing Cc, GMime's own
    // header is left alone. One such name is enough to have the whole header rewritten, ASCII
    // entries too.
    if (std::ranges::none_of(mailboxes, [](const ParsedMailbox& m) { return m.name && has_non_ascii(*m.name); })) return;
    std::vector<std::string> pieces;
    const std::string_view header(name);
    for (size_t i = 0; i < mailboxes.size(); ++i) {
        const auto& m = mailboxes[i];
        // The comma is glued to its address, so that a fold cannot part them, and the last mailbox
        // gets none.
        const std::string comma = i + 1 < mailboxes.size() ? "," : "";
        if (m.name && has_non_ascii(*m.name)) {
            // Each name is encoded as if it stood on the header's first line, because any of them
            // may be the one that does.
            for (auto& word : encoded_word_list(*m.name, kMaxLineChars - header.size() - 2)) pieces.push_back(std::move(word));
            pieces.push_back("<" + m.address + ">" + comma);
            continue;
        }
        // Entries with an ASCII name or none go through GMime, which quotes the name where its
        // characters call for it. Both the string and the address object are ours to release,
        // after the text has been copied into the piece.
        InternetAddress* a = internet_address_mailbox_new(m.name ? m.name->c_str() : nullptr, m.address.c_str());
        char* shown = internet_address_to_string(a, nullptr, TRUE);
        pieces.push_back(std::string(shown ? shown : m.address.c_str()) + comma);
        g_free(shown);
        g_object_unref(a);
    }
    set_raw_header(GMIME_OBJECT(message), name, folded_value(header, pieces));
}

// A non-ASCII attachment name is written by GMime as RFC 2231 only ("name*=UTF-8''..."), which mail
// programs that read only "name=" and "filename=" show as "noname": both headers get the RFC 2047 form
// beside it, as widely used mail programs write them.
void add_encoded_word_names(GMimeObject* part, std::string_view filename) {
    // An ASCII name is already written as a plain parameter, and a second one would only repeat
    // it.
    if (!has_non_ascii(filename)) return;
    const std::string words = encoded_words(filename);
    GMimeHeaderList* headers = g_mime_object_get_header_list(part);
    for (auto [header, parameter] :
         {std::pair{"Content-Type", "name"}, std::pair{"Content-Disposition", "filename"}}) {
        GMimeHeader* h = g_mime_header_list_get_header(headers, header);
        const char* raw = h ? g_mime_header_get_raw_value(h) : nullptr;
        // A header that is absent or has no raw text is skipped, so the other one can still get
        // its parameter.
        if (!raw) continue;
        // The raw value ends with a line feed; it has to go before another parameter can be
        // appended, and is put back at the end of the new one.
        std::string value(text::trim_end(raw));
        value += fmt::format(";\n\t{}=\"{}\"\n", parameter, words);
        g_mime_header_set_raw_value(h, value.c_str());
    }
}

// Returns a new reference that the caller must release with g_date_time_unref.
GDateTime* now_utc() {
    core::Timestamp now = core::time::now();
    return g_date_time_new_from_unix_utc(now.unix_seconds());
}

}  // namespace

std::expected<ParsedMailbox, std::string> parse_mailbox(std::string_view s) {
    s = text::trim(s);
    if (s.ends_with('>')) {
        size_t open = s.rfind('<');
        if (open == std::string_view::npos) return std::unexpected("尖括号不成对");
        auto addr = parse_addr_spec(text::trim(s.substr(open + 1, s.size() - open - 2)));
        if (!addr) return std::unexpected(addr.error());
        std::string name = unquote_name(s.substr(0, open));
        return ParsedMailbox{name.empty() ? std::nullopt : std::optional(name), *addr};
    }
    // Without a closing ">" the whole text must be an address; a name in front fails on its space.
    auto addr = parse_addr_spec(s);
    if (!addr) return std::unexpected(addr.error());
    return ParsedMailbox{std::nullopt, *addr};
}

// build_message puts exactly one pair of brackets back, so "id", "<id>" and "<<id>>" all end as
// the same reference.
std::string strip_angle(std::string_view value) {
    value = text::trim(value);
    while (value.starts_with('<')) value.remove_prefix(1);
    while (value.ends_with('>')) value.remove_suffix(1);
    return std::string(value);
}

namespace {

// Lists the ids in header order, each with its angle brackets. An absent header or one without ids
// gives an empty list. GMime is set up here as well, because reply_references can run before any
// message is built.
std::vector<std::string> message_ids(const std::optional<std::string>& header_value) {
    std::vector<std::string> out;
    if (!header_value) return out;
    ensure_gmime();
    GMimeReferences* refs = g_mime_references_parse(nullptr, header_value->c_str());
    if (!refs) return out;
    for (int i = 0; i < g_mime_references_length(refs); ++i) {
        const char* id = g_mime_references_get_message_id(refs, i);
        // Copied into our own string, since the references are freed below.
        if (id && *id) out.push_back("<" + std::string(id) + ">");
    }
    g_mime_references_free(refs);
    return out;
}

}  // namespace

std::vector<std::string> reply_references(const std::optional<std::string>& parent_references,
                                          const std::optional<std::string>& parent_in_reply_to,
                                          const std::optional<std::string>& parent_message_id) {
    // Builds the thread chain for a reply: the parent's References, then the parent's own id. With
    // "<a> <b>" and "<c>" the result is "<a>", "<b>", "<c>".
    std::vector<std::string> out = message_ids(parent_references);
    if (out.empty()) {
        // In-Reply-To stands in only when it names exactly one message; with several ids there is
        // no telling which is the ancestor, and the chain starts at the parent.
        auto replied_to = message_ids(parent_in_reply_to);
        if (replied_to.size() == 1) out = std::move(replied_to);
    }
    auto own = message_ids(parent_message_id);
    // The parent's id is left out when the chain already ends with it; an equal id further up is
    // not looked for.
    if (!own.empty() && (out.empty() || out.back() != own.front())) out.push_back(own.front());
    return out;
}

std::expected<ParsedMailbox, std::string> make_mailbox(const std::optional<std::string>& display_name,
                                                       std::string_view address, std::string_view role) {
    if (address.empty()) return std::unexpected(fmt::format("{}不能为空", role));
    // Both texts are tested before the form is chosen, so a bad display name fails even where the
    // address brings its own name and the display name would go unused.
    if (has_line_break_or_nul(address) || (display_name && has_line_break_or_nul(*display_name))) {
        return std::unexpected(fmt::format("{}地址不能包含换行符或空字符", role));
    }
    std::expected<ParsedMailbox, std::string> parsed;
    // An address that carries its own "<...>" wins over display_name, including the name inside
    // it.
    if (address.find('<') != std::string_view::npos && address.ends_with('>')) {
        parsed = parse_mailbox(address);
    } else if (display_name && !text::is_blank(*display_name)) {
        // Here the address is parsed as given, so white space around it is an error, while
        // parse_mailbox trims.
        auto addr = parse_addr_spec(address);
        if (addr) {
            parsed = ParsedMailbox{std::string(text::trim(*display_name)), std::move(*addr)};
        } else {
            parsed = std::unexpected(addr.error());
        }
    } else {
        parsed = parse_mailbox(address);
    }
    if (!parsed) return std::unexpected(fmt::format("{}地址格式错误：{}", role, parsed.error()));
    return parsed;
}

std::expected<std::string, std::string> decode_base64_strict(std::string_view s) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Empty text passes and decodes to nothing. The multiple of four lets the loop below read
    // whole groups without a bounds test.
    if (s.size() % 4 != 0) return std::unexpected(fmt::format("长度 {} 不是 4 的倍数", s.size()));
    std::string out;
    out.reserve(s.size() / 4 * 3);
    for (size_t i = 0; i < s.size(); i += 4) {
        uint32_t v = 0;
        int pad = 0;
        for (size_t j = 0; j < 4; ++j) {
            char c = s[i + j];
            // "=" counts as padding only as the third or fourth character of the last group.
            // Elsewhere it falls through to the alphabet search and is refused there.
            if (c == '=' && i + 4 == s.size() && j >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            size_t idx = kAlphabet.find(c);
            // The test of pad refuses a normal character after padding, as in "QQ=A". The position
            // reported counts from 1.
            if (idx == std::string_view::npos || pad > 0) {
                return std::unexpected(fmt::format("第 {} 个字符不是合法的 base64 字符", i + j + 1));
            }
            v = (v << 6) | static_cast<uint32_t>(idx);
        }
        // Canonical form: the bits that padding leaves over must be zero.
        if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) {
            // "QQ==" gives v = 0x410000, whose low 16 bits are zero, and decodes to "A". "QR=="
            // gives 0x411000 and is refused, so two different texts cannot stand for the same
            // bytes.
            return std::unexpected("填充前的末尾位不为零（非规范编码）");
        }
        out.push_back(static_cast<char>((v >> 16) & 0xFF));
        if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
    }
    return out;
}

std::string cut_server_text(std::string_view value) {
    // The limit counts characters, not bytes, so a multi-byte character is not split. The three
    // dots come on top of the 480.
    if (text::char_count(value) <= kMaxServerTextChars) return std::string(value);
    return std::string(text::take_chars(value, kMaxServerTextChars)) + "...";
}

bool is_loopback_host(std::string_view host) {
    std::string h = text::ascii_lowercase(text::trim(host));
    if (h == "localhost" || h == "::1" || h == "[::1]") return true;
    // From here on only dotted IPv4 can pass. The prefix alone is not enough: "127.example.com" is
    // a host name that may resolve anywhere, so each piece is checked.
    if (!h.starts_with("127.")) return false;
    int parts = 0;
    size_t start = 0;
    // The "<=" lets a trailing dot produce an empty last piece, which is refused. At most three
    // digits reach std::stoi, so it cannot throw.
    while (start <= h.size()) {
        size_t dot = h.find('.', start);
        std::string_view piece = std::string_view(h).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (piece.empty() || piece.size() > 3 || piece.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoi(std::string(piece)) > 255) {
            return false;
        }
        ++parts;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // Short forms such as "127.1" are not accepted, nor are five pieces.
    return parts == 4;
}

std::string outgoing_message_id(std::string_view from_email, const core::OutgoingMessage& message) {
    return fmt::format("<{}@{}>", message.id, sender_domain_for_id(from_email));
}

std::expected<BuiltMessage, std::string> build_message(const SmtpEndpoint& endpoint, const core::OutgoingMessage& m) {
    ensure_gmime();
    // Copies alone are not enough: a message with only Cc or Bcc entries is refused.
    if (m.recipients_to.empty()) return std::unexpected("至少需要一个收件人");
    uint64_t total = 0;
    for (const auto& a : m.attachments) {
        if (text::is_blank(a.filename)) return std::unexpected("附件文件名不能为空");
        if (a.size_bytes > kMaxAttachmentBytes) return std::unexpected(fmt::format("附件「{}」超过 10MB 限制", a.filename));
        // The sum sticks at the maximum instead of wrapping, so an overflow can only end above the
        // limit.
        total = total + a.size_bytes < total ? UINT64_MAX : total + a.size_bytes;
    }
    if (total > kMaxTotalAttachmentBytes) return std::unexpected("附件总大小不能超过 20MB");

    auto from = make_mailbox(endpoint.from_name, endpoint.from_email, "发件人");
    if (!from) return std::unexpected(from.error());
    std::string subject(text::trim(m.subject));
    if (auto r = single_line(subject, "邮件主题"); !r) return std::unexpected(r.error());

    BuiltMessage built;
    built.envelope_from = from->address;
    std::string id_local = m.id;
    // The id goes into the Message-ID header, so it must pass before it is used there.
    if (auto r = single_line(id_local, "邮件编号"); !r) return std::unexpected(r.error());
    std::string id_domain = sender_domain_for_id(endpoint.from_email);
    built.message_id = outgoing_message_id(endpoint.from_email, m);

    GPtr<GMimeMessage> msg(g_mime_message_new(TRUE));
    std::vector<ParsedMailbox> to_header, cc_header;
    g_mime_message_add_mailbox(msg.get(), GMIME_ADDRESS_TYPE_FROM, from->name ? from->name->c_str() : nullptr,
                               from->address.c_str());
    g_mime_message_set_subject(msg.get(), subject.c_str(), "utf-8");
    GDateTime* date = now_utc();
    g_mime_message_set_date(msg.get(), date);
    g_date_time_unref(date);
    // GMime adds the angle brackets itself, while built.message_id already has them. Both must
    // come from the same id and domain, or the reported id would not match the header.
    g_mime_message_set_message_id(msg.get(), fmt::format("{}@{}", id_local, id_domain).c_str());

    struct Role {
        const std::vector<std::string>* list;
        const char* label;
        std::optional<GMimeAddressType> header;
    };
    // Each entry may be "Name <addr>" or a bare address. Bcc has no header type, so its addresses
    // reach only the envelope. An address listed under two roles is put in the envelope twice.
    for (const Role& role : {Role{&m.recipients_to, "收件人", GMIME_ADDRESS_TYPE_TO},
                             Role{&m.recipients_cc, "抄送", GMIME_ADDRESS_TYPE_CC},
                             Role{&m.recipients_bcc, "密送", std::nullopt}}) {
        for (const auto& entry : *role.list) {
            auto mb = make_mailbox(std::nullopt, text::trim(entry), role.label);
            if (!mb) return std::unexpected(mb.error());
            built.envelope_to.push_back(mb->address);
            if (role.header) {
                g_mime_message_add_mailbox(msg.get(), *role.header, mb->name ? mb->name->c_str() : nullptr,
                                           mb->address.c_str());
                (*role.header == GMIME_ADDRESS_TYPE_TO ? to_header : cc_header).push_back(*mb);
            }
        }
    }

    if (m.in_reply_to) {
        // An id that is empty once stripped writes no header, rather than "<>".
        std::string id = strip_angle(*m.in_reply_to);
        if (auto r = single_line(id, "In-Reply-To"); !r) return std::unexpected(r.error());
        if (!id.empty()) g_mime_object_set_header(GMIME_OBJECT(msg.get()), "In-Reply-To", ("<" + id + ">").c_str(), nullptr);
    }
    std::string references;
    for (const auto& r : m.references) {
        std::string id = strip_angle(r);
        if (auto ok = single_line(id, "References"); !ok) return std::unexpected(ok.error());
        if (id.empty()) continue;
        if (!references.empty()) references += ' ';
        references += "<" + id + ">";
    }
    if (!references.empty()) g_mime_object_set_header(GMIME_OBJECT(msg.get()), "References", references.c_str(), nullptr);

    GPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    GPtr<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
    // The plain part goes in before the HTML one because readers of multipart/alternative prefer
    // the last form they can show. The HTML is optional; the wrapper stays even with plain text
    // alone.
    GPtr<GMimeObject> plain(text_body("plain", m.body_text));
    g_mime_multipart_add(alternative.get(), plain.get());
    if (m.body_html && !text::is_blank(*m.body_html)) {
        GPtr<GMimeObject> html(text_body("html", std::string(text::trim(*m.body_html))));
        g_mime_multipart_add(alternative.get(), html.get());
    }
    g_mime_multipart_add(mixed.get(), GMIME_OBJECT(alternative.get()));

    std::vector<std::pair<GMimeObject*, std::string>> named_parts;  // owned by the multipart
    for (const auto& a : m.attachments) {
        auto bytes = decode_base64_strict(a.data_base64);
        if (!bytes) return std::unexpected(fmt::format("附件「{}」内容不是合法 base64：{}", a.filename, bytes.error()));
        // The limits above were tested on the declared sizes. This comparison makes them hold for
        // the real content too.
        if (bytes->size() != a.size_bytes) return std::unexpected(fmt::format("附件「{}」大小与内容不一致", a.filename));
        std::string filename(text::trim(a.filename));
        if (auto r = single_line(filename, "附件文件名"); !r) return std::unexpected(r.error());
        GPtr<GMimeContentType> type(parse_media_type(text::trim(a.content_type)));
        // A content type that is missing or malformed does not stop the send; the part goes out as
        // generic binary data.
        if (!type) type.reset(g_mime_content_type_parse(nullptr, "application/octet-stream"));
        if (!type) return std::unexpected("附件 Content-Type 无效：application/octet-stream");
        GPtr<GMimePart> part(g_mime_part_new());
        g_mime_object_set_content_type(GMIME_OBJECT(part.get()), type.get());
        g_mime_object_set_disposition(GMIME_OBJECT(part.get()), "attachment");
        g_mime_part_set_filename(part.get(), filename.c_str());
        // The stream takes a copy of the bytes, which is needed since the decoded string ends with
        // this round of the loop while the part is written much later.
        GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes->data(), bytes->size()));
        GPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
        g_mime_part_set_content(part.get(), wrapper.get());
        // The wrapper's DEFAULT says that its bytes are not encoded yet; this says how they are to
        // be written.
        g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
        g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part.get()));
        named_parts.emplace_back(GMIME_OBJECT(part.get()), std::move(filename));
    }
    g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(mixed.get()));
    // Text parts get quoted-printable or base64 as their content needs; every line fits SMTP.
    g_mime_object_encode(GMIME_OBJECT(msg.get()), GMIME_ENCODING_CONSTRAINT_7BIT);
    // Last, so that nothing re-formats the headers from their parsed parameters.
    for (const auto& [part, filename] : named_parts) add_encoded_word_names(part, filename);
    // These calls replace raw header text, so they come after every setter and after the encoding
    // pass.
    write_subject(msg.get(), subject);
    write_address_header(msg.get(), "From", {*from});
    write_address_header(msg.get(), "To", to_header);
    write_address_header(msg.get(), "Cc", cc_header);

    GMimeFormatOptions* format = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
    GPtr<GMimeStream> out(g_mime_stream_mem_new());
    ssize_t written = g_mime_object_write_to_stream(GMIME_OBJECT(msg.get()), format, out.get());
    g_mime_format_options_free(format);
    if (written < 0) return std::unexpected("构造邮件失败：写出 MIME 内容失败");
    // The array belongs to the stream, so its bytes are copied out before the stream is released.
    // The explicit length keeps the copy independent of any terminator.
    GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    built.raw.assign(reinterpret_cast<const char*>(arr->data), arr->len);
    return built;
}

}  // namespace pellora::app
