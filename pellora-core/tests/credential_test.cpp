/*
 * Pins down how a keychain reference string becomes a CredentialKey and turns back into a string,
 * and how the in-memory store treats such keys. The parsing tests run tables through from_ref and
 * compare the fields, the exact error and the spelling that to_ref writes. The store tests build
 * their keys directly, without from_ref, so an account that to_ref refuses can reach put, which
 * has to refuse it too. The last test shares one store among four threads.
 */
#include "credential.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pellora::core {
namespace {

// The refusal table compares complete errors, so these texts must match the parser's messages
// character for character.
const std::string kPrefixError = "credential ref must start with keychain://";
const std::string kShapeError = "credential ref must be keychain://service/category/account";
const std::string kAccountError = "credential account is required";

TEST(CredentialRef, ParsesAliasesAndWhiteSpace) {
    struct Case {
        std::string name;
        std::string ref;
        CredentialCategory category;
        std::string account;
        // The canonical spelling that to_ref gives after parsing, not the input: `imap_password`
        // comes back as `imap`, and blanks around the category and the account are gone.
        std::string written;
    };
    std::vector<Case> cases{
        {"alias", "keychain://pellora/imap_password/work", CredentialCategory::Imap, "work",
         "keychain://pellora/imap/work"},
        {"spaces around parts", "  keychain://pellora/ smtp / work  ", CredentialCategory::Smtp, "work",
         "keychain://pellora/smtp/work"},
        {"fast key alias", "keychain://pellora/ai_fast_key/default", CredentialCategory::AiFast, "default",
         "keychain://pellora/ai_fast/default"},
        {"capable alias", "keychain://pellora/ai_capable_key/default", CredentialCategory::AiCapable, "default",
         "keychain://pellora/ai_capable/default"},
        {"vision alias", "keychain://pellora/ai_vision_key/default", CredentialCategory::AiVision, "default",
         "keychain://pellora/ai_vision/default"},
        {"settings blob alias", "keychain://pellora/app_settings_blob/main", CredentialCategory::AppSettings, "main",
         "keychain://pellora/app_settings/main"},
        {"webhook secret", "keychain://pellora/webhook_secret/default", CredentialCategory::WebhookSecret, "default",
         "keychain://pellora/webhook_secret/default"},
        {"webhook config", "keychain://pellora/webhook_config/default", CredentialCategory::WebhookConfig, "default",
         "keychain://pellora/webhook_config/default"},
        {"webhook url", "keychain://pellora/webhook_url/default", CredentialCategory::WebhookUrl, "default",
         "keychain://pellora/webhook_url/default"},
        {"account keeps inner spaces", "keychain://pellora/imap/my work", CredentialCategory::Imap, "my work",
         "keychain://pellora/imap/my work"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = CredentialKey::from_ref(c.ref);
        // The lines below dereference the key, so a failed parse has to end the test here; the
        // remaining rows are then not run.
        ASSERT_TRUE(key) << key.error().display();
        EXPECT_EQ(key->service, "pellora");
        EXPECT_EQ(key->category, c.category);
        EXPECT_EQ(key->account, c.account);
        EXPECT_EQ(key->to_ref().value(), c.written);
    }
}

TEST(CredentialRef, Refusals) {
    struct Case {
        std::string name;
        std::string ref;
        std::string message;
    };
    // The order of the checks shows in the rows. `bogus/` with nothing after it has two faults,
    // and the account error wins over the unknown category. The service is compared untrimmed and
    // with its case, so the blank before `pellora` survives into the message as a second space.
    // Category and account are trimmed first, which makes three spaces an empty account.
    std::vector<Case> cases{
        {"other service", "keychain://other/imap/work", "unsupported credential service: other"},
        {"capital P", "keychain://Pellora/imap/work", "unsupported credential service: Pellora"},
        {"space before the service", "keychain:// pellora/imap/work", "unsupported credential service:  pellora"},
        {"two pieces", "keychain://pellora/imap", kShapeError},
        {"four pieces", "keychain://pellora/imap/work/extra", kShapeError},
        {"account tested before category", "keychain://pellora/bogus/", kAccountError},
        {"blank account", "keychain://pellora/imap/   ", kAccountError},
        {"unknown category", "keychain://pellora/bogus/work", "unknown credential category: bogus"},
        {"category trimmed in the message", "keychain://pellora/ bogus /work", "unknown credential category: bogus"},
        {"category case", "keychain://pellora/IMAP/work", "unknown credential category: IMAP"},
        {"capital prefix", "KEYCHAIN://pellora/imap/work", kPrefixError},
        {"empty", "", kPrefixError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = CredentialKey::from_ref(c.ref);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), CoreError::validation(c.message));
    }
}

// to_ref may only write what from_ref reads back unchanged. `team/work` would split into four
// pieces, and ` work` would return as `work`, a different key. The ideographic space row shows
// that the blank test goes beyond ASCII.
TEST(CredentialRef, ToRefRefusesAccountsThatCannotBeParsedBack) {
    struct Case {
        std::string name;
        std::string account;
        bool ok;
    };
    std::vector<Case> cases{
        {"plain", "work", true},
        {"inner space", "my work", true},
        {"slash", "team/work", false},
        {"leading space", " work", false},
        {"trailing line break", "work\n", false},
        {"ideographic space", "work\u3000", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CredentialKey key{"pellora", CredentialCategory::Smtp, c.account};
        auto ref = key.to_ref();
        ASSERT_EQ(ref.has_value(), c.ok);
        if (ref) {
            EXPECT_EQ(CredentialKey::from_ref(*ref).value(), key) << "round trip";
        } else {
            EXPECT_EQ(ref.error().kind(), CoreErrorKind::Validation);
        }
    }
}

// Aliases are single names, not a suffix rule: `webhook_url_key` is refused although `ai_fast_key`
// is accepted elsewhere.
TEST(CredentialCategorySegment, TrimsAndComparesExactly) {
    EXPECT_EQ(credential_category_from_segment(" imap_password ").value(), CredentialCategory::Imap);
    EXPECT_EQ(credential_category_from_segment("app_settings").value(), CredentialCategory::AppSettings);
    EXPECT_FALSE(credential_category_from_segment("webhook_url_key"));
    EXPECT_EQ(category_name(CredentialCategory::AiVision), "ai_vision");
}

TEST(InMemoryCredentialStore, PutGetRemove) {
    InMemoryCredentialStore store;
    CredentialKey work{"pellora", CredentialCategory::Imap, "work"};
    CredentialKey same{"pellora", CredentialCategory::Imap, "work"};
    CredentialKey smtp{"pellora", CredentialCategory::Smtp, "work"};

    // A missing entry is a successful result holding nullopt, not an error.
    EXPECT_EQ(store.get(work).value(), std::nullopt);
    ASSERT_TRUE(store.put(work, "first"));
    // `same` is another object with equal fields, so this put must replace "first". The blanks
    // around the secret have to survive, unlike those around an account in a reference.
    ASSERT_TRUE(store.put(same, "  second secret  "));
    EXPECT_EQ(store.get(work).value(), "  second secret  ");
    EXPECT_EQ(store.get(smtp).value(), std::nullopt) << "another category is another entry";

    // An empty secret is a stored value and must stay distinguishable from a missing entry.
    ASSERT_TRUE(store.put(smtp, ""));
    EXPECT_EQ(store.get(smtp).value(), std::optional<std::string>(""));

    ASSERT_TRUE(store.remove(work));
    EXPECT_EQ(store.get(work).value(), std::nullopt);
    // Removing a key that was never stored succeeds, so callers need not look it up first.
    EXPECT_TRUE(store.remove(CredentialKey{"pellora", CredentialCategory::AiFast, "never"}));

    auto bad = store.put(CredentialKey{"pellora", CredentialCategory::Imap, "a/b"}, "x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), CoreErrorKind::Validation);
}

TEST(InMemoryCredentialStore, ConcurrentCallersSeeWholeValues) {
    InMemoryCredentialStore store;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 200; ++i) {
                CredentialKey key{"pellora", CredentialCategory::Imap, "account" + std::to_string(i % 10)};
                // Each thread writes 64 copies of its own letter, 'a' for thread 0 up to 'd' for
                // thread 3, so a value mixed from two writers would contain two letters.
                std::string secret(64, static_cast<char>('a' + t));
                ASSERT_TRUE(store.put(key, secret));
                // All threads use the same ten accounts, so the value read may be another
                // thread's. The checks therefore ask only for one uniform value of full length,
                // not for this thread's secret.
                auto got = store.get(key).value();
                ASSERT_TRUE(got);
                ASSERT_EQ(got->size(), 64u);
                ASSERT_EQ(std::string(64, got->front()), *got) << "a secret is never mixed from two writers";
            }
        });
    }
    // The threads hold a reference to `store`, and destroying a joinable std::thread ends the
    // program, so all are joined before the locals go away.
    for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace pellora::core
