#include "shell.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge_message.hpp"
#include "bubble.hpp"
#include "gl_renderer.hpp"
#include "link_policy.hpp"
#include "save_folder.hpp"
#include "software_gl.hpp"

namespace pellora::desktop {
namespace {

constexpr const char* kBridgeName = "pellora";
constexpr const char* kWindowBridgeName = "pellora_window";
// The script world that alone sees the two message handlers. Only the relay below runs in it, and only
// in the top frame: the page's own scripts and every frame inside the page run in the page's world,
// where the handlers do not exist, so no frame but the app's top frame can post a message at all.
constexpr const char* kBridgeWorld = "pellora-bridge";

// What the app's own page finds in its top frame. Commands: `__pellora.invoke(cmd, args)` gives a
// promise of the command's result, `__pellora.window.hide()` and the like run a window operation ("hide",
// "close", "start_dragging", "toggle_maximize", "minimize"). Events arrive as a "pellora:event"
// CustomEvent on the window, `detail` being `{event, payload}`. `__PELLORA__` is the same as the page's
// public bridge (`invoke`, `window(op)`).
//
// A call is handed to the relay in the bridge's world as a "pellora:call" or "pellora:window" event
// carrying a request id; the relay cancels the event to say it took the call. The shell acknowledges the
// message at once and delivers the result later as a "pellora:reply" event with the same id, so no reply
// waits on the web engine's side for however long a command runs. What the page's scripts capture here
// at document start (the event functions, JSON.parse) cannot be swapped under the bridge later.
constexpr const char* kPageBridgeScript = R"JS((() => {
  if (window.__pellora || location.protocol !== 'pellora:' || location.host !== 'app') return;
  const target = window;
  const dispatch = EventTarget.prototype.dispatchEvent.bind(target);
  const on = EventTarget.prototype.addEventListener.bind(target);
  const off = EventTarget.prototype.removeEventListener.bind(target);
  const Custom = CustomEvent;
  const Failure = Error;
  const parse = JSON.parse;
  const pending = new Map();
  const page = Math.random().toString(36).slice(2, 12);
  let next = 0;
  const call = (type, body) => new Promise((resolve, reject) => {
    next += 1;
    const id = `${page}-${next}`;
    pending.set(id, { resolve, reject });
    if (dispatch(new Custom(type, { detail: { ...body, id }, cancelable: true }))) {
      pending.delete(id);
      reject(new Failure('桌面桥接不可用：调用参数无法传给桌面程序'));
    }
  });
  on('pellora:reply', (e) => {
    const reply = e.detail;
    if (!reply || typeof reply.id !== 'string' || !pending.has(reply.id)) return;
    const { resolve, reject } = pending.get(reply.id);
    pending.delete(reply.id);
    if (!reply.ok) {
      reject(new Failure(String(reply.error)));
      return;
    }
    try {
      resolve(parse(reply.text));
    } catch (err) {
      reject(err);
    }
  }, true);
  const label = new URLSearchParams(location.search).get('window') === 'bubble' ? 'bubble' : 'main';
  const invoke = (cmd, args) => call('pellora:call', { cmd, args: args ?? {} });
  const windowOp = (op) => call('pellora:window', { op });
  const op = (name) => () => windowOp(name);
  const define = (name, value) =>
    Object.defineProperty(window, name, { value: Object.freeze(value), writable: false, configurable: false });
  define('__pellora', {
    window: Object.freeze({ label, hide: op('hide'), close: op('close'), minimize: op('minimize'),
                            startDragging: op('start_dragging') }),
    invoke,
    listen(event, handler) {
      const onEvent = (e) => {
        if (e.detail && e.detail.event === event) {
          try { handler(e.detail.payload); } catch (err) { console.error(err); }
        }
      };
      on('pellora:event', onEvent);
      return () => off('pellora:event', onEvent);
    },
  });
  define('__PELLORA__', { invoke, window: windowOp });
})();)JS";

