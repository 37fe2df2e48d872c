/*
 * Tests how outgoing mail is built and sent, from small text helpers up to real servers. message()
 * and attachment() give sample data that the tests vary, build_message turns it into bytes, and
 * GMime, the application's own reader and Python's email package read those back. Sending goes to
 * the SMTP peer, whose spool is then searched by Message-ID, or to EchoingSmtpServer, a small
 * loopback server that echoes logins or drops the connection. Tests that need a peer begin with
 * the matching PELLORA_REQUIRE macro, and mails looked up in the spool need an id of their own.
 */
#include "service/mail/compose.hpp"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "peers.hpp"
#include "service/mail/compose/reply_references.hpp"
#include "service/mail/imap_fetch.hpp"
#include "service/mail/imap_fetch/header_text.hpp"
#include "service/mail/imap_fetch/thread_headers.hpp"
#include "text.hpp"

namespace pellora::app {
namespace {

using core::OutgoingAttachment;
using core::OutgoingMessage;
using testing::Peers;

// `which` selects the peer's port and `security` the mode the client uses. They are separate so
// that a test can pair a port with a mode it does not offer, as the STARTTLS failure below does.
SmtpEndpoint endpoint_for(std::string_view which, core::SmtpSecurity security) {
    auto& p = Peers::get();
    SmtpEndpoint e;
    e.host = "localhost";
    e.port = p.smtp_port(which);
    e.username = p.smtp_user();
    e.password = p.smtp_password();
    e.from_email = "sender@localhost";
    e.from_name = "发件 人";
    e.timeout_secs = 10;
    e.security = security;
    return e;
}

// A mail that is valid but untidy on purpose: spaces round the subject and the HTML, doubled angle
// brackets, empty references. The id ends up in the Message-ID, so tests that search the spool
// pass one holding the process id.
OutgoingMessage message(std::string id = "outgoing_test") {
    OutgoingMessage m;
    m.id = std::move(id);
    m.subject = "  季度报告  ";
    m.body_text = "第一行\n第二行\n";
    m.body_html = "  <p>第一行</p>  ";
    m.recipients_to = {"to@example.org", "\"Doe, Jane\" <jane@example.org>"};
    m.recipients_cc = {"cc@example.org"};
    m.recipients_bcc = {"hidden@example.org"};
    m.in_reply_to = "<<orig@example.org>>";
    m.references = {" <a@example.org> ", "", "<>", "b@example.org"};
    return m;
}

// The size is given apart from the data and is not checked here, so a test can declare one that
// does not fit the content.
OutgoingAttachment attachment(std::string name, std::string data_base64, uint64_t size, std::string type = "application/pdf") {
    return OutgoingAttachment{"att_1", std::move(name), std::move(type), size, std::move(data_base64)};
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The spool entry whose message holds the given Message-ID.
struct Received {
    std::string raw;
    // What the peer noted about the delivery, kept beside the mail; the tests read mail_from,
    // rcpt_tos, login and tls from it.
    nlohmann::json envelope;
};
// Looks through the spool once, without waiting, so the mail must already be there when send
// returns. Gives the first match, or nullopt when no entry holds the id.
std::optional<Received> received_with(const std::string& message_id) {
    for (const auto& e : std::filesystem::directory_iterator(Peers::get().smtp_spool())) {
        if (e.path().extension() != ".eml") continue;
        std::string raw = read_file(e.path());
        // The search is case-sensitive, so both usual spellings of the header name are tried.
        if (raw.find("Message-Id: " + message_id) == std::string::npos &&
            raw.find("Message-ID: " + message_id) == std::string::npos) {
            continue;
        }
        auto meta = e.path();
        // The envelope lies next to the mail under the same name, with .json in place of .eml.
        meta.replace_extension(".json");
        return Received{raw, nlohmann::json::parse(read_file(meta))};
    }
    return std::nullopt;
}

TEST(ComposeText, MakeMailboxAndHelpers) {
    struct Case {
        std::string name;
        std::optional<std::string> display;
        std::string address;
        std::expected<std::string, std::string> expected;  // the envelope address
    };
    // Two neighbouring cases differ: an empty address is reported as missing, while one of spaces
    // only counts as an address without an at sign.
    const std::vector<Case> cases = {
        {"bare", std::nullopt, "a@example.org", "a@example.org"},
        {"with display name", "张三", "a@example.org", "a@example.org"},
        {"whole mailbox wins over the name", "ignored", "Bob <b@example.org>", "b@example.org"},
        {"empty", std::nullopt, "", std::unexpected("收件人不能为空")},
        {"no at sign", std::nullopt, "nobody", std::unexpected("收件人地址格式错误：缺少 @ 符号")},
        {"spaces only", std::nullopt, "   ", std::unexpected("收件人地址格式错误：缺少 @ 符号")},
        {"line break would add a header", std::nullopt, "a@example.org\r\nBcc: x@y.org",
         std::unexpected("收件人地址不能包含换行符或空字符")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The third argument is the label that opens the error texts; the same function thus words
        // the errors for other address fields.
        auto r = make_mailbox(c.display, c.address, "收件人");
        if (c.expected) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(r->address, *c.expected);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.expected.error());
        }
    }
    // All layers of brackets go, along with the spaces outside them.
    EXPECT_EQ(strip_angle("  <<id@x>> "), "id@x");
    // Exactly 480 characters pass unchanged. The 600 below are cut to 480 plus three dots, which
    // makes 483. The count is in characters, not bytes: each of those 600 takes three bytes in
    // UTF-8.
    EXPECT_EQ(cut_server_text(std::string(480, 'a')), std::string(480, 'a'));
    std::string long_text;
    for (int i = 0; i < 600; ++i) long_text += "错";
    EXPECT_EQ(core::text::char_count(cut_server_text(long_text)), 483u);
    EXPECT_TRUE(is_loopback_host("localhost"));
    EXPECT_TRUE(is_loopback_host(" 127.0.0.1 "));
    EXPECT_TRUE(is_loopback_host("127.8.9.10"));
    EXPECT_TRUE(is_loopback_host("::1"));
    // A host name that merely begins like a loopback address is some other machine, so comparing
    // prefixes would not do.
    EXPECT_FALSE(is_loopback_host("127.0.0.1.example.org"));
    EXPECT_FALSE(is_loopback_host("smtp.example.org"));
    EXPECT_FALSE(is_loopback_host("10.0.0.1"));
}

TEST(ComposeText, StrictBase64) {
    // The expected string is given its length because it starts with a zero byte, where a C string
    // would end.
    EXPECT_EQ(decode_base64_strict("AAECAw=="), std::string("\0\1\2\3", 4));
    EXPECT_EQ(decode_base64_strict(""), "");
    // In order: a line break inside, a length that is no multiple of 4, three padding signs,
    // padding in the middle, leftover bits that are not zero, and a character outside the
    // alphabet. In the fifth, "x" stands for 49, whose low four bits are 0001, while "w" is 48 and
    // leaves none.
    for (std::string bad : {"AAE\nCAw==", "AAECAw=", "AAECA===", "AAEC=Aw=", "AAECAx==", "AA$C"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(decode_base64_strict(bad).has_value());
    }
}

TEST(ComposeBuild, ValidationTable) {
    SmtpEndpoint e;
    e.from_email = "me@example.org";
    // Applies one change to a fresh message(), so no case can affect another. The generic
    // parameter takes a different lambda each time.
    auto with = [](auto change) {
        OutgoingMessage m = message();
        change(m);
        return m;
    };
    const std::string ten_mib(10'485'760, '\0');
    struct Case {
        std::string name;
        OutgoingMessage message;
        std::string expected;  // empty: builds
    };
    // The size limits are checked before the content: the oversized attachments hold no data at
    // all, yet the limit is what gets reported. For the mismatch case, AAECAw== decodes to 4 bytes
    // while 3 are declared. With a line break in it the text is 9 characters long, hence the 9 in
    // that error.
    const std::vector<Case> cases = {
        {"cc without to", with([](auto& m) { m.recipients_to.clear(); }), "至少需要一个收件人"},
        {"blank to entry", with([](auto& m) { m.recipients_to = {"  "}; }), "收件人不能为空"},
        {"to without at sign", with([](auto& m) { m.recipients_to = {"nobody"}; }), "收件人地址格式错误：缺少 @ 符号"},
        {"bad cc", with([](auto& m) { m.recipients_cc = {"x@"}; }), "抄送地址格式错误：@ 后的域名为空"},
        {"bad bcc", with([](auto& m) { m.recipients_bcc = {"@x.org"}; }), "密送地址格式错误：@ 前的用户名为空"},
        {"blank attachment name", with([](auto& m) { m.attachments = {attachment(" ", "", 0)}; }), "附件文件名不能为空"},
        {"one byte over 10 MiB", with([](auto& m) { m.attachments = {attachment("big.bin", "", 10'485'761)}; }),
         "附件「big.bin」超过 10MB 限制"},
        {"over 20 MiB in all",
         with([](auto& m) {
             // Twice 10'485'760 is 20'971'520, exactly 20 MiB, so the single byte of the third
             // attachment crosses the total while each one stays within its own limit.
             m.attachments = {attachment("a", "", 10'485'760), attachment("b", "", 10'485'760), attachment("c", "", 1)};
         }),
         "附件总大小不能超过 20MB"},
        {"declared size differs", with([](auto& m) { m.attachments = {attachment("x.bin", "AAECAw==", 3)}; }),
         "附件「x.bin」大小与内容不一致"},
        {"line break in base64",
         with([](auto& m) { m.attachments = {attachment("x.bin", "AAEC\nAw==", 4)}; }),
         "附件「x.bin」内容不是合法 base64：长度 9 不是 4 的倍数"},
        {"line break in the subject", with([](auto& m) { m.subject = "hi\r\nBcc: x@y.org"; }),
         "邮件主题不能包含换行符或空字符"},
        {"line break in In-Reply-To", with([](auto& m) { m.in_reply_to = "<a@b>\nX-Evil: 1"; }),
         "In-Reply-To不能包含换行符或空字符"},
        {"line break in References", with([](auto& m) { m.references = {"a@b\r\nX: y"}; }),
         "References不能包含换行符或空字符"},
        {"line break in the attachment name",
         with([](auto& m) { m.attachments = {attachment("a\r\nb", "AA==", 1)}; }), "附件文件名不能包含换行符或空字符"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = build_message(e, c.message);
        ASSERT_FALSE(r.has_value());
        // The whole text is compared, because it names the field at fault: To, Cc and Bcc differ
        // only in the opening label.
        EXPECT_EQ(r.error(), c.expected);
    }
    // The sender goes through the same address rules as the recipients, with the same difference
    // between empty and spaces only.
    auto from_bad = e;
    from_bad.from_email = "";
    EXPECT_EQ(build_message(from_bad, message()).error(), "发件人不能为空");
    from_bad.from_email = "  ";
    EXPECT_EQ(build_message(from_bad, message()).error(), "发件人地址格式错误：缺少 @ 符号");
    from_bad.from_email = "me@example.org";
    // The break is in the display name, yet the error speaks of the address, since the two are
    // checked together.
    from_bad.from_name = "Evil\r\nBcc: x@y.org";
    EXPECT_EQ(build_message(from_bad, message()).error(), "发件人地址不能包含换行符或空字符");

    // The limits are inclusive.
    auto exact = build_message(e, with([&](auto& m) {
        m.attachments = {attachment("a", "", 10'485'760), attachment("b", "", 10'485'760)};
    }));
    ASSERT_FALSE(exact.has_value());
    EXPECT_EQ(exact.error(), "附件「a」大小与内容不一致");  // past both limits; fails only on its fake data
}

// Reads a full mail back part by part. The expected tree is multipart/mixed holding a
// multipart/alternative, with the plain text and the HTML, followed by one part for each
// attachment.
TEST(ComposeBuild, MessageStructureAndHeaders) {
    SmtpEndpoint e;
    e.from_email = "me@example.org";
    e.from_name = "张 三";
    OutgoingMessage m = message("outgoing_abc");
    // The first data decodes to the 9 bytes "%PDF-1.4\n" checked below. The second attachment's
    // type is no media type, so it is expected to go out as application/octet-stream.
    m.attachments = {attachment("报告.pdf", "JVBERi0xLjQK", 9, "application/pdf"),
                     attachment("data.bin", "AAECAw==", 4, "not a type")};
    auto built = build_message(e, m);
    ASSERT_TRUE(built.has_value()) << built.error();
    // The id is the message's own id joined to the domain of the sender's address.
    EXPECT_EQ(built->message_id, "<outgoing_abc@example.org>");
    EXPECT_EQ(built->envelope_from, "me@example.org");
    // The envelope holds bare addresses in the order To, Cc, Bcc. Here the Bcc recipient must
    // appear, or the mail would not reach it.
    EXPECT_EQ(built->envelope_to, (std::vector<std::string>{"to@example.org", "jane@example.org", "cc@example.org",
                                                            "hidden@example.org"}));
    const std::string& raw = built->raw;
    // Mail lines end in CRLF, so each line feed must follow a carriage return, in the headers and
    // the encoded parts alike.
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\n') {
            ASSERT_TRUE(i > 0 && raw[i - 1] == '\r') << "bare LF at " << i;
        }
    }
    EXPECT_EQ(raw.find("hidden@example.org"), std::string::npos);  // Bcc only in the envelope

    auto parsed = ParsedMessage::parse(raw);
    ASSERT_TRUE(parsed.has_value());
    // The subject's outer spaces are gone, and the ids that follow each stand in exactly one pair
    // of brackets.
    EXPECT_EQ(parsed_header(*parsed, "Subject"), "季度报告");
    EXPECT_EQ(parsed_header(*parsed, "In-Reply-To"), "<orig@example.org>");
    EXPECT_EQ(parsed_header(*parsed, "References"), "<a@example.org> <b@example.org>");
    EXPECT_EQ(parsed_header(*parsed, "Message-ID"), "<outgoing_abc@example.org>");
    EXPECT_FALSE(parsed_header(*parsed, "Bcc").has_value());
    EXPECT_TRUE(parsed_header(*parsed, "Date").has_value());

    GMimeObject* root = parsed->root();
    EXPECT_EQ(part_media_type(root), "multipart/mixed");
    auto top = subparts(root);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(part_media_type(top[0]), "multipart/alternative");
    auto alt = subparts(top[0]);
    ASSERT_EQ(alt.size(), 2u);
    EXPECT_EQ(part_media_type(alt[0]), "text/plain");
    EXPECT_STREQ(g_mime_object_get_content_type_parameter(alt[0], "charset"), "utf-8");
    // The body was given with bare line feeds; they come back as CRLF.
    EXPECT_EQ(part_text(alt[0]), "第一行\r\n第二行\r\n");
    EXPECT_EQ(part_media_type(alt[1]), "text/html");
    EXPECT_EQ(part_text(alt[1]), "<p>第一行</p>");
    EXPECT_EQ(part_media_type(top[1]), "application/pdf");
    EXPECT_EQ(part_filename(top[1]), "报告.pdf");
    EXPECT_EQ(part_bytes(top[1]), "%PDF-1.4\n");
    // Base64 keeps the attachment's bytes unchanged, even its line feed, which would turn into
    // CRLF if sent as text.
    EXPECT_EQ(g_mime_part_get_content_encoding(GMIME_PART(top[1])), GMIME_CONTENT_ENCODING_BASE64);
    EXPECT_EQ(part_media_type(top[2]), "application/octet-stream");
    EXPECT_EQ(part_bytes(top[2]), std::string("\0\1\2\3", 4));

    // Without HTML and attachments the two layers stay.
    OutgoingMessage plain = message();
    // HTML made of spaces only counts as no HTML, so the alternative part is left with the plain
    // text as its one child.
    plain.body_html = "   ";
    auto p = build_message(e, plain);
    ASSERT_TRUE(p.has_value());
    auto pp = ParsedMessage::parse(p->raw);
    ASSERT_TRUE(pp.has_value());
    auto only = subparts(pp->root());
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(subparts(only[0]).size(), 1u);
}

// A header value without its RFC 2231 parameters ("name*=", "name*0*="): what a reader of the plain ones
// alone sees. (The values written here hold no ";".)
std::string without_rfc2231_parameters(const std::string& raw) {
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t semi = raw.find(';', start);
        std::string piece = raw.substr(start, semi == std::string::npos ? semi : semi - start);
        // Keeps a piece when the text before its "=" holds no asterisk, so an asterisk in a value
        // does no harm. From `text/plain; name*=x; name="y"` this leaves `text/plain; name="y"`.
        // The first piece has no "=" and is looked at whole.
        if (piece.substr(0, piece.find('=')).find('*') == std::string::npos) out += (out.empty() ? "" : ";") + piece;
        if (semi == std::string::npos) return out;
        start = semi + 1;
    }
}

// What a Python script prints when given a message's file (its path is sys.argv[1]): Python's email
// package, as another widely used reader (the SMTP peer of these tests runs on it too).
std::string python_output(const std::string& raw, const std::string& script) {
    // The process id in the name keeps test processes running side by side from overwriting each
    // other's files.
    const auto file = std::filesystem::temp_directory_path() / fmt::format("pellora-read-{}.eml", getpid());
    // Both streams are temporaries that close at the end of their statement, so the files are
    // complete before Python opens them.
    std::ofstream(file, std::ios::binary) << raw;
    std::ofstream(file.string() + ".py") << script;
    std::string out;
    if (FILE* pipe = popen(("/usr/bin/python3 " + file.string() + ".py " + file.string()).c_str(), "r")) {
        char buf[512];
        while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
        // A script that fails, for instance on an import or on a mail it cannot read, fails the
        // test here, even if it printed something first.
        EXPECT_EQ(pclose(pipe), 0);
    }
    std::filesystem::remove(file);
    std::filesystem::remove(file.string() + ".py");
    return out;
}

// Both forms of a non-ASCII name are written: RFC 2231 for the readers that take it, RFC 2047 for those
// that read only "name=" and "filename=". GMime, our own decoder and Python's email package read them back.
TEST(ComposeBuild, AttachmentNamesOtherMailProgramsRead) {
    // Too long for a single encoded word, which may have 75 characters at most, so it has to be
    // split and joined again on reading.
    const std::string long_name = "第二季度华东区域销售数据汇总与下半年市场推广计划（修订版）.xlsx";
    OutgoingMessage m = message("outgoing_names");
    // One short and one long name outside ASCII, then a plain one that needs no encoding.
    m.attachments = {attachment("修改稿_合同.pdf", "JVBERi0xLjQK", 9),
                     attachment(long_name, "AA==", 1, "application/vnd.ms-excel"), attachment("report.pdf", "AA==", 1)};
    SmtpEndpoint e;
    e.from_email = "me@example.org";
    auto built = build_message(e, m);
    ASSERT_TRUE(built.has_value()) << built.error();
    auto parsed = ParsedMessage::parse(built->raw);
    ASSERT_TRUE(parsed.has_value());
    auto top = subparts(parsed->root());
    ASSERT_EQ(top.size(), 4u);
    for (size_t i = 0; i < m.attachments.size(); ++i) {
        const std::string& name = m.attachments[i].filename;
        SCOPED_TRACE(name);
        // The first part is the body, so the attachments start at index 1.
        GMimeObject* part = top[i + 1];
        EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(part)), name.c_str());
        EXPECT_EQ(part_filename(part), name);
        // The name stands in two headers, since some readers look only at the disposition's
        // filename and others only at the type's name.
        for (auto [header, parameter] :
             {std::pair{"Content-Disposition", "filename"}, std::pair{"Content-Type", "name"}}) {
            GMimeHeader* h = g_mime_header_list_get_header(g_mime_object_get_header_list(part), header);
            ASSERT_NE(h, nullptr);
            const std::string raw = g_mime_header_get_raw_value(h);
            // What a reader of the plain parameter alone finds.
            auto plain = plain_parameter(without_rfc2231_parameters(raw), parameter);
            ASSERT_TRUE(plain.has_value()) << raw;
            EXPECT_EQ(decode_header_text(*plain), name) << raw;
            // Only the first two names need the double form. The check for an asterisk after the
            // parameter's name matches the whole form "filename*=" as well as the split one
            // "filename*0*=".
            if (i < 2) {
                EXPECT_NE(raw.find(std::string(parameter) + "*"), std::string::npos) << raw;
                EXPECT_NE(raw.find(std::string(parameter) + "=\"=?UTF-8?B?"), std::string::npos) << raw;
            }
        }
    }

    // Prints one line per attachment, with the filename and the name parameter divided by a bar.
    // It writes encoded bytes to the raw output, so the result does not hang on the locale's
    // encoding.
    const std::string script =
        "import email, sys\nfrom email import policy\n"
        "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.default)\n"
        "for p in m.iter_attachments():\n"
        "    sys.stdout.buffer.write(('%s|%s\\n' % (p.get_filename(), p.get_param('name'))).encode())\n";
    const std::string out = python_output(built->raw, script);
    EXPECT_EQ(out,
              "修改稿_合同.pdf|修改稿_合同.pdf\n" + long_name + "|" + long_name + "\nreport.pdf|report.pdf\n");
}

