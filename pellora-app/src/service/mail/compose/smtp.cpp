// SMTP delivery through libcurl: implicit TLS, required STARTTLS, or (to loopback only) no TLS.
#include <curl/curl.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "service/mail/compose.hpp"
#include "service/mail/imap_fetch.hpp"
#include "text.hpp"

namespace pellora::app {
namespace {

namespace text = core::text;

void ensure_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Upload {
    std::string_view data;
    size_t offset = 0;
};

size_t read_upload(char* buffer, size_t size, size_t count, void* user) {
    auto* up = static_cast<Upload*>(user);
    size_t n = std::min(size * count, up->data.size() - up->offset);
    std::memcpy(buffer, up->data.data() + up->offset, n);
    up->offset += n;
    return n;
}

// Only what the server said is kept: the lines we send carry AUTH, and so the password.
struct ServerReplies {
    std::string last;     // the last reply line of the server
    std::string error;    // the last reply with a 4xx or 5xx code
    size_t data_out = 0;  // bytes of the message the socket took (dot-stuffed, so never fewer than sent)
};

int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* replies = static_cast<ServerReplies*>(user);
    if (type == CURLINFO_DATA_OUT) replies->data_out += size;
    if (type != CURLINFO_HEADER_IN) return 0;
    std::string line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    replies->last = line;
    if (line.size() >= 3 && (line[0] == '4' || line[0] == '5')) {
        if (line.size() > 3 && line[3] == '-') {
            replies->error += (replies->error.empty() ? "" : " ") + line;
        } else {
            replies->error = line;
        }
    }
    return 0;
}

std::string url_host(std::string_view host) {
    if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("[{}]", host);
    return std::string(host);
}

// What went wrong, in the user's words; the mail never reached the server in any of these cases.
std::string_view failure_cause(CURLcode rc, bool refused) {
    if (rc == CURLE_LOGIN_DENIED) return "SMTP 登录被拒绝，请检查用户名和密码";
    if (refused) return "服务器拒收";
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST: return "找不到 SMTP 服务器";
        case CURLE_COULDNT_CONNECT: return "无法连接 SMTP 服务器";
        case CURLE_OPERATION_TIMEDOUT: return "SMTP 服务器响应超时";
        case CURLE_USE_SSL_FAILED: return "SMTP 服务器不支持所选的加密方式";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE: return "与 SMTP 服务器建立加密连接失败";
        case CURLE_SEND_ERROR: return "连接在邮件送完之前断开";
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING: return "读取服务器回复时连接断开";
        default: return "与 SMTP 服务器通信出错";
    }
}

