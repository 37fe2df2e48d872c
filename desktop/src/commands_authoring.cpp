// The authoring commands: user assignments and their candidates, focus projects and rules.
#include "command_support.hpp"

namespace pellora::desktop::commands_detail {

std::vector<Entry> authoring_command_entries() { return {}; }

}  // namespace pellora::desktop::commands_detail
