/*
 * Speaks IMAP over one buffered stream: a command goes out under a fresh tag, then responses are
 * read until the completion carrying that tag arrives. `read_raw` gathers a response,
 * `read_response` parses it and `complete` sorts it, handing untagged ones to the caller's
 * handler; the command methods differ mainly in what that handler collects. Pipelined commands use
 * the same loop, with two tag tables so that completions may arrive in another order than they are
 * awaited. `login` records the password's forms in `secrets_`, and error texts holding server
 * words pass through `fail`, which takes them out. Nothing here locks the stream, so a client
 * serves one caller at a time.
 */
#include "service/mail/imap_fetch/imap_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <set>

#include "service/mail/line_breaks.hpp"
#include "text.hpp"

namespace pellora::app {
namespace {

// The number after `name` in a response code: "UIDNEXT 42" asked for "UIDNEXT" gives 42. The name
// matches in any letter case and must be followed by one space and at least one digit; trailing
// characters or a value beyond 32 bits give nothing rather than a partial number.
std::optional<uint32_t> code_number(std::string_view code, std::string_view name) {
    if (code.size() <= name.size() + 1 || !core::text::ascii_iequals(code.substr(0, name.size()), name) ||
        code[name.size()] != ' ') {
        return std::nullopt;
    }
    std::string_view digits = code.substr(name.size() + 1);
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc{} || p != digits.data() + digits.size()) return std::nullopt;
    return v;
}

// An untagged response of an extension the client does not speak, noted on standard error the first time
// the process meets its name: a server that sends one on every command does not flood the log.
void note_skipped(const ImapUntagged& u) {
    static constexpr std::string_view kKnown[] = {"LSUB", "STATUS", "ENABLED", "NAMESPACE", "ESEARCH", "VANISHED"};
    const auto* other = std::get_if<ImapOtherUntagged>(&u);
    if (!other) return;
    // Cut and upper-cased before the lookup, so that spellings differing only in case count as one
    // name and no long name is stored.
    const std::string name = core::text::ascii_uppercase(std::string_view(other->name).substr(0, 40));
    if (std::ranges::find(kKnown, name) != std::end(kKnown)) return;
    static std::mutex mutex;
    static std::set<std::string> noted;
    std::lock_guard lock(mutex);
    // The set stops growing at 64 names; from then on, new names are skipped without a note.
    if (noted.size() >= 64 || !noted.insert(name).second) return;
    fmt::print(stderr, "pellora: IMAP server sent an untagged {} response; skipped\n", name);
}

}  // namespace

std::string imap_completion_error(const ImapStatusResponse& r) {
    switch (r.status) {
        case ImapStatus::No:
            return fmt::format("服务器拒绝（NO）：{}", r.rest);
        case ImapStatus::Bad:
            return fmt::format("服务器报告命令错误（BAD）：{}", r.rest);
        case ImapStatus::Bye:
            return fmt::format("服务器关闭了连接（BYE）：{}", r.rest);
        default:
            return r.rest;
    }
}

std::string ImapClient::fail_text(std::string text) const {
    // A server may echo a rejected command back; the password must not travel on in our texts. A short
    // password cannot be replaced: the server's words were left out where they entered.
    if (auto redacted = redact_secrets(text, secrets_)) return std::move(*redacted);
    return text;
}

// `redact_secrets` serves only as a test here: its result is dropped and the text comes back
// unredacted. It must therefore go through `fail` before it leaves the client, as the callers do,
// including for the text kept in `bye_`.
std::string ImapClient::completion_text(const ImapStatusResponse& r) const {
    if (redact_secrets(r.rest, secrets_)) return imap_completion_error(r);
    switch (r.status) {
        case ImapStatus::No: return "服务器拒绝（NO）";
        case ImapStatus::Bad: return "服务器报告命令错误（BAD）";
        case ImapStatus::Bye: return "服务器关闭了连接（BYE）";
        default: return "服务器响应异常";
    }
}

