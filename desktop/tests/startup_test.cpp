// The cloud endpoint variables that start-up defaults.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "startup.hpp"

namespace pellora::desktop {
namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

void set_env(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

TEST(ShellStartup, CloudEndpointDefaultsOnlyForUnsetOrEmpty) {
    struct Case {
        std::string name;
        std::optional<std::string> account;
        std::optional<std::string> cloud;
        std::string account_after;
        std::string cloud_after;
    };
    const std::vector<Case> cases = {
        {"both unset", std::nullopt, std::nullopt, kDefaultAccountUrl, kDefaultCloudUrl},
        {"both empty", "", "", kDefaultAccountUrl, kDefaultCloudUrl},
        {"blanks stay", " ", "\t", " ", "\t"},
        {"each on its own", "https://acc.example", std::nullopt, "https://acc.example", kDefaultCloudUrl},
        {"the other way", "", "https://cloud.example", kDefaultAccountUrl, "https://cloud.example"},
    };
    const auto saved_account = env(kAccountUrlVariable);
    const auto saved_cloud = env(kCloudUrlVariable);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_env(kAccountUrlVariable, c.account);
        set_env(kCloudUrlVariable, c.cloud);
        apply_environment_defaults();
        EXPECT_EQ(env(kAccountUrlVariable), c.account_after);
        EXPECT_EQ(env(kCloudUrlVariable), c.cloud_after);
    }
    set_env(kAccountUrlVariable, saved_account);
    set_env(kCloudUrlVariable, saved_cloud);
}

}  // namespace
}  // namespace pellora::desktop
