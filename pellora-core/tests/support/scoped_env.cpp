/*
 * Changes environment variables for the life of an object: the first change to a name saves its
 * earlier state, and the destructor writes that state back.
 */
#include "scoped_env.hpp"

#include <cstdlib>

namespace pellora::test_support {

void ScopedEnv::remember(const std::string& name) {
    // A second change must not replace the saved value with one set here.
    for (const auto& [saved, _] : saved_)
        if (saved == name) return;
    const char* old = std::getenv(name.c_str());
    // Keeps "was not set" apart from "was empty".
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

ScopedEnv& ScopedEnv::set(std::string_view name, std::string_view value) {
    std::string n(name);
    remember(n);
    ::setenv(n.c_str(), std::string(value).c_str(), 1);
    return *this;
}

ScopedEnv& ScopedEnv::unset(std::string_view name) {
    std::string n(name);
    remember(n);
    ::unsetenv(n.c_str());
    return *this;
}

ScopedEnv::~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

}  // namespace pellora::test_support
