/*
 * Takes the last '<' and the first '>' after it, so brackets in a display name are passed over: `A
 * <b> <C>` gives `c`. An unclosed bracket leaves the whole text.
 */
#include "service/thread_lines.hpp"

#include "text.hpp"

namespace pellora::app::service {

std::string sender_identity(std::string_view sender) {
    const std::string_view text = core::text::trim(sender);
    if (const auto open = text.rfind('<'); open != std::string_view::npos) {
        if (const auto close = text.find('>', open + 1); close != std::string_view::npos) {
            const std::string_view inner = core::text::trim(text.substr(open + 1, close - open - 1));
            if (!inner.empty()) return core::text::ascii_lowercase(inner);
        }
    }
    return core::text::ascii_lowercase(text);
}

}  // namespace pellora::app::service
