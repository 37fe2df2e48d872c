// Where the save dialog starts: the user's download folder (XDG), else the home folder.
#pragma once

#include <optional>
#include <string>

namespace pellora::desktop {

// The first of the two that names an existing folder; none when neither does (the dialog then keeps
// its own default). Empty or null texts count as absent.
std::optional<std::string> save_dialog_folder(const char* download_dir, const char* home_dir);

}  // namespace pellora::desktop
