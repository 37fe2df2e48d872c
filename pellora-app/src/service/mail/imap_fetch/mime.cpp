#include "service/mail/imap_fetch/mime.hpp"
#include "service/mail/imap_fetch/attachment_name.hpp"
#include "service/mail/imap_fetch/charsets.hpp"
#include "service/mail/imap_fetch/header_bounds.hpp"
#include "service/mail/imap_fetch/header_text.hpp"
#include "service/mail/gmime_support.hpp"
#include "service/core/util.hpp"

#include <gmime/gmime.h>
#include <openssl/evp.h>

#include <charconv>
#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <span>

#include "text.hpp"
#include "time.hpp"

namespace pellora::app {
namespace {

namespace text = core::text;

constexpr size_t kMaxAttachments = 64;
constexpr size_t kMaxInlineImageBytes = 4u << 20;
// Each inline image is written into the HTML at its first reference; further references to images already
// written repeat them only up to this many bytes of data URIs in all, so that one image referenced hundreds
// of times cannot blow a body up to gigabytes.
constexpr size_t kMaxRepeatedInlineBytes = 4u << 20;
// Bytes of a subject kept in the file name of an attached message.
constexpr size_t kMaxSubjectNameBytes = 120;

GMimeParserOptions* parser_options() {
    static GMimeParserOptions* options = [] {
        ensure_gmime();
        GMimeParserOptions* o = g_mime_parser_options_new();
        // Raw 8-bit header text: UTF-8 if it is, else the Chinese superset, else Western.
        static const char* fallback[] = {"UTF-8", "GB18030", "windows-1252", nullptr};
        g_mime_parser_options_set_fallback_charsets(o, fallback);
        g_mime_parser_options_set_rfc2047_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
        g_mime_parser_options_set_address_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
        g_mime_parser_options_set_parameter_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
        return o;
    }();
    return options;
}

bool has_8bit(std::string_view s) {
    return std::ranges::any_of(s, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::string declared_text_charset(GMimeObject* part);

std::string stream_bytes(GMimeStreamMem* mem) {
    GByteArray* arr = g_mime_stream_mem_get_byte_array(mem);
    return std::string(reinterpret_cast<const char*>(arr->data), arr->len);
}

GMimeHeader* find_header(GMimeObject* object, std::string_view name) {
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    int count = g_mime_header_list_get_count(list);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
        if (text::ascii_iequals(g_mime_header_get_name(h), name)) return h;
    }
    return nullptr;
}

std::optional<std::string> first_header(GMimeObject* object, std::string_view name) {
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    int count = g_mime_header_list_get_count(list);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
        if (text::ascii_iequals(g_mime_header_get_name(h), name)) {
            const char* v = g_mime_header_get_value(h);
            return v ? std::string(v) : std::string();
        }
    }
    return std::nullopt;
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Pass 1 of the HTML conversion: one element dropped with its content.
std::string drop_element(std::string_view html, std::string_view name) {
    std::string lower = text::ascii_lowercase(html);
    std::string open_tag = "<" + std::string(name);
    std::string close_tag = "</" + std::string(name) + ">";
    std::string out;
    size_t cursor = 0;
    for (;;) {
        size_t open = lower.find(open_tag, cursor);
        while (open != std::string::npos && open + open_tag.size() < lower.size() &&
               is_ascii_alnum(lower[open + open_tag.size()])) {
            open = lower.find(open_tag, open + 1);
        }
        if (open == std::string::npos) {
            out.append(html.substr(cursor));
            return out;
        }
        out.append(html.substr(cursor, open - cursor));
        size_t gt = lower.find('>', open);
        if (gt == std::string::npos) return out;
        size_t close = lower.find(close_tag, gt + 1);
        if (close == std::string::npos) return out;
        cursor = close + close_tag.size();
        if (cursor >= html.size()) return out;
    }
}

bool is_block_tag(std::string_view name) {
    static constexpr std::string_view kBlocks[] = {
        "p",  "br", "tr", "li", "ul",  "ol",  "dl",    "dt",     "dd",     "h1",      "h2",      "h3",        "h4",
        "h5", "h6", "hr", "div", "pre", "table", "header", "footer", "figure", "section", "article", "blockquote"};
    for (auto b : kBlocks) {
        if (b == name) return true;
    }
    return false;
}

// Comments, Outlook's conditional ones among them, hold nothing to read: each becomes one space. One that
// is never closed runs to the end of the text, as browsers read it.
std::string drop_comments(std::string_view html) {
    std::string out;
    size_t cursor = 0;
    for (size_t open = html.find("<!--"); open != std::string_view::npos; open = html.find("<!--", cursor)) {
        out.append(html.substr(cursor, open - cursor));
        out.push_back(' ');
        size_t close = html.find("-->", open + 4);
        if (close == std::string_view::npos) return out;
        cursor = close + 3;
    }
    out.append(html.substr(cursor));
    return out;
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether the "<" at `i` opens a tag: a letter, "/", "!" or "?" follows, as an HTML tokenizer reads it;
// any other "<" ("x < 5") is text.
bool opens_tag(std::string_view html, size_t i) {
    if (i + 1 >= html.size()) return false;
    char next = html[i + 1];
    return is_ascii_letter(next) || next == '/' || next == '!' || next == '?';
}

// Pass 2: tags become separators; a "<" or ">" that is no part of a tag stays as text.
std::string tags_to_separators(std::string_view html) {
    std::string out;
    std::string tag;
    bool in_tag = false;
    for (size_t i = 0; i < html.size(); ++i) {
        char c = html[i];
        if (!in_tag && c == '<' && opens_tag(html, i)) {
            in_tag = true;
            tag.clear();
        } else if (in_tag && c == '>') {
            in_tag = false;
            size_t j = 0;
            while (j < tag.size() && tag[j] == '/') ++j;
            std::string name;
            while (j < tag.size() && is_ascii_alnum(tag[j])) name.push_back(static_cast<char>(std::tolower(tag[j++])));
            out.push_back(is_block_tag(name) ? '\n' : ' ');
        } else if (in_tag) {
            tag.push_back(c);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<char32_t> numeric_reference(std::string_view name) {
    if (!name.starts_with('#')) return std::nullopt;
    name.remove_prefix(1);
    int base = 10;
    if (name.starts_with('x') || name.starts_with('X')) {
        base = 16;
        name.remove_prefix(1);
    }
    if (name.starts_with('+')) name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    for (char c : name) {
        bool ok = base == 10 ? (c >= '0' && c <= '9') : std::isxdigit(static_cast<unsigned char>(c)) != 0;
        if (!ok) return std::nullopt;
    }
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v, base);
    if (ec != std::errc{} || p != name.data() + name.size()) return std::nullopt;
    if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return std::nullopt;
    return static_cast<char32_t>(v);
}

struct NamedReference {
    std::string_view name;  // without its ";"
    std::string_view text;
};

// Every HTML5 named reference, sorted by name.
constexpr NamedReference kNamedReferences[] = {
#include "service/mail/imap_fetch/html_entities.inc"
};

std::optional<std::string_view> named_reference(std::string_view name) {
    auto it = std::ranges::lower_bound(kNamedReferences, name, {}, &NamedReference::name);
    if (it == std::end(kNamedReferences) || it->name != name) return std::nullopt;
    return it->text;
}

// The longest reference name decoded; a longer one stays as written.
constexpr size_t kMaxReferenceName = [] {
    size_t longest = 8;  // "#x10FFFF" and its like
    for (const auto& r : kNamedReferences) longest = std::max(longest, r.name.size());
    return longest;
}();

// Pass 3: character references, decoded once, left to right. The `;` is looked for only as far as the
// longest name reaches, so the pass stays linear in the text however many `&` it holds.
std::string decode_references(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t amp = s.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        out.append(s.substr(i, amp - i));
        size_t semi = s.substr(amp + 1, kMaxReferenceName + 1).find(';');
        std::string_view name = semi == std::string_view::npos ? std::string_view() : s.substr(amp + 1, semi);
        if (semi != std::string_view::npos) semi += amp + 1;
        std::optional<std::string> replacement;
        if (!name.empty()) {
            // A no-break space reads as a space in the text, as the preview and the search take it.
            if (name == "nbsp") replacement = " ";
            else if (auto named = named_reference(name)) replacement = std::string(*named);
            else if (auto cp = numeric_reference(name)) {
                std::string encoded;
                text::append_utf8(encoded, *cp);
                replacement = encoded;
            }
        }
        if (replacement) {
            out += *replacement;
            i = semi + 1;
        } else {
            out.push_back('&');
            i = amp + 1;
        }
    }
    return out;
}

bool is_cid_end(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == ')' || c == '<' || c == '>';
}

// "Name:" with the name of printable ASCII other than the colon (white space before the colon tolerated).
bool is_header_field_line(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && line[i] > ' ' && line[i] < 0x7f && line[i] != ':') ++i;
    if (i == 0) return false;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    return i < line.size() && line[i] == ':';
}

// One line of a text: its content without the line break, and the offset of the next line.
struct Line {
    std::string_view text;
    size_t next = 0;
    bool crlf = false;
};
Line line_at(std::string_view raw, size_t pos) {
    size_t lf = raw.find('\n', pos);
    Line line{raw.substr(pos, lf == std::string_view::npos ? lf : lf - pos), lf == std::string_view::npos ? raw.size() : lf + 1};
    if (line.text.ends_with('\r')) {
        line.text.remove_suffix(1);
        line.crlf = true;
    }
    return line;
}

bool starts_with_wsp(std::string_view line) {
    return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

bool is_content_type_field(std::string_view line) {
    return text::ascii_iequals(text::trim(line.substr(0, line.find(':'))), "Content-Type");
}

// The top-level header block as a lenient reader takes it, where GMime would refuse the message or misread
// it: lines of white space before the first field dropped, and a first field indented by mistake taken as
// a field (GMime makes no message of a block that opens with white space); of two Content-Type fields the
// first kept, as most readers do (GMime takes the last); and where the fields run into the body without a
// blank line, the blank line put in (GMime would drop the body's first lines). Nothing when nothing needs
// mending. The fields are those of the block as mended, and the body starts at `body_start`.
struct HeaderBlock {
    std::optional<std::string> mended;
    std::vector<std::pair<std::string, std::string>> fields;  // name, raw value
    size_t body_start = 0;
    bool subject_cut = false;  // the Subject was longer than kMaxHeaderRawBytes and is kept cut
};

// Of a Subject longer than kMaxHeaderRawBytes only its first bytes (`raw_header_prefix`) go on to GMime,
// which would otherwise copy and decode all of it: the field so far is `value`, and `line` adds to it.
// What of the line to keep; the field is full once it returns less than the whole line.
std::string_view subject_line_kept(const std::string& value, std::string_view line, bool continuation) {
    const size_t joined = value.size() + (continuation ? 1 : 0) + line.size();
    if (joined <= kMaxHeaderRawBytes) return line;
    const std::string candidate = continuation ? value + "\n" + std::string(line) : std::string(line);
    const size_t kept = raw_header_prefix(candidate, kMaxHeaderRawBytes).size();
    const size_t before = continuation ? value.size() + 1 : 0;
    return kept > before ? line.substr(0, kept - before) : std::string_view();
}

HeaderBlock lenient_header_block(std::string_view raw) {
    HeaderBlock block;
    std::string out;
    bool changed = false;
    size_t pos = 0;
    // White space before the first field.
    while (pos < raw.size()) {
        Line line = line_at(raw, pos);
        if (!starts_with_wsp(line.text)) break;
        const size_t indent = line.text.find_first_not_of(" \t");
        changed = true;
        if (indent != std::string_view::npos && is_header_field_line(line.text.substr(indent))) {
            pos += indent;
            break;
        }
        pos = line.next;
    }
    bool any_field = false;
    bool seen_content_type = false;
    bool skipping = false;
    bool in_subject = false;
    bool crlf = false;
    while (pos < raw.size()) {
        Line line = line_at(raw, pos);
        if (line.text.empty()) {
            out.append(raw.substr(pos, line.next - pos));
            pos = line.next;
            break;
        }
        const bool continuation = any_field && starts_with_wsp(line.text);
        if (!continuation && !is_header_field_line(line.text)) {
            if (any_field) {
                out += crlf ? "\r\n" : "\n";
                changed = true;
            }
            break;
        }
        std::string_view kept = line.text;
        if (!continuation) {
            any_field = true;
            skipping = is_content_type_field(line.text) && std::exchange(seen_content_type, true);
            const size_t colon = line.text.find(':');
            const std::string_view name = text::trim(line.text.substr(0, colon));
            in_subject = !skipping && text::ascii_iequals(name, "Subject");
            if (!skipping) {
                std::string_view value = line.text.substr(colon + 1);
                if (in_subject) value = subject_line_kept({}, value, false);
                block.fields.emplace_back(std::string(name), std::string(value));
                kept = line.text.substr(0, colon + 1 + value.size());
            }
        } else if (!skipping) {
            if (in_subject) kept = subject_line_kept(block.fields.back().second, line.text, true);
            if (!kept.empty()) block.fields.back().second.append("\n").append(kept);
        }
        if (in_subject && kept.size() < line.text.size()) {
            // The rest of the Subject is left out: its lines are passed over as a second Content-Type's are.
            block.subject_cut = true;
            skipping = true;
            changed = true;
            if (!kept.empty()) out.append(kept).append(line.crlf ? "\r\n" : "\n");
        }
        changed = changed || skipping;
        if (!skipping) out.append(raw.substr(pos, line.next - pos));
        crlf = line.crlf;
        pos = line.next;
    }
    block.body_start = any_field ? pos : 0;
    if (changed) block.mended = out + std::string(raw.substr(pos));
    return block;
}

// A message GMime makes nothing of, as far as it can be read: the fields a lenient reader finds (the MIME
// ones left out, since nothing here follows them) over the rest of the text as a plain text body.
GMimeMessage* lenient_message(std::string_view raw, const HeaderBlock& block) {
    GMimeMessage* message = g_mime_message_new(FALSE);
    GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message));
    for (const auto& [name, value] : block.fields) {
        if (text::ascii_lowercase(name).starts_with("content-") || text::ascii_iequals(name, "MIME-Version")) continue;
        g_mime_header_list_append(list, name.c_str(), "", nullptr);
        GMimeHeader* h = g_mime_header_list_get_header_at(list, g_mime_header_list_get_count(list) - 1);
        g_mime_header_set_raw_value(h, (value + "\n").c_str());
    }
    std::string_view body = raw.substr(std::min(block.body_start, raw.size()));
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(body.data(), body.size()));
    GPtr<GMimeDataWrapper> content(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    GPtr<GMimePart> part(g_mime_part_new_with_type("text", "plain"));
    g_mime_part_set_content(part.get(), content.get());
    g_mime_message_set_mime_part(message, GMIME_OBJECT(part.get()));
    return message;
}

std::optional<std::string> disposition(GMimeObject* part) {
    GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
    if (!d) return std::nullopt;
    const char* v = g_mime_content_disposition_get_disposition(d);
    if (!v) return std::nullopt;
    return text::ascii_lowercase(v);
}

}  // namespace

ParsedMessage& ParsedMessage::operator=(ParsedMessage&& other) noexcept {
    if (this != &other) {
        if (message_) g_object_unref(message_);
        message_ = std::exchange(other.message_, nullptr);
        raw_charset_ = std::move(other.raw_charset_);
        subject_cut_ = other.subject_cut_;
    }
    return *this;
}

ParsedMessage::~ParsedMessage() {
    if (message_) g_object_unref(message_);
}

std::expected<ParsedMessage, std::string> ParsedMessage::parse(std::string_view raw) {
    GMimeParserOptions* options = parser_options();
    HeaderBlock block = lenient_header_block(raw);
    if (block.mended) raw = *block.mended;
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    GMimeMessage* message = g_mime_parser_construct_message(parser.get(), options);
    if (message && !g_mime_message_get_mime_part(message)) {
        g_object_unref(message);
        message = nullptr;
    }
    if (!message) {
        if (text::is_blank(raw)) return std::unexpected("无法识别的邮件格式（没有可读的邮件头）");
        // Read from the mended text again, so that the fields and the body start are those of it.
        HeaderBlock again = lenient_header_block(raw);
        message = lenient_message(raw, again);
    }
    ParsedMessage parsed(message);
    parsed.subject_cut_ = block.subject_cut;
    return parsed;
}

ParsedMessage::ParsedMessage(GMimeMessage* m) : message_(m) {
    std::vector<std::string_view> values;
    GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message_));
    bool eight_bit = false;
    for (int i = 0, n = g_mime_header_list_get_count(list); i < n; ++i) {
        const char* raw = g_mime_header_get_raw_value(g_mime_header_list_get_header_at(list, i));
        if (!raw) continue;
        // The charset is decided over what is decoded of each value, not over a value megabytes long.
        values.push_back(raw_header_prefix(raw, kMaxHeaderRawBytes));
        eight_bit = eight_bit || has_8bit(values.back());
    }
    // The charset the message's text declares matters only to raw 8-bit bytes.
    if (eight_bit) raw_charset_ = raw_header_charset(values, declared_text_charset(root()));
}