// The relay, in the bridge's world of the top frame: it alone holds this start's key, which no script of
// the page can read, and posts each call to its handler. A handler's answer is only the acknowledgement
// of a command (its result comes later by request id); a refusal reaches the caller at once.
constexpr const char* kRelayScript = R"JS((() => {
  if (location.protocol !== 'pellora:' || location.host !== 'app') return;
  const key = '@KEY@';
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.pellora || !handlers.pellora_window) return;
  const answer = (id, reply) => window.dispatchEvent(new CustomEvent('pellora:reply', { detail: { id, ...reply } }));
  const text = (err) => String(err && err.message !== undefined ? err.message : err);
  const take = (e, check) => {
    const d = e.detail;
    if (!d || typeof d.id !== 'string' || !check(d)) return null;
    e.preventDefault();
    return d;
  };
  window.addEventListener('pellora:call', (e) => {
    const d = take(e, (d) => typeof d.cmd === 'string');
    if (!d) return;
    handlers.pellora.postMessage({ cmd: d.cmd, args: d.args, id: d.id, key })
      .catch((err) => answer(d.id, { ok: false, error: text(err) }));
  });
  window.addEventListener('pellora:window', (e) => {
    const d = take(e, (d) => typeof d.op === 'string');
    if (!d) return;
    handlers.pellora_window.postMessage({ op: d.op, key })
      .then(() => answer(d.id, { ok: true, text: 'null' }), (err) => answer(d.id, { ok: false, error: text(err) }));
  });
})();)JS";

// The app's pages, and the one page of its own that the app shows in a frame (the mail body's frame,
// which the page fills itself).
constexpr std::string_view kAppPagePrefix = "pellora://app/";
constexpr std::string_view kMailFramePage = "pellora://app/mail-frame.html";

std::string relay_script(const std::string& key) {
    std::string script = kRelayScript;
    script.replace(script.find("@KEY@"), 5, key);
    return script;
}

// A request id as the page's bridge makes them: short, of letters, digits and dashes.
bool valid_request_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::ranges::all_of(id, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// The script that hands a command's outcome to the page's pending call of that id.
std::string reply_script(const std::string& id, const CommandReply& reply) {
    nlohmann::json detail = {{"id", id}, {"ok", reply.has_value()}};
    if (reply)
        detail["text"] = *reply;
    else
        detail["error"] = reply.error();
    return fmt::format("window.dispatchEvent(new CustomEvent('pellora:reply', {{ detail: {} }}));",
                       detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The view a command came from, held without keeping it alive: a window destroyed while its command
// ran gets nothing.
class WeakView {
public:
    explicit WeakView(WebKitWebView* view) { g_weak_ref_init(&ref_, view); }
    ~WeakView() { g_weak_ref_clear(&ref_); }
    WeakView(const WeakView&) = delete;
    WeakView& operator=(const WeakView&) = delete;
    // A new reference, or null when the view is gone.
    WebKitWebView* get() { return static_cast<WebKitWebView*>(g_weak_ref_get(&ref_)); }

private:
    GWeakRef ref_;
};

// A string property of a message object; empty when it is missing or no string.
std::string string_property(JSCValue* message, const char* name) {
    std::string out;
    if (!jsc_value_is_object(message)) return out;
    JSCValue* v = jsc_value_object_get_property(message, name);
    if (jsc_value_is_string(v)) {
        char* s = jsc_value_to_string(v);
        out = s;
        g_free(s);
    }
    g_object_unref(v);
    return out;
}

std::string page_uri(const std::string& page) { return fmt::format("{}://app/{}", kAppScheme, page); }

const char* mime_type_for(std::string_view path) {
    auto ends = [&](std::string_view s) { return path.ends_with(s); };
    if (ends(".html")) return "text/html";
    if (ends(".js") || ends(".mjs")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".json")) return "application/json";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".ico")) return "image/x-icon";
    return "application/octet-stream";
}

std::string gerror_text(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

// Transparent backgrounds so the interface draws its own window shapes.
void make_transparent(GtkWidget* window, WebKitWebView* view) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
}

}  // namespace

GtkShell::GtkShell(std::filesystem::path data_dir)
    : data_dir_(std::move(data_dir)),
      bridge_key_(new_bridge_key()),
      router_(std::make_unique<CommandRouter>(ShellPorts{this, this, this, this})) {}

GtkShell::~GtkShell() = default;

