// The desktop program: defaults the cloud endpoints, checks the embedded interface, builds the windows,
// the one shared service over `pellora.sqlite3` in the user's data directory, and runs the window loop.
// A failed start writes its diagnostic to standard error and leaves with status 101.
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "blocking_pool.hpp"
#include "bubble.hpp"
#include "commands.hpp"
#include "dto/mailboxes.hpp"
#include "shell/shell.hpp"
#include "single_instance.hpp"
#include "shell/tray.hpp"
#include "startup.hpp"
#include "storage/sqlite.hpp"
#include "tick_thread.hpp"
#include "tray_blink.hpp"

namespace pellora::desktop {
namespace {

constexpr const char* kAppVersion = "0.2.2-rc1";
constexpr size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr int kFailedStart = 101;

[[noreturn]] void fail_start(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    GtkShell::exit_now(kFailedStart);
}

// The embedded interface must be present before any window is built.
void* check_embedded_interface(void* ok) {
    pthread_setname_np(pthread_self(), "pellora-context");
    GBytes* page = g_resources_lookup_data(fmt::format("{}/index.html", kResourcePrefix).c_str(),
                                           G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    *static_cast<bool*>(ok) = page != nullptr;
    if (page != nullptr) g_bytes_unref(page);
    return nullptr;
}

void create_context() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStackBytes);
    pthread_t thread;
    bool ok = false;
    if (int rc = pthread_create(&thread, &attr, &check_embedded_interface, &ok); rc != 0)
        fail_start(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (!ok) fail_start("the generated application context failed during its creation: the embedded interface is missing");
}

// The application's icon as RGBA pixels; it is also every window's default icon.
std::optional<RgbaImage> load_default_icon() {
    GdkPixbuf* loaded = gdk_pixbuf_new_from_resource("/com/tovarine/pellora/shell/icon.png", nullptr);
    if (loaded == nullptr) return std::nullopt;
    gtk_window_set_default_icon(loaded);
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
    g_object_unref(loaded);
    RgbaImage image;
    image.width = static_cast<uint32_t>(gdk_pixbuf_get_width(rgba));
    image.height = static_cast<uint32_t>(gdk_pixbuf_get_height(rgba));
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guint8* data = gdk_pixbuf_read_pixels(rgba);
    image.pixels.clear();
    for (uint32_t y = 0; y < image.height; ++y)
        image.pixels.insert(image.pixels.end(), data + y * stride, data + y * stride + image.width * 4);
    g_object_unref(rgba);
    return image;
}

bool self_check_enabled() {
    const char* check = std::getenv("PELLORA_SHELL_SELF_CHECK");
    return check != nullptr && *check == '1';
}

std::filesystem::path data_directory() { return std::filesystem::path(g_get_user_data_dir()) / "pellora"; }

// Publishes one sample bubble from another thread once both pages have loaded and reports the main
// page's titles and every command's outcome on standard error: the start-up check under a virtual
// display uses it.
void install_self_check(GtkShell& shell, std::shared_ptr<ShellBubblePublisher> publisher) {
    shell.on_main_title = [](const std::string& title) {
        std::fprintf(stderr, "[self-check] page title: %s\n", title.c_str());
    };
    // The bubble page may start listening only after its load has finished, and an event sent before
    // that is lost: the sample goes out again each second until the page has placed its window.
    shell.on_command_reply = [](const std::string& name, const CommandReply& reply) {
        if (reply)
            std::fprintf(stderr, "[self-check] command %s ok (%zu bytes)\n", name.c_str(), reply->size());
        else
            std::fprintf(stderr, "[self-check] command %s failed: %s\n", name.c_str(), reply.error().c_str());
    };
    shell.on_download_finished = [](const std::string& uri) {
        std::fprintf(stderr, "[self-check] download saved: %s\n", uri.c_str());
    };
    // A command of the check alone whose reply is held back for `seconds` and carries `items` rows
    // (about 130 bytes each): a page must take a large reply that comes long after its last message,
    // from another thread or (with `windowThread`) from a call that held the window thread all along,
    // as a window-thread command waiting for a busy store does.
    shell.extra_command = [](const std::string& name, const app::CommandPayload& payload, Responder respond) {
        if (name != "self_check_late_reply") return false;
        const nlohmann::json* seconds = payload.find("seconds");
        const nlohmann::json* items = payload.find("items");
        const nlohmann::json* window_thread = payload.find("windowThread");
        if (seconds == nullptr || !seconds->is_number_unsigned() || *seconds > 60 || items == nullptr ||
            !items->is_number_unsigned() || *items > 100'000) {
            respond(std::unexpected(std::string("self_check_late_reply needs seconds (at most 60) and items")));
            return true;
        }
        auto job = [delay = seconds->get<unsigned>(), count = items->get<unsigned>(), respond] {
            std::this_thread::sleep_for(std::chrono::seconds(delay));
            nlohmann::json rows = nlohmann::json::array();
            for (unsigned i = 0; i < count; ++i)
                rows.push_back({{"id", fmt::format("mail-{:06}", i)},
                                {"subject", fmt::format("自检迟到的回复 第 {} 封", i)},
                                {"sender", "Pellora <self-check@example.invalid>"},
                                {"tags", {"inbox", "late"}},
                                {"n", i}});
            respond(rows.dump());
        };
        if (window_thread != nullptr && *window_thread == true)
            job();
        else
            std::thread(job).detach();
        return true;
    };
    auto loads = std::make_shared<int>(0);
    shell.on_page_loaded = [&shell, publisher, loads] {
        if (++*loads != 2) return;
        std::thread([&shell, publisher] {
            core::BubbleSpec spec;
            spec.bubble_id = "self-check";
            spec.subject = "自检提醒";
            spec.sender = "Pellora";
            for (int attempt = 0; attempt < 10 && !shell.bubble_was_shown(); ++attempt) {
                if (auto r = publisher->publish(spec); !r)
                    std::fprintf(stderr, "[self-check] publish failed: %s\n", r.error().display().c_str());
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        }).detach();
    };
}

// The first open of a store an older release wrote migrates it, which takes a while at a large mailbox:
// a window says so at once, with how far it is, while a thread of its own runs the migration; the start
// goes on once it is done (the service's own open then finds the work done). A migration cut short
// keeps the steps it finished, so a later start goes on from there. Its failure is left for the
// service's open to report.
struct UpgradeState {
    std::mutex mutex;
    size_t done = 0;
    size_t total = 0;
    bool finished = false;
};

std::string upgrade_text(size_t done, size_t total) {
    if (total == 0) return "正在升级本地数据…";
    return fmt::format("正在升级本地数据… {}/{}", done, total);
}

void upgrade_store_in_view(const std::filesystem::path& db) {
    if (!core::SqliteStorage::needs_upgrade(db)) return;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Pellora");
    gtk_window_set_default_size(GTK_WINDOW(window), 360, 120);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_deletable(GTK_WINDOW(window), FALSE);
    // Closing it would not stop the work; it stays until the work is done.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) { return TRUE; }), nullptr);
    GtkWidget* label = gtk_label_new(upgrade_text(0, 0).c_str());
    gtk_container_add(GTK_CONTAINER(window), label);
    auto mapped = std::make_shared<bool>(false);
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer flag) {
                         *static_cast<bool*>(flag) = true;
                         return FALSE;
                     }),
                     mapped.get());
    gtk_widget_show_all(window);
    // The work starts once the window is on the screen (or after a second without a map).
    const auto shown_by = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!*mapped && std::chrono::steady_clock::now() < shown_by)
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    if (self_check_enabled()) std::fprintf(stderr, "[self-check] upgrade shown: %s\n", upgrade_text(0, 0).c_str());

    auto state = std::make_shared<UpgradeState>();
    std::thread worker([db, state] {
        pthread_setname_np(pthread_self(), "pellora-upgrade");
        (void)core::SqliteStorage::open(db, [state](size_t done, size_t total) {
            {
                std::lock_guard lock(state->mutex);
                state->done = done;
                state->total = total;
            }
            g_main_context_wakeup(nullptr);
        });
        {
            std::lock_guard lock(state->mutex);
            state->finished = true;
        }
        g_main_context_wakeup(nullptr);
    });
    size_t shown = 0;
    for (;;) {
        size_t done = 0;
        size_t total = 0;
        {
            std::lock_guard lock(state->mutex);
            if (state->finished) break;
            done = state->done;
            total = state->total;
        }
        if (done != shown) {
            shown = done;
            gtk_label_set_text(GTK_LABEL(label), upgrade_text(done, total).c_str());
            if (self_check_enabled()) std::fprintf(stderr, "[self-check] upgrade: %s\n", upgrade_text(done, total).c_str());
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    worker.join();
    gtk_widget_destroy(window);
    if (self_check_enabled()) std::fprintf(stderr, "[self-check] upgrade done\n");
}

// Every file and folder of the data folder is the user's alone (0600, 0700): those this process and its
// web processes create (the umask is private before any of them starts), and those an older start left
// under a looser umask. A file the user saves elsewhere keeps the mode the user's umask gives.
void make_data_private(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto type = it->symlink_status(ec).type();
        if (type == fs::file_type::directory)
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::replace, ec);
        else if (type == fs::file_type::regular)
            fs::permissions(it->path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
        ec.clear();
    }
}

