// Header text as senders write it: RFC 2047 encoded words decoded one by one, raw 8-bit bytes read in the
// likeliest charset. Subjects, display names and attachment names all come through here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::app {

// An unstructured header value (folding removed, leading white space dropped). Each encoded word is
// decoded on its own; white space between two encoded words is dropped; the bytes of adjacent words of
// one charset are joined before they are converted, so that a character split across two words comes
// out whole, except in a stateful charset (ISO-2022-JP), whose words are converted one by one. A word
// whose charset label is unknown is read as unlabelled text is; a malformed word stays as written.
// Raw 8-bit bytes outside encoded words: UTF-8 if they are, else `charset_hint` (the charset found for
// the whole header text, see `raw_header_charset`) if they are valid in it, else the charset
// `detected_charset` finds for them.
std::string decode_header_text(std::string_view raw, std::string_view charset_hint = {});

// The first bytes of a raw header value, at most `limit` of them (all of it when it fits), cut where the
// rest cannot change how they decode: never inside an encoded word (the cut falls before a word it would
// split) nor inside a character. Raw 8-bit text that is not UTF-8 is cut at white space where there is
// some near the limit, else at an even offset into its run of 8-bit bytes, as a double-byte charset pairs
// them.
std::string_view raw_header_prefix(std::string_view raw, size_t limit);

// An address header value made plain UTF-8 for the address parser: encoded words inside quoted strings
// and comments are decoded in place (escaped as their context needs), and each run of encoded words of a
// display name becomes one quoted string, so that a comma or bracket in a decoded name does not split
// or end it. Addresses in angle brackets are left as they are.
std::string decode_address_header(std::string_view raw, std::string_view charset_hint = {});

// The charset raw 8-bit bytes of a header block are read in, decided once over all of them (a name or a
// subject alone is too short for the detector): `declared` (the charset the message's text declares)
// when they are all valid in it, else the charset `detected_charset` finds for them together. Empty when
// the values hold no 8-bit byte that is not UTF-8.
std::string raw_header_charset(const std::vector<std::string_view>& raw_values, std::string_view declared);

// The value of a header parameter written plainly (name=value or name="value"), unquoted but otherwise
// as written; nothing when it is absent, or when the header also carries it in the RFC 2231 form
// (name*= or name*0=...), which the MIME parser decodes itself.
std::optional<std::string> plain_parameter(std::string_view header_value, std::string_view name);

// The text of a header parameter such as an attachment's name: its RFC 2231 form when it has one (the
// sections "name*0*=", "name*1=", ... joined in order, percent escapes undone, read in the charset its
// label names, leniently, as `charset_for_label` looks labels up); else the plain form with its encoded
// words decoded as `decode_header_text` does. Nothing when the parameter is absent.
std::optional<std::string> parameter_text(std::string_view header_value, std::string_view name,
                                          std::string_view charset_hint = {});

}  // namespace pellora::app
