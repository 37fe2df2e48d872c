// The cloud account and sync commands.
#include "command_support.hpp"

namespace pellora::desktop::commands_detail {

std::vector<Entry> cloud_command_entries() { return {}; }

}  // namespace pellora::desktop::commands_detail
