// The thread headers of a reply.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pellora::app {

// The References of a reply (RFC 5322 section 3.6.4), each identifier in angle brackets: the parent's
// References, or, when it has none, its In-Reply-To if that holds a single identifier; then the parent's
// Message-ID, unless it is already the last one. The values are given as the parent's header holds them
// (folded, with comments); the message builder folds the result again.
std::vector<std::string> reply_references(const std::optional<std::string>& parent_references,
                                          const std::optional<std::string>& parent_in_reply_to,
                                          const std::optional<std::string>& parent_message_id);

}  // namespace pellora::app
