// The agent commands: the bubble actions, agent asks and memory items and candidates.
#include "command_support.hpp"

namespace pellora::desktop::commands_detail {

std::vector<Entry> agent_command_entries() { return {}; }

}  // namespace pellora::desktop::commands_detail
