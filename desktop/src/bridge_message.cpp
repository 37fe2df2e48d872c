/*
 * Checks what a page sends with a command and supplies the key its messages carry. Arguments pass
 * a size check, the parser and a depth check in that order, and only text that passes all three
 * becomes a payload. The functions share no state, so the caller has to keep the key from
 * new_bridge_key and pass it to bridge_key_matches as the expected one.
 */
#include "bridge_message.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_depth.hpp"
#include "text.hpp"

namespace pellora::desktop {

std::expected<app::CommandPayload, std::string> command_arguments(std::string_view command, std::string_view json_text) {
    if (json_text.size() > kMaxCommandArgumentBytes)
        return std::unexpected(fmt::format("the arguments of command {} are too large: {} bytes, at most {} bytes",
                                           command, json_text.size(), kMaxCommandArgumentBytes));
    // With exceptions switched off, bad text comes back as a discarded value.
    auto parsed = nlohmann::json::parse(json_text, nullptr, false);
    if (parsed.is_discarded()) return std::unexpected(std::string("a command call needs a name and an argument object"));
    if (parsed.is_object()) {
        // Each argument is measured by itself, so the error can name the one that is too deep.
        for (auto it = parsed.cbegin(); it != parsed.cend(); ++it)
            if (!core::within_json_depth(it.value()))
                return std::unexpected(app::arg_error(command, it.key(), "recursion limit exceeded"));
    } else if (!core::within_json_depth(parsed)) {
        return std::unexpected(app::arg_error(command, "args", "recursion limit exceeded"));
    }
    return app::CommandPayload::json(std::move(parsed));
}

std::string new_bridge_key() {
    std::array<unsigned char, 16> bytes{};
    size_t filled = 0;
    // getrandom may deliver fewer bytes than asked: after 10 of 16, the next call asks for 6 at
    // offset 10.
    while (filled < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("no random bytes for the bridge key");
        filled += static_cast<size_t>(n);
    }
    return core::text::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool bridge_key_matches(std::string_view expected, std::string_view given) {
    // An empty expected key matches nothing, not even an empty given key.
    if (expected.empty() || expected.size() != given.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(given[i]);
    return diff == 0;
}

}  // namespace pellora::desktop
