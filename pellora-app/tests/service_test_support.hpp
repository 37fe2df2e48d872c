// Shared pieces of the service tests: a quiet AI environment, a credential store that can be told to
// refuse, and small builders of apps and accounts.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "credential.hpp"
#include "mailbox.hpp"
#include "service/pel_app.hpp"
#include "storage/sqlite.hpp"
#include "time.hpp"

namespace pellora::app::testing {

// No model endpoint comes from the machine's environment into a test.
inline void clear_ai_environment() {
    for (const char* name : {"OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_MODEL", "OPENAI_VISION_API_KEY",
                             "OPENAI_VISION_BASE_URL", "OPENAI_VISION_MODEL", "PELLORA_OPENAI_API_KEY",
                             "PELLORA_OPENAI_BASE_URL", "PELLORA_OPENAI_MAX_BODY_CHARS", "PELLORA_OPENAI_MAX_IMAGES",
                             "PELLORA_OPENAI_MODEL", "PELLORA_OPENAI_TIMEOUT_SECONDS", "PELLORA_OPENAI_VISION_API_KEY",
                             "PELLORA_OPENAI_VISION_BASE_URL", "PELLORA_OPENAI_VISION_MODEL"}) {
        ::unsetenv(name);
    }
}

// An in-memory store whose writes (per category) or reads can be refused, as a locked keychain would.
class RefusingCredentialStore final : public core::CredentialStore {
public:
    core::CoreResult<void> put(const core::CredentialKey& key, std::string_view secret) override {
        {
            std::lock_guard lock(mutex_);
            if (refuse_puts_.contains(key.category)) {
                return std::unexpected(core::CoreError::adapter("keychain write failed: the collection is locked"));
            }
        }
        return inner_.put(key, secret);
    }
    core::CoreResult<std::optional<std::string>> get(const core::CredentialKey& key) override {
        {
            std::lock_guard lock(mutex_);
            if (refuse_gets_) return std::unexpected(core::CoreError::adapter("keychain read failed: no service"));
        }
        return inner_.get(key);
    }
    core::CoreResult<void> remove(const core::CredentialKey& key) override { return inner_.remove(key); }

    void refuse_put(core::CredentialCategory category) {
        std::lock_guard lock(mutex_);
        refuse_puts_.insert(category);
    }
    void refuse_gets(bool on) {
        std::lock_guard lock(mutex_);
        refuse_gets_ = on;
    }
    std::optional<std::string> secret(core::CredentialCategory category, const std::string& account = "default") {
        auto r = inner_.get({"pellora", category, account});
        return r ? *r : std::nullopt;
    }
    void store(core::CredentialCategory category, const std::string& secret, const std::string& account = "default") {
        ASSERT_TRUE(inner_.put({"pellora", category, account}, secret));
    }

private:
    std::mutex mutex_;
    std::set<core::CredentialCategory> refuse_puts_;
    bool refuse_gets_ = false;
    core::InMemoryCredentialStore inner_;
};

inline std::shared_ptr<PelApp> make_app(PelAppOptions options) {
    clear_ai_environment();
    auto app = PelApp::create(std::move(options));
    if (!app) ADD_FAILURE() << app.error().display();
    return app ? *app : nullptr;
}

inline core::MailboxAccount account(std::string id, std::string email, std::optional<std::string> credential) {
    auto a = core::MailboxAccount::create(core::MailProvider::Imap, std::move(email), std::nullopt,
                                          core::MailAuthType::Password, std::move(credential));
    a.id = std::move(id);
    return a;
}

// A fresh database file in its own folder, removed with the guard.
class TempDb {
public:
    TempDb() {
        char tmpl[] = "/tmp/pellora-service-test.XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    ~TempDb() { std::filesystem::remove_all(dir_); }
    std::filesystem::path path() const { return dir_ / "pellora.sqlite3"; }

private:
    std::filesystem::path dir_;
};

// Seeds a database file with accounts before any app opens it.
inline void seed_accounts(const std::filesystem::path& db, const std::vector<core::MailboxAccount>& accounts) {
    auto storage = core::SqliteStorage::open(db);
    ASSERT_TRUE(storage) << storage.error().display();
    for (const auto& a : accounts) ASSERT_TRUE((*storage)->upsert_mailbox_account(a));
}

// Service audit entries with this action, oldest first.
inline std::vector<AuditEntryDto> audits_with_action(const PelApp& app, std::string_view action) {
    std::vector<AuditEntryDto> out;
    for (const auto& row : app.list_audit())
        if (row.action == action) out.insert(out.begin(), row);
    return out;
}

}  // namespace pellora::app::testing
