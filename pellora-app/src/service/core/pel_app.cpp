// PelApp construction, the tick interval, the unprocessed-mail count and the cloud flag.
#include "service/core/pel_app.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "classifier.hpp"
#include "dto/snapshot.hpp"
#include "service/chat/steps.hpp"
#include "service/core/keychain.hpp"
#include "service/mail/steps.hpp"
#include "service/notify/delivery.hpp"
#include "service/core/routed_classifier.hpp"
#include "service/mail/compose.hpp"
#include "service/mail/imap_fetch/session.hpp"
#include "service/notify/group_bot.hpp"
#include "service/notify/steps.hpp"
#include "storage/sqlite.hpp"
#include "text.hpp"

namespace pellora::app {

namespace {

constexpr uint32_t kMinPollSeconds = 10;

// The fixed engine configuration of the service.
core::CoreConfig engine_config() {
    core::CoreConfig config;
    config.run_budget_ms = 60000;
    config.reminder_retry_limit = 3;
    config.reminder_channel = core::ReminderChannel::System;
    config.rule_alert_reminders = true;
    // A mail is AI-processed only once its decision extraction, the service's own last step, has run.
    config.caller_finishes_ai = true;
    return config;
}

// A demo seed is recognised by its id, or by a credential reference that names a demo account. A plain
// password is never looked at: a real user's password may well contain the word.
bool is_demo_seed(const core::MailboxAccount& account) {
    if (account.id == "mailbox-personal" || account.id == "mailbox-demo") return true;
    if (!account.credential_ref) return false;
    const std::string_view ref = core::text::trim(*account.credential_ref);
    if (!is_credential_ref(ref)) return false;
    auto key = core::CredentialKey::from_ref(ref);
    return key && key->account.find("demo") != std::string::npos;
}

AppResult<std::shared_ptr<core::CoreStorage>> open_store(const PelAppOptions& options) {
    if (options.storage) return options.storage;
    PELLORA_APP_TRY(opened, options.db_path ? core::SqliteStorage::open(*options.db_path)
                                            : core::SqliteStorage::open_in_memory());
    return std::shared_ptr<core::CoreStorage>(std::move(opened));
}

AppResult<void> purge_demo_only_store(core::CoreStorage& storage) {
    PELLORA_APP_TRY(accounts, storage.list_mailbox_accounts());
    if (accounts.empty() || !std::ranges::all_of(accounts, is_demo_seed)) return {};
    return lift(storage.clear_all());
}

}  // namespace

AppResult<std::shared_ptr<PelApp>> PelApp::create(PelAppOptions options) {
    // Private constructor: make_shared cannot reach it.
    std::shared_ptr<PelApp> app(new PelApp());
    app->real_mode_ = options.db_path.has_value() && !options.credential_store;
    app->imap_sessions_ = std::make_shared<ImapSessionPool>();
    app->tick_rounds_ = make_tick_sync_rounds();

    // 1-2. Store, then a store holding only demo seeds starts empty.
    PELLORA_APP_TRY(storage, open_store(options));
    PELLORA_APP_CHECK(purge_demo_only_store(*storage));

    // 3. AI runtime from the environment, shared with the engine's classifier.
    PELLORA_APP_TRY(env_config, core::OpenAiClassifierConfig::from_env());
    app->ai_runtime_ = std::make_shared<SharedAiRuntime>(AiRuntimeInfo::from_env_config(env_config));
    auto classifier = std::make_shared<RoutedClassifier>(app->ai_runtime_);

    // 4. Engine.
    PELLORA_APP_TRY(core, core::PelCore::create(storage, classifier, engine_config()));
    app->core_ = std::make_shared<core::PelCore>(std::move(core));

    // 5. User settings start from the defaults and the first account.
    auto accounts = app->core_->storage()->list_mailbox_accounts();
    if (!accounts) return std::unexpected(AppError(accounts.error()));
    UserSettings settings = UserSettings::defaults();
    if (!accounts->empty()) {
        const auto& first = accounts->front();
        settings.email = first.email;
        settings.imap_host = first.imap_host.value_or("");
        settings.imap_port = first.imap_port.value_or(993);
        settings.body_cache_policy = first.body_cache_policy;
    }
    app->user_settings_.set(std::move(settings));

    // 6. Ports.
    app->credentials_ = options.credential_store ? options.credential_store
                                                 : keychain::default_credential_store(app->real_mode_);
    app->bubble_publisher_ = options.bubble_publisher ? options.bubble_publisher
                                                      : std::make_shared<core::NoopBubblePublisher>();
    if (app->real_mode_) {
        app->desktop_notifier_ = std::make_shared<SystemDesktopNotifier>();
        PELLORA_APP_TRY(dispatcher, GroupBotWebhookDispatcher::create());
        app->webhook_dispatcher_ = std::move(dispatcher);
    } else {
        app->desktop_notifier_ = std::make_shared<core::NoopDesktopNotifier>();
        app->webhook_dispatcher_ = std::make_shared<core::NoopWebhookDispatcher>();
    }
    app->smtp_sender_ = options.smtp_sender ? options.smtp_sender : std::make_shared<SmtpMailSender>();
    if (options.sent_archiver) {
        app->sent_archiver_ = options.sent_archiver;
    } else if (app->real_mode_) {
        app->sent_archiver_ = std::make_shared<ImapSentArchiver>();
    } else {
        app->sent_archiver_ = std::make_shared<NoopSentArchiver>();
    }

    // 7. Remaining state.
    app->service_clock_.set(ServiceClock{core::time::now(), std::nullopt, false});
    app->channel_list_.set(util::default_channels(false));
    app->webhook_settings_.set(WebhookRuntimeSettings::defaults());
    app->version_ = options.version.value_or(std::string(kDefaultAppVersion));
    app->tick_sync_budget_ = options.tick_sync_budget;

    // 8-10. Plain passwords into the keychain, the keychain's settings, the channel statuses.
    PELLORA_APP_CHECK(app->migrate_plain_mailbox_passwords());
    PELLORA_APP_CHECK(app->load_keychain_runtime_settings());
    NotifySteps::refresh_channel_statuses(*app);
    // A send cut short by a crash or a kill left its message in "sending"; nothing will finish it now.
    PELLORA_APP_CHECK(MailSteps::release_interrupted_sends(*app));
    // A chat message whose answer was cut off the same way is told so in its session.
    PELLORA_APP_CHECK(ChatSteps::note_cut_off_answers(*app));
    // So did an AI step cut short: its run is closed as interrupted, and the next pass does the step again.
    PELLORA_APP_CHECK(lift(app->core_->harness().close_interrupted_runs()));
    return app;
}

AppResult<void> PelApp::migrate_plain_mailbox_passwords() {
    auto& storage = *core_->storage();
    PELLORA_APP_TRY(accounts, storage.list_mailbox_accounts());
    for (auto& account : accounts) {
        if (!account.credential_ref) continue;
        const std::string plain(core::text::trim(*account.credential_ref));
        if (plain.empty() || is_credential_ref(plain)) continue;
        auto reference = store_secret(core::CredentialCategory::Imap, account.id, plain);
        if (!reference) {
            // The account keeps its plain password and the next start tries again. The error text comes
            // from the keychain client and never holds the secret.
            if (auto audited = append_audit(storage, "note", "邮箱凭据迁移失败", reference.error().display(), account.id);
                !audited) {
                return std::unexpected(audited.error());
            }
            continue;
        }
        account.credential_ref = std::move(*reference);
        account.updated_at = core::time::now();
        PELLORA_APP_CHECK(storage.upsert_mailbox_account(account));
        if (auto audited = append_audit(storage, "note", "迁移邮箱凭据到钥匙串", account.email, account.id); !audited) {
            return std::unexpected(audited.error());
        }
    }
    return {};
}

uint32_t PelApp::poll_seconds() const {
    return user_settings_.read([](const UserSettings& s) { return std::max(s.poll_seconds, kMinPollSeconds); });
}

const std::shared_ptr<core::CoreStorage>& PelApp::storage() const {
    return core_->storage();
}

std::vector<ChannelDto> PelApp::channel_list() const {
    return channel_list_.copy();
}

AppResult<uint64_t> PelApp::count_unprocessed_mail_events(core::CoreStorage& storage) {
    PELLORA_APP_TRY(count, storage.count_mail_events_without_ai_result());
    return count;
}

bool PelApp::cloud_on() const {
    return service_clock_.read([](const ServiceClock& c) { return c.cloud_on; });
}

AppResult<bool> PelApp::set_cloud_on(bool on) {
    service_clock_.write([&](ServiceClock& c) { c.cloud_on = on; });
    channel_list_.write([&](std::vector<ChannelDto>& channels) {
        for (auto& channel : channels) {
            const bool follows_flag = channel.id == "retry" || channel.id == "mobile-push";
            if (on && follows_flag) {
                channel.on = true;
                channel.status = "已启用";
            } else if (!on && channel.kind == "cloud") {
                channel.on = false;
                if (follows_flag) channel.status = "未启用";
            }
        }
    });
    return on;
}

}  // namespace pellora::app
