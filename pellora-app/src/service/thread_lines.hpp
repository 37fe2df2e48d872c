// Thread lines: grouping related mail into one card per conversation. For now the sender identity the
// pipeline compares senders by.
#pragma once

#include <string>
#include <string_view>

namespace pellora::app::service {

// The bare, ASCII-lower-cased address of a From value: the text inside its last "<...>" pair when that
// is not blank, else the whole trimmed text.
std::string sender_identity(std::string_view sender);

}  // namespace pellora::app::service
