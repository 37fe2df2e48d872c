/*
 * Makes short readable previews out of mail text, derives sender domains, limits what a step sees
 * of a body, and maps accounts, images and attachments to JSON. For a preview, clean_body_preview
 * trims the text, skips leading style sheet text, collapses whitespace, judges the result once
 * more and cuts it, or turns to the fallback text. The noise score and the window scan apply the
 * same rule in two ways over one marker table, so a change to the rule has to be made in both.
 */
#include "mailbox.hpp"

#include <array>

#include "text.hpp"

namespace pellora::core {

namespace {

// Both name tables are indexed by the numeric value of their enum and must keep its order.
constexpr std::array<std::string_view, 4> kProviderNames{"Imap", "Gmail", "Outlook", "Custom"};
constexpr std::array<std::string_view, 3> kStatusNames{"Connected", "Error", "Paused"};

constexpr size_t kPreviewChars = 240;
// Text counts as noise when at least three different markers lie within its first 160 characters.
constexpr size_t kNoiseWindowChars = 160;
constexpr uint32_t kNoiseThreshold = 3;
// Markers must be lowercase ASCII, since they are sought in lowered text where other characters
// are masked. Some overlap on purpose of the count: "{font-family:a;font-size:1px" scores 3, as
// the first property matches both "{font-family:" and "font-family:", and so is already noise.
constexpr std::array<std::string_view, 10> kNoiseMarkers{
    "._email_template_style_wrapper", "{font-family:", "font-family:", "font-size:", "line-height:",
    "@media",                         "-webkit-",      "</style>",     "<style",     "!important",
};

// Judges only the start of the text; noise further on goes unseen. Empty text scores 0 and passes.
bool is_clean_window(std::string_view text) {
    return css_noise_score(text::take_chars(text, kNoiseWindowChars)) < kNoiseThreshold;
}

// Covers the Unicode blocks CJK Unified Ideographs, Extension A and Compatibility Ideographs.
// Kana, Hangul and CJK punctuation are outside them.
bool is_cjk_ideograph(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF);
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The text one character per byte: ASCII characters lowered, every other character a byte that no marker
// holds. Marker matches in it are exactly the marker matches in the lowered text, counted in characters.
struct CharIndex {
    // `lowered[i]` and `byte_offset[i]` describe the same character, so both grow together. For
    // "é<" they are "\x80<" and {0, 2}.
    std::string lowered;
    std::vector<size_t> byte_offset;
    std::optional<size_t> first_cjk;  // character index
};

CharIndex index_chars(std::string_view s) {
    CharIndex index;
    index.lowered.reserve(s.size());
    index.byte_offset.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        // Kept before decoding, because decode_utf8 moves `pos` past the character.
        size_t start = pos;
        char32_t c = text::decode_utf8(s, pos);
        // The character is not yet pushed, so the size of `lowered` is its index.
        if (!index.first_cjk && is_cjk_ideograph(c)) index.first_cjk = index.lowered.size();
        index.lowered.push_back(c < 0x80 ? ascii_lower(static_cast<char>(c)) : '\x80');
        index.byte_offset.push_back(start);
    }
    return index;
}

// The first character index holding an ASCII letter whose 160-character window scores below the noise
// threshold. A window is tested by the marker occurrences that lie wholly inside it; each marker's
// occurrences are walked once as the window moves right, so the scan is linear in the text.
std::optional<size_t> first_clean_letter(const CharIndex& index) {
    const std::string& lowered = index.lowered;
    const size_t n = lowered.size();
    // Start positions per marker, in ascending order; the walk below relies on that order.
    std::array<std::vector<size_t>, kNoiseMarkers.size()> occurrences;
    for (size_t k = 0; k < kNoiseMarkers.size(); ++k)
        for (size_t p = lowered.find(kNoiseMarkers[k]); p != std::string::npos;
             p = lowered.find(kNoiseMarkers[k], p + 1))
            occurrences[k].push_back(p);
    // For each marker, the first occurrence not yet left behind. It only moves forward, which
    // holds because `i` only grows.
    std::array<size_t, kNoiseMarkers.size()> next{};
    for (size_t i = 0; i < n; ++i) {
        if (!is_ascii_letter(lowered[i])) continue;
        // Exclusive end, clipped to the text, so near the end the window is shorter than 160
        // characters.
        const size_t window_end = i + std::min(kNoiseWindowChars, n - i);
        uint32_t score = 0;
        for (size_t k = 0; k < kNoiseMarkers.size(); ++k) {
            auto& occ = occurrences[k];
            while (next[k] < occ.size() && occ[next[k]] < i) ++next[k];
            // Testing one occurrence is enough, since later ones of the same marker end later
            // still. With `i` at 100 in a long text the window ends at 260: "@media" at 254 ends
            // exactly there and counts, at 255 it does not.
            if (next[k] < occ.size() && occ[next[k]] + kNoiseMarkers[k].size() <= window_end) ++score;
        }
        if (score < kNoiseThreshold) return i;
    }
    // The text has no ASCII letter, or each letter starts a noisy window.
    return std::nullopt;
}

// Byte offset in `trimmed` where the useful text starts.
size_t useful_start(std::string_view trimmed) {
    // The common case returns here and spares the full pass that builds the index.
    if (is_clean_window(trimmed)) return 0;
    auto index = index_chars(trimmed);
    // The first ideograph wins over any earlier letter and is taken without a noise test;
    // clean_body_preview judges the text from there on.
    if (index.first_cjk) return index.byte_offset[*index.first_cjk];
    if (auto letter = first_clean_letter(index)) return index.byte_offset[*letter];
    // No better start was found, so the text stays whole and the check in clean_body_preview
    // decides on it.
    return 0;
}

// The fallback is collapsed and cut but not tested for noise. A blank one gives no preview at all.
std::optional<std::string> fallback_preview(std::string_view fallback) {
    auto collapsed = collapse_preview_whitespace(fallback);
    if (collapsed.empty()) return std::nullopt;
    return preview_text(collapsed);
}

}  // namespace

