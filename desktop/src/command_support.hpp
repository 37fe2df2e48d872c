// What every command body shares: the call it answers, the readers of its arguments and of the managed
// state, the reply writers, and the entry that registers it. Each group of commands keeps its bodies and
// its entries in its own file; `commands.cpp` joins the groups into one table.
#pragma once

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "commands.hpp"
#include "dto/codec.hpp"
#include "service/core/pel_app.hpp"
#include "service/core/util.hpp"

namespace pellora::desktop::commands_detail {

using app::CommandPayload;
using app::read_arg;
using app::read_optional_arg;

// The work of a blocking-pool command after its arguments were read: one service call, run on the pool.
using BlockingJob = std::function<CommandReply()>;
using Prepared = std::expected<BlockingJob, std::string>;

struct Call {
    std::string_view name;
    const CommandPayload& payload;
    AppState* state;  // null until the setup step registered it
    const ShellPorts& ports;
};

// The reply of a successful body: the value's JSON text, or the writer's error when it cannot be written.
template <class T>
CommandReply write_reply(const T& value) {
    auto text = app::reply_text(value);
    if (!text) return std::unexpected(text.error().message);
    return std::move(*text);
}

inline CommandReply null_reply() { return std::string("null"); }

inline std::expected<AppState*, std::string> take_state(const Call& call) {
    if (call.state == nullptr || !call.state->app)
        return std::unexpected(
            fmt::format("managed state `state` of command `{}` is not registered with the shell", call.name));
    return call.state;
}

// Reads the managed state and runs `body` on the service, turning its failure into the `err` text.
template <class Body>
CommandReply with_app(const Call& call, Body body) {
    auto state = take_state(call);
    if (!state) return std::unexpected(state.error());
    return body(*(*state)->app);
}

template <class T>
CommandReply from_result(const app::AppResult<T>& r) {
    if (!r) return std::unexpected(err(r.error()));
    return write_reply(*r);
}

inline CommandReply from_result(const app::AppResult<void>& r) {
    if (!r) return std::unexpected(err(r.error()));
    return null_reply();
}

// Reads one required argument of the call into `out`; the failure text otherwise.
template <class T>
std::expected<T, std::string> arg(const Call& call, std::string_view key) {
    return read_arg<T>(call.name, key, call.payload);
}

// A window-thread command with one required argument: reads the state, then the argument, then calls.
template <class T, class Op>
CommandReply with_arg(const Call& call, std::string_view key, Op op) {
    auto state = take_state(call);
    if (!state) return std::unexpected(state.error());
    auto value = arg<T>(call, key);
    if (!value) return std::unexpected(value.error());
    return from_result(op(*(*state)->app, *value));
}

// A blocking-pool command: the state is read here, the service call is left to `make`, which receives a
// shared reference to the service that the job keeps for as long as it runs.
template <class Make>
Prepared prepare(const Call& call, Make make) {
    auto state = take_state(call);
    if (!state) return std::unexpected(state.error());
    return make(std::shared_ptr<app::PelApp>((*state)->app));
}

// A blocking-pool command with one required argument: the state and the argument are read here, the
// service call runs on the pool with a shared reference to the service.
template <class T, class Op>
Prepared blocking_with_arg(const Call& call, std::string_view key, Op op) {
    return prepare(call, [&](std::shared_ptr<app::PelApp> a) -> Prepared {
        auto value = arg<T>(call, key);
        if (!value) return std::unexpected(value.error());
        return BlockingJob([a, op, value = std::move(*value)] { return from_result(op(*a, value)); });
    });
}

// The sink a sync command hands the service: every progress record becomes one "sync_progress" event. A
// record that cannot be written or emitted is dropped; the sync goes on.
inline app::service::ProgressCallback emit_progress_callback(EventSink* events) {
    return std::make_shared<const std::function<void(app::SyncProgressDto)>>([events](app::SyncProgressDto record) {
        if (events == nullptr) return;
        auto text = app::reply_text(record);
        if (!text) return;
        (void)events->emit("sync_progress", std::move(*text));
    });
}

// A file the user saves where they chose: it gets the mode the user's own umask gives (saved_file_mode),
// not the private one the program runs under for its data folder.
inline std::expected<void, std::string> write_file(const std::filesystem::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    std::error_code ec;
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(saved_file_mode()),
                                 std::filesystem::perm_options::replace, ec);
    return {};
}

using Body = CommandReply (*)(const Call&);
using BlockingBody = Prepared (*)(const Call&);

// Where the job of an asynchronous command runs. The asynchronous commands without blocking work (the
// cloud sign-in and profile commands) always run on a task thread of their own.
enum class JobPlace {
    Long,       // the blocking pool's long lane: network, mail and model work
    Short,      // the blocking pool's short lane: the interface's own store reads
    OwnThread,  // a task thread of its own: the job waits for the user or a peer before its work
};

struct Entry {
    CommandInfo info;
    Body body = nullptr;
    BlockingBody blocking = nullptr;
    std::string_view join_word = {};  // blocking-pool commands: the word of the join-failure text
    JobPlace place = JobPlace::Long;
};

constexpr auto W = ThreadClass::Window;
constexpr auto B = ThreadClass::Blocking;

// The entries of each group of commands, in index order within the group.
std::vector<Entry> chat_command_entries();
std::vector<Entry> agent_command_entries();
std::vector<Entry> authoring_command_entries();
std::vector<Entry> ai_command_entries();
std::vector<Entry> cloud_command_entries();

}  // namespace pellora::desktop::commands_detail
