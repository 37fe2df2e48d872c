// The AI pipeline commands: processing, harness runs, decisions, decision items, thread lines and the manual scan.
#include "command_support.hpp"

namespace pellora::desktop::commands_detail {

std::vector<Entry> ai_command_entries() { return {}; }

}  // namespace pellora::desktop::commands_detail
