// Start-up pieces that need no display: the cloud endpoint defaults and the shell's managed state.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "app_state.hpp"
#include "service/core/pel_app.hpp"

namespace pellora::desktop {

inline constexpr const char* kAccountUrlVariable = "PELLORA_TOVARINE_ACCOUNT_URL";
inline constexpr const char* kCloudUrlVariable = "PELLORA_TOVARINE_PELLORA_URL";
inline constexpr const char* kDefaultAccountUrl = "https://account.tovarine.com";
inline constexpr const char* kDefaultCloudUrl = "https://pellora.tovarine.com";

// The blocking pool's workers, and how many of them only ever run short jobs (the interface's reads):
// long work (syncs, chat turns, sends, model calls) fills at most the others.
inline constexpr size_t kBlockingThreads = 8;
inline constexpr size_t kShortLaneThreads = 2;

// Sets each cloud endpoint variable to its default when it is unset or empty; any other value, blanks
// included, stays.
void apply_environment_defaults();

// The web view's date pickers are GTK calendars, which take their month and weekday names from the
// process's LC_TIME: under the C locale they read "December" and "Sun" beside a Chinese page. This
// gives them Chinese names where the system has a Chinese locale (any other locale the user chose is
// kept); the names reach GTK through the character set of LC_CTYPE, so a plain C one becomes C.UTF-8.
// Call it after GTK has taken the user's locale.
void use_chinese_calendar_names();

struct ShellStateOptions {
    app::PelAppOptions service;
    // Where the cloud keeps its device id; none: the cloud is unconfigured.
    std::optional<std::filesystem::path> cloud_dir;
    std::shared_ptr<TrayBlink> blinker;
};

// The shell's managed state: the one service, the blocking pool, the task runtime and the cloud state.
// The program and the tests build it here, so both meet the same pool and runtime. The service's
// failure when it cannot be built.
app::AppResult<std::shared_ptr<AppState>> build_shell_state(ShellStateOptions options);

}  // namespace pellora::desktop