void GtkShell::exit_now(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

void GtkShell::create_main_window() {
    // Website data (localStorage included) lives in the data directory, so it survives a restart.
    const std::string web_data = (data_dir_ / "webview").string();
    const std::string web_cache = (data_dir_ / "webview-cache").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", web_data.c_str(),
                                                                     "base-cache-directory", web_cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // The interface is Chinese whatever the machine's locale (often C): date fields and pickers, and
    // the page's language as scripts read it, follow the web view's language, not the process's.
    const gchar* const languages[] = {"zh-CN", nullptr};
    webkit_web_context_set_preferred_languages(context_, languages);
    webkit_web_context_register_uri_scheme(context_, kAppScheme, &GtkShell::on_scheme_request, this, nullptr);
    g_signal_connect(context_, "download-started", G_CALLBACK(&GtkShell::on_download_started), this);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);

    main_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(main_window_);
    gtk_window_set_title(w, "Pellora");
    gtk_window_set_default_size(w, 1320, 840);
    GdkGeometry min{};
    min.min_width = 1024;
    min.min_height = 720;
    gtk_window_set_geometry_hints(w, nullptr, &min, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    main_content_ = new_content_manager();
    main_view_ = new_webview(main_content_);
    make_transparent(main_window_, main_view_);
    gtk_container_add(GTK_CONTAINER(main_window_), GTK_WIDGET(main_view_));
    gtk_widget_show(GTK_WIDGET(main_view_));
    g_signal_connect(main_window_, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);
    g_signal_connect(main_window_, "focus-in-event", G_CALLBACK(&GtkShell::on_main_focus_in), this);
    g_signal_connect(main_view_, "notify::title", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer self) {
                         auto* shell = static_cast<GtkShell*>(self);
                         const char* title = webkit_web_view_get_title(view);
                         if (shell->on_main_title && title != nullptr) shell->on_main_title(title);
                     }),
                     this);
    webkit_web_view_load_uri(main_view_, page_uri("index.html").c_str());
}

