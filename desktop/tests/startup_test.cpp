// The cloud endpoint variables that start-up defaults.
#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "startup.hpp"

namespace pellora::desktop {
namespace {

// Runs two start-up steps that change state of the whole process, the environment and the C
// locale, and checks what they leave behind. Every case first sets its own starting state, then
// calls the step and reads the state back, so no case depends on the one before it. The overridden
// variables get their earlier value back at the end, or are unset again, because later tests may
// share the process.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// No value removes the variable while an empty string sets it to empty text, so what env saved can
// be put back exactly.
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
        // A variable that is still unset reads as nullopt and fails against any expected string.
        EXPECT_EQ(env(kAccountUrlVariable), c.account_after);
        EXPECT_EQ(env(kCloudUrlVariable), c.cloud_after);
    }
    set_env(kAccountUrlVariable, saved_account);
    set_env(kCloudUrlVariable, saved_cloud);
}


// A null locale only asks for the current name; the copy matters because a later setlocale call
// may overwrite the returned text.
std::string locale_of(int category) { return std::setlocale(category, nullptr); }

// A machine whose locale is C, with a Chinese locale compiled into a folder of the test's own.
TEST(ShellStartup, CalendarNamesAreChineseUnderTheCLocaleWhereTheSystemHasThem) {
    const auto dir = std::filesystem::temp_directory_path() / ("pellora-locale-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string make = "localedef -i zh_CN -f UTF-8 '" + (dir / "zh_CN.UTF-8").string() + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "no zh_CN locale source to compile";
    const auto saved = env("LOCPATH");
    // glibc searches LOCPATH for compiled locales, so the folder made above is found under its
    // name.
    set_env("LOCPATH", dir.string());

    struct Case {
        std::string name;
        const char* time;
        const char* ctype;
        std::string time_after;
        std::string ctype_after;
    };
    // The last row keeps ctype C where the first turns it into C.UTF-8: with a Chinese time locale
    // already set, neither category is touched.
    const std::vector<Case> cases = {
        {"plain C", "C", "C", "zh_CN.UTF-8", "C.UTF-8"},
        {"C with UTF-8", "C.UTF-8", "C.UTF-8", "zh_CN.UTF-8", "C.UTF-8"},
        {"a Chinese locale stays", "zh_CN.UTF-8", "C", "zh_CN.UTF-8", "C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::setlocale(LC_ALL, "C");
        ASSERT_NE(std::setlocale(LC_TIME, c.time), nullptr);
        ASSERT_NE(std::setlocale(LC_CTYPE, c.ctype), nullptr);
        use_chinese_calendar_names();
        EXPECT_EQ(locale_of(LC_TIME), c.time_after);
        EXPECT_EQ(locale_of(LC_CTYPE), c.ctype_after);
    }
    std::setlocale(LC_ALL, "C");
    set_env("LOCPATH", saved);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pellora::desktop
