#include "service/chat/addresses.hpp"

#include <algorithm>

#include "text.hpp"

namespace pellora::app {

namespace service {
std::vector<std::string> sanitize_address_list(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    std::vector<std::string> seen;
    for (const auto& entry : list) {
        auto t = core::text::trim(entry);
        if (t.empty() || t.find('@') == std::string_view::npos) continue;
        // The lowercased key serves only the duplicate check; the output takes the trimmed text as
        // typed.
        auto key = core::text::ascii_lowercase(t);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(std::move(key));
        out.emplace_back(t);
    }
    return out;
}
}  // namespace service

}  // namespace pellora::app