ShellResult GtkShell::prepare_bubble_window() {
    if (bubble_window_ != nullptr) return {};
    bubble_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(bubble_window_);
    gtk_window_set_title(w, "Pellora提醒");
    // Not resizable by the user through the hints below, but resizable for GTK: a window GTK may not
    // resize takes the webview's natural size, which follows the page's content (a card sliding in
    // makes it wider than 380), and the window then reaches past the screen's right edge.
    GdkGeometry bounds{};
    bounds.min_width = static_cast<int>(kBubbleWidth);
    bounds.min_height = 1;
    bounds.max_width = static_cast<int>(kBubbleWidth);
    bounds.max_height = static_cast<int>(kBubbleMaxHeight);
    gtk_window_set_geometry_hints(w, nullptr, &bounds, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_set_default_size(w, static_cast<int>(kBubbleWidth), 152);
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    bubble_content_ = new_content_manager();
    bubble_view_ = new_webview(bubble_content_);
    make_transparent(bubble_window_, bubble_view_);
    gtk_container_add(GTK_CONTAINER(bubble_window_), GTK_WIDGET(bubble_view_));
    gtk_widget_show(GTK_WIDGET(bubble_view_));
    g_signal_connect(bubble_window_, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);
    webkit_web_view_load_uri(bubble_view_, page_uri("bubble.html").c_str());
    return {};
}

void GtkShell::manage(std::shared_ptr<AppState> state) {
    state_ = std::move(state);
    router_->manage(state_);
}

// Each view has its own content manager, so a window message names the window it came from.
WebKitUserContentManager* GtkShell::new_content_manager() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The bridge object and its relay are given to the top frame only: frames inside the page get none.
    for (WebKitUserScript* script :
         {webkit_user_script_new(kPageBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
          webkit_user_script_new_for_world(relay_script(bridge_key_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr,
                                           nullptr)}) {
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    g_signal_connect(content, "script-message-with-reply-received::pellora", G_CALLBACK(&GtkShell::on_script_message),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeName, kBridgeWorld);
    g_signal_connect(content, "script-message-with-reply-received::pellora_window",
                     G_CALLBACK(&GtkShell::on_window_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kWindowBridgeName, kBridgeWorld);
    return content;
}

namespace {

// On a software rasterizer (virtual machines, remote desktops, Xvfb) compositing a screen switch costs
// the web process many CPU seconds, and tall layers it cannot hold go blank: the view draws without
// it there. With a real GPU, or when the renderer cannot be told, the engine keeps its own policy.
void choose_acceleration(WebKitSettings* settings) {
    const std::optional<std::string> renderer = gl_renderer();
    if (!compositing_off_for(renderer)) return;
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace

WebKitWebView* GtkShell::new_webview(WebKitUserContentManager* content) {
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                              content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    choose_acceleration(settings);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&GtkShell::on_create), this);
    g_signal_connect(view, "mouse-target-changed", G_CALLBACK(&GtkShell::on_mouse_target_changed), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         auto* shell = static_cast<GtkShell*>(self);
                         if (event == WEBKIT_LOAD_FINISHED && shell->on_page_loaded) shell->on_page_loaded();
                     }),
                     this);
    return view;
}

// ---- windows

void GtkShell::show_main_window() {
    if (main_window_ == nullptr) return;
    if (GdkWindow* gdk = gtk_widget_get_window(main_window_);
        gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0) {
        gtk_window_deiconify(GTK_WINDOW(main_window_));
    }
    gtk_widget_show(main_window_);
    gtk_window_present(GTK_WINDOW(main_window_));
}

void GtkShell::hide_main_window() {
    if (main_window_ != nullptr) gtk_widget_hide(main_window_);
}

void GtkShell::toggle_main_window() {
    if (main_window_ == nullptr) return;
    GdkWindow* gdk = gtk_widget_get_window(main_window_);
    const bool visible = gtk_widget_get_visible(main_window_) != FALSE;
    const bool focused = gtk_window_is_active(GTK_WINDOW(main_window_)) != FALSE;
    const bool minimized = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (visible && focused && !minimized)
        gtk_widget_hide(main_window_);
    else
        show_main_window();
}

std::optional<bool> GtkShell::main_window_focused() {
    if (main_window_ == nullptr) return std::nullopt;
    return gtk_window_is_active(GTK_WINDOW(main_window_)) != FALSE;
}

ShellResult GtkShell::apply_bubble_window_state(bool visible, double height) {
    if (bubble_window_ == nullptr) return {};
    if (!visible) {
        gtk_widget_hide(bubble_window_);
        return {};
    }
    bubble_was_shown_ = true;
    const double h = clamp_bubble_height(height);
    gtk_window_resize(GTK_WINDOW(bubble_window_), static_cast<int>(kBubbleWidth), static_cast<int>(h));
    gtk_widget_realize(bubble_window_);
    GdkDisplay* display = gtk_widget_get_display(bubble_window_);
    GdkWindow* gdk = gtk_widget_get_window(bubble_window_);
    GdkMonitor* monitor = gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (monitor != nullptr) {
        // GTK reports the work area in logical pixels; the placement works from physical ones.
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        const double scale = gdk_monitor_get_scale_factor(monitor);
        const auto p = place_bubble({area.x * scale, area.y * scale, area.width * scale, area.height * scale}, scale, h);
        gtk_window_move(GTK_WINDOW(bubble_window_), static_cast<int>(p.left), static_cast<int>(p.top));
    }
    if (!gtk_widget_get_visible(bubble_window_)) gtk_widget_show(bubble_window_);
    return {};
}

// ---- events and the main queue

namespace {

// The payload travels as a JSON text inside a string literal and is parsed in the page.
std::string event_script(std::string_view event, std::string payload_json) {
    return fmt::format(
        "window.dispatchEvent(new CustomEvent('pellora:event', {{ detail: {{ event: {}, payload: JSON.parse({}) }} }}));",
        nlohmann::json(std::string(event)).dump(), nlohmann::json(std::move(payload_json)).dump());
}

}  // namespace

ShellResult GtkShell::emit(std::string_view event, std::string payload_json) {
    const std::string script = event_script(event, std::move(payload_json));
    return post([this, script] { evaluate_in_pages(script); });
}

// To the page of one view, on the main thread.
void GtkShell::emit_to_page(WebKitWebView* view, std::string_view event, std::string payload_json) {
    const std::string script = event_script(event, std::move(payload_json));
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void GtkShell::evaluate_in_pages(const std::string& script) {
    for (WebKitWebView* view : {main_view_, bubble_view_}) {
        if (view != nullptr)
            webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
    }
}

ShellResult GtkShell::post(std::function<void()> job) {
    bool wake = false;
    {
        std::lock_guard lock(queue_mutex_);
        wake = queue_.empty();
        queue_.push_back(std::move(job));
    }
    if (wake) g_idle_add(&GtkShell::on_drain, this);
    return {};
}

gboolean GtkShell::on_drain(gpointer self) {
    static_cast<GtkShell*>(self)->drain_queue();
    return G_SOURCE_REMOVE;
}

void GtkShell::drain_queue() {
    std::deque<std::function<void()>> jobs;
    {
        std::lock_guard lock(queue_mutex_);
        jobs.swap(queue_);
    }
    for (auto& job : jobs) job();
}

// ---- opener

ShellResult GtkShell::open(std::string_view url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error))
        return std::unexpected(gerror_text(error));
    return {};
}

// ---- save dialog

namespace {

// The native save dialog over `parent`, on the main thread; none when the user cancels. A location that
// is not a local file comes back as an empty path.
std::optional<std::string> run_save_dialog(GtkWidget* parent, const char* title, const std::string& suggested_name) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title, parent != nullptr ? GTK_WINDOW(parent) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "保存", "取消");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    // Not the process's working folder: the user's download folder, else home.
    if (auto folder = save_dialog_folder(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), g_get_home_dir()))
        gtk_file_chooser_set_current_folder(fc, folder->c_str());
    if (!suggested_name.empty()) gtk_file_chooser_set_current_name(fc, suggested_name.c_str());
    std::optional<std::string> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        char* file = gtk_file_chooser_get_filename(fc);
        chosen = file != nullptr ? std::string(file) : std::string();
        g_free(file);
    }
    g_object_unref(chooser);
    return chosen;
}

}  // namespace

