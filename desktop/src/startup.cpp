#include "startup.hpp"

#include <cstdlib>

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

}  // namespace pellora::desktop
