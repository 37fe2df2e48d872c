/*
 * Prepares the process before the shell runs: environment defaults, locale and shared state.
 * Environment and locale belong to the whole process, so the functions that change them should run
 * before other threads read either. The state is built service first, so a service failure returns
 * before a pool or runtime exists.
 */
#include "startup.hpp"

#include <langinfo.h>

#include <clocale>
#include <cstdlib>
#include <string_view>

#include "blocking_pool.hpp"
#include "cloud_state.hpp"

namespace pellora::desktop {
namespace {

// A null second argument makes setlocale a query. "C.UTF-8" counts as a C locale through the
// prefix, "zh_CN.UTF-8" does not.
bool is_c_locale(int category) {
    const char* current = std::setlocale(category, nullptr);
    const std::string_view name = current != nullptr ? current : "C";
    return name == "C" || name == "POSIX" || name.starts_with("C.");
}

void default_env(const char* name, const char* value) {
    const char* current = std::getenv(name);
    if (current == nullptr || *current == '\0') ::setenv(name, value, 1);
}

}  // namespace

void apply_environment_defaults() {
    default_env(kAccountUrlVariable, kDefaultAccountUrl);
    default_env(kCloudUrlVariable, kDefaultCloudUrl);
}

app::AppResult<std::shared_ptr<AppState>> build_shell_state(ShellStateOptions options) {
    auto created = app::PelApp::create(std::move(options.service));
    if (!created) return std::unexpected(created.error());
    auto state = std::make_shared<AppState>();
    state->app = std::move(*created);
    state->blinker = std::move(options.blinker);
    state->pool = std::make_shared<BlockingPool>(kBlockingThreads, kShortLaneThreads);
    state->runtime = std::make_shared<TaskRuntime>();
    state->cloud = options.cloud_dir ? CloudState::from_env(*options.cloud_dir) : CloudState::unconfigured();
    return state;
}

void use_chinese_calendar_names() {
    if (!is_c_locale(LC_TIME)) return;
    const std::string_view codeset = nl_langinfo(CODESET);
    // A character set other than UTF-8 is replaced only under a C LC_CTYPE; one the user chose
    // ends the function with LC_TIME untouched.
    if (codeset != "UTF-8" && (!is_c_locale(LC_CTYPE) || std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr)) return;
    for (const char* chinese : {"zh_CN.UTF-8", "zh_CN.utf8"})
        if (std::setlocale(LC_TIME, chinese) != nullptr) return;
}

}  // namespace pellora::desktop
