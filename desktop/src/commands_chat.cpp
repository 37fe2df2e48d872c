// The chat commands: sessions, turns, messages, confirmations and suggested actions.
#include "command_support.hpp"

namespace pellora::desktop::commands_detail {

std::vector<Entry> chat_command_entries() { return {}; }

}  // namespace pellora::desktop::commands_detail
