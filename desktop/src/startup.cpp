#include "startup.hpp"

#include <cstdlib>

#include "blocking_pool.hpp"
#include "cloud_state.hpp"

namespace pellora::desktop {
namespace {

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

}  // namespace pellora::desktop