// One response is a chain of lines, each but the last ending in a literal's size. On return `text`
// holds one piece more than `literals`, and literal i belongs between text i and text i + 1.
ImapResult<RawImapResponse> ImapClient::read_raw() {
    RawImapResponse raw;
    for (;;) {
        auto line = io_.read_line();
        if (!line) {
            // After a BYE the server is expected to close, so its stated reason is reported
            // instead of the bare read error.
            if (bye_) return fail(*bye_);
            return fail(line.error().text);
        }
        auto size = trailing_literal_size(*line);
        if (!size) {
            raw.text.push_back(std::move(*line));
            return raw;
        }
        // Checked before a byte of the literal is read or memory is reserved for it.
        if (*size > kMaxLiteral) return fail(fmt::format("服务器发送的数据块过大（{} 字节）", *size));
        // Drops the size marker: "* 1 FETCH (BODY[] {5}" is kept as "* 1 FETCH (BODY[] ", and the
        // next line read continues after the five bytes.
        line->erase(line->rfind('{'));
        raw.text.push_back(std::move(*line));
        std::string literal;
        auto r = read_literal(raw.text.back(), *size, literal);
        if (!r) return fail(r.error());
        raw.literals.push_back(std::move(literal));
    }
}

// A large literal in steps of a hundredth (at least 64 KiB), each told; any other at once.
ImapResult<void> ImapClient::read_literal(const std::string& line, uint64_t size, std::string& out) {
    if (!literal_progress_ || size < literal_progress_from_ || size == 0) {
        if (auto r = io_.read_exact(static_cast<size_t>(size), out); !r) return std::unexpected(r.error().text);
        return {};
    }
    // For 1 MiB a hundredth is 10485 bytes, so the 64 KiB floor applies and 16 chunks are read;
    // for 10 MiB the step is 104857 and a last chunk of 60 bytes follows the hundredth. The loop
    // relies on `read_exact` adding to the end of `out`.
    const uint64_t step = std::max<uint64_t>(size / 100, 64 * 1024);
    out.reserve(static_cast<size_t>(size));
    literal_progress_(line, 0, size);
    for (uint64_t got = 0; got < size;) {
        const uint64_t chunk = std::min(step, size - got);
        if (auto r = io_.read_exact(static_cast<size_t>(chunk), out); !r) return std::unexpected(r.error().text);
        got += chunk;
        literal_progress_(line, got, size);
    }
    return {};
}

ImapResult<ImapResponse> ImapClient::read_response() {
    auto raw = read_raw();
    if (!raw) return std::unexpected(raw.error());
    auto parsed = parse_imap_response(std::move(*raw), secrets_);
    if (!parsed) return fail(parsed.error());
    return parsed;
}

// Reads a single response and sends nothing, so it has to come before the first command; otherwise
// the greeting would be taken as an untagged response to that command.
ImapResult<ImapStatusResponse> ImapClient::read_greeting() {
    auto r = read_response();
    if (!r) return std::unexpected(r.error());
    if (auto* u = std::get_if<ImapUntagged>(&*r)) {
        if (auto* st = std::get_if<ImapStatusResponse>(u)) {
            if (st->status == ImapStatus::Ok || st->status == ImapStatus::PreAuth) return *st;
            return fail(completion_text(*st));
        }
    }
    return fail("服务器问候不是 OK 响应");
}

// Puts the line into the stream without flushing, which is left to the caller; that is what lets
// several commands share one write. Tags run A0001, A0002 and so on; four digits is a minimum
// width, so A9999 is followed by A10000.
std::string ImapClient::write_command(std::string_view command) {
    std::string tag = fmt::format("A{:04}", next_tag_++);
    io_.write(tag);
    io_.write(" ");
    io_.write(command);
    io_.write("\r\n");
    return tag;
}

ImapResult<std::string> ImapClient::send_line(std::string_view command) {
    std::string tag = write_command(command);
    auto r = io_.flush();
    if (!r) return fail(r.error().text);
    return tag;
}