// The encoded words of a header's raw text, as written.
std::vector<std::string> encoded_words_in(std::string_view head) {
    std::vector<std::string> out;
    for (size_t at = head.find("=?"); at != std::string_view::npos; at = head.find("=?", at + 2)) {
        // In "=?UTF-8?B?5L2g?=" the word starts at 0 and q is 7; the text starts at q + 3 = 10.
        // Searching from there matters for the Q encoding: in "=?UTF-8?Q?=E4?=" the "?=" at 9
        // belongs to the start of the text and is not the end.
        size_t q = head.find('?', at + 2);                    // after the charset
        size_t end = q == std::string_view::npos ? q : head.find("?=", q + 3);  // after the encoding
        // A word that is never closed ends the search; the words found before it are still
        // returned.
        if (end == std::string_view::npos) break;
        out.emplace_back(head.substr(at, end + 2 - at));
        // Leaves `at` on the closing "?=", which the loop's step of 2 then skips.
        at = end;
    }
    return out;
}

// A reply with a CJK subject of 83 characters and no space, and long CJK display names, sent over SMTP:
// as received, every encoded word is within 75 characters and every header line within 78, and GMime,
// our reader and Python's email package read the subject and the names back whole.
TEST(ComposeBuild, LongCjkSubjectsAndNamesStayWithinTheLineLimits) {
    PELLORA_REQUIRE_SMTP();
    // With no space anywhere the subject offers no natural place to fold, so the encoder has to
    // split it itself, and between whole characters.
    const std::string subject =
        "回复：关于第二季度华东区域销售数据汇总与下半年市场推广计划的会议纪要及后续工作安排说明请各部门负责人于本周五下"
        "班前完成审阅并反馈修改意见以便我们按时提交给管理层做最终";
    ASSERT_EQ(core::text::char_count(subject), 83u);
    const std::string from_name = "华东区域销售部第二事业群市场推广与客户关系管理中心高级经理助理";
    const std::string to_name = "市场推广与客户关系管理中心（华东区域销售部第二事业群）负责人";
    // The process id makes the Message-ID new for each run, so a mail left in the spool by an
    // earlier run is not found instead.
    OutgoingMessage m = message(fmt::format("outgoing_long_{}", getpid()));
    m.subject = subject;
    m.recipients_to = {to_name + " <to@example.org>", "plain@example.org"};
    m.recipients_cc = {};
    m.recipients_bcc = {};
    SmtpEndpoint e = endpoint_for("tls", core::SmtpSecurity::Tls);
    e.from_name = from_name;
    SmtpMailSender sender;
    auto sent = sender.send(e, m);
    ASSERT_TRUE(sent.has_value()) << sent.error();
    auto received = received_with(sent->message_id);
    ASSERT_TRUE(received.has_value());
    const std::string& raw = received->raw;
    // Only the header block is measured; the body after the first empty line has no part in this
    // test.
    const std::string_view head = std::string_view(raw).substr(0, raw.find("\r\n\r\n"));

    for (const auto& word : encoded_words_in(head)) EXPECT_LE(word.size(), 75u) << word;
    size_t line_start = 0;
    // Walks the header line by line without the line ends. The last line has no CRLF inside
    // `head`, so it ends at head.size() and the loop stops after checking it.
    for (size_t at = head.find("\r\n"); line_start < head.size(); at = head.find("\r\n", line_start)) {
        size_t end = at == std::string_view::npos ? head.size() : at;
        EXPECT_LE(end - line_start, 78u) << head.substr(line_start, end - line_start);
        if (at == std::string_view::npos) break;
        line_start = at + 2;
    }

    auto parsed = ParsedMessage::parse(raw);
    ASSERT_TRUE(parsed.has_value());
    // Read once by the application's reader and once by GMime below, so an error that one reader
    // happens to forgive still shows.
    EXPECT_EQ(parsed_header(*parsed, "Subject"), subject);
    EXPECT_STREQ(g_mime_message_get_subject(parsed->message()), subject.c_str());  // GMime's own reading
    auto from = parsed->addresses("From");
    ASSERT_EQ(from.size(), 1u);
    EXPECT_EQ(from[0].name, from_name);
    auto to = parsed->addresses("To");
    // The comma between the two recipients must still separate them, although the first name is
    // spread over several encoded words.
    ASSERT_EQ(to.size(), 2u);
    EXPECT_EQ(to[0].name, to_name);
    EXPECT_EQ(to[1].address, "plain@example.org");

    // The names through email.header, which joins adjacent encoded words as RFC 2047 says (policy.default
    // puts a space between two encoded words of a name).
    const std::string script =
        "import email, sys\nfrom email import policy\nfrom email.header import decode_header, make_header\n"
        "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.default)\n"
        "raw = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
        "names = [str(make_header(decode_header(raw[h]))) for h in ('from', 'to')]\n"
        "sys.stdout.buffer.write(('\\n'.join([m['subject']] + names) + '\\n').encode())\n";
    const std::string out = python_output(raw, script);
    EXPECT_EQ(out, subject + "\n" + from_name + " <sender@localhost>\n" + to_name +
                       " <to@example.org>, plain@example.org\n");
}

