/*
 * Fixes the wording and the code of the CoreError kinds, and how database and JSON parse errors
 * turn into a CoreError. A table pairs an error with its display text and code; the last test
 * feeds a database message and a real parse failure through the converters.
 */
#include "error.hpp"

#include <gtest/gtest.h>

#include "json.hpp"

namespace pellora::core {
namespace {

TEST(CoreError, DisplayTextsAndCodesOfEveryKind) {
    struct Case {
        CoreError error;
        std::string display;
        std::string code;
    };
    // Prefix and code are not built from each other: a duplicate shows "duplicate record" but has
    // the code "duplicate".
    const std::vector<Case> cases = {
        {CoreError::adapter("m"), "adapter error: m", "adapter_error"},
        {CoreError::audit("m"), "audit error: m", "audit_error"},
        {CoreError::classification("m"), "classification error: m", "classification_error"},
        {CoreError::duplicate("m"), "duplicate record: m", "duplicate"},
        {CoreError::harness("m"), "harness error: m", "harness_error"},
        {CoreError::not_found("m"), "not found: m", "not_found"},
        {CoreError::privacy("m"), "privacy violation: m", "privacy_violation"},
        {CoreError::rule("m"), "rule error: m", "rule_error"},
        {CoreError::storage("m"), "storage error: m", "storage_error"},
        {CoreError::validation("credential account is required"),
         "validation error: credential account is required", "validation_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(error_code(c.error), c.code);
    }
    // The message is kept exactly: not trimmed, may be empty.
    EXPECT_EQ(CoreError::duplicate("").display(), "duplicate record: ");
    // Three spaces follow the colon: one from the prefix and two from the message.
    EXPECT_EQ(CoreError::not_found("  x ").display(), "not found:   x ");
    EXPECT_EQ(CoreError::not_found("x"), CoreError(CoreErrorKind::NotFound, "x"));
    // Same message, different kind: equality has to look at the kind too.
    EXPECT_NE(CoreError::not_found("x"), CoreError::storage("x"));
}

TEST(CoreError, ConversionsFromPlatformErrors) {
    // Even a broken UNIQUE constraint becomes Storage, not Duplicate.
    const CoreError db = CoreError::from_database("UNIQUE constraint failed: mail_event.id");
    EXPECT_EQ(db.kind(), CoreErrorKind::Storage);
    EXPECT_EQ(db.display(), "storage error: UNIQUE constraint failed: mail_event.id");

    auto doc = JsonDocument::parse("[1,");
    ASSERT_FALSE(doc);
    const CoreError json = CoreError::from_json(doc.error());
    EXPECT_EQ(json.kind(), CoreErrorKind::Validation);
    // The text has three characters; its end is reported at column 4, one past the last.
    EXPECT_EQ(json.message(), "EOF while parsing a value at line 1 column 4");
}

}  // namespace
}  // namespace pellora::core