GMimeObject* ParsedMessage::root() const { return g_mime_message_get_mime_part(message_); }

// Decoded by our own word-by-word decoder: the parser's drops the encoded word that follows a padded
// base64 word.
std::string ParsedMessage::decoded_value(GMimeHeader* h) const {
    const char* raw = g_mime_header_get_raw_value(h);
    if (!raw) return {};
    return decode_header_text(raw, raw_charset_);
}

std::optional<std::string> ParsedMessage::header(std::string_view name) const {
    GMimeHeader* h = find_header(GMIME_OBJECT(message_), name);
    if (!h) return std::nullopt;
    return decoded_value(h);
}

std::optional<ParsedMessage::HeaderPrefix> ParsedMessage::header_prefix(std::string_view name, size_t max_raw) const {
    GMimeHeader* h = find_header(GMIME_OBJECT(message_), name);
    const char* raw = h ? g_mime_header_get_raw_value(h) : nullptr;
    if (!raw) return h ? std::optional<HeaderPrefix>(HeaderPrefix{}) : std::nullopt;
    const std::string_view whole(raw);
    const std::string_view kept = raw_header_prefix(whole, max_raw);
    const bool cut_before = subject_cut_ && text::ascii_iequals(name, "Subject");
    return HeaderPrefix{decode_header_text(kept, raw_charset_), cut_before || kept.size() < whole.size()};
}

