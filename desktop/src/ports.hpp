// The shell's ports: what the commands and the bubble publisher need of the windows, the event bridge,
// the URL opener and the tray. The GTK shell implements them; tests give small recording fakes, so the
// command layer runs without a display.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pellora::desktop {

// A window-layer failure, shown to the page with its display text.
using ShellResult = std::expected<void, std::string>;

class ShellWindows {
public:
    virtual ~ShellWindows() = default;
    virtual void show_main_window() = 0;
    virtual void hide_main_window() = 0;
    // Whether the main window has the input focus; nothing when there is no main window or the
    // question fails.
    virtual std::optional<bool> main_window_focused() = 0;
    // Sizes, places and shows the bubble window, or hides it (`visible` false).
    virtual ShellResult apply_bubble_window_state(bool visible, double height) = 0;
};

// Emits a named event with a compact JSON payload to every window; callable from any thread.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual ShellResult emit(std::string_view event, std::string payload_json) = 0;
};

// Opens a URL with the desktop's default handler.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual ShellResult open(std::string_view url) = 0;
};

// Runs a job later on the main thread, which owns the windows; callable from any thread.
class MainQueue {
public:
    virtual ~MainQueue() = default;
    virtual ShellResult post(std::function<void()> job) = 0;
};

// The native save-file dialog. Called from a blocking-pool thread; it waits for the user's choice: the
// chosen path, or nothing when the user cancelled.
class SaveDialog {
public:
    virtual ~SaveDialog() = default;
    virtual std::optional<std::string> choose_save_path(const std::string& suggested_name) = 0;
};

// Switches the tray icon's blinking on or off.
class TrayBlink {
public:
    virtual ~TrayBlink() = default;
    virtual void set_active(bool active) = 0;
};

// The ports one command call may use.
struct ShellPorts {
    ShellWindows* windows = nullptr;
    EventSink* events = nullptr;
    UrlOpener* opener = nullptr;
    SaveDialog* save_dialog = nullptr;
};

}  // namespace pellora::desktop