int run(int argc, char** argv) {
    const mode_t user_umask = ::umask(077);
    set_saved_file_mode(0666 & ~user_umask);
    apply_environment_defaults();
    // One program per data folder: a second start shows the running one's window and leaves, before it
    // opens the store (where it would release the first one's send in flight as "interrupted").
    {
        std::error_code made;
        std::filesystem::create_directories(data_directory(), made);  // a failure is the setup step's to report
        auto lock = InstanceLock::take(data_directory());
        if (!lock) fail_start(fmt::format("Failed to setup app: {}", lock.error()));
        if (!*lock) {
            const bool shown = ask_running_instance_to_show(data_directory());
            std::fprintf(stderr, "%s\n",
                         shown ? "Pellora 已在运行：已显示它的窗口" : "Pellora 已在运行，但它没有回应显示窗口的请求");
            return 0;
        }
        static std::optional<InstanceLock> held;  // for the life of the process
        held.emplace(std::move(**lock));
    }
    create_context();
    if (!gtk_init_check(&argc, &argv)) fail_start("error while running the Pellora application: no display available");
    use_chinese_calendar_names();  // after GTK took the user's locale
    // Before any page exists: a page loaded while the store is still being upgraded would send its
    // first commands to a shell that has no service yet, and show their failure.
    upgrade_store_in_view(data_directory() / "pellora.sqlite3");

    auto* shell = new GtkShell(data_directory());  // lives until the process ends
    // Listening before the window shows, so that a later start that sees the window reaches this one.
    // Without the socket a second start cannot reach this one; this one runs all the same.
    if (auto requests = ShowRequests::listen(data_directory(), [shell] { shell->show_main_window(); }))
        (void)requests->release();  // lives until the process ends
    else
        std::fprintf(stderr, "pellora: no show requests from later starts: %s\n", requests.error().c_str());
    shell->create_main_window();

    // The setup step.
    const std::filesystem::path dir = data_directory();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) fail_start(fmt::format("Failed to setup app: {}: {}", ec.message(), dir.string()));
    // The folder holds every mail body: the user's alone, also when an older start made it under umask 022.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
    if (ec) fail_start(fmt::format("Failed to setup app: {}: {}", ec.message(), dir.string()));
    make_data_private(dir);
    auto icon = load_default_icon();
    if (!icon) fail_start("default window icon missing");
    auto publisher = std::make_shared<ShellBubblePublisher>();
    publisher->attach(*shell, *shell);
    if (auto r = shell->prepare_bubble_window(); !r) fail_start(fmt::format("Failed to setup app: {}", r.error()));

    // The blinker changes the tray's icon on the main thread; the tray is built last.
    auto tray_slot = std::make_shared<StatusNotifierTray*>(nullptr);
    auto blinker = std::make_shared<TrayBlinker>(
        *shell, [tray_slot](const RgbaImage& image) { if (*tray_slot) (*tray_slot)->set_icon(image); }, *icon);
    ShellStateOptions options;
    options.service.db_path = dir / "pellora.sqlite3";
    options.service.version = kAppVersion;
    options.service.bubble_publisher = publisher;
    options.cloud_dir = dir;
    options.blinker = blinker;
    auto built = build_shell_state(std::move(options));
    if (!built) fail_start(fmt::format("Failed to setup app: {}", built.error().display()));
    std::shared_ptr<AppState> state = std::move(*built);
    shell->manage(state);
    // The tick's AI pass shows in the window as a command's does.
    state->app->set_background_ai_progress(emit_ai_progress_callback(shell));

    // Mail whose body was never fetched gets it once, in the background; the outcome is not awaited.
    state->pool->submit([app = state->app](uint64_t) { (void)app->refetch_missing_bodies_once(); });
    TickLoop ticks;
    ticks.interval_seconds = [app = state->app] { return app->poll_seconds(); };
    // The tick's summary and its failure are the service's own business: each step audits itself.
    ticks.tick = [app = state->app] {
        const auto outcome = app->background_tick_changes();
        if (self_check_enabled()) std::fprintf(stderr, "[self-check] tick ran\n");
        return changed_payload(outcome);
    };
    // The open pages read again what a pass changed (ui/README.md, "changed").
    ticks.changed = [shell](const std::string& payload) {
        (void)shell->emit("changed", payload);
        if (self_check_enabled()) std::fprintf(stderr, "[self-check] changed pushed\n");
    };
    if (auto started = start_tick_thread(std::move(ticks)); !started)
        fail_start(fmt::format("failed to spawn thread: {}", started.error()));

    StatusNotifierTray::Handlers handlers;
    handlers.activate = [shell, blinker] {
        shell->toggle_main_window();
        blinker->set_active(false);
    };
    handlers.menu_item = [shell, blinker, state](const std::string& id) {
        if (id == kTrayShowMain) {
            shell->show_main_window();
            blinker->set_active(false);
        } else if (id == kTrayHideMain) {
            shell->hide_main_window();
        } else if (id == kTrayQuit) {
            blinker->set_active(false);
            state->quitting = true;
            GtkShell::exit_now(0);
        }
    };
    std::string tray_error;
    auto tray = StatusNotifierTray::create(*icon, std::move(handlers), &tray_error);
    if (!tray) fail_start(fmt::format("Failed to setup app: tray icon: {}", tray_error));
    *tray_slot = tray.release();  // lives until the process ends
    shell->set_tray_present([tray_slot] { return (*tray_slot)->registered(); });

    if (self_check_enabled()) install_self_check(*shell, publisher);
    // An export the page offers is saved by the web process, under the program's private umask.
    shell->on_download_finished = [reported = std::move(shell->on_download_finished)](const std::string& uri) {
        if (gchar* file = g_filename_from_uri(uri.c_str(), nullptr, nullptr)) {
            (void)::chmod(file, saved_file_mode());
            g_free(file);
        }
        if (reported) reported(uri);
    };
    // The program starts in the tray; with no tray host on the desktop, it opens its window instead.
    if (!(*tray_slot)->registered()) shell->show_main_window();
    gtk_main();
    GtkShell::exit_now(0);
}

}  // namespace
}  // namespace pellora::desktop

int main(int argc, char** argv) { return pellora::desktop::run(argc, argv); }