std::vector<std::string> ParsedMessage::headers(std::string_view name) const {
    std::vector<std::string> out;
    GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message_));
    int count = g_mime_header_list_get_count(list);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
        if (text::ascii_iequals(g_mime_header_get_name(h), name)) out.push_back(decoded_value(h));
    }
    return out;
}

namespace {

void append_mailboxes(InternetAddressList* list, std::vector<ParsedAddress>& out) {
    if (!list) return;
    int n = internet_address_list_length(list);
    for (int i = 0; i < n; ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(a)) {
            // A group stands for its members; an empty one ("Undisclosed:;") for nobody.
            append_mailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out);
            continue;
        }
        if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
        if (!addr || !*addr) continue;
        ParsedAddress p;
        p.address = addr;
        if (const char* name = internet_address_get_name(a); name && *name) p.name = name;
        char* shown = internet_address_to_string(a, nullptr, FALSE);
        p.display = shown ? shown : p.address;
        g_free(shown);
        out.push_back(std::move(p));
    }
}

}  // namespace

std::vector<ParsedAddress> ParsedMessage::addresses(std::string_view name) const {
    std::vector<ParsedAddress> out;
    GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message_));
    int count = g_mime_header_list_get_count(list);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
        if (!text::ascii_iequals(g_mime_header_get_name(h), name)) continue;
        const char* raw = g_mime_header_get_raw_value(h);
        if (!raw) continue;
        // Parsed from the raw value with its encoded words decoded by our own decoder and each decoded name
        // quoted, so that a comma inside an encoded name does not split it.
        const std::string plain = decode_address_header(raw, raw_charset_);
        InternetAddressList* parsed = internet_address_list_parse(parser_options(), plain.c_str());
        append_mailboxes(parsed, out);
        if (parsed) g_object_unref(parsed);
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string decode_charset(std::string_view bytes, std::string_view charset) {
    return decode_labelled_text(bytes, charset);
}

