/*
 * Picks the save dialog's starting folder from the candidates in order of preference.
 */
#include "save_folder.hpp"

#include <filesystem>
#include <system_error>

namespace pellora::desktop {

std::optional<std::string> save_dialog_folder(const char* download_dir, const char* home_dir) {
    for (const char* dir : {download_dir, home_dir}) {
        if (dir == nullptr || *dir == '\0') continue;
        std::error_code ec;
        // With an error_code, a failed lookup gives false instead of throwing, so the next
        // candidate is tried.
        if (std::filesystem::is_directory(dir, ec)) return std::string(dir);
    }
    return std::nullopt;
}

}  // namespace pellora::desktop
