#include "service/core/app_error.hpp"

#include <array>

#include <fmt/format.h>

namespace pellora::app {

namespace {

std::string_view kind_name(core::CoreErrorKind kind) {
    switch (kind) {
        case core::CoreErrorKind::Adapter: return "Adapter";
        case core::CoreErrorKind::Audit: return "Audit";
        case core::CoreErrorKind::Classification: return "Classification";
        case core::CoreErrorKind::Duplicate: return "Duplicate";
        case core::CoreErrorKind::Harness: return "Harness";
        case core::CoreErrorKind::NotFound: return "NotFound";
        case core::CoreErrorKind::Privacy: return "Privacy";
        case core::CoreErrorKind::Rule: return "Rule";
        case core::CoreErrorKind::Storage: return "Storage";
        case core::CoreErrorKind::Validation: return "Validation";
    }
    return "Validation";
}

// Debug quoting: backslash and double quote escaped, control characters as \n, \t or \u{..}.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string AppError::display() const {
    switch (kind_) {
        case Kind::Core: return fmt::format("core: {}", core_->display());
        case Kind::NotFound: return fmt::format("not found: {}", message_);
        case Kind::Validation: return fmt::format("validation: {}", message_);
        case Kind::Sync: return fmt::format("cloud sync: {}", message_);
        case Kind::BodyAuthorizationRequired: return fmt::format("body_authorization_required: {}", message_);
    }
    return message_;
}

std::string AppError::debug() const {
    switch (kind_) {
        case Kind::Core:
            return fmt::format("Core(CoreError {{ kind: {}, message: {} }})", kind_name(core_->kind()),
                               debug_quoted(core_->message()));
        case Kind::NotFound: return fmt::format("NotFound({})", debug_quoted(message_));
        case Kind::Validation: return fmt::format("Validation({})", debug_quoted(message_));
        case Kind::Sync: return fmt::format("Sync({})", debug_quoted(message_));
        case Kind::BodyAuthorizationRequired: return fmt::format("BodyAuthorizationRequired({})", debug_quoted(message_));
    }
    return {};
}

namespace util {

std::string_view error_code_for_core(const core::CoreError& error) { return core::error_code(error); }

std::string_view error_code_for_app(const AppError& error) {
    switch (error.kind()) {
        case AppError::Kind::Core: return error_code_for_core(*error.source());
        case AppError::Kind::NotFound: return "not_found";
        case AppError::Kind::Validation: return "validation_error";
        case AppError::Kind::Sync: return "cloud_sync_error";
        case AppError::Kind::BodyAuthorizationRequired: return "body_authorization_required";
    }
    return "validation_error";
}

}  // namespace util

namespace views {

std::string_view strip_core_error_prefix(std::string_view text) {
    static constexpr std::array<core::CoreErrorKind, 10> kKinds = {
        core::CoreErrorKind::Adapter,  core::CoreErrorKind::Audit,   core::CoreErrorKind::Classification,
        core::CoreErrorKind::Duplicate, core::CoreErrorKind::Harness, core::CoreErrorKind::NotFound,
        core::CoreErrorKind::Privacy,  core::CoreErrorKind::Rule,    core::CoreErrorKind::Storage,
        core::CoreErrorKind::Validation,
    };
    for (auto kind : kKinds) {
        const std::string_view prefix = core::display_prefix(kind);
        if (text.starts_with(prefix)) return text.substr(prefix.size());
    }
    return text;
}

}  // namespace views

}  // namespace pellora::app
