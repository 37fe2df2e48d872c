#include "commands.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "dto/settings.hpp"
#include "dto/snapshot.hpp"

namespace pellora::desktop {
namespace {

using app::CommandPayload;
using app::read_arg;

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

CommandReply null_reply() { return std::string("null"); }

std::expected<AppState*, std::string> take_state(const Call& call) {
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

// ---- settings, channels and audit

CommandReply cmd_settings(const Call& call) {
    return with_app(call, [](app::PelApp& a) { return write_reply(a.settings()); });
}

CommandReply cmd_update_settings(const Call& call) {
    auto state = take_state(call);
    if (!state) return std::unexpected(state.error());
    auto input = read_arg<app::SettingsUpdateDto>(call.name, "input", call.payload);
    if (!input) return std::unexpected(input.error());
    return from_result((*state)->app->update_settings(*input));
}

CommandReply cmd_set_cloud_on(const Call& call) {
    auto state = take_state(call);
    if (!state) return std::unexpected(state.error());
    auto value = read_arg<bool>(call.name, "value", call.payload);
    if (!value) return std::unexpected(value.error());
    return from_result((*state)->app->set_cloud_on(*value));
}

CommandReply cmd_list_channels(const Call& call) {
    return with_app(call, [](app::PelApp& a) { return write_reply(a.channel_list()); });
}

CommandReply cmd_list_audit(const Call& call) {
    return with_app(call, [](app::PelApp& a) { return write_reply(a.list_audit()); });
}

CommandReply cmd_toggle_todo(const Call& call) {
    auto state = take_state(call);
    if (!state) return std::unexpected(state.error());
    auto id = read_arg<std::string>(call.name, "id", call.payload);
    if (!id) return std::unexpected(id.error());
    return from_result((*state)->app->toggle_todo(*id));
}

// ---- AI runtime

CommandReply cmd_ai_runtime_status(const Call& call) {
    return with_app(call, [](app::PelApp& a) { return from_result(a.ai_runtime_status()); });
}

// Waits on the model endpoint on the window thread, as the interface expects of this probe.
CommandReply cmd_ai_diagnostic_probe(const Call& call) {
    return with_app(call, [](app::PelApp& a) { return from_result(a.ai_diagnostic_probe()); });
}

// ---- bubble window

CommandReply cmd_set_bubble_window_state(const Call& call) {
    auto state = take_state(call);
    if (!state) return std::unexpected(state.error());
    auto visible = read_arg<bool>(call.name, "visible", call.payload);
    if (!visible) return std::unexpected(visible.error());
    auto height = read_arg<double>(call.name, "height", call.payload);
    if (!height) return std::unexpected(height.error());
    auto stack_count = read_arg<uint32_t>(call.name, "stackCount", call.payload);
    if (!stack_count) return std::unexpected(stack_count.error());

    if (call.ports.windows != nullptr) {
        if (auto r = call.ports.windows->apply_bubble_window_state(*visible, *height); !r)
            return std::unexpected(r.error());
    }
    // A missing main window, or one that cannot say, counts as unfocused.
    std::optional<bool> focused = call.ports.windows ? call.ports.windows->main_window_focused() : std::nullopt;
    const bool main_unfocused = !focused.value_or(false);
    if ((*state)->blinker) (*state)->blinker->set_active(*stack_count != 0 && main_unfocused);
    return null_reply();
}

// ---- shell-only commands

CommandReply cmd_open_external_url(const Call& call) {
    auto url = read_arg<std::string>(call.name, "url", call.payload);
    if (!url) return std::unexpected(url.error());
    // Only web addresses leave the application; a file, script or custom-scheme URL from the page is not
    // handed to the desktop's opener.
    if (!is_web_url(*url)) return std::unexpected(std::string("只能在浏览器中打开 http 或 https 链接"));
    if (call.ports.opener == nullptr) return std::unexpected(std::string("no URL opener is available"));
    if (auto r = call.ports.opener->open(*url); !r) return std::unexpected(r.error());
    return null_reply();
}

CommandReply cmd_open_devtools(const Call&) {
    return std::unexpected(std::string("devtools 未启用：开发者工具只在调试构建中可用"));
}

using Body = CommandReply (*)(const Call&);

struct Entry {
    CommandInfo info;
    Body body;
};

const std::vector<Entry>& entries() {
    static const std::vector<Entry> table = {
        {{"cmd_set_bubble_window_state", ThreadClass::Window}, cmd_set_bubble_window_state},
        {{"cmd_open_external_url", ThreadClass::Window}, cmd_open_external_url},
        {{"cmd_open_devtools", ThreadClass::Window}, cmd_open_devtools},
        {{"cmd_ai_runtime_status", ThreadClass::Window}, cmd_ai_runtime_status},
        {{"cmd_ai_diagnostic_probe", ThreadClass::Window}, cmd_ai_diagnostic_probe},
        {{"cmd_toggle_todo", ThreadClass::Window}, cmd_toggle_todo},
        {{"cmd_settings", ThreadClass::Window}, cmd_settings},
        {{"cmd_update_settings", ThreadClass::Window}, cmd_update_settings},
        {{"cmd_set_cloud_on", ThreadClass::Window}, cmd_set_cloud_on},
        {{"cmd_list_channels", ThreadClass::Window}, cmd_list_channels},
        {{"cmd_list_audit", ThreadClass::Window}, cmd_list_audit},
    };
    return table;
}

const Entry* find_entry(std::string_view name) {
    const auto& table = entries();
    auto it = std::find_if(table.begin(), table.end(), [&](const Entry& e) { return e.info.name == name; });
    return it == table.end() ? nullptr : &*it;
}

}  // namespace

std::string err(const app::AppError& error) { return error.display(); }

bool is_web_url(std::string_view url) {
    auto lower_prefix = [&](std::string_view prefix) {
        if (url.size() <= prefix.size()) return false;
        for (size_t i = 0; i < prefix.size(); ++i) {
            char c = url[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != prefix[i]) return false;
        }
        return true;
    };
    return lower_prefix("http://") || lower_prefix("https://");
}

const std::vector<CommandInfo>& CommandRouter::commands() {
    static const std::vector<CommandInfo> infos = [] {
        std::vector<CommandInfo> out;
        for (const auto& e : entries()) out.push_back(e.info);
        return out;
    }();
    return infos;
}

std::optional<ThreadClass> CommandRouter::thread_class(std::string_view name) {
    const Entry* e = find_entry(name);
    if (e == nullptr) return std::nullopt;
    return e->info.thread_class;
}

std::string CommandRouter::not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

bool CommandRouter::dispatch(std::string_view name, const CommandPayload& payload, const Responder& respond) const {
    const Entry* entry = find_entry(name);
    if (entry == nullptr) return false;
    const Call call{entry->info.name, payload, state_.get(), ports_};
    CommandReply reply;
    // A library exception inside a body must not end the process; the page sees it as the call's failure.
    try {
        reply = entry->body(call);
    } catch (const std::exception& e) {
        reply = std::unexpected(fmt::format("任务执行失败：{}", e.what()));
    }
    respond(std::move(reply));
    return true;
}

}  // namespace pellora::desktop