// The chain starts from the parent's References, or failing those from its In-Reply-To if that
// holds exactly one id. The parent's own id is then added unless it is already last. Comments and
// folds between the ids are passed over.
TEST(ComposeReply, ReferencesContinueTheParentsThread) {
    struct Case {
        std::string name;
        std::optional<std::string> references, in_reply_to, message_id;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"the parent's references, then its id", "<a@x> <b@x>", "<b@x>", "<c@x>", {"<a@x>", "<b@x>", "<c@x>"}},
        {"folded references with a comment", "<a@x>\r\n\t<b@x> (old)", std::nullopt, "<c@x>", {"<a@x>", "<b@x>", "<c@x>"}},
        {"no references: the single in-reply-to", std::nullopt, "<b@x>", "<c@x>", {"<b@x>", "<c@x>"}},
        {"an in-reply-to of two ids is not a thread", std::nullopt, "<a@x> <b@x>", "<c@x>", {"<c@x>"}},
        {"neither: the parent's id alone", std::nullopt, std::nullopt, "<c@x>", {"<c@x>"}},
        {"the parent's id already last is not repeated", "<a@x> <c@x>", std::nullopt, "<c@x>", {"<a@x>", "<c@x>"}},
        {"no parent id", "<a@x>", std::nullopt, std::nullopt, {"<a@x>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reply_references(c.references, c.in_reply_to, c.message_id), c.expected);
    }
}

// A reply to a mail deep in a thread, its thread read from the parent's header on dovecot, sent over
// SMTP: the Sent copy's References holds the whole thread and the parent, folded into short lines.
TEST(ComposeReply, TheSentCopyCarriesTheWholeThread) {
    PELLORA_REQUIRE_IMAP();
    PELLORA_REQUIRE_SMTP();
    auto user = testing::new_imap_user();
    auto account = testing::imap_account(user);
    std::vector<std::string> thread;
    // Each id is over 50 characters long, so no two fit on a line of 78 and the header has to be
    // folded.
    for (int i = 0; i < 12; ++i) thread.push_back(fmt::format("<thread-{}-a-rather-long-identifier@mail.example.org>", i));
    std::string folded_refs;
    // Puts each id on a line of its own, begun by a space, as a folded header is written. The
    // reader thus gets folded input as well.
    for (const auto& id : thread) folded_refs += (folded_refs.empty() ? "" : "\r\n ") + id;
    const std::string parent_id = "<parent-13@mail.example.org>";
    const std::string parent = "From: Boss <boss@example.org>\r\nTo: me@example.org\r\nSubject: thread\r\nMessage-ID: " +
                               parent_id + "\r\nIn-Reply-To: " + thread.back() + "\r\nReferences: " + folded_refs +
                               "\r\nDate: Tue, 03 Mar 2026 10:00:00 +0800\r\n\r\nparent body\r\n";
    core::InMemoryCredentialStore store;
    {
        // The inner scope ends this session before the mail is fetched again through the account.
        auto opened = open_imap_session_unselected(account, store);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        ASSERT_TRUE(opened->session->append("INBOX", "", parent).has_value());
        (void)opened->session->logout();
    }
    auto intake = fetch_imap_messages(account, std::nullopt, {}, store);
    ASSERT_TRUE(intake.has_value()) << intake.error();
    ASSERT_EQ(intake->messages.size(), 1u);
    const auto& header = intake->messages[0].header;
    // The mailbox is new and holds one mail, so its UID is 1. A UID means something only together
    // with the folder's UIDVALIDITY, which is why the value from the intake goes along.
    auto thread_headers = fetch_imap_thread_headers_by_uid(account, 1, store, header.uid_validity);
    ASSERT_TRUE(thread_headers.has_value()) << thread_headers.error();
    EXPECT_EQ(thread_headers->message_id, header.message_id);

    OutgoingMessage reply = message(fmt::format("outgoing_reply_{}", getpid()));
    reply.recipients_bcc.clear();
    reply.in_reply_to = header.message_id;
    // References and In-Reply-To come from the parent's header just fetched, its id from the
    // intake, the three inputs of the chain.
    reply.references = reply_references(thread_headers->references, thread_headers->in_reply_to, header.message_id);
    SmtpMailSender sender;
    auto sent = sender.send(endpoint_for("tls", core::SmtpSecurity::Tls), reply);
    ASSERT_TRUE(sent.has_value()) << sent.error();
    ImapSentArchiver archiver;
    // Files the very bytes that were sent and returns the folder it used, which is selected below
    // to read the copy back.
    auto folder = archiver.append_sent(account, store, sent->raw_message);
    ASSERT_TRUE(folder.has_value()) << folder.error();

    auto opened = open_imap_session_unselected(account, store);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ASSERT_TRUE(opened->session->select(*folder).has_value());
    std::optional<std::string> copy;
    // PEEK reads the mail without marking it as seen. The callback keeps the last mail it is
    // given, and this new user's folder holds just one.
    ASSERT_TRUE(opened->session->uid_fetch("1:*", "(UID BODY.PEEK[])", [&](ImapFetch&& f) { copy = f.body; }).has_value());
    (void)opened->session->logout();
    ASSERT_TRUE(copy.has_value());
    auto parsed = ParsedMessage::parse(*copy);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    std::vector<std::string> expected = thread;
    expected.push_back(parent_id);
    std::string joined;
    for (const auto& id : expected) joined += (joined.empty() ? "" : " ") + id;
    auto references = parsed_header(*parsed, "References");
    ASSERT_TRUE(references.has_value());
    // Unfolded, the header is the thread and the parent; as written, no line is longer than 78 characters.
    std::string unfolded;
    // A fold may leave a space or a tab before the next id. Both come down to a single space, so
    // the comparison does not depend on how the sender folds.
    for (char ch : *references) {
        if (ch == '\r' || ch == '\n') continue;
        unfolded.push_back(ch == '\t' ? ' ' : ch);
    }
    while (unfolded.find("  ") != std::string::npos) unfolded.replace(unfolded.find("  "), 2, " ");
    EXPECT_EQ(unfolded, joined);
    EXPECT_EQ(parsed_header(*parsed, "In-Reply-To"), parent_id);
    size_t line_start = 0;
    const std::string_view head = std::string_view(*copy).substr(0, copy->find("\r\n\r\n"));
    // Measures the stored bytes, not the parsed value, since only those show where the lines were
    // really broken.
    for (size_t at = head.find("\r\n"); line_start < head.size(); at = head.find("\r\n", line_start)) {
        size_t end = at == std::string_view::npos ? head.size() : at;
        EXPECT_LE(end - line_start, 78u) << head.substr(line_start, end - line_start);
        if (at == std::string_view::npos) break;
        line_start = at + 2;
    }
}

TEST(SmtpSend, DeliversOverEachSecurityMode) {
    PELLORA_REQUIRE_SMTP();
    struct Case {
        std::string name, port;
        core::SmtpSecurity security;
    };
    const std::vector<Case> cases = {
        {"implicit tls", "tls", core::SmtpSecurity::Tls},
        {"starttls", "starttls", core::SmtpSecurity::StartTls},
        {"plain to loopback", "plain", core::SmtpSecurity::None},
    };
    SmtpMailSender sender;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The process id and the counter give each case its own Message-ID, so a lookup cannot
        // find the mail of another case.
        OutgoingMessage m = message(fmt::format("outgoing_{}_{}", getpid(), n++));
        m.attachments = {attachment("a.pdf", "JVBERi0xLjQK", 9)};
        auto sent = sender.send(endpoint_for(c.port, c.security), m);
        ASSERT_TRUE(sent.has_value()) << sent.error();
        auto got = received_with(sent->message_id);
        ASSERT_TRUE(got.has_value());
        // Compared inside EXPECT_TRUE so that a difference does not print two whole mails.
        EXPECT_TRUE(got->raw == sent->raw_message) << "the server received other bytes than were reported";
        EXPECT_EQ(got->envelope["mail_from"], "sender@localhost");
        // The Bcc recipient is among those the server was told of, though the mail's header does
        // not name it.
        EXPECT_EQ(got->envelope["rcpt_tos"], nlohmann::json({"to@example.org", "jane@example.org", "cc@example.org",
                                                             "hidden@example.org"}));
        EXPECT_EQ(got->envelope["login"], Peers::get().smtp_user());
        // Encryption is expected for both TLS modes: with STARTTLS the connection begins in the
        // clear but is encrypted by the time the mail goes out.
        EXPECT_EQ(got->envelope["tls"], c.security != core::SmtpSecurity::None);
    }
}