std::expected<void, SendFailure> deliver(const SmtpEndpoint& endpoint, const BuiltMessage& built) {
    ensure_curl();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return std::unexpected(SendFailure{"初始化 SMTP TLS 失败：无法创建传输", std::nullopt});
    CURL* c = curl.get();
    std::string host(text::trim(endpoint.host));
    bool implicit = endpoint.security == core::SmtpSecurity::Tls;
    std::string url = fmt::format("{}://{}:{}", implicit ? "smtps" : "smtp", url_host(host), endpoint.port);
    long timeout = static_cast<long>(std::clamp<uint64_t>(endpoint.timeout_secs, 1, 86'400));

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (endpoint.security == core::SmtpSecurity::StartTls) curl_easy_setopt(c, CURLOPT_USE_SSL, (long)CURLUSESSL_ALL);
    if (endpoint.security == core::SmtpSecurity::None) curl_easy_setopt(c, CURLOPT_USE_SSL, (long)CURLUSESSL_NONE);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, (long)CURL_SSLVERSION_TLSv1_2);
    // The same trust as the IMAP side: OpenSSL's variables where they are set, else libcurl's defaults.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(c, CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(c, CURLOPT_CAPATH, dir);

    curl_easy_setopt(c, CURLOPT_USERNAME, endpoint.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, endpoint.password.c_str());
    std::string from = "<" + built.envelope_from + ">";
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt(nullptr, &curl_slist_free_all);
    for (const auto& to : built.envelope_to) {
        curl_slist* next = curl_slist_append(rcpt.get(), ("<" + to + ">").c_str());
        rcpt.release();
        rcpt.reset(next);
    }
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());

    Upload upload{built.raw};
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(built.raw.size()));

    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout);
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout);

    ServerReplies replies;
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &replies);
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) return {};
    const std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // A server may echo what AUTH sent: the password as given and base64-encoded, alone (LOGIN) or in the
    // PLAIN argument (empty authorisation id, user, password). None of them may reach the error text.
    const std::string& pw = endpoint.password;
    const std::vector<std::string> sent_forms =
        pw.empty() ? std::vector<std::string>{}
                   : std::vector<std::string>{pw, base64_encode(pw),
                                              base64_encode(std::string(1, '\0') + endpoint.username + '\0' + pw)};
    // Every byte of the message taken by the socket, no failure while writing (the final dot goes out
    // last, and its write failing is a send error), and the server's last word still its go-ahead for
    // the data: the dot went out and the reply to it was lost, so the server may well have the mail.
    // Anything short of that is a mail that was not sent.
    const bool reply_pending = replies.last.starts_with("354");
    const bool after_data = upload.offset == built.raw.size() && replies.data_out >= built.raw.size() &&
                            rc != CURLE_SEND_ERROR && reply_pending && replies.error.empty();
    std::string reason = after_data ? detail
                                    : fmt::format("{}，邮件未发出（{}）", failure_cause(rc, !replies.error.empty()), detail);
    if (!replies.error.empty()) {
        // Too short a password to be cut out cleanly: the server's reply is left out.
        if (redact_secrets(replies.error, sent_forms)) reason += "；服务器回复：" + replies.error;
    }
    reason = redact_secrets(reason, sent_forms).value_or(reason);
    SendFailure failure{fmt::format("SMTP 发送失败：{}", cut_server_text(reason)), std::nullopt};
    if (after_data) failure.after_data = redact_secrets(replies.last, sent_forms).value_or(std::string());
    return std::unexpected(std::move(failure));
}

}  // namespace

std::expected<SendOutcome, std::string> SmtpMailSender::send(const SmtpEndpoint& endpoint,
                                                             const core::OutgoingMessage& message) {
    auto sent = send_telling(endpoint, message);
    if (!sent) return std::unexpected(std::move(sent.error().text));
    return std::move(*sent);
}

std::expected<SendOutcome, SendFailure> SmtpMailSender::send_telling(const SmtpEndpoint& endpoint,
                                                                     const core::OutgoingMessage& message) {
    auto built = build_message(endpoint, message);
    if (!built) return std::unexpected(SendFailure{built.error(), std::nullopt});
    // Without TLS the login travels in the clear: only a server on this machine may receive it.
    if (endpoint.security == core::SmtpSecurity::None && !is_loopback_host(endpoint.host)) {
        return std::unexpected(SendFailure{
            fmt::format("SMTP 未启用加密时只能连接本机服务器；为免密码以明文发往 {}，已拒绝发送，请改用 TLS 或 STARTTLS",
                        text::trim(endpoint.host)),
            std::nullopt});
    }
    auto sent = deliver(endpoint, *built);
    if (!sent) return std::unexpected(sent.error());
    return SendOutcome{built->message_id, std::move(built->raw)};
}

std::expected<std::string, std::string> ImapSentArchiver::append_sent(const core::MailboxAccount& account,
                                                                      core::CredentialStore& credentials,
                                                                      std::string_view raw_message) {
    auto folder = append_imap_message(account, kPreferredSentMailbox, raw_message, credentials, options_);
    if (!folder) return std::unexpected(fmt::format("IMAP Sent 归档失败：{}", folder.error()));
    return folder;
}

std::expected<std::optional<std::string>, std::string> ImapSentArchiver::find_sent(
    const core::MailboxAccount& account, core::CredentialStore& credentials, std::string_view message_id) {
    return find_imap_message(account, kPreferredSentMailbox, message_id, credentials, options_);
}

}  // namespace pellora::app
