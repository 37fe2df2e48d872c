// The recipient lists a chat tool is given, cleaned before they reach a draft.
#pragma once

#include <string>
#include <vector>

namespace pellora::app::service {

// Trimmed recipient texts with an "@", each address once (ASCII case ignored), first spelling kept.
std::vector<std::string> sanitize_address_list(const std::vector<std::string>& list);

}  // namespace pellora::app::service