std::string_view display_name(MailProvider provider) { return kProviderNames[static_cast<size_t>(provider)]; }
std::string_view display_name(MailboxStatus status) { return kStatusNames[static_cast<size_t>(status)]; }

MailboxAccount MailboxAccount::create(MailProvider provider, std::string email,
                                      std::optional<std::string> display_name, MailAuthType auth_type,
                                      std::optional<std::string> credential_ref) {
    MailboxAccount a;
    a.id = time::new_id("mailbox");
    a.provider = provider;
    a.email = std::move(email);
    a.display_name = std::move(display_name);
    a.auth_type = auth_type;
    a.credential_ref = std::move(credential_ref);
    // A new account starts paused, so its creator must set another status once it is to be in use.
    a.status = MailboxStatus::Paused;
    // This policy and the SMTP security below are also what json_read presets for older payloads;
    // keep the two places alike.
    a.body_cache_policy = BodyCachePolicy::StoreFull;
    a.smtp_security = SmtpSecurity::StartTls;
    a.created_at = time::now();
    a.updated_at = a.created_at;
    return a;
}

// Cuts at a character boundary, so no UTF-8 sequence is split. The dots come on top of the limit:
// 240 characters return unchanged, 241 become 240 plus "...".
std::string preview_text(std::string_view text) {
    size_t cut = text::char_offset(text, kPreviewChars);
    if (cut >= text.size()) return std::string(text);
    std::string out(text.substr(0, cut));
    out += "...";
    return out;
}