ImapResult<std::vector<std::string>> ImapClient::send_pipelined(std::span<const std::string> commands) {
    std::vector<std::string> tags;
    for (const auto& command : commands) tags.push_back(write_command(command));
    // Registered before the flush, so `complete` can tell these tags from stale ones. If the flush
    // fails they stay registered, and `quiet` keeps answering no.
    sent_ahead_.insert(tags.begin(), tags.end());
    if (auto r = io_.flush(); !r) return fail(r.error().text);
    return tags;
}

ImapResult<ImapStatusResponse> ImapClient::await_completion(const std::string& tag,
                                                            const ImapUntaggedHandler& on_untagged) {
    // With A0005 and A0006 sent together, an A0006 completion read while waiting for A0005 is
    // found here and nothing more is read. `on_untagged` is then not called: whatever came earlier
    // went to the handler of the previous wait.
    if (auto early = completed_ahead_.find(tag); early != completed_ahead_.end()) {
        ImapStatusResponse done = std::move(early->second);
        completed_ahead_.erase(early);
        if (done.status != ImapStatus::Ok) return fail(completion_text(done));
        return done;
    }
    return complete(tag, on_untagged, false, nullptr);
}

ImapResult<ImapStatusResponse> ImapClient::complete(const std::string& tag, const ImapUntaggedHandler& on_untagged,
                                                    bool stop_at_continuation, bool* got_continuation) {
    for (;;) {
        auto r = read_response();
        if (!r) return std::unexpected(r.error());
        if (auto* u = std::get_if<ImapUntagged>(&*r)) {
            if (auto* st = std::get_if<ImapStatusResponse>(u); st && st->status == ImapStatus::Bye) {
                // A BYE is remembered but does not end the wait, since in a normal LOGOUT it comes
                // before the tagged OK.
                bye_ = completion_text(*st);
            }
            note_skipped(*u);
            // Comes last because the handler may move the response's contents away.
            if (on_untagged) on_untagged(std::move(*u));
            continue;
        }
        if (auto* cont = std::get_if<ImapContinuation>(&*r)) {
            // `got_continuation` is written only in this case, so it may be null when
            // `stop_at_continuation` is false. The empty status returned with it carries no
            // answer; the caller goes by the flag.
            if (stop_at_continuation) {
                *got_continuation = true;
                return ImapStatusResponse{};
            }
            if (!redact_secrets(cont->text, secrets_)) return fail("服务器意外要求续传");
            return fail(fmt::format("服务器意外要求续传：{}", cont->text));
        }
        auto& done = std::get<ImapStatusResponse>(*r);
        if (done.tag != tag) {
            // One sent ahead in the same write, answered first: kept for its own turn. Any other is a
            // late completion of an earlier command.
            if (done.tag && sent_ahead_.erase(*done.tag) > 0)
                completed_ahead_.emplace(*done.tag, std::move(done));
            continue;
        }
        // Does nothing for a command sent on its own; for a pipelined one it clears the tag
        // whether the answer is OK or a refusal.
        sent_ahead_.erase(tag);
        if (done.status != ImapStatus::Ok) return fail(completion_text(done));
        return done;
    }
}

ImapResult<ImapStatusResponse> ImapClient::run_command(std::string_view command,
                                                       const ImapUntaggedHandler& on_untagged) {
    auto tag = send_line(command);
    if (!tag) return std::unexpected(tag.error());
    return complete(*tag, on_untagged, false, nullptr);
}

ImapResult<void> ImapClient::login(std::string_view user, std::string_view password) {
    if (has_line_break_or_nul(user) || has_line_break_or_nul(password)) {
        return std::unexpected("用户名或密码含有换行符或空字符，未发送登录命令");
    }
    std::string quoted = quote_imap_string(password);
    // Set before the command goes out, so that even the first answer to LOGIN is covered. The
    // second form is the quoted string without its outer quotes: a"b is also kept as a\"b.
    secrets_ = {std::string(password), quoted.substr(1, quoted.size() - 2)};
    auto r = run_command(fmt::format("LOGIN {} {}", quote_imap_string(user), quote_imap_string(password)), {});
    if (!r) return std::unexpected(r.error());
    return {};
}

