// Mailbox accounts: add, edit, pause or resume, delete and empty. Passwords typed into the form go to the
// keychain; the stored account keeps only credential references.
#include <fmt/format.h>

#include "credential.hpp"
#include "dto/outgoing.hpp"
#include "service/mail/service_support.hpp"
#include "service/core/pel_app.hpp"

namespace pellora::app {

using core::MailboxAccount;
using mail_service::load_account;
using mail_service::non_empty;

namespace {

bool ascii_equal_fold(std::string_view a, std::string_view b) {
    return core::text::ascii_lowercase(a) == core::text::ascii_lowercase(b);
}

// Falls back field by field: a missing or blank display name gives way to the address, and a
// missing or blank IMAP host to a fixed phrase, so the brackets in the message are not left empty.
AppError address_conflict(const MailboxAccount& other) {
    auto name = other.display_name && !core::text::is_blank(*other.display_name) ? *other.display_name : other.email;
    auto host = other.imap_host && !core::text::is_blank(*other.imap_host) ? *other.imap_host
                                                                            : std::string("未配置 IMAP 服务器");
    return AppError::validation(
        fmt::format("该地址已被账户「{}」（{}）占用；同一邮箱只能保留一个账户，请先删除多余的那条再继续", name, host));
}

// The first stored account other than `self_id` whose address equals `email` with ASCII case folded.
AppResult<void> check_address_free(core::CoreStorage& store, std::string_view email, std::string_view self_id) {
    PELLORA_APP_TRY(accounts, store.list_mailbox_accounts());
    for (const auto& a : accounts) {
        // An edit passes its own id, so keeping the address or changing only its case is no
        // conflict. An add has no id yet and passes an empty one.
        if (a.id != self_id && ascii_equal_fold(email, a.email)) return std::unexpected(address_conflict(a));
    }
    return {};
}

// No port at all is accepted, and only an explicit 0 is refused; the type already caps the value
// at 65535.
AppResult<void> check_imap_port(const std::optional<uint16_t>& port) {
    if (port && *port == 0) return std::unexpected(AppError::validation("IMAP 端口必须大于 0"));
    return {};
}

// Applies `change` to the account as stored now and stores it, the read and the write in one batch. An
// account deleted meanwhile is not found.
template <class F>
AppResult<MailboxAccount> save_account_fields(core::CoreStorage& store, std::string_view mailbox_id, F&& change) {
    // The batch callback can return only a core error, so the account or its AppError is kept out
    // here and handed back once the batch has ended.
    std::optional<AppResult<MailboxAccount>> out;
    auto batch = store.write_batch([&]() -> core::CoreResult<void> {
        out = load_account(store, mailbox_id);
        // Ends the batch as a success with nothing written; the load's own error then reaches the
        // caller through `out`, not as a batch error.
        if (!*out) return {};
        // Runs with the batch open, on the record just read. It should set only the fields its
        // caller owns, since whatever it leaves alone keeps its stored value.
        change(**out);
        (*out)->updated_at = core::time::now();
        return store.upsert_mailbox_account(**out);
    });
    // Checked before `out`, which may already hold a changed account that the failed batch did not
    // store.
    if (!batch) return std::unexpected(AppError(batch.error()));
    return std::move(*out);
}

// A server name with a control character is refused when saved, not at the first connection.
AppResult<void> check_hosts(std::string_view imap_host, std::string_view smtp_host) {
    if (auto r = util::no_control_characters(imap_host, "IMAP 服务器"); !r) return r;
    return util::no_control_characters(smtp_host, "SMTP 服务器");
}

// Turns an empty reference into an absent one, so the account does not store an empty string as
// its credential.
std::optional<std::string> optional_ref(std::string ref) {
    if (ref.empty()) return std::nullopt;
    return ref;
}

}  // namespace

// The address, port and host checks come first, so a refused form returns before any credential is
// handled. The credentials follow, and the account is stored only once both references are
// settled.
AppResult<MailboxAccountDto> PelApp::add_mailbox_account(const MailboxDraftDto& draft) {
    auto& store = *storage();
    PELLORA_APP_TRY(email, util::required(draft.email, "邮箱地址"));
    PELLORA_APP_CHECK(check_address_free(store, email, ""));
    PELLORA_APP_CHECK(check_imap_port(draft.imap_port));
    PELLORA_APP_CHECK(check_hosts(draft.imap_host.value_or(""), draft.smtp_host.value_or("")));

    // Created before the credentials are handled, because both credential calls below need its id.
    auto account =
        MailboxAccount::create(parse_provider(draft.provider), email, non_empty(draft.display_name),
                               parse_auth_type(draft.auth_type), std::nullopt);
    PELLORA_APP_TRY(imap_ref, secure_mailbox_credential_ref(account.id, draft.credential_ref, ""));
    account.credential_ref = optional_ref(std::move(imap_ref));
    account.imap_host = non_empty(draft.imap_host);
    account.imap_port = draft.imap_port;
    account.body_cache_policy = parse_body_cache_policy(draft.body_cache_policy);
    // Paused here means not yet synced. With no pause entry by the user in the audit trail, sync
    // still takes the account up, and its first successful round sets it to Connected.
    account.status = core::MailboxStatus::Paused;
    account.smtp_host = non_empty(draft.smtp_host);
    account.smtp_port = draft.smtp_port;
    account.smtp_security = parse_smtp_security(draft.smtp_security);
    PELLORA_APP_TRY(smtp_ref, secure_smtp_credential_ref(account.id, draft.smtp_credential, std::nullopt));
    account.smtp_credential_ref = std::move(smtp_ref);

    PELLORA_APP_CHECK(store.upsert_mailbox_account(account));
    if (auto r = append_audit(store, "note", "新增邮箱账户", account.email, account.id); !r) {
        return std::unexpected(r.error());
    }
    return mailbox_to_dto(account);
}

// Works on a copy: the form's values and the credential references are settled on `account` first,
// with no batch open, and then carried over to the freshly read record in one short batch.
AppResult<MailboxAccountDto> PelApp::update_mailbox_account(const MailboxUpdateDto& input) {
    auto& store = *storage();
    PELLORA_APP_TRY(loaded, load_account(store, input.id));
    auto account = std::move(loaded);
    PELLORA_APP_TRY(email, util::required(input.email, "邮箱地址"));
    PELLORA_APP_CHECK(check_address_free(store, email, account.id));
    PELLORA_APP_CHECK(check_imap_port(input.imap_port));
    PELLORA_APP_CHECK(check_hosts(input.imap_host.value_or(""), input.smtp_host.value_or("")));

    account.provider = parse_provider(input.provider);
    account.email = email;
    account.display_name = non_empty(input.display_name);
    account.imap_host = non_empty(input.imap_host);
    account.smtp_host = non_empty(input.smtp_host);
    account.imap_port = input.imap_port;
    account.smtp_port = input.smtp_port;
    account.auth_type = parse_auth_type(input.auth_type);
    account.body_cache_policy = parse_body_cache_policy(input.body_cache_policy);
    account.smtp_security = parse_smtp_security(input.smtp_security);

    // The reference held now goes in beside the form's value, as an empty string when the account
    // has none.
    PELLORA_APP_TRY(imap_ref, secure_mailbox_credential_ref(account.id, input.credential_ref,
                                                            account.credential_ref.value_or("")));
    account.credential_ref = optional_ref(std::move(imap_ref));
    PELLORA_APP_TRY(
        smtp_ref, secure_smtp_credential_ref(account.id, input.smtp_credential, account.smtp_credential_ref));
    account.smtp_credential_ref = std::move(smtp_ref);

    // Only the form's fields go onto the account as stored now: a sync that committed meanwhile keeps
    // its cursor, UIDVALIDITY and status.
    auto saved = save_account_fields(store, account.id, [&](MailboxAccount& fresh) {
        // Each field set from the form above must be copied here as well; one left out would be
        // dropped without an error.
        fresh.provider = account.provider;
        fresh.email = account.email;
        fresh.display_name = account.display_name;
        fresh.imap_host = account.imap_host;
        fresh.smtp_host = account.smtp_host;
        fresh.imap_port = account.imap_port;
        fresh.smtp_port = account.smtp_port;
        fresh.auth_type = account.auth_type;
        fresh.body_cache_policy = account.body_cache_policy;
        fresh.smtp_security = account.smtp_security;
        fresh.credential_ref = account.credential_ref;
        fresh.smtp_credential_ref = account.smtp_credential_ref;
    });
    if (!saved) return std::unexpected(saved.error());
    // From here on `account` is the record as stored, so the result also shows the status and
    // cursor a sync may have written meanwhile.
    account = std::move(*saved);
    if (auto r = append_audit(store, "note", "更新邮箱账户", account.email, account.id); !r) {
        return std::unexpected(r.error());
    }
    return mailbox_to_dto(account);
}

// Flips the status read inside the batch, not the one loaded first, so two quick toggles undo each
// other. Anything but Connected resumes: Paused and Error both become Connected, and Connected
// becomes Paused.
AppResult<MailboxAccountDto> PelApp::toggle_mailbox_account(std::string_view mailbox_id) {
    auto& store = *storage();
    PELLORA_APP_TRY(loaded, load_account(store, mailbox_id));
    // Set inside the batch and read after it, so the audit entry names the change that was really
    // made.
    bool resume = false;
    auto saved = save_account_fields(store, loaded.id, [&](MailboxAccount& fresh) {
        resume = fresh.status != core::MailboxStatus::Connected;
        fresh.status = resume ? core::MailboxStatus::Connected : core::MailboxStatus::Paused;
    });
    if (!saved) return std::unexpected(saved.error());
    auto account = std::move(*saved);
    // More than a log line: sync tells a user's pause from a new account's by looking for the
    // kPausedByUser action on this account id. Without that entry the next sync would take the
    // paused account up again.
    if (auto r = append_audit(store, "note", resume ? mail_service::kResumedByUser : mail_service::kPausedByUser,
                              account.email, account.id);
        !r) {
        return std::unexpected(r.error());
    }
    return mailbox_to_dto(account);
}

// Returns the count from the local data removal. A sync still running finds the account gone at
// its next write and drops its round.
AppResult<uint64_t> PelApp::delete_mailbox_account(std::string_view mailbox_id) {
    auto& store = *storage();
    PELLORA_APP_TRY(loaded, load_account(store, mailbox_id));
    // The data goes before the account: if this fails, the account is still there and the delete
    // can be run again.
    PELLORA_APP_TRY(removed, store.delete_mailbox_local_data(loaded.id));
    PELLORA_APP_CHECK(store.delete_mailbox_account(loaded.id));
    // A keychain that refuses only leaves an orphaned secret behind; the account is gone either way.
    for (auto category : {core::CredentialCategory::Imap, core::CredentialCategory::Smtp}) {
        (void)credentials()->remove(core::CredentialKey{"pellora", category, loaded.id});
    }
    if (auto r = append_audit(store, "note", "删除邮箱账户并清除本地数据", loaded.email, loaded.id); !r) {
        return std::unexpected(r.error());
    }
    return removed;
}

AppResult<uint64_t> PelApp::clear_mailbox_cache(std::string_view mailbox_id) {
    auto& store = *storage();
    PELLORA_APP_TRY(loaded, load_account(store, mailbox_id));
    // The mail and the cursor go together, so that no sync round commits between them.
    std::optional<core::CoreResult<uint64_t>> removed;
    // Stays empty when the mail could not be deleted; the checks after the batch rely on that to
    // tell the two failures apart.
    std::optional<AppResult<MailboxAccount>> saved;
    auto batch = store.write_batch([&]() -> core::CoreResult<void> {
        removed = store.delete_mailbox_local_data(loaded.id);
        if (!*removed) return std::unexpected((*removed).error());
        // With the old cursor kept, an ordinary sync would look only above it, and the cleared
        // mail below would not be fetched again.
        saved = save_account_fields(store, loaded.id, [](MailboxAccount& fresh) {
            fresh.last_seen_uid.reset();
            // The cursor is gone, so the UIDVALIDITY it was read under means nothing any more.
            fresh.uid_validity.reset();
        });
        // Wrapped as a core error only to make the batch fail, so the mail is not deleted without
        // its cursor; the caller gets the unwrapped error from `saved`.
        if (!*saved) return std::unexpected(core::CoreError::storage((*saved).error().display()));
        return {};
    });
    // Looked at before the batch, whose error would be just the wrapped text. If the deletion
    // failed, `saved` is empty and the batch error below is the one returned.
    if (saved && !*saved) return std::unexpected((*saved).error());
    if (!batch) return std::unexpected(AppError(batch.error()));
    // A batch that succeeded went through both steps, so `saved` and `removed` each hold a value
    // from here on.
    auto account = std::move(**saved);
    if (auto r = append_audit(store, "note", "清空缓存邮件", account.email, account.id); !r) {
        return std::unexpected(r.error());
    }
    return **removed;
}

}  // namespace pellora::app