std::optional<std::string> GtkShell::choose_save_path(const std::string& suggested_name) {
    auto ask = [this, suggested_name]() { return run_save_dialog(main_window_, "保存附件", suggested_name); };
    if (g_main_context_is_owner(g_main_context_default())) return ask();
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = answer->get_future();
    post([ask, answer] { answer->set_value(ask()); });
    return future.get();
}

// ---- downloads: the interface's exports (audit lines, configuration, dashboard CSV) reach the disk as
// in a browser, through the native save dialog.

void GtkShell::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(&GtkShell::on_decide_destination), self);
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer) {
                         // A cancelled dialog also ends here; only real failures are worth a line.
                         if (!g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
                             std::fprintf(stderr, "[download] failed: %s\n", error->message);
                     }),
                     nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer self) {
                         auto* shell = static_cast<GtkShell*>(self);
                         const char* uri = webkit_download_get_destination(d);
                         if (shell->on_download_finished && uri != nullptr) shell->on_download_finished(uri);
                     }),
                     self);
}

gboolean GtkShell::on_decide_destination(WebKitDownload* download, gchar* suggested_filename, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    const std::string suggested = safe_file_name(suggested_filename != nullptr ? suggested_filename : "");
    auto chosen = run_save_dialog(shell->main_window_, "导出文件", suggested);
    const std::filesystem::path path(chosen.value_or(""));
    if (!chosen || !path.is_absolute() || !path.has_filename()) {
        webkit_download_cancel(download);
        return TRUE;
    }
    GError* error = nullptr;
    char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (uri == nullptr) {
        std::fprintf(stderr, "[download] %s: %s\n", path.c_str(), gerror_text(error).c_str());
        webkit_download_cancel(download);
        return TRUE;
    }
    // The dialog has already asked about replacing an existing file.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

// ---- the command bridge

// The shell's view whose content manager a message came through; null for none of them.
WebKitWebView* GtkShell::view_of(WebKitUserContentManager* content) const {
    return content == main_content_ ? main_view_ : content == bubble_content_ ? bubble_view_ : nullptr;
}

// Whether a message came from the top frame of the app's own page in one of the shell's windows. Only
// the relay in the bridge's world of a top frame can post at all (the handlers exist in no other world);
// beyond that, the view shows a page of pellora://app/ and the message carries this start's key.
bool GtkShell::from_app_top_frame(WebKitUserContentManager* content, JSCValue* message) const {
    WebKitWebView* view = view_of(content);
    if (view == nullptr) return false;
    const char* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr || !std::string_view(uri).starts_with(kAppPagePrefix)) return false;
    return bridge_key_matches(bridge_key_, string_property(message, "key"));
}

