// The IMAP client: commands with fresh tags, their responses up to the tagged completion.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/mail/imap_fetch/imap_protocol.hpp"
#include "service/mail/imap_fetch/net.hpp"

namespace pellora::app {

template <class T>
using ImapResult = std::expected<T, std::string>;

// What SELECT reports that intake and refetch care about.
struct ImapSelected {
    uint32_t exists = 0;
    std::optional<uint32_t> uid_validity;
    std::optional<uint32_t> uid_next;
};

using ImapUntaggedHandler = std::function<void(ImapUntagged&&)>;
using ImapFetchHandler = std::function<void(ImapFetch&&)>;
// How far a large literal has come: the response line it belongs to (up to the literal), the bytes read
// and the literal's size.
using LiteralProgress = std::function<void(std::string_view line, uint64_t got, uint64_t total)>;

// The items of a whole message by UID: BODY.PEEK[] (the same bytes as RFC822), so that reading never sets \Seen.
inline constexpr std::string_view kWholeMessageItems = "(UID BODY.PEEK[])";

// One logged-in (or about to log in) IMAP conversation. Every failure is one text; for a NO or BAD
// completion it holds the server's response text.
class ImapSession {
public:
    virtual ~ImapSession() = default;

    virtual ImapResult<ImapStatusResponse> read_greeting() = 0;
    // Both sent as quoted strings; a CR, LF or NUL in either fails before anything is sent.
    virtual ImapResult<void> login(std::string_view user, std::string_view password) = 0;
    // ID with the pairs as quoted strings; the server's untagged ID answer is read and set aside.
    virtual ImapResult<void> identify(const std::vector<std::pair<std::string, std::string>>& params) = 0;
    virtual ImapResult<ImapSelected> select(std::string_view mailbox) = 0;
    virtual ImapResult<std::vector<uint32_t>> uid_search(std::string_view criteria) = 0;
    // Each FETCH response goes to `on_message` as soon as it has been read, literal and all, so that only
    // one message is held at a time.
    virtual ImapResult<void> uid_fetch(std::string_view uid_set, std::string_view items,
                                       const ImapFetchHandler& on_message) = 0;
    virtual ImapResult<std::vector<ImapList>> list(std::string_view reference, std::string_view pattern) = 0;
    // APPEND with the flag list (e.g. "\\Seen"), no date, the bytes as one synchronising literal.
    virtual ImapResult<void> append(std::string_view mailbox, std::string_view flags, std::string_view message) = 0;
    virtual ImapResult<void> logout() = 0;
    // No answer pending and nothing sent by the server since the last one (no BYE, no close): a kept
    // session may be taken up again. A session that cannot tell says yes.
    virtual bool quiet() const { return true; }
    // Every wait that follows ends with kTooSlowText once the conversation stops moving (none: the
    // socket's time-outs alone).
    virtual void set_stall_limit(std::optional<StallLimit>) {}
    // Told as a literal of at least `from_bytes` comes in (none: not told). A session that cannot tell
    // ignores it.
    virtual void set_literal_progress(LiteralProgress, uint64_t /*from_bytes*/) {}
    // Any command line (without tag); every untagged response goes to `on_untagged`.
    virtual ImapResult<ImapStatusResponse> run_command(std::string_view command,
                                                       const ImapUntaggedHandler& on_untagged) = 0;
    // Command lines sent together in one write, each under a fresh tag, without waiting for an answer:
    // their tags, in order. Each is then read up to its completion by `await_completion`, whose handler
    // gets every untagged response that comes meanwhile; a completion that comes before the one waited
    // for is kept for its own turn.
    virtual ImapResult<std::vector<std::string>> send_pipelined(std::span<const std::string> commands) = 0;
    virtual ImapResult<ImapStatusResponse> await_completion(const std::string& tag,
                                                            const ImapUntaggedHandler& on_untagged) = 0;
};

// What SELECT's untagged responses say, taken into `selected`: EXISTS, UIDVALIDITY, UIDNEXT.
void note_selected(const ImapUntagged& u, ImapSelected& selected);

// The real client over a buffered stream (TLS in production).
class ImapClient final : public ImapSession {
public:
    explicit ImapClient(std::unique_ptr<ByteStream> stream) : io_(std::move(stream)) {}

    ImapResult<ImapStatusResponse> read_greeting() override;
    ImapResult<void> login(std::string_view user, std::string_view password) override;
    ImapResult<void> identify(const std::vector<std::pair<std::string, std::string>>& params) override;
    ImapResult<ImapSelected> select(std::string_view mailbox) override;
    ImapResult<std::vector<uint32_t>> uid_search(std::string_view criteria) override;
    ImapResult<void> uid_fetch(std::string_view uid_set, std::string_view items,
                               const ImapFetchHandler& on_message) override;
    ImapResult<std::vector<ImapList>> list(std::string_view reference, std::string_view pattern) override;
    ImapResult<void> append(std::string_view mailbox, std::string_view flags, std::string_view message) override;
    ImapResult<void> logout() override;
    bool quiet() const override { return sent_ahead_.empty() && io_.quiet(); }
    void set_stall_limit(std::optional<StallLimit> limit) override { io_.set_stall_limit(limit); }
    void set_literal_progress(LiteralProgress progress, uint64_t from_bytes) override {
        literal_progress_ = std::move(progress);
        literal_progress_from_ = from_bytes;
    }
    ImapResult<ImapStatusResponse> run_command(std::string_view command,
                                               const ImapUntaggedHandler& on_untagged) override;
    ImapResult<std::vector<std::string>> send_pipelined(std::span<const std::string> commands) override;
    ImapResult<ImapStatusResponse> await_completion(const std::string& tag,
                                                    const ImapUntaggedHandler& on_untagged) override;

    // Literals larger than this are refused rather than held in memory.
    static constexpr uint64_t kMaxLiteral = 512ull << 20;

private:
    ImapResult<RawImapResponse> read_raw();
    ImapResult<ImapResponse> read_response();
    std::string write_command(std::string_view command);
    ImapResult<std::string> send_line(std::string_view command);
    ImapResult<ImapStatusResponse> complete(const std::string& tag, const ImapUntaggedHandler& on_untagged,
                                            bool stop_at_continuation, bool* got_continuation);
    std::string fail_text(std::string text) const;
    // A NO, BAD or BYE answer as an error text; only the status word when the server's words cannot be
    // shown without a trace of the password.
    std::string completion_text(const ImapStatusResponse& r) const;
    std::unexpected<std::string> fail(std::string text) const { return std::unexpected(fail_text(std::move(text))); }

    ImapResult<void> read_literal(const std::string& line, uint64_t size, std::string& out);

    BufferedStream io_;
    LiteralProgress literal_progress_;
    uint64_t literal_progress_from_ = 0;
    uint32_t next_tag_ = 1;
    // The password in every form LOGIN sent it (as given, and escaped inside the quoted string): never
    // allowed into an error text.
    std::vector<std::string> secrets_;
    std::optional<std::string> bye_;
    // Tags sent by `send_pipelined` whose completion has not been handed out yet, and those of them that
    // completed while another was waited for.
    std::set<std::string> sent_ahead_;
    std::map<std::string, ImapStatusResponse> completed_ahead_;
};

// The error text of a NO, BAD or BYE answer: the server's words kept whole.
std::string imap_completion_error(const ImapStatusResponse& r);

}  // namespace pellora::app
