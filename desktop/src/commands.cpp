/*
 * Implements the commands the interface calls by name, plus the helpers for file names, dates and
 * URLs they use. A call enters through `CommandRouter::dispatch`, which looks the name up in a
 * table built once and then takes one of two paths. A body runs inside the call and answers before
 * dispatch returns. A blocking handler only checks its arguments and returns a job, which then
 * goes to a task thread or to a lane of the blocking pool. The managed state must be registered
 * before commands that need the service can succeed, and failures after the lookup reach the page
 * as error text.
 */
#include "commands.hpp"

#include "command_support.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "blocking_pool.hpp"
#include "link_policy.hpp"
#include "dto/dashboard.hpp"
#include "dto/mailboxes.hpp"
#include "dto/outgoing.hpp"
#include "dto/settings.hpp"
#include "dto/snapshot.hpp"
#include "service/core/util.hpp"
#include "service/mail/imap_fetch.hpp"
#include "text.hpp"

namespace pellora::desktop {

using namespace commands_detail;

namespace {

// Characters that change how a name reads without showing: the direction marks, embeddings, overrides
// and isolates ("invoice\u202Efdp.exe" shows as "invoiceexe.pdf"), the zero-width ones, soft hyphens, tag
// characters, and the blank fillers that pass for letters (Hangul fillers, the blank braille pattern) and
// pad a name until its extension is cut off. The page's name filter drops the same ones.
bool is_invisible_format(char32_t c) {
    // No code point is both here and in `is_spacing`: the ranges end just short of U+202F and
    // begin just after U+200A, both of which are spaces. Keep the two sets apart, since
    // `safe_file_name` asks this one first and a shared character would vanish instead of becoming
    // a space.
    return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 ||
           (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x206F) || c == 0x2800 || c == 0x3164 || c == 0xFEFF || c == 0xFFA0 ||
           (c >= 0xE0000 && c <= 0xE007F);
}

// Spaces of any width and the line and paragraph separators: a run of them becomes one space, so that no
// padding pushes the rest of a name out of sight.
bool is_spacing(char32_t c) {
    // Tab and line feed are not listed, because `safe_file_name` drops everything below 0x20
    // before it asks: "a", tab, "b" becomes "ab", not "a b".
    return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

namespace {
// Atomic, so that one thread may set the mode while another reads it, without a lock.
std::atomic<unsigned> g_saved_file_mode{0644};
}  // namespace

// The mask keeps only the read and write bits, so a saved file never becomes executable through
// this mode: 0755 is stored as 0644.
void set_saved_file_mode(unsigned mode) { g_saved_file_mode = mode & 0666; }
unsigned saved_file_mode() { return g_saved_file_mode; }

// Works in two passes: the first filters and collapses characters into `out`, the second cuts dots
// and white space off the front. The result can be empty, for instance for "..." or a name made
// only of dropped characters, and trailing spaces or dots stay.
std::string safe_file_name(std::string_view name) {
    std::string out;
    // The loop header has no increment: `decode_utf8` takes `pos` by reference and moves it past
    // the character it read.
    for (size_t pos = 0; pos < name.size();) {
        const char32_t c = core::text::decode_utf8(name, pos);
        // Covers both separators whatever the platform, the control characters below 0x20, and
        // 0x7F to 0x9F. They are removed without a replacement, so "a/b" becomes "ab".
        if (c == '/' || c == '\\' || c < 0x20 || (c >= 0x7f && c < 0xa0) || is_invisible_format(c)) continue;
        if (is_spacing(c)) {
            // Looks at the output, not at the previous input character, so spaces with a dropped
            // character between them still merge: "a", U+3000, U+200B, space, "b" gives "a b".
            if (!out.ends_with(' ')) out += ' ';
            continue;
        }
        core::text::append_utf8(out, c);
    }
    // Leading dots and white space go too: "../../.bashrc" must not become a hidden ".....bashrc", and a
    // name of dots alone would point at a directory.
    std::string_view visible = out;
    // Dots and white space can alternate, so one cut is not enough. For ". .a" the first turn
    // leaves " .a", the second leaves "a", and the third removes no dot and ends the loop. By then
    // the white space is gone too, since `visible` was taken from the trimmed view.
    while (!visible.empty()) {
        const std::string_view trimmed = core::text::trim_start(visible);
        const size_t dots = trimmed.find_first_not_of('.');
        // With nothing but dots left, `find_first_not_of` gives npos; the whole length is cut
        // instead, which leaves an empty view and ends the loop.
        visible = trimmed.substr(dots == std::string_view::npos ? trimmed.size() : dots);
        if (visible.size() == trimmed.size()) break;
    }
    // `visible` points into the local `out`, so the result must be a copy.
    return std::string(visible);
}

// Reads from left to right with one shared position and stops at the first problem. Leading zeros
// are not required: "2024-1-5" is accepted as 5 January 2024. The error texts are English
// fragments that `cmd_sync_mailbox_since` sets into its own message.
std::expected<std::chrono::year_month_day, std::string> parse_calendar_date(std::string_view text) {
    // Year, month and day as digits joined by hyphens, and nothing after them.
    size_t pos = 0;
    // Takes from one up to `max_digits` digits at `pos` and leaves `pos` on the first character it
    // did not take. The end of the text and a character that is not a digit give different errors.
    auto number = [&](size_t max_digits) -> std::expected<int, std::string> {
        if (pos >= text.size()) return std::unexpected(std::string("premature end of input"));
        size_t start = pos;
        // The cast matters: `std::isdigit` is undefined for negative values, which the bytes of
        // non-ASCII text can be where char is signed.
        while (pos < text.size() && pos - start < max_digits && std::isdigit(static_cast<unsigned char>(text[pos])))
            ++pos;
        if (pos == start) return std::unexpected(std::string("input contains invalid characters"));
        // `std::stoi` cannot throw here, since there is at least one digit and at most four.
        return std::stoi(std::string(text.substr(start, pos - start)));
    };
    // Consumes exactly one hyphen. It also catches a number that is too long: in "20245-01-01" the
    // year stops after "2024" and the "5" is refused here.
    auto hyphen = [&]() -> std::expected<void, std::string> {
        if (pos >= text.size()) return std::unexpected(std::string("premature end of input"));
        if (text[pos] != '-') return std::unexpected(std::string("input contains invalid characters"));
        ++pos;
        return {};
    };
    auto year = number(4);
    if (!year) return std::unexpected(year.error());
    if (auto h = hyphen(); !h) return std::unexpected(h.error());
    auto month = number(2);
    if (!month) return std::unexpected(month.error());
    if (auto h = hyphen(); !h) return std::unexpected(h.error());
    auto day = number(2);
    if (!day) return std::unexpected(day.error());
    // The day has no hyphen after it to catch a surplus digit, so "2024-01-011" is refused by this
    // test.
    if (pos != text.size()) return std::unexpected(std::string("trailing input"));
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // The digits alone do not make a date. `ok()` refuses month 0 or 13, day 0, and days the month
    // does not have, such as 2024-02-30, while 2024-02-29 passes because 2024 is a leap year.
    if (!date.ok()) return std::unexpected(std::string("input is out of range"));
    return date;
}

namespace {

// ---- snapshot and mailbox sync

Prepared cmd_snapshot(const Call& call) {
    return prepare(call, [](std::shared_ptr<app::PelApp> a) -> Prepared {
        // The job holds its own shared pointer to the application object, which keeps the object
        // alive until the job is done.
        return BlockingJob([a] { return from_result(a->snapshot()); });
    });
}

Prepared cmd_sync_all_mailboxes(const Call& call) {
    // The job keeps this raw pointer, so the event sink has to outlive every job that was given
    // it.
    EventSink* events = call.ports.events;
    return prepare(call, [events](std::shared_ptr<app::PelApp> a) -> Prepared {
        return BlockingJob([a, events] {
            return from_result(a->sync_all_mailboxes_with_progress(emit_progress_callback(events)));
        });
    });
}

Prepared cmd_sync_mailbox_account(const Call& call) {
    EventSink* events = call.ports.events;
    // The outer lambda may capture by reference because it reads its arguments while the call is
    // being prepared. The job inside may run after `call` is gone, so it takes copies of the
    // pointer, the sink and the id.
    return prepare(call, [&](std::shared_ptr<app::PelApp> a) -> Prepared {
        auto id = arg<std::string>(call, "id");
        if (!id) return std::unexpected(id.error());
        return BlockingJob([a, events, id = *id] {
            return from_result(a->sync_mailbox_account_with_progress(id, emit_progress_callback(events)));
        });
    });
}

Prepared cmd_sync_mailbox_since(const Call& call) {
    EventSink* events = call.ports.events;
    return prepare(call, [&](std::shared_ptr<app::PelApp> a) -> Prepared {
        auto id = arg<std::string>(call, "id");
        if (!id) return std::unexpected(id.error());
        auto since = arg<std::string>(call, "since");
        if (!since) return std::unexpected(since.error());
        // The date is parsed before a job exists, so a bad one is answered at once and takes no
        // place in the pool.
        auto date = parse_calendar_date(*since);
        if (!date) return std::unexpected(fmt::format("日期格式无效：{}（需要 YYYY-MM-DD）", date.error()));
        return BlockingJob([a, events, id = *id, date = *date] {
            return from_result(a->sync_mailbox_account_since(id, date, emit_progress_callback(events)));
        });
    });
}

// The one-argument form of the pattern above: the id is read first, and the lambda is what the job
// runs.
Prepared cmd_refetch_mailbox_bodies(const Call& call) {
    return blocking_with_arg<std::string>(call, "id", [](app::PelApp& a, const auto& id) {
        return a.refetch_mailbox_bodies(id);
    });
}

// ---- mailbox accounts

CommandReply cmd_add_mailbox_account(const Call& call) {
    // Has no job: dispatch runs this body inside the call, so the calling thread waits until the
    // service returns.
    return with_arg<app::MailboxDraftDto>(call, "draft", [](app::PelApp& a, const auto& d) {
        return a.add_mailbox_account(d);
    });
}

CommandReply cmd_update_mailbox_account(const Call& call) {
    return with_arg<app::MailboxUpdateDto>(call, "input", [](app::PelApp& a, const auto& in) {
        return a.update_mailbox_account(in);
    });
}

CommandReply cmd_delete_mailbox_account(const Call& call) {
    return with_arg<std::string>(call, "id", [](app::PelApp& a, const auto& id) { return a.delete_mailbox_account(id); });
}

CommandReply cmd_toggle_mailbox_account(const Call& call) {
    return with_arg<std::string>(call, "id", [](app::PelApp& a, const auto& id) { return a.toggle_mailbox_account(id); });
}

CommandReply cmd_clear_mailbox_cache(const Call& call) {
    return with_arg<std::string>(call, "id", [](app::PelApp& a, const auto& id) { return a.clear_mailbox_cache(id); });
}

// ---- bodies and attachments

Prepared cmd_reveal_event_body(const Call& call) {
    return blocking_with_arg<std::string>(call, "eventId", [](app::PelApp& a, const auto& id) {
        return a.reveal_event_body(id);
    });
}

// Answers with the attachment itself as the reply value; `cmd_save_attachment` fetches the raw
// bytes instead and writes them to disk.
Prepared cmd_fetch_attachment(const Call& call) {
    return prepare(call, [&](std::shared_ptr<app::PelApp> a) -> Prepared {
        auto id = arg<std::string>(call, "eventId");
        if (!id) return std::unexpected(id.error());
        auto part = arg<std::string>(call, "partPath");
        if (!part) return std::unexpected(part.error());
        return BlockingJob([a, id = *id, part = *part] { return from_result(a->fetch_attachment(id, part)); });
    });
}

// The user picks where a file named after `suggested` goes; then `content` gives its bytes (or the error
// to answer), written there. Null when the user cancels; the path once the file is written.
template <class Content>
CommandReply save_where_chosen(SaveDialog* dialog, const std::string& suggested, Content content) {
    if (dialog == nullptr) return std::unexpected(std::string("no save dialog is available"));
    // The suggested name comes from the page, so it is filtered before the dialog shows it. The
    // path that comes back is the user's choice and is not filtered again, only checked for its
    // form.
    auto chosen = dialog->choose_save_path(safe_file_name(suggested));
    // Cancelling is a successful call with a null value, so the page can tell it from an error.
    if (!chosen) return null_reply();
    const std::filesystem::path path(*chosen);
    // An empty path, a relative one and one that ends in a separator, such as "/home/u/", are
    // refused. A relative path would depend on the working directory of the process, and the last
    // kind names no file.
    if (chosen->empty() || !path.is_absolute() || !path.has_filename())
        return std::unexpected(fmt::format("保存路径非法：{}", *chosen));
    // Called only now, so a cancelled dialog costs no fetch or export, and a failure here returns
    // before the target file is touched.
    auto data = content();
    if (!data) return std::unexpected(data.error());
    if (auto w = write_file(path, *data); !w) return std::unexpected(fmt::format("写入文件失败：{}", w.error()));
    return write_reply(path.string());
}

// The user picks where the attachment goes; then its bytes are fetched and written there. The dialog may
// stay open for as long as the user likes, so the job runs on a task thread of its own, not on the pool.
Prepared cmd_save_attachment(const Call& call) {
    // Read while preparing, since the job cannot use `call`. It may be null: `save_where_chosen`
    // turns that into an error reply. When it is not null, the dialog has to live until the job
    // ends.
    SaveDialog* dialog = call.ports.save_dialog;
    return prepare(call, [&](std::shared_ptr<app::PelApp> a) -> Prepared {
        auto id = arg<std::string>(call, "eventId");
        if (!id) return std::unexpected(id.error());
        auto part = arg<std::string>(call, "partPath");
        if (!part) return std::unexpected(part.error());
        auto suggested = arg<std::string>(call, "suggestedFilename");
        if (!suggested) return std::unexpected(suggested.error());
        return BlockingJob([a, dialog, id = *id, part = *part, suggested = *suggested]() -> CommandReply {
            // Capturing by reference is fine at this level, because `save_where_chosen` calls the
            // lambda before it returns and does not keep it.
            return save_where_chosen(dialog, suggested, [&]() -> std::expected<std::string, std::string> {
                auto fetched = a->fetch_attachment_raw(id, part);
                if (!fetched) return std::unexpected(err(fetched.error()));
                // The explicit move avoids copying a whole attachment; a member of a local object
                // is not moved by itself on return.
                return std::move(fetched->data);
            });
        });
    });
}

// ---- outgoing mail

CommandReply cmd_save_outgoing_draft(const Call& call) {
    return with_arg<app::OutgoingDraftInputDto>(call, "input", [](app::PelApp& a, const auto& in) {
        return a.save_outgoing_draft(in);
    });
}

CommandReply cmd_list_outgoing_messages(const Call& call) {
    auto state = take_state(call);
    if (!state) return std::unexpected(state.error());
    // Read with the optional reader, unlike the required ids of the other commands. A filter that
    // cannot be read still ends the call before the service is asked.
    auto filter = read_optional_arg<std::string>(call.name, "filter", call.payload);
    if (!filter) return std::unexpected(filter.error());
    return from_result((*state)->app->list_outgoing_messages(*filter));
}

CommandReply cmd_get_outgoing_message(const Call& call) {
    return with_arg<std::string>(call, "id", [](app::PelApp& a, const auto& id) { return a.get_outgoing_message(id); });
}

CommandReply cmd_delete_outgoing_message(const Call& call) {
    return with_arg<std::string>(call, "id", [](app::PelApp& a, const auto& id) { return a.delete_outgoing_message(id); });
}

Prepared cmd_send_outgoing_message(const Call& call) {
    return blocking_with_arg<std::string>(call, "id", [](app::PelApp& a, const auto& id) {
        return a.send_outgoing_message(id);
    });
}

Prepared cmd_generate_reply_draft(const Call& call) {
    return blocking_with_arg<app::GenerateReplyRequestDto>(call, "request", [](app::PelApp& a, const auto& request) {
        return a.generate_reply_draft(request);
    });
}

// ---- channels, notifications and dashboard

CommandReply cmd_toggle_channel(const Call& call) {
    return with_arg<std::string>(call, "id", [](app::PelApp& a, const auto& id) { return a.toggle_channel(id); });
}

CommandReply cmd_send_test_delivery(const Call& call) {
    return with_app(call, [](app::PelApp& a) { return from_result(a.send_test_delivery()); });
}

CommandReply cmd_retry_notification(const Call& call) {
    return with_arg<std::string>(call, "id", [](app::PelApp& a, const auto& id) { return a.retry_notification(id); });
}

CommandReply cmd_list_notification_events(const Call& call) {
    return with_arg<std::string>(call, "eventId", [](app::PelApp& a, const auto& id) {
        return a.list_notification_events_for_event(id);
    });
}

CommandReply cmd_get_dashboard_overview(const Call& call) {
    return with_app(call, [](app::PelApp& a) { return from_result(a.dashboard_overview()); });
}

// The state is looked up before the arguments, so a call made before `manage` fails on the missing
// state even when its arguments are wrong too. After that the first argument that cannot be read
// decides the error text.
CommandReply cmd_get_dashboard_trend(const Call& call) {
    auto state = take_state(call);
    if (!state) return std::unexpected(state.error());
    auto metric = arg<std::string>(call, "metricId");
    if (!metric) return std::unexpected(metric.error());
    auto range = arg<std::string>(call, "range");
    if (!range) return std::unexpected(range.error());
    return from_result((*state)->app->dashboard_trend(*metric, *range));
}

CommandReply cmd_get_dashboard_breakdown(const Call& call) {
    auto state = take_state(call);
    if (!state) return std::unexpected(state.error());
    auto metric = arg<std::string>(call, "metricId");
    if (!metric) return std::unexpected(metric.error());
    auto range = arg<std::string>(call, "range");
    if (!range) return std::unexpected(range.error());
    auto dimension = arg<std::string>(call, "dimension");
    if (!dimension) return std::unexpected(dimension.error());
    return from_result((*state)->app->dashboard_breakdown(*metric, *range, *dimension));
}

CommandReply cmd_export_dashboard_csv(const Call& call) {
    // Returns the CSV text to the page and writes no file, which is the work of
    // `cmd_save_dashboard_csv`.
    return with_arg<std::string>(call, "range", [](app::PelApp& a, const auto& r) { return a.export_dashboard_csv(r); });
}

// The dashboard's CSV written where the user picks: the path once the file is written, null when the
// user cancels the dialog, so that the page says it was exported only when it was. The text starts with
// a byte-order mark, for spreadsheet programs.
Prepared cmd_save_dashboard_csv(const Call& call) {
    SaveDialog* dialog = call.ports.save_dialog;
    return prepare(call, [&](std::shared_ptr<app::PelApp> a) -> Prepared {
        auto range = arg<std::string>(call, "range");
        if (!range) return std::unexpected(range.error());
        auto suggested = arg<std::string>(call, "suggestedFilename");
        if (!suggested) return std::unexpected(suggested.error());
        // The export runs inside this job after the dialog closes, so the figures are those of the
        // moment the user confirmed, not of the click that opened the dialog.
        return BlockingJob([a, dialog, range = *range, suggested = *suggested]() -> CommandReply {
            return save_where_chosen(dialog, suggested, [&]() -> std::expected<std::string, std::string> {
                auto text = a->export_dashboard_csv(range);
                if (!text) return std::unexpected(err(text.error()));
                // Added only for the file; `cmd_export_dashboard_csv` passes the text on without
                // these three bytes.
                return "\xEF\xBB\xBF" + *text;
            });
        });
    });
}

// ---- settings, channels and audit

CommandReply cmd_settings(const Call& call) {
    // The value is encoded directly with `write_reply`, whereas service calls that can fail go
    // through `from_result`, which also handles their error.
    return with_app(call, [](app::PelApp& a) { return write_reply(a.settings()); });
}

CommandReply cmd_update_settings(const Call& call) {
    return with_arg<app::SettingsUpdateDto>(call, "input", [](app::PelApp& a, const auto& in) {
        return a.update_settings(in);
    });
}

CommandReply cmd_set_cloud_on(const Call& call) {
    return with_arg<bool>(call, "value", [](app::PelApp& a, bool on) { return a.set_cloud_on(on); });
}

CommandReply cmd_list_channels(const Call& call) {
    return with_app(call, [](app::PelApp& a) { return write_reply(a.channels()); });
}

CommandReply cmd_list_audit(const Call& call) {
    return with_app(call, [](app::PelApp& a) { return write_reply(a.list_audit()); });
}

// A busy day holds thousands of entries: its pages are read on the pool's short lane, beside the snapshot.
Prepared cmd_list_audit_page(const Call& call) {
    return blocking_with_arg<app::AuditPageQuery>(call, "query",
                                                  [](app::PelApp& a, const auto& q) { return a.audit_page(q); });
}

// A burst leaves hundreds of reminders: the delivery list reads them page by page, on the short lane.
Prepared cmd_list_notify_history_page(const Call& call) {
    return blocking_with_arg<app::NotifyHistoryPageQuery>(
        call, "query", [](app::PelApp& a, const auto& q) { return a.notify_history_page(q); });
}

CommandReply cmd_toggle_todo(const Call& call) {
    return with_arg<std::string>(call, "id", [](app::PelApp& a, const auto& id) { return a.toggle_todo(id); });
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
    // All three arguments are read before anything changes, so a bad `stackCount` does not leave
    // the window resized with the blinker still in its old state.
    auto state = take_state(call);
    if (!state) return std::unexpected(state.error());
    auto visible = read_arg<bool>(call.name, "visible", call.payload);
    if (!visible) return std::unexpected(visible.error());
    auto height = read_arg<double>(call.name, "height", call.payload);
    if (!height) return std::unexpected(height.error());
    auto stack_count = read_arg<uint32_t>(call.name, "stackCount", call.payload);
    if (!stack_count) return std::unexpected(stack_count.error());

    // Without a window port this step is skipped and the call still succeeds. When the port
    // reports a failure the call ends here, and the blinker keeps its previous state.
    if (call.ports.windows != nullptr) {
        if (auto r = call.ports.windows->apply_bubble_window_state(*visible, *height); !r)
            return std::unexpected(r.error());
    }
    // A missing main window, or one that cannot say, counts as unfocused.
    std::optional<bool> focused = call.ports.windows ? call.ports.windows->main_window_focused() : std::nullopt;
    const bool main_unfocused = !focused.value_or(false);
    // Blinks only while something is stacked and the main window lacks focus: a count of 3 with
    // the main window focused turns it off, 3 unfocused turns it on, and 0 turns it off either
    // way. Each call sets the state afresh, so the page has to call again when the count changes.
    if ((*state)->blinker) (*state)->blinker->set_active(*stack_count != 0 && main_unfocused);
    return null_reply();
}

// ---- shell-only commands

CommandReply cmd_open_external_url(const Call& call) {
    // Needs no managed state, so this command also works before `manage` has been called.
    auto url = read_arg<std::string>(call.name, "url", call.payload);
    if (!url) return std::unexpected(url.error());
    // Only web and mail addresses leave the application, a mail address with no more than a mail program
    // may be given; a file, script or custom-scheme URL from the page is not handed to the desktop's opener.
    const auto to_open = external_url_to_open(*url);
    if (!to_open) return std::unexpected(std::string("只能在浏览器中打开 http 或 https 链接"));
    if (call.ports.opener == nullptr) return std::unexpected(std::string("no URL opener is available"));
    // The opener receives the address the link policy returned, not the text the page sent; keep
    // it so, since the two may differ.
    if (auto r = call.ports.opener->open(*to_open); !r) return std::unexpected(r.error());
    return null_reply();
}

// Ignores its payload and always fails. Because the name is in the table, the page gets this
// explanation rather than the not-found text.
CommandReply cmd_open_devtools(const Call&) {
    return std::unexpected(std::string("devtools 未启用：开发者工具只在调试构建中可用"));
}

// A command that runs inside the call fills the second field. One that hands out a job leaves that
// field null and fills the third, followed by its word for messages and, where needed, its place.
// Dispatch chooses the path by whether the third field is set, so a new command must put its
// function in the field that matches its return type.
std::vector<Entry> service_command_entries() {
    return {
        {{"cmd_snapshot", B}, nullptr, cmd_snapshot, "快照", JobPlace::Short},
        {{"cmd_sync_all_mailboxes", B}, nullptr, cmd_sync_all_mailboxes, "同步"},
        {{"cmd_sync_mailbox_account", B}, nullptr, cmd_sync_mailbox_account, "同步"},
        {{"cmd_sync_mailbox_since", B}, nullptr, cmd_sync_mailbox_since, "同步"},
        {{"cmd_refetch_mailbox_bodies", B}, nullptr, cmd_refetch_mailbox_bodies, "正文补抓"},
        {{"cmd_add_mailbox_account", W}, cmd_add_mailbox_account},
        {{"cmd_update_mailbox_account", W}, cmd_update_mailbox_account},
        {{"cmd_delete_mailbox_account", W}, cmd_delete_mailbox_account},
        {{"cmd_toggle_mailbox_account", W}, cmd_toggle_mailbox_account},
        {{"cmd_clear_mailbox_cache", W}, cmd_clear_mailbox_cache},
        {{"cmd_reveal_event_body", B}, nullptr, cmd_reveal_event_body, "正文授权读取"},
        {{"cmd_fetch_attachment", B}, nullptr, cmd_fetch_attachment, "附件下载"},
        {{"cmd_save_attachment", B}, nullptr, cmd_save_attachment, "附件保存", JobPlace::OwnThread},
        {{"cmd_generate_reply_draft", B}, nullptr, cmd_generate_reply_draft, "AI 起草"},
        {{"cmd_save_outgoing_draft", W}, cmd_save_outgoing_draft},
        {{"cmd_send_outgoing_message", B}, nullptr, cmd_send_outgoing_message, "发送"},
        {{"cmd_list_outgoing_messages", W}, cmd_list_outgoing_messages},
        {{"cmd_get_outgoing_message", W}, cmd_get_outgoing_message},
        {{"cmd_delete_outgoing_message", W}, cmd_delete_outgoing_message},
        {{"cmd_toggle_channel", W}, cmd_toggle_channel},
        {{"cmd_send_test_delivery", W}, cmd_send_test_delivery},
        {{"cmd_retry_notification", W}, cmd_retry_notification},
        {{"cmd_list_notification_events", W}, cmd_list_notification_events},
        {{"cmd_get_dashboard_overview", W}, cmd_get_dashboard_overview},
        {{"cmd_get_dashboard_trend", W}, cmd_get_dashboard_trend},
        {{"cmd_get_dashboard_breakdown", W}, cmd_get_dashboard_breakdown},
        {{"cmd_export_dashboard_csv", W}, cmd_export_dashboard_csv},
        {{"cmd_save_dashboard_csv", B}, nullptr, cmd_save_dashboard_csv, "导出价值看板", JobPlace::OwnThread},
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
        {{"cmd_list_audit_page", ThreadClass::Blocking}, nullptr, cmd_list_audit_page, "审计日志", JobPlace::Short},
        {{"cmd_list_notify_history_page", ThreadClass::Blocking}, nullptr, cmd_list_notify_history_page, "投递记录",
         JobPlace::Short},
    };
}

// The table is built on first use, which C++ makes safe across threads, and never changes
// afterwards. Pointers from `find_entry` therefore stay valid for as long as the table does.
const std::vector<Entry>& entries() {
    static const std::vector<Entry> table = [] {
        std::vector<Entry> all = service_command_entries();
        // The groups are plain functions of one signature, called in this order. The order is
        // visible outside, because `CommandRouter::commands` lists the entries as they stand here.
        for (auto group : {chat_command_entries, agent_command_entries, authoring_command_entries,
                           ai_command_entries, cloud_command_entries}) {
            auto more = group();
            all.insert(all.end(), more.begin(), more.end());
        }
        return all;
    }();
    return table;
}

// An exact, case-sensitive search from the front that gives null for an unknown name. Nothing
// rejects duplicates: if two groups used the same name, the earlier entry would win and the later
// one could not be reached.
const Entry* find_entry(std::string_view name) {
    const auto& table = entries();
    auto it = std::find_if(table.begin(), table.end(), [&](const Entry& e) { return e.info.name == name; });
    return it == table.end() ? nullptr : &*it;
}

}  // namespace

std::string err(const app::AppError& error) {
    // The page gets the Chinese sentence; the engine's own wording is kept here for whoever reads the log.
    if (error.kind() == app::AppError::Kind::Core) std::fprintf(stderr, "[command] %s\n", error.display().c_str());
    return error.user_text();
}

// Tests the scheme only and does not parse the rest, so true does not mean that the host is valid.
// A leading space makes it false.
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

// Copies the public part of each entry once; handlers and places stay private to the table.
const std::vector<CommandInfo>& CommandRouter::commands() {
    static const std::vector<CommandInfo> infos = [] {
        std::vector<CommandInfo> out;
        for (const auto& e : entries()) out.push_back(e.info);
        return out;
    }();
    return infos;
}

// Empty for an unknown name, which is the same case in which `dispatch` returns false.
std::optional<ThreadClass> CommandRouter::thread_class(std::string_view name) {
    const Entry* e = find_entry(name);
    if (e == nullptr) return std::nullopt;
    return e->info.thread_class;
}

std::string CommandRouter::not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

// False means that no such command exists and `respond` was not used, so the caller has to answer.
// True means the call was taken: a body has already answered by then, while a job may answer
// later, so `respond` must be usable after this returns and from wherever the job runner calls it.
bool CommandRouter::dispatch(std::string_view name, const CommandPayload& payload, const Responder& respond) const {
    const Entry* entry = find_entry(name);
    if (entry == nullptr) return false;
    // Takes the name from the table rather than from the parameter, whose text belongs to the
    // caller.
    const Call call{entry->info.name, payload, state_.get(), ports_};
    if (entry->blocking != nullptr) {
        Prepared job;
        try {
            // Only the preparation runs here, on the calling thread. The job it returns starts
            // later, outside this try, so exceptions thrown by the job are not caught by it.
            job = entry->blocking(call);
        } catch (const std::exception& e) {
            job = std::unexpected(fmt::format("任务执行失败：{}", e.what()));
        }
        // A missing state, a bad argument or an exception during preparation ends here with an
        // immediate answer, and nothing is queued.
        if (!job) {
            respond(std::unexpected(std::move(job.error())));
            return true;
        }
        // An Async command gets a thread of its own whatever its entry says; for the others the
        // entry's place decides. `cmd_save_attachment` thus goes to the task runtime and
        // `cmd_snapshot` to the pool's short lane.
        const JobPlace place = entry->info.thread_class == ThreadClass::Async ? JobPlace::OwnThread : entry->place;
        std::string word(entry->join_word);
        if (place == JobPlace::OwnThread) {
            // The two paths need different parts of the state, the runtime here and the pool
            // below, so each checks only its own. The answer must be sent before returning true,
            // or the page would wait forever.
            if (!state_ || !state_->runtime) {
                respond(std::unexpected(fmt::format("managed state `state` of command `{}` has no task runtime", name)));
                return true;
            }
            run_task_job(*state_->runtime, std::move(word), std::move(*job), respond);
            return true;
        }
        if (!state_ || !state_->pool) {
            respond(std::unexpected(fmt::format("managed state `state` of command `{}` has no blocking pool", name)));
            return true;
        }
        // Any place other than Short ends up on the long lane, so that slow work does not hold up
        // quick reads such as the audit pages.
        run_blocking_job(*state_->pool, place == JobPlace::Short ? Lane::Short : Lane::Long, std::move(word),
                         std::move(*job), respond);
        return true;
    }
    CommandReply reply;
    // A library exception inside a body must not end the process; the page sees it as the call's failure.
    try {
        reply = entry->body(call);
    } catch (const std::exception& e) {
        reply = std::unexpected(fmt::format("任务执行失败：{}", e.what()));
    }
    // Stands outside the try on purpose of order: if `respond` itself threw, catching it above
    // would lead to a second answer for the same call.
    respond(std::move(reply));
    return true;
}

}  // namespace pellora::desktop
