// The one error of the application service: an engine error passed through whole, or one of the
// service's own kinds with its message. Failed commands show its display text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"

namespace pellora::app {

class AppError {
public:
    enum class Kind { Core, NotFound, Validation, Sync, BodyAuthorizationRequired };

    AppError(core::CoreError error) : kind_(Kind::Core), core_(std::move(error)) {}  // NOLINT: implicit on purpose

    static AppError not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }
    static AppError validation(std::string message) { return {Kind::Validation, std::move(message)}; }
    static AppError sync(std::string message) { return {Kind::Sync, std::move(message)}; }
    static AppError body_authorization_required(std::string message) {
        return {Kind::BodyAuthorizationRequired, std::move(message)};
    }

    Kind kind() const { return kind_; }
    // The wrapped engine error for `Core`; nothing for the service's own kinds.
    const core::CoreError* source() const { return core_ ? &*core_ : nullptr; }
    // The service kind's message, or the engine error's own message for `Core`.
    const std::string& message() const { return core_ ? core_->message() : message_; }

    // "core: storage error: ...", "not found: ...", "validation: ...", "cloud sync: ...",
    // "body_authorization_required: ...".
    std::string display() const;
    // Variant name and payload, e.g. `Validation("...")` or `Core(CoreError { kind: Storage, ... })`.
    std::string debug() const;
    // What a person reads on the page: the engine's English wording (which stays in `display`, for logs
    // and audit details) becomes a Chinese sentence; the service's own kinds read as `display`.
    std::string user_text() const;

    friend bool operator==(const AppError&, const AppError&) = default;

private:
    AppError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::optional<core::CoreError> core_;
    std::string message_;
};

template <class T>
using AppResult = std::expected<T, AppError>;

// Passing a failure on, for a function that returns an AppResult: `expr` is an AppResult or an engine
// result (its error wrapped unchanged, as `lift` does). When it failed the function returns its error;
// otherwise `var` holds its value.
#define PELLORA_APP_TRY(var, expr)                                                                          \
    auto var##_result_ = (expr);                                                                            \
    if (!var##_result_) return std::unexpected(::pellora::app::AppError(std::move(var##_result_).error())); \
    auto var = std::move(*var##_result_)

// The same for a result whose value is not needed, or that has none.
#define PELLORA_APP_CHECK(expr)                                                                    \
    do {                                                                                           \
        if (auto pellora_checked_ = (expr); !pellora_checked_)                                     \
            return std::unexpected(::pellora::app::AppError(std::move(pellora_checked_).error())); \
    } while (false)

// Turns an engine result into a service result, the error wrapped unchanged.
template <class T>
AppResult<T> lift(core::CoreResult<T> r) {
    if (!r) return std::unexpected(AppError(std::move(r.error())));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

namespace util {
// Machine codes: the engine's kind codes for `Core`, "not_found", "validation_error", "cloud_sync_error",
// "body_authorization_required" for the service kinds.
std::string_view error_code_for_app(const AppError& error);
std::string_view error_code_for_core(const core::CoreError& error);
// A Chinese sentence for an engine error: its own message when that was written for the user (it holds
// Chinese), else a sentence for the known English failures, else one for its kind.
std::string core_error_user_text(const core::CoreError& error);
}  // namespace util

namespace views {
// Removes one leading engine kind prefix ("rule error: ", ...) and nothing else.
std::string_view strip_core_error_prefix(std::string_view text);
}  // namespace views

}  // namespace pellora::app
