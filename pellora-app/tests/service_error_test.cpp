// The service error: display texts, machine codes, the wrapped engine error and the prefix stripper.
#include <gtest/gtest.h>

#include "service/core/app_error.hpp"

namespace pellora::app {
namespace {

TEST(ServiceAppError, DisplaysCodesAndSources) {
    struct Case {
        std::string name;
        AppError error;
        std::string display;
        std::string code;
        bool has_source;
    };
    const std::vector<Case> cases = {
        {"storage", core::CoreError::storage("disk full"), "core: storage error: disk full", "storage_error", true},
        {"core not found", core::CoreError::not_found("event x"), "core: not found: event x", "not_found", true},
        {"service not found", AppError::not_found("event x"), "not found: event x", "not_found", false},
        {"validation", AppError::validation("轮询间隔不能小于 10 秒"), "validation: 轮询间隔不能小于 10 秒",
         "validation_error", false},
        {"cloud sync decode", AppError::sync("decode: bad payload"), "cloud sync: decode: bad payload",
         "cloud_sync_error", false},
        {"body authorization", AppError::body_authorization_required("需要授权"),
         "body_authorization_required: 需要授权", "body_authorization_required", false},
        {"core duplicate", core::CoreError::duplicate("run"), "core: duplicate record: run", "duplicate", true},
        {"core privacy", core::CoreError::privacy("body"), "core: privacy violation: body", "privacy_violation", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(util::error_code_for_app(c.error), c.code);
        EXPECT_EQ(c.error.source() != nullptr, c.has_source);
        if (c.error.source()) {
            EXPECT_EQ(util::error_code_for_core(*c.error.source()), c.code);
        }
    }
    const AppError wrapped = core::CoreError::storage("disk full");
    ASSERT_NE(wrapped.source(), nullptr);
    EXPECT_EQ(*wrapped.source(), core::CoreError::storage("disk full"));
    EXPECT_EQ(wrapped.debug(), R"(Core(CoreError { kind: Storage, message: "disk full" }))");
    EXPECT_EQ(AppError::validation("a \"b\"").debug(), R"(Validation("a \"b\""))");
}

TEST(ServiceAppError, StripsOneEnginePrefixOnly) {
    struct Case {
        std::string text;
        std::string stripped;
    };
    const std::vector<Case> cases = {
        {"rule error: bad pattern", "bad pattern"},
        {"core: rule error: bad pattern", "core: rule error: bad pattern"},
        {"validation error: ", ""},
        {"storage error: validation error: x", "validation error: x"},
        {"duplicate record: run_1", "run_1"},
        {"Rule error: upper case", "Rule error: upper case"},
        {"  rule error: leading blank", "  rule error: leading blank"},
        {"plain text", "plain text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(views::strip_core_error_prefix(c.text), c.stripped);
    }
}

}  // namespace
}  // namespace pellora::app
