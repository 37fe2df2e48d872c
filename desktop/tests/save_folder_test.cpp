// The save dialog's first folder: the download folder when it exists, else home, else the dialog's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "save_folder.hpp"

namespace pellora::desktop {
namespace {

// Builds real folders under the system's temporary directory and runs a table of download and home
// pairs through save_dialog_folder, expecting an exact path or nullopt for each.
TEST(SaveFolder, DownloadFolderFirstThenHome) {
    // The process id keeps test runs going on at the same time out of each other's folders.
    const auto base = std::filesystem::temp_directory_path() / ("pellora-save-folder-" + std::to_string(::getpid()));
    const auto downloads = (base / "Downloads").string();
    const auto home = base.string();
    // Creating Downloads creates base as well, so home exists, while missing stays only a path.
    std::filesystem::create_directories(downloads);
    const std::string missing = (base / "missing").string();
    struct Case {
        std::string name;
        const char* download;
        const char* home;
        std::optional<std::string> expected;
    };
    // Home is checked for existence too: with both paths missing the answer is nullopt, not home.
    const std::vector<Case> cases = {
        {"the download folder", downloads.c_str(), home.c_str(), downloads},
        {"no download folder known", nullptr, home.c_str(), home},
        {"an empty download folder text", "", home.c_str(), home},
        {"a download folder that does not exist", missing.c_str(), home.c_str(), home},
        {"neither exists", missing.c_str(), missing.c_str(), std::nullopt},
        {"neither known", nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(save_dialog_folder(c.download, c.home), c.expected);
    }
    std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace pellora::desktop
