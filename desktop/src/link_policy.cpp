/*
 * Turns a followed link into the form in which it may leave the program. A mailto: link is split
 * on its raw "#", "?", "&" and "=" first, each piece is then percent-decoded once, and what is
 * kept is escaped again, so a separator hidden in an escape stays data. external_url_to_open lets
 * web addresses through unchanged and gives the rest to that rewrite. outside_link_action only
 * sorts a navigation into an outcome and opens nothing.
 */
#include "link_policy.hpp"

#include <array>

#include "commands.hpp"

namespace pellora::desktop {

namespace {

constexpr std::string_view kMailto = "mailto:";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Percent escapes read back as bytes; a malformed one stays as written.
std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Two characters must follow the "%", so a "%4" at the very end is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // The loop's own step passes the third character. Decoded output is not scanned
                // again: "%2526" gives "%26", not "&".
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Everything but the unreserved characters escaped; "@" too unless `address`.
std::string percent_encoded(std::string_view text, bool address) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // A plain char may be signed, and a byte such as 0xE4 would then give a negative index
        // into kHex; unsigned, it gives 14 and 4, written "%E4".
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || (address && c == '@');
        if (plain) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// A decoded address list ("a@x, b@y") written anew, addresses joined by ",".
std::string address_list(std::string_view decoded) {
    std::string out;
    size_t start = 0;
    // For "a@x, b@y" (8 characters) the comma at 3 moves start to 4, then the missing comma counts
    // as 8 and start becomes 9, which ends the loop. Empty input makes one pass and adds nothing.
    while (start <= decoded.size()) {
        size_t comma = decoded.find(',', start);
        if (comma == std::string_view::npos) comma = decoded.size();
        std::string one = trimmed(decoded.substr(start, comma - start));
        if (!one.empty()) {
            if (!out.empty()) out.push_back(',');
            out += percent_encoded(one, true);
        }
        start = comma + 1;
    }
    return out;
}

}  // namespace

bool is_mailto_url(std::string_view url) {
    if (url.size() < kMailto.size()) return false;
    for (size_t i = 0; i < kMailto.size(); ++i)
        if (lower(url[i]) != kMailto[i]) return false;
    return true;
}

std::optional<std::string> mailto_to_open(std::string_view url) {
    if (!is_mailto_url(url)) return std::nullopt;
    std::string_view rest = url.substr(kMailto.size());
    // The fragment goes first, so a "?" behind "#" cannot start a query. Without a "#", find gives
    // npos and substr keeps the whole text.
    rest = rest.substr(0, rest.find('#'));
    const size_t q = rest.find('?');
    std::string out = std::string(kMailto) + address_list(percent_decoded(rest.substr(0, q)));
    if (q == std::string_view::npos) return out;
    static constexpr std::array<std::string_view, 4> kKept = {"to", "cc", "subject", "body"};
    std::string_view query = rest.substr(q + 1);
    // Only a kept parameter uses up the "?": "mailto:a@x?bcc=b@y&Subject=Hi%26cc" becomes
    // "mailto:a@x?subject=Hi%26cc".
    char separator = '?';
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const size_t eq = part.find('=');
        // The name is decoded before it is compared, so "%62cc" is read as "bcc" and dropped.
        std::string key = trimmed(percent_decoded(part.substr(0, eq)));
        for (char& c : key) c = lower(c);
        bool kept = false;
        for (auto k : kKept) kept = kept || key == k;
        if (!kept) continue;
        const std::string value = eq == std::string_view::npos ? std::string() : percent_decoded(part.substr(eq + 1));
        out.push_back(separator);
        separator = '&';
        // The key needs no escaping here, as it equals one of the names in kKept.
        out += key;
        out.push_back('=');
        out += key == "to" || key == "cc" ? address_list(value) : percent_encoded(value, false);
    }
    return out;
}

std::optional<std::string> external_url_to_open(std::string_view url) {
    if (is_web_url(url)) return std::string(url);
    return mailto_to_open(url);
}

OutsideLink outside_link_action(std::string_view target, bool clicked) {
    // The address is tested before the click, so a click on any other scheme is still refused.
    if (!is_web_url(target) && !is_mailto_url(target)) return OutsideLink::Refused;
    return clicked ? OutsideLink::HandToPage : OutsideLink::NotClicked;
}

}  // namespace pellora::desktop
