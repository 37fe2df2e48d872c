// The IMAP wire format: responses as the server sends them and the parser that reads them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pellora::app {

enum class ImapStatus { Ok, No, Bad, PreAuth, Bye };

// OK/NO/BAD/PREAUTH/BYE, tagged or untagged. `code` is the text inside the brackets ("UIDVALIDITY 7",
// "READ-WRITE"), `text` what follows it; `rest` everything after the status word, as the server sent it.
struct ImapStatusResponse {
    std::optional<std::string> tag;
    ImapStatus status = ImapStatus::Ok;
    std::string code;
    std::string text;
    std::string rest;
};

struct ImapCapability {
    std::vector<std::string> names;
};
struct ImapFlags {
    std::vector<std::string> flags;
};
struct ImapExists {
    uint32_t count = 0;
};
struct ImapRecent {
    uint32_t count = 0;
};
struct ImapExpunge {
    uint32_t seq = 0;
};
struct ImapSearch {
    std::vector<uint32_t> ids;
};
struct ImapList {
    std::vector<std::string> attributes;
    std::optional<std::string> delimiter;
    std::string name;
};
// The first personal namespace of a NAMESPACE answer (prefix and delimiter, "INBOX." and "."); none
// when the server has none.
struct ImapNamespace {
    std::optional<std::string> personal_prefix;
    std::optional<std::string> delimiter;
};
// The server's answer to ID: read and set aside (its parameters are not used).
struct ImapIdInfo {};
// A known untagged response the client has no use for (STATUS, ENABLED, LSUB).
struct ImapOtherUntagged {
    std::string name;
};

struct ImapFetch {
    uint32_t seq = 0;
    std::optional<uint32_t> uid;
    std::vector<std::string> flags;
    // The whole message: the item RFC822 or BODY[] (which BODY.PEEK[] is answered with).
    std::optional<std::string> body;
    // INTERNALDATE as the server wrote it ("17-Jul-1996 02:44:25 -0700").
    std::optional<std::string> internal_date;
    std::optional<uint64_t> rfc822_size;
};

struct ImapContinuation {
    std::string text;
};

using ImapUntagged = std::variant<ImapStatusResponse, ImapCapability, ImapFlags, ImapExists, ImapRecent, ImapExpunge,
                                  ImapSearch, ImapList, ImapIdInfo, ImapOtherUntagged, ImapFetch, ImapNamespace>;

// One response: untagged ("* ..."), a continuation ("+ ...") or a tagged completion.
using ImapResponse = std::variant<ImapUntagged, ImapContinuation, ImapStatusResponse>;

// A response as read off the wire: its text in pieces, with literal i standing between text[i] and
// text[i + 1]. The literal markers ({n}) are removed from the text.
struct RawImapResponse {
    std::vector<std::string> text;
    std::vector<std::string> literals;
};

// Parses one response. The error text quotes the start of the offending line, with every form in
// `secrets` redacted before it is cut (see redact_secrets); when they cannot be redacted it quotes nothing
// of the server's.
std::expected<ImapResponse, std::string> parse_imap_response(RawImapResponse raw,
                                                             std::span<const std::string> secrets = {});

// Below this length a secret cannot be replaced in a server's text without mangling the text around it
// and showing where it stood: such text is dropped instead.
inline constexpr size_t kMinRedactableSecret = 4;

// The text with every non-empty form of a secret replaced by "******", longest form first; nothing when a
// form is shorter than kMinRedactableSecret, so that the caller drops the text.
std::optional<std::string> redact_secrets(std::string text, std::span<const std::string> secrets);

// "{n}" or "{n+}" at the end of a line: the literal's byte count.
std::optional<uint64_t> trailing_literal_size(std::string_view line);

// A mailbox name as the wire carries it (modified UTF-7: "&XfJT0ZAB-" for "已发送", "&-" for "&") in
// UTF-8; none when it is not valid modified UTF-7.
std::optional<std::string> decode_imap_mailbox_name(std::string_view wire);
// A UTF-8 mailbox name in modified UTF-7, as a command sends it.
std::string encode_imap_mailbox_name(std::string_view name);

// The text as an IMAP quoted string: backslashes doubled, double quotes escaped, the whole in quotes.
std::string quote_imap_string(std::string_view text);

}  // namespace pellora::app