// Nothing of the message runs, and nothing of it is logged: it may carry anything.
void GtkShell::refuse(WebKitScriptMessageReply* reply, const char* what) {
    std::fprintf(stderr, "[shell] refused a %s that did not come from the app's own page\n", what);
    webkit_script_message_reply_return_error_message(reply, "refused: not the app's own page");
}

gboolean GtkShell::on_script_message(WebKitUserContentManager* content, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (!shell->from_app_top_frame(content, value)) {
        shell->refuse(reply, "command");
        return TRUE;
    }
    shell->handle_command(shell->view_of(content), value, reply);
    return TRUE;
}

// The message is answered before this returns, while its script context is the engine's current one:
// with null once the command is under way, with the error text when it cannot start. The command's
// outcome goes to the page later, as a script keyed by the call's request id, the way events go; the web
// engine keeps nothing of the message while the command runs, however long that takes.
void GtkShell::handle_command(WebKitWebView* view, JSCValue* message, WebKitScriptMessageReply* reply) {
    const std::string name = string_property(message, "cmd");
    const std::string id = string_property(message, "id");
    std::expected<app::CommandPayload, std::string> payload =
        std::unexpected(std::string("a command call needs a name, a request id and an argument object"));
    if (!name.empty() && valid_request_id(id)) {
        JSCValue* args = jsc_value_object_get_property(message, "args");
        if (jsc_value_is_array_buffer(args) || jsc_value_is_typed_array(args)) {
            payload = app::CommandPayload::raw_bytes();
        } else if (jsc_value_is_undefined(args) || jsc_value_is_null(args)) {
            payload = app::CommandPayload::json(nlohmann::json::object());
        } else {
            char* json = jsc_value_to_json(args, 0);
            payload = command_arguments(name, json != nullptr ? json : "null");
            g_free(json);
        }
        g_object_unref(args);
    }
    if (!payload) {
        if (on_command_reply && !name.empty()) on_command_reply(name, std::unexpected(payload.error()));
        webkit_script_message_reply_return_error_message(reply, payload.error().c_str());
        return;
    }
    JSCValue* accepted = jsc_value_new_null(jsc_value_get_context(message));
    webkit_script_message_reply_return_value(reply, accepted);
    g_object_unref(accepted);

    // Replies go back through the main queue, from whichever thread a command finishes on.
    auto target = std::make_shared<WeakView>(view);
    auto finish = [this, name, id, target](const CommandReply& r) {
        if (on_command_reply) on_command_reply(name, r);
        WebKitWebView* to = target->get();
        if (to == nullptr) return;
        const std::string script = reply_script(id, r);
        webkit_web_view_evaluate_javascript(to, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        g_object_unref(to);
    };
    const Responder respond = [this, finish](CommandReply r) { post([finish, r = std::move(r)] { finish(r); }); };
    if (extra_command && extra_command(name, *payload, respond)) return;
    const bool handled = router_->dispatch(name, *payload, respond);
    if (!handled) respond(std::unexpected(CommandRouter::not_found_text(name)));
}

gboolean GtkShell::on_window_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (!shell->from_app_top_frame(content, value)) {
        shell->refuse(reply, "window operation");
        return TRUE;
    }
    const std::string op = string_property(value, "op");
    GtkWidget* window = content == shell->bubble_content_ ? shell->bubble_window_
                        : content == shell->main_content_ ? shell->main_window_
                                                          : nullptr;
    if (window != nullptr) {
        if (op == "hide") {
            gtk_widget_hide(window);
        } else if (op == "close") {
            // The same path as a close request from the desktop.
            if (!on_delete(window, nullptr, self)) gtk_widget_destroy(window);
        } else if (op == "minimize") {
            gtk_window_iconify(GTK_WINDOW(window));
        } else if (op == "toggle_maximize") {
            GdkWindow* gdk = gtk_widget_get_window(window);
            if (gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED) != 0)
                gtk_window_unmaximize(GTK_WINDOW(window));
            else
                gtk_window_maximize(GTK_WINDOW(window));
        } else if (op == "start_dragging") {
            GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
            gint x = 0;
            gint y = 0;
            gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
            gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
        }
    }
    JSCValue* null_value = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, null_value);
    g_object_unref(null_value);
    return TRUE;
}