std::string part_media_type(GMimeObject* part) {
    // No Content-Type, or one that does not parse as type "/" subtype: text/plain (RFC 2045 section 5.2),
    // except inside a multipart/digest, whose default is message/rfc822 (RFC 2046 section 5.1.5): the
    // parser has made such a part an embedded message.
    const char* fallback = GMIME_IS_MESSAGE_PART(part) ? "message/rfc822" : "text/plain";
    auto raw = first_header(part, "Content-Type");
    if (!raw) return fallback;
    std::string_view declared = text::trim(std::string_view(*raw).substr(0, raw->find(';')));
    size_t slash = declared.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == declared.size()) return fallback;
    GMimeContentType* ct = g_mime_object_get_content_type(part);
    if (!ct) return fallback;
    char* mt = g_mime_content_type_get_mime_type(ct);
    std::string out = mt ? mt : "text/plain";
    g_free(mt);
    return out;
}

std::vector<GMimeObject*> subparts(GMimeObject* part) {
    std::vector<GMimeObject*> out;
    if (GMIME_IS_MULTIPART(part)) {
        int n = g_mime_multipart_get_count(GMIME_MULTIPART(part));
        for (int i = 0; i < n; ++i) out.push_back(g_mime_multipart_get_part(GMIME_MULTIPART(part), i));
    }
    return out;
}

std::optional<std::string> part_bytes(GMimeObject* part) {
    if (GMIME_IS_MULTIPART(part)) return std::nullopt;
    GPtr<GMimeStream> mem(g_mime_stream_mem_new());
    if (GMIME_IS_PART(part)) {
        GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
        if (!content) return std::string();
        if (g_mime_data_wrapper_write_to_stream(content, mem.get()) < 0) return std::nullopt;
    } else if (GMIME_IS_MESSAGE_PART(part)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
        if (inner && g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, mem.get()) < 0) return std::nullopt;
    } else {
        return std::nullopt;
    }
    return stream_bytes(GMIME_STREAM_MEM(mem.get()));
}

