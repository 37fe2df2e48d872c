// The GTK 3 + WebKitGTK 4.1 shell: the main window and the frameless bubble window, the app's own URI
// scheme serving the embedded interface, the script-message bridge that carries every command, pushed
// events, and one queue of jobs for the main thread. Windows and webviews are touched only on the main
// thread; `post` and `emit` may be called from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app_state.hpp"
#include "commands.hpp"
#include "ports.hpp"

namespace pellora::desktop {

inline constexpr const char* kAppScheme = "pellora";
inline constexpr const char* kResourcePrefix = "/com/tovarine/pellora/ui";

class GtkShell final : public ShellWindows, public EventSink, public UrlOpener, public MainQueue, public SaveDialog {
public:
    explicit GtkShell(std::filesystem::path data_dir);
    ~GtkShell() override;

    // Creates the web context and the hidden main window.
    void create_main_window();
    // Creates the hidden bubble window unless it exists.
    ShellResult prepare_bubble_window();
    void manage(std::shared_ptr<AppState> state);
    const std::shared_ptr<AppState>& state() const { return state_; }

    // Leaves the process now with the status; nothing waits for the other threads.
    [[noreturn]] static void exit_now(int status);

    // ShellWindows
    void show_main_window() override;
    void hide_main_window() override;
    // Hides the main window when the user is looking at it, else brings it forward.
    void toggle_main_window();
    // With a tray icon, closing the main window hides it; without one, closing it ends the program.
    void set_tray_present(std::function<bool()> present) { tray_present_ = std::move(present); }
    std::optional<bool> main_window_focused() override;
    ShellResult apply_bubble_window_state(bool visible, double height) override;
    // Whether the bubble page has asked for its window to be shown at least once.
    bool bubble_was_shown() const { return bubble_was_shown_.load(); }
    // EventSink: to both windows, through the main queue.
    ShellResult emit(std::string_view event, std::string payload_json) override;
    // UrlOpener
    ShellResult open(std::string_view url) override;
    // MainQueue
    ShellResult post(std::function<void()> job) override;
    // SaveDialog: the native dialog, run on the main thread over the main window.
    std::optional<std::string> choose_save_path(const std::string& suggested_name) override;

    // Called for every title the main page sets and for every finished page load; the start-up self
    // check uses them.
    std::function<void(const std::string&)> on_main_title;
    std::function<void()> on_page_loaded;
    // Called on the main thread with each command's name and outcome as its reply leaves for the page.
    std::function<void(const std::string& name, const CommandReply& reply)> on_command_reply;
    // Called on the main thread with the destination URI of every finished download.
    std::function<void(const std::string& uri)> on_download_finished;
    // Asked first with every command call the bridge takes: true when it answers the call itself
    // (through the responder, from any thread). The start-up self check adds a command of its own here.
    std::function<bool(const std::string& name, const app::CommandPayload& payload, Responder respond)> extra_command;

private:
    WebKitUserContentManager* new_content_manager();
    WebKitWebView* new_webview(WebKitUserContentManager* content);
    void evaluate_in_pages(const std::string& script);
    static void emit_to_page(WebKitWebView* view, std::string_view event, std::string payload_json);
    void drain_queue();
    void handle_command(WebKitWebView* view, JSCValue* message, WebKitScriptMessageReply* reply);
    WebKitWebView* view_of(WebKitUserContentManager* content) const;
    bool from_app_top_frame(WebKitUserContentManager* content, JSCValue* message) const;
    static void refuse(WebKitScriptMessageReply* reply, const char* what);

    static gboolean on_drain(gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self);
    static gboolean on_window_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self);
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_mouse_target_changed(WebKitWebView* view, WebKitHitTestResult* hit, guint, gpointer);
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
    static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_filename, gpointer self);
    static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer self);
    static gboolean on_main_focus_in(GtkWidget*, GdkEvent*, gpointer self);

    std::filesystem::path data_dir_;
    // Held by the bridge's relay in the app's top frame alone; a bridge message without it runs nothing.
    std::string bridge_key_;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* main_content_ = nullptr;
    WebKitUserContentManager* bubble_content_ = nullptr;
    GtkWidget* main_window_ = nullptr;
    WebKitWebView* main_view_ = nullptr;
    GtkWidget* bubble_window_ = nullptr;
    WebKitWebView* bubble_view_ = nullptr;
    std::shared_ptr<AppState> state_;
    std::unique_ptr<CommandRouter> router_;
    std::function<bool()> tray_present_;
    std::atomic<bool> bubble_was_shown_ = false;

    std::mutex queue_mutex_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace pellora::desktop
