/*
 * Caps decoded header text by bytes, counting the ellipsis toward the limit; recipients, and long
 * senders whose address is missing or too long, share one plain cut.
 */
#include "service/mail/imap_fetch/header_bounds.hpp"

#include "service/mail/imap_fetch/mime.hpp"
#include "text.hpp"

namespace pellora::app {

namespace {
constexpr std::string_view kCut = "…";
}

std::string bounded_header_text(std::string text, bool cut) {
    if (text.size() <= kMaxHeaderTextBytes && !cut) return text;
    // The mark is 3 bytes in UTF-8, so at most 4093 bytes of text remain before it.
    std::string out(core::text::take_bytes(text, kMaxHeaderTextBytes - kCut.size()));
    out += kCut;
    return out;
}

BoundedRecipients bounded_recipients(std::vector<ParsedAddress> mailboxes) {
    BoundedRecipients out;
    size_t bytes = 0;
    for (auto& m : mailboxes) {
        std::string shown = bounded_header_text(std::move(m.display));
        // The first recipient that does not fit ends the list, even if a later, shorter one would.
        if (out.listed.size() >= kMaxStoredRecipients || bytes + shown.size() > kMaxStoredRecipientBytes) break;
        bytes += shown.size();
        out.listed.push_back(std::move(shown));
    }
    if (out.listed.size() < mailboxes.size()) out.total = mailboxes.size();
    return out;
}

std::string bounded_sender(std::string sender, const std::vector<ParsedAddress>& from) {
    if (sender.size() <= kMaxHeaderTextBytes) return sender;
    // an address fits in a quarter of the bound; the name gets the rest
    constexpr size_t kAddressBytes = kMaxHeaderTextBytes / 4;
    if (from.empty() || from.front().address.size() > kAddressBytes) return bounded_header_text(std::move(sender));
    const auto& first = from.front();
    const std::string given = first.name.value_or("");
    std::string name;
    // With quotes and backslashes dropped, the name needs no escaping inside the quotes below.
    for (char c : given) {
        if (c != '"' && c != '\\') name.push_back(c);
    }
    // 5 counts two quotes, a space and two angle brackets; a 24-byte address leaves 4096 - 24 - 5
    // - 3 = 4064 bytes.
    const size_t room = kMaxHeaderTextBytes - first.address.size() - 5 - kCut.size();
    if (name.size() > room) name = std::string(core::text::take_bytes(name, room)) + std::string(kCut);
    return "\"" + name + "\" <" + first.address + ">";
}

}  // namespace pellora::app