std::string collapse_preview_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = text::decode_utf8(text, pos);
        if (text::is_whitespace(c)) {
            // Skips whitespace at the start and after a space already written, so "  a \n\t b "
            // becomes "a b ", and the last step below drops the final space.
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
        } else {
            text::append_utf8(out, c);
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Counts how many different markers occur, not how often: ten times "@media" still scores 1.
uint32_t css_noise_score(std::string_view text) {
    auto lowered = text::ascii_lowercase(text);
    uint32_t score = 0;
    for (auto marker : kNoiseMarkers)
        if (lowered.find(marker) != std::string::npos) ++score;
    return score;
}

std::optional<std::string> clean_body_preview(std::string_view text, std::string_view fallback) {
    auto trimmed = text::trim(text);
    if (trimmed.empty()) return fallback_preview(fallback);
    auto collapsed = collapse_preview_whitespace(trimmed.substr(useful_start(trimmed)));
    // Judged again because collapsing draws later text into the 160-character window, and markers
    // that lay beyond it may now fall inside.
    if (collapsed.empty() || !is_clean_window(collapsed)) return fallback_preview(fallback);
    return preview_text(collapsed);
}

std::optional<std::string> sender_domain(std::string_view sender) {
    auto bracket = sender.rfind('<');
    std::string_view address = bracket == std::string_view::npos ? sender : sender.substr(bracket + 1);
    address = text::trim(address);
    while (!address.empty() && address.back() == '>') address.remove_suffix(1);
    // Trimmed a second time for spaces that stood before the closing bracket.
    address = text::trim(address);
    auto at = address.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = address.substr(at + 1);
    // Stops at a second '@', so "a@b@c" gives "b"; "a@" leaves nothing and yields no domain.
    auto candidate = text::trim(rest.substr(0, rest.find('@')));
    if (candidate.empty()) return std::nullopt;
    return text::ascii_lowercase(candidate);
}

// Levels build on each other through their numeric order: Header gives an empty view,
// SanitizedSummary a preview, Body adds the text and Attachment the images. Reordering
// HarnessAccessLevel would change what a step gets to see.
MailBodyView MailBody::to_view(HarnessAccessLevel level) const {
    MailBodyView view;
    if (level < HarnessAccessLevel::SanitizedSummary) return view;
    // A body without its own preview gets one cut straight from its text, so this level can still
    // show the first 240 characters of it.
    if (preview)
        view.preview = preview;
    else if (text)
        view.preview = preview_text(*text);
    if (level >= HarnessAccessLevel::Body) view.text = text;
    if (level >= HarnessAccessLevel::Attachment) view.images = images;
    return view;
}

void json_write(JsonWriter& w, const MailboxAccount& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("provider", v.provider);
    w.field("email", v.email);
    w.field("display_name", v.display_name);
    w.field("imap_host", v.imap_host);
    w.field("imap_port", v.imap_port);
    w.field("auth_type", v.auth_type);
    w.field("credential_ref", v.credential_ref);
    w.field("status", v.status);
    w.field("last_seen_uid", v.last_seen_uid);
    w.field("body_cache_policy", v.body_cache_policy);
    w.field("smtp_host", v.smtp_host);
    w.field("smtp_port", v.smtp_port);
    w.field("smtp_security", v.smtp_security);
    w.field("smtp_credential_ref", v.smtp_credential_ref);
    w.field("created_at", v.created_at);
    w.field("updated_at", v.updated_at);
    // The last five fields are written only when set, so readers must cope with their absence.
    if (v.uid_validity) w.field("uid_validity", v.uid_validity);
    if (v.left_past_cursor) w.field("left_past_cursor", v.left_past_cursor);
    if (v.left_by_pull) w.field("left_by_pull", v.left_by_pull);
    if (v.older_on_server) w.field("older_on_server", v.older_on_server);
    if (v.last_sync_error) w.field("last_sync_error", v.last_sync_error);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, MailboxAccount& out) {
    // Preset before reading, so that keys the payload lacks do not keep values of an account `out`
    // held earlier.
    out.body_cache_policy = BodyCachePolicy::StoreFull;
    out.smtp_security = SmtpSecurity::StartTls;
    out.left_past_cursor = 0;
    out.left_by_pull = 0;
    out.older_on_server = 0;
    out.last_sync_error.reset();
    return read_struct(n, "struct MailboxAccount",
                       {
                           field("id", out.id),
                           field("provider", out.provider),
                           field("email", out.email),
                           field("display_name", out.display_name),
                           field("imap_host", out.imap_host),
                           field("imap_port", out.imap_port),
                           field("auth_type", out.auth_type),
                           field("credential_ref", out.credential_ref),
                           field("status", out.status),
                           field("last_seen_uid", out.last_seen_uid),
                           defaulted("body_cache_policy", out.body_cache_policy),
                           field("smtp_host", out.smtp_host),
                           field("smtp_port", out.smtp_port),
                           defaulted("smtp_security", out.smtp_security),
                           field("smtp_credential_ref", out.smtp_credential_ref),
                           field("created_at", out.created_at),
                           field("updated_at", out.updated_at),
                           field("uid_validity", out.uid_validity),
                           defaulted("left_past_cursor", out.left_past_cursor),
                           defaulted("left_by_pull", out.left_by_pull),
                           defaulted("older_on_server", out.older_on_server),
                           field("last_sync_error", out.last_sync_error),
                       });
}

void json_write(JsonWriter& w, const MailImage& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("filename", v.filename);
    w.field("mime_type", v.mime_type);
    w.field("data_base64", v.data_base64);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, MailImage& out) {
    return read_struct(n, "struct MailImage",
                       {
                           field("id", out.id),
                           field("filename", out.filename),
                           field("mime_type", out.mime_type),
                           field("data_base64", out.data_base64),
                       });
}

// The JSON form describes the attachment by size and part path and holds none of its content,
// unlike an image, which carries its data as Base64.
void json_write(JsonWriter& w, const MailAttachment& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("filename", v.filename);
    w.field("mime_type", v.mime_type);
    w.field("size_bytes", v.size_bytes);
    w.field("part_path", v.part_path);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, MailAttachment& out) {
    return read_struct(n, "struct MailAttachment",
                       {
                           field("id", out.id),
                           field("filename", out.filename),
                           field("mime_type", out.mime_type),
                           field("size_bytes", out.size_bytes),
                           field("part_path", out.part_path),
                       });
}

}  // namespace pellora::core