namespace {

bool is_base64_text(std::string_view s) {
    return std::ranges::all_of(s, [](char c) {
        return is_ascii_alnum(c) || c == '+' || c == '/' || c == '=' || c == ' ' || c == '\t' || c == '\r' ||
               c == '\n';
    });
}

// Bytes of a text part read as `part_text` reads them: in the labelled charset, or, without a label, as
// UTF-8 when they are and in the detected charset when not.
std::string text_in_charset(std::string_view bytes, const char* label) {
    if ((!label || text::is_blank(label)) && !text::is_valid_utf8(bytes))
        return decode_charset(bytes, detected_charset(bytes));
    return decode_charset(bytes, label ? label : "");
}

// Text, as opposed to the garbage that decoding what is no base64 gives: undecodable sequences and control
// characters other than TAB, line breaks and form feed make up less than one in fifty of its characters
// (a real text may carry a stray one).
bool is_readable_text(std::string_view utf8) {
    size_t pos = 0;
    size_t chars = 0;
    size_t unreadable = 0;
    while (pos < utf8.size()) {
        char32_t c = text::decode_utf8(utf8, pos);
        ++chars;
        if (c == text::kReplacement || (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') ||
            (c >= 0x7F && c < 0xA0))
            ++unreadable;
    }
    return unreadable * 50 < chars || unreadable == 0;
}

// Bytes of a base64-labelled text part judged for whether its decoding is text.
constexpr size_t kTextSampleBytes = 4096;

// The bytes of a text part after its transfer encoding is removed; as sent when it is declared base64 but
// is no base64 (a sender that labels plain text so), since decoding it would give garbage: when the text
// holds characters outside the base64 alphabet, or when it decodes to no text while as written it is text.
std::optional<std::string> text_part_bytes(GMimeObject* part) {
    if (!GMIME_IS_PART(part) || g_mime_part_get_content_encoding(GMIME_PART(part)) != GMIME_CONTENT_ENCODING_BASE64)
        return part_bytes(part);
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    GMimeStream* encoded = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    if (!encoded) return part_bytes(part);
    GPtr<GMimeStream> mem(g_mime_stream_mem_new());
    g_mime_stream_reset(encoded);
    bool read = g_mime_stream_write_to_stream(encoded, mem.get()) >= 0;
    g_mime_stream_reset(encoded);
    if (!read) return part_bytes(part);
    std::string raw = stream_bytes(GMIME_STREAM_MEM(mem.get()));
    if (!is_base64_text(raw)) return raw;
    auto decoded = part_bytes(part);
    // Garbage shows from its first bytes on: a sample is judged, not the whole of a long part.
    const char* label = g_mime_object_get_content_type_parameter(part, "charset");
    auto readable = [&](std::string_view bytes) {
        return is_readable_text(text_in_charset(bytes.substr(0, kTextSampleBytes), label));
    };
    if (decoded && !readable(*decoded) && readable(raw)) return raw;
    return decoded;
}

}  // namespace

std::optional<std::string> part_text(GMimeObject* part) {
    auto bytes = text_part_bytes(part);
    if (!bytes) return std::nullopt;
    return text_in_charset(*bytes, g_mime_object_get_content_type_parameter(part, "charset"));
}

namespace {

// The charset raw 8-bit bytes of a part's header block are read in, found over the whole block.
std::string part_raw_charset(GMimeObject* part) {
    std::vector<std::string_view> values;
    GMimeHeaderList* list = g_mime_object_get_header_list(part);
    for (int i = 0, n = g_mime_header_list_get_count(list); i < n; ++i) {
        if (const char* raw = g_mime_header_get_raw_value(g_mime_header_list_get_header_at(list, i)))
            values.push_back(raw_header_prefix(raw, kMaxHeaderRawBytes));
    }
    return raw_header_charset(values, {});
}

// A name parameter the parser found, read from the raw header by our own decoder: the parser's drops
// encoded words and knows only exact charset labels. The parser's value stands when ours finds nothing.
std::optional<std::string> name_parameter(GMimeObject* part, std::string_view header, std::string_view parameter,
                                          const char* parsed) {
    if (!parsed) return std::nullopt;
    GMimeHeader* h = find_header(part, header);
    const char* raw = h ? g_mime_header_get_raw_value(h) : nullptr;
    if (raw) {
        if (auto text = parameter_text(raw, parameter, part_raw_charset(part))) return text;
    }
    return std::string(parsed);
}

}  // namespace

std::optional<std::string> part_filename(GMimeObject* part) {
    std::optional<std::string> name;
    GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
    if (d) {
        name = name_parameter(part, "Content-Disposition", "filename",
                              g_mime_content_disposition_get_parameter(d, "filename"));
    }
    if (!name) {
        name = name_parameter(part, "Content-Type", "name", g_mime_object_get_content_type_parameter(part, "name"));
    }
    if (!name) return std::nullopt;
    std::string_view trimmed = text::trim(*name);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

namespace {

bool is_attached_message(GMimeObject* part) {
    return GMIME_IS_MESSAGE_PART(part) || text::ascii_iequals(part_media_type(part), "message/rfc822");
}

// The Subject of an attached message, whether the parser made it an embedded message or left it an
// encoded leaf.
std::optional<std::string> attached_message_subject(GMimeObject* part) {
    if (GMIME_IS_MESSAGE_PART(part)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
        GMimeHeader* subject = inner ? find_header(GMIME_OBJECT(inner), "Subject") : nullptr;
        const char* raw = subject ? g_mime_header_get_raw_value(subject) : nullptr;
        if (!raw) return std::nullopt;
        return decode_header_text(raw_header_prefix(raw, kMaxHeaderRawBytes),
                                  declared_text_charset(g_mime_message_get_mime_part(inner)));
    }
    auto bytes = part_bytes(part);
    if (!bytes) return std::nullopt;
    auto parsed = ParsedMessage::parse(*bytes);
    if (!parsed) return std::nullopt;
    auto subject = parsed->header_prefix("Subject", kMaxHeaderRawBytes);
    return subject ? std::optional(std::move(subject->text)) : std::nullopt;
}

// A subject made fit to be a file name: characters no file system or dialog takes become "_", and a long
// one is cut at a character boundary.
std::string file_name_stem(std::string_view subject) {
    std::string out;
    for (char c : text::trim(subject)) {
        auto u = static_cast<unsigned char>(c);
        bool unfit = u < 0x20 || u == 0x7f || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos;
        out.push_back(unfit ? '_' : c);
    }
    if (out.size() > kMaxSubjectNameBytes) {
        size_t n = kMaxSubjectNameBytes;
        while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;
        out.resize(n);
    }
    return std::string(text::trim(out));
}

std::string_view extension_for(std::string_view media_type) {
    static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
        {"text/plain", "txt"},        {"text/html", "html"},          {"text/calendar", "ics"},
        {"text/csv", "csv"},          {"text/xml", "xml"},            {"message/rfc822", "eml"},
        {"image/jpeg", "jpg"},        {"image/png", "png"},           {"image/gif", "gif"},
        {"image/webp", "webp"},       {"image/svg+xml", "svg"},       {"application/pdf", "pdf"},
        {"application/zip", "zip"},   {"application/json", "json"},   {"application/xml", "xml"},
        {"application/pgp-signature", "asc"}, {"application/pkcs7-signature", "p7s"},
        {"audio/mpeg", "mp3"},        {"video/mp4", "mp4"},
    };
    std::string lower = text::ascii_lowercase(media_type);
    for (const auto& [type, extension] : kKnown) {
        if (type == lower) return extension;
    }
    // Delivery reports, returned headers and other text read as plain text.
    if (lower.starts_with("text/") || lower.starts_with("message/")) return "txt";
    return "bin";
}

// "1.0.2" -> "2.1.3", "" -> "1": the section numbers by which other mail programs (and IMAP) name a part.
std::string one_based_path(std::string_view part_path) {
    if (part_path.empty()) return "1";  // the top-level part of a message that is no multipart
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t dot = part_path.find('.', start);
        std::string_view piece = part_path.substr(start, dot == std::string_view::npos ? dot : dot - start);
        size_t index = 0;
        auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), index);
        if (!out.empty()) out.push_back('.');
        if (ec == std::errc{} && p == piece.data() + piece.size()) {
            out += std::to_string(index + 1);
        } else {
            out.append(piece);
        }
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

}  // namespace

