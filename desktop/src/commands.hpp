// The command boundary: the interface calls the back end by command name with one JSON object of named
// arguments and gets one JSON value back, or an error text. `CommandRouter` finds the command, reads its
// arguments, runs its body over the shared service and the shell's ports, and answers through a
// responder. It holds no state between calls.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "dto/codec.hpp"
#include "ports.hpp"

namespace pellora::desktop {

// Success: the reply as compact JSON text. Failure: the error text the page's call fails with.
using CommandReply = std::expected<std::string, std::string>;
using Responder = std::function<void(CommandReply)>;

// Where a command's body runs: on the window thread inside the call, or as a job on the blocking pool
// (awaited by an asynchronous task), or as an asynchronous task without blocking work.
enum class ThreadClass { Window, Blocking, Async };

struct CommandInfo {
    std::string_view name;
    ThreadClass thread_class;
};

class CommandRouter {
public:
    explicit CommandRouter(ShellPorts ports) : ports_(ports) {}

    // Registers the managed state; calls before this answer with the missing-state text.
    void manage(std::shared_ptr<AppState> state) { state_ = std::move(state); }

    // Runs the named command and answers through `respond`; false, without answering, when no command
    // has that exact name (the bridge then answers with `not_found_text`).
    bool dispatch(std::string_view name, const app::CommandPayload& payload, const Responder& respond) const;

    // The commands the router knows, in index order.
    static const std::vector<CommandInfo>& commands();
    static std::optional<ThreadClass> thread_class(std::string_view name);
    static std::string not_found_text(std::string_view name);

private:
    ShellPorts ports_;
    std::shared_ptr<AppState> state_;
};

// A calendar date "YYYY-MM-DD" with nothing after it; the parser's description of the problem otherwise.
std::expected<std::chrono::year_month_day, std::string> parse_calendar_date(std::string_view text);

// The program runs under a private umask, so that every file of its data folder is the user's alone; a
// file the user saves elsewhere gets this mode instead, what the user's own umask gives (0644 until set).
void set_saved_file_mode(unsigned mode);
unsigned saved_file_mode();

// A file name for the save dialog: path separators, control characters, direction controls and
// zero-width characters removed, then leading dots and white space, so that the name stays visible and
// reads as it is.
std::string safe_file_name(std::string_view name);

// A failure of a service operation as its reply text.
std::string err(const app::AppError& error);

// True for an absolute http or https URL, the only kinds handed to the system browser.
bool is_web_url(std::string_view url);

// Every record of a long AI operation as one "ai_progress" event; a record that cannot be written or
// emitted is dropped. The commands hand it their pass; the shell hands it the background tick's too.
app::PelApp::AiProgressCallback emit_ai_progress_callback(EventSink* events);

}  // namespace pellora::desktop