// ---- the app's scheme

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    GError* error = nullptr;
    GBytes* bytes = nullptr;
    if (path.find("..") == std::string::npos)
        bytes = g_resources_lookup_data((kResourcePrefix + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    if (bytes == nullptr) {
        if (error != nullptr) g_error_free(error);
        GError* missing = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded file %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, missing);
        g_error_free(missing);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, mime_type_for(path));
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Pages load only from the app's own scheme; a web or mailto: link the user clicked goes to the system
// browser (or mail program); nothing else loads. Either link is handed to the page ("link_open" with its
// address): the page knows the link's text, says where it really goes and opens it with
// `cmd_open_external_url`, after asking when the text names another host or a mail link names several
// addresses or carries more than to, cc, subject and body.
//
// A navigation's request does not say which frame it is for, its response does: a frame inside the page
// never shows one of the app's pages (but the mail frame's own), and the top frame shows nothing else.
// The system browser opens only for a link the user clicked (in the top frame or in the mail frame), not
// for a navigation a script or a refresh started.
gboolean GtkShell::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        const std::string_view target = uri != nullptr ? uri : "";
        const bool top = webkit_response_policy_decision_is_main_frame_main_resource(response);
        const bool app_page = target.starts_with(kAppPagePrefix);
        const bool own_frame = target == kMailFramePage;
        const bool app_scheme = target.starts_with(std::string(kAppScheme) + ":");
        if ((top && !app_page) || (!top && app_scheme && !own_frame)) {
            std::fprintf(stderr, "[shell] refused to show %s in %s\n", top ? "a page not of the app" : "an app page",
                         top ? "the window" : "a frame inside the page");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri != nullptr ? uri : "";
    const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                         webkit_navigation_action_is_user_gesture(action);
    const bool own = target.starts_with(std::string(kAppScheme) + "://") || target.starts_with("about:");
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (target.starts_with("blob:") || target.starts_with("data:"))) {
        // A file the page made itself (an export as a blob: or data: link) is saved, never shown; a frame
        // with such a source loads in its frame, where it has an origin of its own and no bridge.
        if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
            webkit_policy_decision_download(decision);
        else
            webkit_policy_decision_use(decision);
        return TRUE;
    }
    // A mail address a link names goes the way of a web address: the page shows its addresses and what of
    // it was dropped before `cmd_open_external_url` hands the mail program what it may have.
    switch (outside_link_action(target, clicked)) {
        case OutsideLink::HandToPage:
            emit_to_page(view, "link_open", nlohmann::json{{"url", target}}.dump());
            break;
        case OutsideLink::NotClicked:
            std::fprintf(stderr, "[shell] a web navigation that no click started was not opened\n");
            break;
        case OutsideLink::Refused:
            break;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* GtkShell::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The link under the pointer, for the page's status line ("link_hover" with its address, "" once the
// pointer leaves it); sent when it changes.
void GtkShell::on_mouse_target_changed(WebKitWebView* view, WebKitHitTestResult* hit, guint, gpointer) {
    const char* uri = webkit_hit_test_result_context_is_link(hit) ? webkit_hit_test_result_get_link_uri(hit) : nullptr;
    const std::string now = uri != nullptr ? uri : "";
    static constexpr const char* kKey = "pellora-hovered-link";
    const auto* before = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kKey));
    if (now == (before != nullptr ? before : "")) return;
    g_object_set_data_full(G_OBJECT(view), kKey, g_strdup(now.c_str()), g_free);
    emit_to_page(view, "link_hover", nlohmann::json{{"url", now}}.dump());
}

// ---- window events

gboolean GtkShell::on_delete(GtkWidget* window, GdkEvent*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->state_ && shell->state_->quitting.load()) return FALSE;
    // Without a tray icon the main window's close is the only way out of the program.
    if (window == shell->main_window_ && !(shell->tray_present_ && shell->tray_present_())) exit_now(0);
    gtk_widget_hide(window);
    return TRUE;
}

gboolean GtkShell::on_main_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->state_ && shell->state_->blinker) shell->state_->blinker->set_active(false);
    return FALSE;
}

}  // namespace pellora::desktop