TEST(SmtpSend, FailuresCarryTheServerReplyButNoSecret) {
    PELLORA_REQUIRE_SMTP();
    SmtpMailSender sender;

    auto wrong = endpoint_for("tls", core::SmtpSecurity::Tls);
    wrong.password = "not-the-password-42";
    auto denied = sender.send(wrong, message());
    ASSERT_FALSE(denied.has_value());
    EXPECT_TRUE(denied.error().starts_with("SMTP 发送失败：")) << denied.error();
    // 535 is the SMTP code for a refused login. The server's reply must stay in the error, and the
    // password must not.
    EXPECT_NE(denied.error().find("535"), std::string::npos) << denied.error();
    EXPECT_EQ(denied.error().find("not-the-password-42"), std::string::npos);

    OutgoingMessage rejected = message();
    // The peer turns this address down with a 550 reply long enough to be cut. The other
    // recipients are removed so that this is the only one it answers.
    rejected.recipients_to = {"reject550@example.org"};
    rejected.recipients_cc.clear();
    rejected.recipients_bcc.clear();
    auto long_reply = sender.send(endpoint_for("tls", core::SmtpSecurity::Tls), rejected);
    ASSERT_FALSE(long_reply.has_value());
    const std::string prefix = "SMTP 发送失败：";
    ASSERT_TRUE(long_reply.error().starts_with(prefix)) << long_reply.error();
    std::string rest = long_reply.error().substr(prefix.size());
    // The limit applies to the server's text alone, without the prefix: 480 characters and three
    // dots.
    EXPECT_EQ(core::text::char_count(rest), 483u);
    EXPECT_TRUE(rest.ends_with("...")) << rest;
    EXPECT_NE(rest.find("550 mailbox unavailable"), std::string::npos) << rest;

    // STARTTLS is required: a server that does not offer it is refused.
    auto no_starttls = sender.send(endpoint_for("plain", core::SmtpSecurity::StartTls), message());
    ASSERT_FALSE(no_starttls.has_value());
    EXPECT_TRUE(no_starttls.error().starts_with(prefix));

    // An authority the machine does not trust.
    std::string saved = std::getenv("SSL_CERT_FILE") ? std::getenv("SSL_CERT_FILE") : "";
    // An empty file holds no certificate authorities, so the peer's certificate cannot be
    // verified. The variable counts for the whole process, so it points there for this one send
    // only.
    setenv("SSL_CERT_FILE", "/dev/null", 1);
    auto untrusted = sender.send(endpoint_for("tls", core::SmtpSecurity::Tls), message());
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_TRUE(untrusted.error().starts_with(prefix)) << untrusted.error();
}