std::string attachment_name(GMimeObject* part, std::string_view part_path) {
    if (auto name = part_filename(part)) return *name;
    if (is_attached_message(part)) {
        std::string stem = file_name_stem(attached_message_subject(part).value_or(""));
        if (stem.empty()) return "message.eml";
        if (text::ascii_lowercase(stem).ends_with(".eml")) return stem;
        return stem + ".eml";
    }
    return "part-" + one_based_path(part_path) + "." + std::string(extension_for(part_media_type(part)));
}

namespace {

// The first part of the type whose text is not blank, depth-first, with that text (read once).
struct BodyPart {
    GMimeObject* part = nullptr;
    std::string text;
};
std::optional<BodyPart> find_body_part(GMimeObject* part, std::string_view media_type, bool is_root) {
    // An attachment is never the body, whatever its type; the root has nowhere else to be shown.
    if (!is_root && disposition(part) == "attachment") return std::nullopt;
    if (text::ascii_iequals(part_media_type(part), media_type)) {
        auto t = part_text(part);
        if (t && !text::is_blank(*t)) return BodyPart{part, std::move(*t)};
    }
    for (GMimeObject* child : subparts(part)) {
        if (auto found = find_body_part(child, media_type, false)) return found;
    }
    return std::nullopt;
}

// The charset the message's text declares: that of the first text part, depth-first, that names one.
std::string declared_text_charset(GMimeObject* part) {
    if (!part) return {};
    if (text::ascii_lowercase(part_media_type(part)).starts_with("text/")) {
        if (const char* cs = g_mime_object_get_content_type_parameter(part, "charset"); cs && *cs) {
            auto c = charset_for_label(cs);
            if (!c || *c == kUtf8Charset || text::ascii_iequals(text::trim(cs), "us-ascii")) return {};
            return *c;
        }
    }
    for (GMimeObject* child : subparts(part)) {
        if (auto c = declared_text_charset(child); !c.empty()) return c;
    }
    return {};
}

// One piece of what the message shows, in order: a text part, or an alternative with its plain and its
// HTML form.
struct BodyUnit {
    std::optional<BodyPart> plain, html;
};

// The pieces of the body in the order the message gives them: every inline text/plain and text/html part
// of a mixed (or other) multipart joins, and an alternative gives one piece, its first plain and first
// HTML form. A named text part beside a body is a file the sender attached; the first text, named or not,
// is the body.
void collect_body_units(GMimeObject* part, bool is_root, std::vector<BodyUnit>& units) {
    if (!is_root && disposition(part) == "attachment") return;
    const std::string type = text::ascii_lowercase(part_media_type(part));
    if (type == "multipart/alternative") {
        BodyUnit unit{find_body_part(part, "text/plain", true), find_body_part(part, "text/html", true)};
        if (unit.plain || unit.html) units.push_back(std::move(unit));
        return;
    }
    if (GMIME_IS_MULTIPART(part)) {
        for (GMimeObject* child : subparts(part)) collect_body_units(child, false, units);
        return;
    }
    if (type != "text/plain" && type != "text/html") return;
    if (!units.empty() && part_filename(part)) return;
    auto t = part_text(part);
    if (!t || text::is_blank(*t)) return;
    BodyUnit unit;
    (type == "text/plain" ? unit.plain : unit.html) = BodyPart{part, std::move(*t)};
    units.push_back(std::move(unit));
}

bool has_parameter(GMimeObject* part, const char* name, std::string_view value) {
    const char* v = g_mime_object_get_content_type_parameter(part, name);
    return v && text::ascii_iequals(text::trim(v), value);
}

// Text sent as format=flowed (RFC 3676) with its soft line breaks undone: a line that ends in a space
// goes on in the next line of the same quote depth (with delsp=yes that space is the sender's and goes);
// space stuffing is removed; the signature separator "-- " ends its line.
std::string unflowed(std::string_view input, bool delete_space) {
    std::string out;
    std::string paragraph;
    bool open = false;      // whether a paragraph goes on in the next line
    size_t open_depth = 0;  // the quote depth of that paragraph
    auto close = [&] {
        if (!open) return;
        out += paragraph;
        out.push_back('\n');
        paragraph.clear();
        open = false;
    };
    size_t start = 0;
    while (start < input.size()) {
        size_t end = input.find('\n', start);
        std::string_view line = input.substr(start, end == std::string_view::npos ? end : end - start);
        start = end == std::string_view::npos ? input.size() : end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        size_t depth = 0;
        while (depth < line.size() && line[depth] == '>') ++depth;
        std::string_view content = line.substr(depth);
        if (content.starts_with(' ')) content.remove_prefix(1);
        if (open && open_depth != depth) close();
        const bool flowed = content.ends_with(' ') && content != "-- ";
        if (!open) {
            paragraph.assign(depth, '>');
            if (depth > 0) paragraph.push_back(' ');
        }
        if (flowed && delete_space) content.remove_suffix(1);
        paragraph.append(content);
        open = true;
        open_depth = depth;
        if (!flowed) close();
    }
    close();
    return out;
}

// A plain body part's text as the reader sees it.
std::string plain_body_text(const BodyPart& plain) {
    if (!has_parameter(plain.part, "format", "flowed")) return normalize_plain_text(plain.text);
    return normalize_plain_text(unflowed(plain.text, has_parameter(plain.part, "delsp", "yes")));
}

// The text of the pieces, each its plain form or else its HTML converted, joined by a blank line.
std::optional<std::string> text_of_units(const std::vector<BodyUnit>& units) {
    std::string out;
    for (const auto& unit : units) {
        std::string piece = unit.plain ? plain_body_text(*unit.plain) : html_to_text(unit.html->text);
        if (piece.empty()) continue;
        if (!out.empty()) out += "\n\n";
        out += piece;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// The HTML of the pieces when one has HTML: a single piece as decoded; several joined in order, a piece
// without HTML as its text kept as written.
std::optional<std::string> html_of_units(std::vector<BodyUnit>& units) {
    size_t with_html = std::ranges::count_if(units, [](const BodyUnit& u) { return u.html.has_value(); });
    if (with_html == 0) return std::nullopt;
    if (units.size() == 1) return std::move(units.front().html->text);
    std::string out;
    for (const auto& unit : units) {
        if (!out.empty()) out.push_back('\n');
        if (unit.html) {
            out += unit.html->text;
        } else {
            out += "<pre>" + util::escaped_markup(plain_body_text(*unit.plain)) + "</pre>";
        }
    }
    return out;
}

}  // namespace

GMimeObject* first_body_part_object(GMimeObject* part, std::string_view media_type) {
    auto found = find_body_part(part, media_type, true);
    return found ? found->part : nullptr;
}

std::string normalize_plain_text(std::string_view input) {
    // Lines end at CRLF, a lone CR or LF.
    std::string out;
    out.reserve(input.size());
    bool previous_blank = false;
    size_t start = 0;
    while (start < input.size()) {
        size_t end = start;
        while (end < input.size() && input[end] != '\r' && input[end] != '\n') ++end;
        std::string_view line = text::trim_end(input.substr(start, end - start));
        bool blank = line.empty();
        if (!(blank && previous_blank)) {
            out.append(line);
            out.push_back('\n');
        }
        previous_blank = blank;
        if (end == input.size()) break;
        start = end + (input[end] == '\r' && end + 1 < input.size() && input[end + 1] == '\n' ? 2 : 1);
    }
    return std::string(text::trim(out));
}

std::string html_to_text(std::string_view html) {
    std::string s = drop_comments(html);
    for (std::string_view name : {"script", "style", "head"}) s = drop_element(s, name);
    return normalize_plain_text(decode_references(tags_to_separators(s)));
}

void collect_inline_images_into(GMimeObject* part, InlineImageMap& images, InlineImageParts* parts) {
    if (auto cid_header = first_header(part, "Content-ID")) {
        std::string_view id = text::trim(*cid_header);
        while (id.starts_with('<')) id.remove_prefix(1);
        while (id.ends_with('>')) id.remove_suffix(1);
        id = text::trim(id);
        std::string type = part_media_type(part);
        if (!id.empty() && text::ascii_lowercase(type).starts_with("image/") && !images.contains(id)) {
            auto bytes = part_bytes(part);
            if (bytes && !bytes->empty() && bytes->size() <= kMaxInlineImageBytes) {
                images.emplace(std::string(id), std::make_pair(type, base64_encode(*bytes)));
                if (parts) parts->emplace(std::string(id), part);
            }
        }
    }
    for (GMimeObject* child : subparts(part)) collect_inline_images_into(child, images, parts);
}

namespace {

// The content ids the HTML references ("cid:" in any letter case), as written.
std::set<std::string, std::less<>> referenced_cids(std::string_view html) {
    std::string lower = text::ascii_lowercase(html);
    std::set<std::string, std::less<>> out;
    for (size_t hit = lower.find("cid:"); hit != std::string::npos; hit = lower.find("cid:", hit + 4)) {
        size_t end = hit + 4;
        while (end < html.size() && !is_cid_end(html[end])) ++end;
        if (end > hit + 4) out.emplace(html.substr(hit + 4, end - hit - 4));
    }
    return out;
}

}  // namespace

// An image is written again for a further reference only while the repeats stay within
// kMaxRepeatedInlineBytes in all; past that the reference stays as written.
std::string resolve_cid_references(std::string_view html, const InlineImageMap& images) {
    std::string lower = text::ascii_lowercase(html);
    std::string out;
    size_t cursor = 0;
    std::set<std::string_view> written;  // ids already inlined once
    size_t repeated_bytes = 0;
    for (;;) {
        size_t hit = lower.find("cid:", cursor);
        if (hit == std::string::npos) {
            out.append(html.substr(cursor));
            return out;
        }
        out.append(html.substr(cursor, hit - cursor));
        size_t start = hit + 4;
        size_t end = start;
        while (end < html.size() && !is_cid_end(html[end])) ++end;
        std::string_view id = html.substr(start, end - start);
        auto it = id.empty() ? images.end() : images.find(id);
        if (it != images.end()) {
            bool again = written.contains(it->first);
            size_t size = it->second.first.size() + it->second.second.size() + 13;
            if (again && repeated_bytes + size > kMaxRepeatedInlineBytes) {
                it = images.end();
            } else if (again) {
                repeated_bytes += size;
            } else {
                written.insert(it->first);
            }
        }
        if (it != images.end()) {
            out += "data:";
            out += it->second.first;
            out += ";base64,";
            out += it->second.second;
        } else {
            out.append(html.substr(hit, end - hit));
        }
        cursor = end;
    }
}

namespace {

core::MailAttachment attachment_descriptor(GMimeObject* part, const std::string& path) {
    core::MailAttachment a;
    a.id = core::time::new_id("attachment");
    a.filename = attachment_name(part, path);
    a.mime_type = part_media_type(part);
    auto bytes = part_bytes(part);
    a.size_bytes = bytes ? bytes->size() : 0;
    a.part_path = path;
    return a;
}

}  // namespace

namespace {

// Whether a leaf that is not sent as an attachment is one all the same: not when it is a body part, an
// image the HTML shows, a blank text, or a text form of an alternative (a body the reader did not choose,
// text/enriched or Apple's text/watch-html). A calendar invitation, even as an alternative, is listed:
// nothing else shows it.
bool is_attachment_leaf(GMimeObject* leaf, std::span<GMimeObject* const> body_parts,
                        std::span<GMimeObject* const> shown_images, bool in_alternative) {
    std::string type = text::ascii_lowercase(part_media_type(leaf));
    if (type.starts_with("multipart/")) return false;
    // Only an image the HTML shows is inline; one with a content id that nothing references (an
    // Outlook signature image, a named picture in a mixed message) would otherwise be lost.
    if (std::ranges::find(shown_images, leaf) != shown_images.end()) return false;
    if (std::ranges::find(body_parts, leaf) != body_parts.end()) return false;
    if (!type.starts_with("text/")) return true;
    if (in_alternative && type != "text/calendar") return false;
    // A text leaf that is not the body (a calendar invitation, a named text, headers of a bounced mail)
    // stays reachable as an attachment; a blank one carries nothing to show.
    auto t = part_text(leaf);
    return t && !text::is_blank(*t);
}

size_t collect_attachments_below(GMimeObject* part, const std::string& path, std::vector<core::MailAttachment>& out,
                                 std::span<GMimeObject* const> body_parts, std::span<GMimeObject* const> shown_images,
                                 bool in_alternative) {
    size_t found = 0;
    in_alternative = in_alternative || text::ascii_iequals(part_media_type(part), "multipart/alternative");
    auto children = subparts(part);
    for (size_t i = 0; i < children.size(); ++i) {
        GMimeObject* child = children[i];
        std::string child_path = path.empty() ? std::to_string(i) : path + "." + std::to_string(i);
        bool is_attachment = disposition(child) == "attachment";
        if (!is_attachment) {
            if (!subparts(child).empty()) {
                found += collect_attachments_below(child, child_path, out, body_parts, shown_images, in_alternative);
                continue;
            }
            is_attachment = is_attachment_leaf(child, body_parts, shown_images, in_alternative);
        }
        if (!is_attachment) continue;
        // Past the listed ones an attachment is only counted.
        ++found;
        if (out.size() >= kMaxAttachments) continue;
        out.push_back(attachment_descriptor(child, child_path));
    }
    return found;
}

}  // namespace

size_t collect_attachments_into(GMimeObject* part, const std::string& path, std::vector<core::MailAttachment>& out,
                                std::span<GMimeObject* const> body_parts, std::span<GMimeObject* const> shown_images) {
    return collect_attachments_below(part, path, out, body_parts, shown_images, false);
}

namespace {

// A message that is one part and no body (an image, a PDF, a winmail.dat, an S/MIME .p7m, an invitation)
// has nothing else to show it: the part is listed, at the empty part path, to be opened or saved.
std::optional<core::MailAttachment> root_attachment(GMimeObject* root, std::span<GMimeObject* const> body_parts) {
    if (!root || GMIME_IS_MULTIPART(root) || !is_attachment_leaf(root, body_parts, {}, false)) return std::nullopt;
    return attachment_descriptor(root, "");
}

// How much of a body's text the preview is first made from.
constexpr size_t kPreviewPrefixBytes = 1024;

// The preview of the text with its whitespace collapsed, or none when nothing is left. A preview shows
// only the start, so it is first made from a prefix of the text (cut between two characters): the prefix
// collapses to the start of what the whole text collapses to, and when that start is already long enough
// to be cut, the whole text's preview is the same. Otherwise the whole text is collapsed.
std::optional<std::string> preview_of(std::string_view text) {
    if (text.size() > kPreviewPrefixBytes) {
        const std::string start = core::collapse_preview_whitespace(text::take_bytes(text, kPreviewPrefixBytes));
        std::string preview = core::preview_text(start);
        if (preview != start) return preview;
    }
    std::string collapsed = core::collapse_preview_whitespace(text);
    if (collapsed.empty()) return std::nullopt;
    return core::preview_text(collapsed);
}

}  // namespace

core::MailBody body_from_parsed(GMimeObject* root) {
    core::MailBody body;
    std::vector<BodyUnit> units;
    if (root) collect_body_units(root, true, units);
    std::vector<GMimeObject*> body_parts;
    for (const auto& unit : units) {
        if (unit.plain) body_parts.push_back(unit.plain->part);
        if (unit.html) body_parts.push_back(unit.html->part);
    }
    body.text = text_of_units(units);
    if (body.text) body.preview = preview_of(*body.text);
    std::optional<std::string> html = html_of_units(units);
    std::vector<GMimeObject*> shown_images;
    if (html) {
        InlineImageMap images;
        InlineImageParts image_parts;
        collect_inline_images_into(root, images, &image_parts);
        for (const auto& id : referenced_cids(*html)) {
            if (auto it = image_parts.find(id); it != image_parts.end()) shown_images.push_back(it->second);
        }
        body.html = images.empty() ? std::move(*html) : resolve_cid_references(*html, images);
    }
    body.attachments_total = collect_attachments_into(root, "", body.attachments, body_parts, shown_images);
    if (auto alone = root_attachment(root, body_parts)) {
        body.attachments.push_back(std::move(*alone));
        ++body.attachments_total;
    }
    return body;
}

}  // namespace pellora::app
