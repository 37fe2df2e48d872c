// A value behind its own reader-writer lock. The lock is held only while a caller copies the value out
// or changes it in place; never across a store, keychain, network or model call.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace pellora::app {

template <class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    T copy() const {
        std::shared_lock lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::unique_lock lock(mutex_);
        value_ = std::move(value);
    }
    // Runs `f` on the value under the read lock and returns what it returns.
    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(std::as_const(value_));
    }
    // Runs `f` on the value under the write lock and returns what it returns.
    template <class F>
    decltype(auto) write(F&& f) {
        std::unique_lock lock(mutex_);
        return std::forward<F>(f)(value_);
    }

private:
    mutable std::shared_mutex mutex_;
    T value_{};
};

}  // namespace pellora::app