// Needs no peer, because a host outside loopback combined with no encryption is refused. The error
// names the host and the two modes to use instead.
TEST(SmtpSend, NoPasswordInTheClearBeyondLoopback) {
    SmtpMailSender sender;
    SmtpEndpoint e;
    e.host = "smtp.example.org";
    e.port = 25;
    e.from_email = "me@example.org";
    e.username = "me@example.org";
    e.password = "secret";
    e.security = core::SmtpSecurity::None;
    auto r = sender.send(e, message());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "SMTP 未启用加密时只能连接本机服务器；为免密码以明文发往 smtp.example.org，已拒绝发送，请改用 TLS 或 STARTTLS");
}

// Where a server without AUTH drops the connection during DATA: right after its 354 go-ahead, before a
// byte of the message is read, or once the final dot has come in, without a reply to it.
enum class DataCut { BeforeDot, AfterDot };

// A plain SMTP server on 127.0.0.1 for one connection. With a mechanism it offers that one AUTH mechanism
// and rejects the login by echoing every argument it was sent, as a careless server's error reply does;
// with a cut instead it offers no AUTH, takes the envelope and drops the connection during DATA.
class EchoingSmtpServer {
public:
    explicit EchoingSmtpServer(DataCut cut) : EchoingSmtpServer(std::string()) { cut_ = cut; }
    // The socket is bound and listening before the thread starts, so a client may connect as soon
    // as the constructor returns, even if accept has not been reached yet.
    explicit EchoingSmtpServer(std::string mechanism) : mechanism_(std::move(mechanism)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(listener_, 1), 0);
        // The port was left at 0, which lets the system pick a free one; it is read back here for
        // port().
        socklen_t len = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes an accept that is still waiting, so the join ends even when no client
    // ever came. The descriptor is closed only after the thread is done with it.
    ~EchoingSmtpServer() {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    // Serves a single connection and returns, so each send in the tests needs a server of its own.
    void serve() {
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::string buffer;
        // The result of the write is ignored; a client that has gone shows at the next read.
        auto send_line = [&](std::string_view line) { (void)!write(fd, line.data(), line.size()); };
        // One read may bring half a line or several at once, so what follows the first line feed
        // stays in `buffer` for the next call. Returns false when the client has closed or the
        // read fails.
        auto read_line = [&](std::string& line) {
            for (;;) {
                if (auto lf = buffer.find('\n'); lf != std::string::npos) {
                    line = buffer.substr(0, lf);
                    if (line.ends_with('\r')) line.pop_back();
                    buffer.erase(0, lf + 1);
                    return true;
                }
                char chunk[512];
                ssize_t n = read(fd, chunk, sizeof chunk);
                if (n <= 0) return false;
                buffer.append(chunk, static_cast<size_t>(n));
            }
        };
        send_line("220 echo ready\r\n");
        std::string line, heard;
        while (read_line(line)) {
            // Commands may come in any case. A line without a space, such as DATA, is taken whole.
            std::string verb = core::text::ascii_uppercase(line.substr(0, line.find(' ')));
            if ((verb == "EHLO" || verb == "HELO") && mechanism_.empty()) {
                send_line("250 echo\r\n");
            } else if (verb == "EHLO" || verb == "HELO") {
                // A hyphen after the code says that more lines follow, a space marks the last one.
                send_line("250-echo\r\n250 AUTH " + mechanism_ + "\r\n");
            } else if (verb == "MAIL" || verb == "RCPT") {
                send_line("250 ok\r\n");
            } else if (verb == "DATA") {
                send_line("354 go ahead\r\n");
                // With BeforeDot the condition fails at once and nothing more is read. With
                // AfterDot the lines are taken up to the one that is a single dot. Either way the
                // break closes the connection without another reply.
                while (cut_ == DataCut::AfterDot && read_line(line) && line != ".") {
                }
                break;
            } else if (verb == "AUTH" && mechanism_ == "LOGIN") {
                // LOGIN asks for the user name and then for the password, each answered by a line
                // of base64. The refusal repeats both answers as they came.
                send_line("334 VXNlcm5hbWU6\r\n");
                if (!read_line(line)) break;
                heard = line;
                send_line("334 UGFzc3dvcmQ6\r\n");
                if (!read_line(line)) break;
                send_line("535 5.7.8 rejected " + heard + " / " + line + "\r\n");
            } else if (verb == "AUTH") {
                // "AUTH PLAIN " is 11 characters long, so the rest of the line is the login
                // itself. A client may leave it out and wait for the empty 334 before sending it.
                std::string arg = line.size() > 11 ? line.substr(11) : "";
                if (arg.empty()) {
                    send_line("334 \r\n");
                    if (!read_line(arg)) break;
                }
                send_line("535 5.7.8 rejected: " + arg + "\r\n");
            } else if (verb == "QUIT") {
                send_line("221 bye\r\n");
                break;
            } else {
                send_line("502 what: " + line + "\r\n");
            }
        }
        close(fd);
    }

    std::string mechanism_;
    DataCut cut_ = DataCut::BeforeDot;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// The loopback server's address, without TLS, for "me@localhost" with the password.
SmtpEndpoint endpoint_of(const EchoingSmtpServer& server, std::string password) {
    SmtpEndpoint e;
    e.host = "127.0.0.1";
    e.port = server.port();
    e.username = "me@localhost";
    e.password = std::move(password);
    e.from_email = "me@localhost";
    e.timeout_secs = 5;
    // Allowed here only because the host is loopback. Without encryption the server can read the
    // login and send it back.
    e.security = core::SmtpSecurity::None;
    return e;
}

// A connection lost while the message is still going out is a mail that was not sent (it may be sent
// again at once); lost after the final dot, the server may have it.
TEST(SmtpSend, AConnectionLostBeforeTheFinalDotIsNotSentAndAfterItMaybeSent) {
    // Far more than the socket buffers hold, so the cut meets the message half-way.
    OutgoingMessage big = message();
    std::string data;
    // "eHh4" stands for 3 bytes, so two million of them give the 6'000'000 declared below. That is
    // under the 10 MiB limit, so the mail passes validation and fails only on the connection.
    for (int i = 0; i < 2'000'000; ++i) data += "eHh4";
    big.attachments = {attachment("big.bin", std::move(data), 6'000'000, "application/octet-stream")};
    struct Case {
        std::string name;
        DataCut cut;
        OutgoingMessage message;
        bool maybe_sent;
    };
    const std::vector<Case> cases = {
        {"cut before the dot", DataCut::BeforeDot, big, false},
        {"cut after the dot", DataCut::AfterDot, message(), true},
    };
    SmtpMailSender sender;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This server offers no AUTH although the endpoint has a password. The test reaches DATA
        // because the sender then goes on without logging in.
        EchoingSmtpServer server(c.cut);
        auto r = sender.send_telling(endpoint_of(server, "pass-word-9"), c.message);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().text.starts_with("SMTP 发送失败：")) << r.error().text;
        // `after_data` is what sets the two failures apart: it is filled only when the whole
        // message had gone out, and a caller must then not assume that the mail was not delivered.
        EXPECT_EQ(r.error().after_data.has_value(), c.maybe_sent) << r.error().text;
        // The text must agree with that: it says the mail was not sent exactly in the case where
        // sending it again at once is harmless.
        EXPECT_EQ(r.error().text.find("邮件未发出") != std::string::npos, !c.maybe_sent) << r.error().text;
        if (c.maybe_sent) {
            // No reply came to the final dot, so the last thing the server said is still its 354.
            EXPECT_EQ(r.error().after_data, "354 go ahead");
        }
    }
}

