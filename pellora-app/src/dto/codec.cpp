/*
 * Implements the non-template half of the command codec: UTC display text, date-time field readers
 * and the lookup of named arguments. A command's read_arg or read_optional_arg calls
 * argument_document, which finds the value in the CommandPayload, checks it and returns a node
 * tree for the typed json_read to walk. The date-time field builders plug into that walk as
 * FieldSpec entries. Lookup failures are worded by arg_error here, and the templates use the same
 * function for reader failures.
 */
#include "dto/codec.hpp"

#include <fmt/format.h>

#include <iterator>

#include "json_depth.hpp"
#include "text.hpp"

namespace pellora::app {

// Walks the pattern once, copying literal text and expanding the two-character codes from the
// civil UTC fields. For 5 March 2024, "%Y-%m-%d" gives "2024-03-05": eight pattern characters
// become ten, because only %Y grows, from two to four. The extra 8 reserved covers up to four %Y
// codes without reallocation.
std::string format_utc(const Timestamp& t, std::string_view pattern) {
    const core::CivilTime c = t.civil();
    std::string out;
    out.reserve(pattern.size() + 8);
    for (size_t i = 0; i < pattern.size(); ++i) {
        // A '%' as the last character has no code after it, so it is copied as literal text; this
        // test also keeps the ++i below within the pattern.
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            out += pattern[i];
            continue;
        }
        switch (pattern[++i]) {
            case 'Y': fmt::format_to(std::back_inserter(out), "{:04}", c.year); break;
            case 'm': fmt::format_to(std::back_inserter(out), "{:02}", c.month); break;
            case 'd': fmt::format_to(std::back_inserter(out), "{:02}", c.day); break;
            case 'H': fmt::format_to(std::back_inserter(out), "{:02}", c.hour); break;
            case 'M': fmt::format_to(std::back_inserter(out), "{:02}", c.minute); break;
            case 'S': fmt::format_to(std::back_inserter(out), "{:02}", c.second); break;
            // Unknown codes come out unchanged, both characters. This includes "%%", which yields
            // "%%" and is not an escape for a single sign.
            default:
                out += '%';
                out += pattern[i];
        }
    }
    return out;
}

// Assigns out only after a successful parse, so on either error the caller's previous value is
// kept.
JsonStatus read_datetime(const JsonNode& n, Timestamp& out) {
    if (!n.is_string())
        return std::unexpected(core::json_errors::invalid_type(n, "an RFC 3339 formatted date and time string"));
    auto t = Timestamp::parse_rfc3339(n.as_string());
    if (!t) return std::unexpected(core::json_errors::at(n, t.error()));
    out = *t;
    return {};
}

// The spec holds the raw address of target, which must outlive the read. The lambda captures
// nothing and gets that address back as void*, so its cast must name exactly the type stored here.
core::FieldSpec datetime_field(std::string_view key, Timestamp& target) {
    return {key, core::FieldPresence::Required, &target,
            [](const JsonNode& n, void* t) { return read_datetime(n, *static_cast<Timestamp*>(t)); }};
}

core::FieldSpec optional_datetime_field(std::string_view key, std::optional<Timestamp>& target,
                                        core::FieldPresence presence) {
    return {key, presence, &target, [](const JsonNode& n, void* t) -> JsonStatus {
                auto& slot = *static_cast<std::optional<Timestamp>*>(t);
                // Null clears the slot, replacing whatever value it held before.
                if (n.is_null()) {
                    slot.reset();
                    return {};
                }
                // Parsing into a local first means a bad string leaves the slot as it was, instead
                // of engaged with a default time.
                Timestamp value;
                if (auto r = read_datetime(n, value); !r) return r;
                slot = value;
                return {};
            }};
}

// The pointer refers into args_, so it is valid only while this payload lives. A bytes payload
// holds null in args_ and therefore also yields nullptr.
const nlohmann::json* CommandPayload::find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
}

std::string arg_error(std::string_view command, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string lenient_key(std::string_view text) { return core::text::ascii_lowercase(core::text::trim(text)); }

namespace detail {

// The result has two layers: the outer one carries the error text, the inner one tells an absent
// optional argument from a present one. With optional false, success always holds a document,
// which is why read_arg dereferences it without a test.
std::expected<std::optional<JsonDocument>, std::string> argument_document(std::string_view command,
                                                                          std::string_view key,
                                                                          const CommandPayload& payload,
                                                                          bool optional) {
    // Checked first, because find would return nullptr for bytes and an optional argument would
    // then pass as absent. A bytes call is an error for optional arguments too.
    if (payload.is_bytes())
        return std::unexpected(arg_error(
            command, key,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)));
    const nlohmann::json* value = payload.find(key);
    if (value == nullptr) {
        if (optional) return std::optional<JsonDocument>{};
        return std::unexpected(arg_error(command, key, fmt::format("command {} missing required key {}", command, key)));
    }
    // Only optional arguments turn null into none. A required null goes on as a document, and the
    // typed reader decides whether its type accepts it.
    if (optional && value->is_null()) return std::optional<JsonDocument>{};
    // The depth must be checked before from_value builds a node tree from the value, so that an
    // overly nested argument is refused with an ordinary error.
    if (!core::within_json_depth(*value)) return std::unexpected(arg_error(command, key, "recursion limit exceeded"));
    return std::optional<JsonDocument>(JsonDocument::from_value(*value));
}

}  // namespace detail

}  // namespace pellora::app
