// A text that must stay on one line of a mail header or a protocol command.
#pragma once

#include <string_view>

namespace pellora::app {

inline bool has_line_break_or_nul(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

}  // namespace pellora::app