TEST(SmtpSend, AnEchoedLoginShowsNeitherThePasswordNorItsBase64) {
    struct Case {
        std::string name, mechanism, password;
        // Text that must not occur anywhere in the error: the password as typed, and the encoded
        // forms in which the login carries it.
        std::vector<std::string> hidden;
        // Text that must still be there, so that hiding the password does not cost the useful part
        // of the reply.
        std::string kept;
    };
    // In the LOGIN case the first answer, the user name, stays readable and only the second is
    // replaced by asterisks. For the short password even "535" must be missing, which shows that
    // the whole reply was left out and the prefix alone remains.
    const std::vector<Case> cases = {
        // "\0me@localhost\0pass-word-9" and "pass-word-9" in base64
        {"AUTH PLAIN", "PLAIN", "pass-word-9", {"pass-word-9", "AG1lQGxvY2FsaG9zdABwYXNzLXdvcmQtOQ==", "cGFzcy13b3JkLTk="},
         "535 5.7.8 rejected: ******"},
        {"AUTH LOGIN", "LOGIN", "pass-word-9", {"pass-word-9", "cGFzcy13b3JkLTk="}, "535 5.7.8 rejected bWVAbG9jYWxob3N0 / ******"},
        // "ab": a password this short cannot be cut out of the reply; the reply goes
        {"short password", "LOGIN", "ab", {"YWI=", "535"}, "SMTP 发送失败："},
    };
    SmtpMailSender sender;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, as it takes one connection and knows one mechanism.
        EchoingSmtpServer server(c.mechanism);
        auto r = sender.send(endpoint_of(server, c.password), message());
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().find(c.kept), std::string::npos) << r.error();
        for (const auto& h : c.hidden) EXPECT_EQ(r.error().find(h), std::string::npos) << h << " in " << r.error();
    }
}

}  // namespace
}  // namespace pellora::app
