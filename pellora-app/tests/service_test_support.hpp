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
#include "dto/snapshot.hpp"
#include "faulty_storage.hpp"
#include "mailbox.hpp"
#include "service/core/pel_app.hpp"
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

// An app on an in-memory database whose secrets stay in memory.
inline std::shared_ptr<PelApp> memory_app() {
    return make_app({.credential_store = std::make_shared<core::InMemoryCredentialStore>()});
}

// An in-memory database behind a store whose calls are counted and can be made to fail.
inline std::shared_ptr<core::testing::FaultyStorage> faulty_memory_store() {
    return std::make_shared<core::testing::FaultyStorage>(
        std::shared_ptr<core::CoreStorage>(core::SqliteStorage::open_in_memory().value()));
}

// An app over such a store, its secrets in memory.
inline std::shared_ptr<PelApp> app_over(std::shared_ptr<core::CoreStorage> storage) {
    PelAppOptions options;
    options.credential_store = std::make_shared<core::InMemoryCredentialStore>();
    options.storage = std::move(storage);
    return make_app(std::move(options));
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

// The moment the clocks of the service test fixtures start at.
inline constexpr int64_t kTestStart = 1'760'000'000;
// The same moment under the tests' short name, and a moment given in seconds since the epoch.
inline constexpr int64_t kStart = kTestStart;
inline core::Timestamp at(int64_t unix_seconds) { return core::Timestamp::from_unix(unix_seconds).value(); }
// A moment given in milliseconds since the epoch.
inline core::Timestamp at_ms(int64_t unix_millis) { return core::Timestamp::from_unix_millis(unix_millis).value(); }

// The two model tiers of an app's AI runtime: providers, servers, models and keys; AI on unless told.
struct ModelTiers {
    std::string capable_provider = "openai_compatible";
    std::string fast_provider = "openai_compatible";
    std::string capable_base_url;
    std::string fast_base_url;
    std::string capable_model = "big-model";
    std::string fast_model = "small-model";
    std::optional<std::string> capable_api_key;
    std::optional<std::string> fast_api_key;
    bool enabled = true;
};

// Writes the tiers into the runtime record; a tier has a key exactly when one is given.
inline void apply_model_tiers(AiRuntimeInfo& info, ModelTiers tiers) {
    info.capable_provider = std::move(tiers.capable_provider);
    info.fast_provider = std::move(tiers.fast_provider);
    info.capable_base_url = std::move(tiers.capable_base_url);
    info.fast_base_url = std::move(tiers.fast_base_url);
    info.capable_model = std::move(tiers.capable_model);
    info.fast_model = std::move(tiers.fast_model);
    info.capable_has_key = tiers.capable_api_key.has_value();
    info.fast_has_key = tiers.fast_api_key.has_value();
    info.capable_api_key = std::move(tiers.capable_api_key);
    info.fast_api_key = std::move(tiers.fast_api_key);
    info.enabled = tiers.enabled;
}

// The same on a running app, under the runtime's write lock.
inline void set_model_tiers(PelApp& app, ModelTiers tiers) {
    std::unique_lock lock(app.ai_runtime()->mutex);
    apply_model_tiers(app.ai_runtime()->info, std::move(tiers));
}

// Both tiers at two fake model servers, with keys, and the importance judgement sent to the capable one.
inline void use_fake_model_servers(PelApp& app, const std::string& capable_base_url, const std::string& fast_base_url) {
    std::unique_lock lock(app.ai_runtime()->mutex);
    AiRuntimeInfo& info = app.ai_runtime()->info;
    apply_model_tiers(info, {.capable_base_url = capable_base_url,
                             .fast_base_url = fast_base_url,
                             .capable_api_key = "sk-capable-key",
                             .fast_api_key = "sk-fast-key"});
    info.task_overrides = {
        core::AiTaskOverride{core::HarnessTaskType::ClassifyImportance, core::ModelTier::Capable, false, false}};
}

// An app over a fresh in-memory store and keychain, on a fake clock held at kTestStart. The app goes
// before the members of a derived fixture (model servers) do.
class ServiceAppTest : public ::testing::Test {
protected:
    std::shared_ptr<core::FakeClock> clock =
        std::make_shared<core::FakeClock>(Timestamp::from_unix(kTestStart).value());
    core::time::ScopedClock scoped{clock};
    std::shared_ptr<PelApp> app;

    void SetUp() override {
        PelAppOptions options;
        options.credential_store = std::make_shared<core::InMemoryCredentialStore>();
        app = make_app(std::move(options));
        ASSERT_TRUE(app);
    }
    void TearDown() override { app.reset(); }

    core::CoreStorage& store() { return *app->storage(); }
};

// A mail of `mailbox` received at `received` (also its created and updated time), its UID its id;
// everything else left as a new event has it.
inline core::MailEvent mail_event(std::string id, std::string sender, std::string subject, Timestamp received,
                                  std::string mailbox = "mbx") {
    core::MailEvent e;
    e.id = std::move(id);
    e.mailbox_id = std::move(mailbox);
    e.message_uid = e.id;
    e.sender = std::move(sender);
    e.subject = std::move(subject);
    e.received_at = e.created_at = e.updated_at = received;
    return e;
}

// A settings form the service accepts: local endpoints on every model field, a 60-second poll, AI off.
inline SettingsUpdateDto local_settings_form() {
    SettingsUpdateDto f;
    f.imap_port = 993;
    f.poll_seconds = 60;
    f.scan_window_days = 30;
    f.ai_provider = f.ai_vision_provider = f.ai_capable_provider = "local";
    f.ai_base_url = f.ai_vision_base_url = "local";
    f.ai_model = f.ai_vision_model = f.ai_capable_model = "local-model";
    f.privacy_level = "standard";
    f.ai_enabled = false;
    return f;
}

}  // namespace pellora::app::testing
