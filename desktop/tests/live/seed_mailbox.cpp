// Test tool: prepares the program's data directory as a user would before the live-mailbox test
// starts the program: one IMAP account, switched on (the password goes to the keychain on the session bus), and a
// short poll interval, through the service's own operations.
// Usage: pellora-seed-mailbox EMAIL HOST PORT PASSWORD POLL_SECONDS   (data under $XDG_DATA_HOME/pellora)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dto/mailboxes.hpp"
#include "service/core/pel_app.hpp"

int main(int argc, char** argv) {
    using namespace pellora::app;
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s EMAIL HOST PORT PASSWORD POLL_SECONDS\n", argv[0]);
        return 2;
    }
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home == nullptr) {
        std::fprintf(stderr, "XDG_DATA_HOME is not set\n");
        return 2;
    }
    const std::filesystem::path dir = std::filesystem::path(data_home) / "pellora";
    std::filesystem::create_directories(dir);
    PelAppOptions options;
    options.db_path = dir / "pellora.sqlite3";
    auto app = PelApp::create(std::move(options));
    if (!app) {
        std::fprintf(stderr, "create: %s\n", app.error().display().c_str());
        return 1;
    }
    SettingsUpdateDto form;
    form.imap_port = 993;
    form.poll_seconds = static_cast<uint32_t>(std::stoul(argv[5]));
    form.scan_window_days = 30;
    form.ai_provider = form.ai_vision_provider = form.ai_capable_provider = "local";
    form.ai_base_url = form.ai_vision_base_url = "local";
    form.ai_model = form.ai_vision_model = form.ai_capable_model = "local-model";
    form.privacy_level = "standard";
    form.ai_enabled = false;
    if (auto r = (*app)->update_settings(form); !r) {
        std::fprintf(stderr, "settings: %s\n", r.error().display().c_str());
        return 1;
    }
    MailboxDraftDto draft;
    draft.provider = "imap";
    draft.email = argv[1];
    draft.imap_host = argv[2];
    draft.imap_port = static_cast<uint16_t>(std::stoul(argv[3]));
    draft.auth_type = "password";
    draft.credential_ref = argv[4];
    auto added = (*app)->add_mailbox_account(draft);
    if (!added) {
        std::fprintf(stderr, "account: %s\n", added.error().display().c_str());
        return 1;
    }
    // A new account starts paused; the user switches it on (the background pass syncs connected ones).
    if (auto on = (*app)->toggle_mailbox_account(added->id); !on) {
        std::fprintf(stderr, "switch on: %s\n", on.error().display().c_str());
        return 1;
    }
    std::printf("%s\n", added->id.c_str());
    return 0;
}