ImapResult<void> ImapClient::identify(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string list;
    for (const auto& [name, value] : params) {
        if (!list.empty()) list += ' ';
        list += quote_imap_string(name);
        list += ' ';
        list += quote_imap_string(value);
    }
    auto r = run_command(fmt::format("ID ({})", list), {});
    if (!r) return std::unexpected(r.error());
    return {};
}

// Fields the server does not mention keep their value, and a later response overwrites an earlier
// one.
void note_selected(const ImapUntagged& u, ImapSelected& selected) {
    if (auto* e = std::get_if<ImapExists>(&u)) selected.exists = e->count;
    if (auto* st = std::get_if<ImapStatusResponse>(&u)) {
        if (auto v = code_number(st->code, "UIDVALIDITY")) selected.uid_validity = v;
        if (auto v = code_number(st->code, "UIDNEXT")) selected.uid_next = v;
    }
}

ImapResult<ImapSelected> ImapClient::select(std::string_view mailbox) {
    ImapSelected sel;
    auto r = run_command(fmt::format("SELECT {}", quote_imap_string(mailbox)),
                         [&](ImapUntagged&& u) { note_selected(u, sel); });
    if (!r) return std::unexpected(r.error());
    return sel;
}

// The numbers of several SEARCH responses are joined in the order received, neither sorted nor
// freed of duplicates. No match is an empty list, not an error.
ImapResult<std::vector<uint32_t>> ImapClient::uid_search(std::string_view criteria) {
    std::vector<uint32_t> ids;
    auto r = run_command(fmt::format("UID SEARCH {}", criteria), [&](ImapUntagged&& u) {
        if (auto* s = std::get_if<ImapSearch>(&u)) ids.insert(ids.end(), s->ids.begin(), s->ids.end());
    });
    if (!r) return std::unexpected(r.error());
    return ids;
}

// `on_message` must hold a function, as it is called unchecked. Messages handed over before a
// failure stay handed over, so an error does not mean that nothing was delivered.
ImapResult<void> ImapClient::uid_fetch(std::string_view uid_set, std::string_view items,
                                       const ImapFetchHandler& on_message) {
    auto r = run_command(fmt::format("UID FETCH {} {}", uid_set, items), [&](ImapUntagged&& u) {
        if (auto* f = std::get_if<ImapFetch>(&u)) on_message(std::move(*f));
    });
    if (!r) return std::unexpected(r.error());
    return {};
}

// Unlike mailbox names elsewhere, `reference` and `pattern` are sent as given, so the caller
// supplies any quotes they need.
ImapResult<std::vector<ImapList>> ImapClient::list(std::string_view reference, std::string_view pattern) {
    std::vector<ImapList> out;
    auto r = run_command(fmt::format("LIST {} {}", reference, pattern), [&](ImapUntagged&& u) {
        if (auto* l = std::get_if<ImapList>(&u)) out.push_back(std::move(*l));
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

ImapResult<void> ImapClient::append(std::string_view mailbox, std::string_view flags, std::string_view message) {
    // The tripled braces print the byte count inside literal braces: a message of 1200 bytes ends
    // the line with {1200}.
    auto tag = send_line(fmt::format("APPEND {} ({}) {{{}}}", quote_imap_string(mailbox), flags, message.size()));
    if (!tag) return std::unexpected(tag.error());
    bool got_continuation = false;
    // The content must wait for the server's continuation; a refusal such as a missing mailbox
    // ends the command here, before any of the message is sent.
    auto first = complete(*tag, {}, true, &got_continuation);
    if (!first) return std::unexpected(first.error());
    if (!got_continuation) return fail("服务器未请求邮件内容");
    io_.write(message);
    // Ends the command line after the literal and is not part of the announced size.
    io_.write("\r\n");
    if (auto w = io_.flush(); !w) return fail(w.error().text);
    auto done = complete(*tag, {}, false, nullptr);
    if (!done) return std::unexpected(done.error());
    return {};
}

// Succeeds only on the tagged OK; if the server closes right after its BYE, the BYE text comes
// back as an error.
ImapResult<void> ImapClient::logout() {
    auto r = run_command("LOGOUT", {});
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace pellora::app
