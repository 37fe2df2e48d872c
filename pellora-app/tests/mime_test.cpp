#include "service/mail/imap_fetch/mime.hpp"

#include <gtest/gtest.h>

#include "mime_fixtures.hpp"
#include "service/mail/imap_fetch.hpp"
#include "text.hpp"
#include "time.hpp"

namespace pellora::app {
namespace {

using testing::base64_part;
using testing::crlf;
using testing::multipart;
using testing::text_part;

core::MailBody body_of(const std::string& raw) {
    auto parsed = ParsedMessage::parse(raw);
    EXPECT_TRUE(parsed.has_value());
    if (!parsed) return {};
    return body_from_parsed(parsed->root());
}

TEST(MimeText, NormalizePlainText) {
    struct Case {
        std::string name, input, expected;
    };
    const std::vector<Case> cases = {
        {"crlf, blank runs and trailing spaces", "one\r\n\r\n\r\nsecond  \r\n", "one\n\nsecond"},
        {"lone cr", "a\rb", "a\nb"},
        {"leading spaces of a line stay", "  a\n   b", "a\n   b"},
        {"unicode trailing space", "a\u3000\nb", "a\nb"},
        {"only blank", " \n \n", ""},
        {"a lone cr before crlf is a line break of its own", "a\r\r\nb\r", "a\n\nb"},
        {"blank lines of every kind make one", "a\r\n \r\r\n\t\nb", "a\n\nb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalize_plain_text(c.input), c.expected);
    }
}

TEST(MimeText, HtmlToText) {
    struct Case {
        std::string name, input, expected;
    };
    const std::vector<Case> cases = {
        {"two paragraphs", "<p>one</p><p>two</p>", "one\n\ntwo"},
        {"line break and cells", "a<br>b<td>c</td>d", "a\nb c d"},
        {"script in capitals", "x<SCRIPT type=t>var a = 1;</SCRIPT>y", "xy"},
        {"head, header and paragraph", "<head><title>T</title></head><header>top</header><p>body</p>", "top\n\nbody"},
        {"unclosed style drops the rest", "keep<style>p{}", "keep"},
        {"references", "&lt;b&gt; &amp;amp; &#x4E2D;&#20013; &AMP; a&nbsp;b", "<b> &amp; 中中 &AMP; a b"},
        {"ampersand then space", "a & b", "a & b"},
        {"name longer than eight", "&abcdefghi;", "&abcdefghi;"},
        {"plus before digits, surrogate refused", "&#+65;&#xD800;", "A&#xD800;"},
        {"unclosed tag never reaches the text", "a<b", "a"},
        {"stray > decides by the last tag", "<p>x</p>y>z", "x\ny\nz"},
        {"comment gives a space", "a<!-- c -->b", "a b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(html_to_text(c.input), c.expected);
    }
}

// Every shape of reference the text pass meets, each decoded once or left as written; the `;` counts
// only within the longest name (eight characters) of its `&`.
TEST(MimeText, ReferenceShapes) {
    struct Case {
        std::string name, input, expected;
    };
    const std::vector<Case> cases = {
        {"named ones", "&lt;&gt;&amp;&quot;&apos;&nbsp;x", "<>&\"' x"},
        {"decoded once", "&amp;lt;", "&lt;"},
        {"unknown name", "&copy;", "&copy;"},
        {"decimal and hex, either x", "&#65;&#x42;&#X43;", "ABC"},
        {"eight characters still decode", "&#0000065;", "A"},
        {"nine characters stay", "&#00000065;", "&#00000065;"},
        {"beyond the last code point", "&#x110000;", "&#x110000;"},
        {"no digits", "&#;&#x;", "&#;&#x;"},
        {"empty name", "&;", "&;"},
        {"no semicolon", "&lt b", "&lt b"},
        {"ampersand at the end", "a&", "a&"},
        {"ampersands before a reference", "&&&lt;", "&&<"},
        {"semicolon past the longest name", "&ltxxxxxxx;", "&ltxxxxxxx;"},
        {"a later reference after an unclosed one", "&lt &gt;", "&lt >"},
        {"four-byte code point", "&#x1F600;", "\U0001F600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(html_to_text(c.input), c.expected);
    }
    // A long run of `&` with a reference at its end keeps every `&` and decodes the reference.
    const std::string run(200000, '&');
    EXPECT_EQ(html_to_text(run + "&lt;"), run + "<");
}

TEST(MimeBody, AlternativeBodiesAndPreview) {
    auto body = body_of(crlf(multipart(
        "alternative", "b",
        {text_part("text/plain", "word\r\n\r\n\r\nsecond  \r\n"), text_part("text/html", "<b>HTML</b> &amp; more ")})));
    EXPECT_EQ(body.text, "word\n\nsecond");
    EXPECT_EQ(body.preview, "word second");
    EXPECT_EQ(body.html, "<b>HTML</b> &amp; more ");
    EXPECT_TRUE(body.images.empty());
    EXPECT_TRUE(body.attachments.empty());

    auto html_only = body_of(crlf(text_part("text/html", "<p>one</p><p>two</p>")));
    EXPECT_EQ(html_only.text, "one\n\ntwo");
    EXPECT_EQ(html_only.preview, "one two");

    std::string text_300;
    for (int i = 0; i < 300; ++i) text_300 += "中";
    auto long_body = body_of(crlf(text_part("text/plain", text_300)));
    ASSERT_TRUE(long_body.preview.has_value());
    EXPECT_EQ(core::text::char_count(*long_body.preview), 243u);
    EXPECT_TRUE(long_body.preview->ends_with("中..."));
    auto exact = body_of(crlf(text_part("text/plain", std::string(240, 'y'))));
    EXPECT_EQ(exact.preview, std::string(240, 'y'));

    auto empty = body_of(crlf(base64_part("Content-Type: application/pdf\n", "JVBERi0xLjQK")));
    EXPECT_FALSE(empty.text.has_value());
    EXPECT_FALSE(empty.preview.has_value());
    EXPECT_FALSE(empty.html.has_value());
    EXPECT_TRUE(empty.attachments.empty());  // the root is never an attachment
}

// The preview is first made from the start of a long text; it is always what the whole text gives:
// the text's characters with their whitespace collapsed, cut after 240 with "...".
TEST(MimeBody, ThePreviewOfALongTextIsThatOfTheWholeText) {
    auto repeat = [](std::string_view piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += piece;
        return out;
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"short", "a few words\non two lines"},
        {"long Latin text", repeat("word  and\tword\n", 400)},
        {"long Chinese text, a character across the first cut", repeat("预算表", 700)},
        {"mostly whitespace at the start", "x" + std::string(1500, ' ') + "y " + repeat("z", 300)},
        {"exactly 240 characters over more than 1 KiB",
         repeat("😀", 120) + std::string(700, ' ') + repeat("😀", 119)},
        {"dots where the cut falls", repeat("a", 240) + "..." + std::string(900, 'b')},
        {"mixed scripts and line breaks", repeat("Meeting 会议 notes\n\n", 200)},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        auto body = body_of(crlf(text_part("text/plain", text)));
        ASSERT_TRUE(body.text.has_value());
        const std::string collapsed = core::collapse_preview_whitespace(*body.text);
        EXPECT_EQ(body.preview, core::preview_text(collapsed));
    }
}

TEST(MimeBody, CidImagesBecomeDataUris) {
    const std::string png = "iVBORw0KGgo=";
    std::string big(6u << 20, 'A');  // 4.5 MiB of image bytes: above the 4 MiB limit
    auto raw = crlf(multipart(
        "related", "r",
        {text_part("text/html", "<img src=\"cid:logo@x\"><img src='CID:logo@x'><img src=\"cid:LOGO@x\">"
                                "<img src=cid:big@x> cid:dup@x cid:"),
         base64_part("Content-Type: image/png\nContent-ID: <logo@x>\n", png),
         base64_part("Content-Type: image/png\nContent-ID: <big@x>\n", big),
         base64_part("Content-Type: image/gif\nContent-ID: <dup@x>\n", "R0lG"),
         base64_part("Content-Type: image/jpeg\nContent-ID: <dup@x>\n", "/9j/")}));
    auto body = body_of(raw);
    ASSERT_TRUE(body.html.has_value());
    const std::string uri = "data:image/png;base64," + png;
    const std::string expected = "<img src=\"" + uri + "\"><img src='" + uri + "'><img src=\"cid:LOGO@x\">"
                                 "<img src=cid:big@x> data:image/gif;base64,R0lG cid:";
    // Compared as a flag: a failure must not print megabytes of base64.
    EXPECT_TRUE(*body.html == expected) << "html of " << body.html->size() << " bytes: "
                                        << body.html->substr(0, 300);
    EXPECT_TRUE(body.images.empty());
    // What the HTML does not show stays reachable: the image too big to inline, the second of one id.
    ASSERT_EQ(body.attachments.size(), 2u);
    EXPECT_EQ(body.attachments[0].part_path, "2");
    EXPECT_EQ(body.attachments[0].mime_type, "image/png");
    EXPECT_EQ(body.attachments[1].part_path, "4");
    EXPECT_EQ(body.attachments[1].mime_type, "image/jpeg");
}

TEST(MimeBody, AttachmentsAtTheirPartPaths) {
    auto raw = testing::rich_fixture("<rich@x>");
    auto body = body_of(raw);
    ASSERT_EQ(body.attachments.size(), 3u);
    EXPECT_EQ(body.attachments[0].part_path, "1");
    EXPECT_EQ(body.attachments[0].filename, "report.pdf");  // from the content-type name
    EXPECT_EQ(body.attachments[0].mime_type, "application/pdf");
    EXPECT_EQ(body.attachments[0].size_bytes, 9u);
    EXPECT_TRUE(body.attachments[0].id.starts_with("attachment_"));
    // The second plain text is not the body: it stays reachable as an attachment.
    EXPECT_EQ(body.attachments[1].part_path, "2.0");
    EXPECT_EQ(body.attachments[1].mime_type, "text/plain");
    EXPECT_EQ(body.attachments[2].part_path, "2.1");
    EXPECT_EQ(body.attachments[2].filename, "data.bin");
    EXPECT_EQ(body.attachments[2].size_bytes, 4u);

    // Deeper paths, the inline-PDF case, empty filename without fallback, and the cap of 64.
    std::vector<std::string> inner = {text_part("text/plain", "a"), text_part("text/plain", "b"),
                                      base64_part("Content-Type: application/pdf; name=\"n.pdf\"\n"
                                                  "Content-Disposition: inline; filename=\"\"\n",
                                                  "AAAA")};
    auto deep = body_of(crlf(multipart(
        "mixed", "o", {text_part("text/plain", "x"), multipart("mixed", "m", {multipart("mixed", "i", inner)})})));
    ASSERT_EQ(deep.attachments.size(), 3u);  // the two texts beside the body, then the PDF
    EXPECT_EQ(deep.attachments[0].part_path, "1.0.0");
    EXPECT_EQ(deep.attachments[2].part_path, "1.0.2");
    EXPECT_EQ(deep.attachments[2].filename, "part-2.1.3.pdf");  // an empty filename does not fall back to name

    std::vector<std::string> many = {text_part("text/plain", "x")};
    for (int i = 0; i < 70; ++i) {
        many.push_back(base64_part("Content-Type: application/octet-stream\nContent-Disposition: attachment; "
                                   "filename=\"f" + std::to_string(i) + "\"\n",
                                   "AA=="));
    }
    auto capped = body_of(crlf(multipart("mixed", "c", many)));
    ASSERT_EQ(capped.attachments.size(), 64u);
    EXPECT_EQ(capped.attachments.back().filename, "f63");
    // Those past the cap are counted, and the stored mail keeps the count (a whole list keeps none).
    EXPECT_EQ(capped.attachments_total, 70u);
    EXPECT_EQ(body.attachments_total, 3u);
    core::MailEvent stored;
    stored.attach_body(capped);
    EXPECT_EQ(stored.body_attachments_total, 70u);
    auto read = core::from_json_text<core::MailEvent>(core::to_json_text(stored).value());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->body_attachments_total, 70u);
    stored.attach_body(body);
    EXPECT_FALSE(stored.body_attachments_total);
    EXPECT_EQ(core::to_json_text(stored).value().find("body_attachments_total"), std::string::npos);
}

TEST(MimeBody, HeaderBlockWithoutBlankLine) {
    struct Case {
        std::string name, raw;
        std::optional<std::string> text, from;
    };
    const std::vector<Case> cases = {
        {"prose after a continuation", "Subject: s\r\nFrom: a@b\r\n (Al)\r\nprose line\r\nmore\r\n", "prose line\nmore",
         "a@b (Al)"},
        {"line feeds only", "Subject: s\nFrom: a@b\nprose\n", "prose", "a@b"},
        {"a header-shaped line stays a header", "Subject: s\r\nNote: like a field\r\nreal prose", "real prose",
         std::nullopt},
        {"the blank line as it should be", "Subject: s\r\nFrom: a@b\r\n\r\nbody\r\n", "body", "a@b"},
        {"no body at all", "Subject: s\r\nFrom: a@b\r\n", std::nullopt, "a@b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = ParsedMessage::parse(c.raw);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(parsed_header(*parsed, "Subject"), "s");
        EXPECT_EQ(parsed_header(*parsed, "From"), c.from);
        EXPECT_EQ(body_from_parsed(parsed->root()).text, c.text);
    }
}

TEST(MimeBody, ChineseCharsets) {
    // "朱镕基" in GBK: its middle character is outside GB2312, as in much mail labelled gb2312.
    std::string gbk = "\xD6\xEC\xE9\x46\xBB\xF9";
    auto body = body_of(crlf(text_part("text/plain", gbk, "gb2312")));
    EXPECT_EQ(body.text, "朱镕基");
    EXPECT_EQ(decode_charset(gbk, "GBK"), "朱镕基");
    EXPECT_EQ(decode_charset("caf\xE9", "iso-8859-1"), "café");
    EXPECT_EQ(decode_charset("ok \xFF", "utf-8"), "ok \uFFFD");
    EXPECT_EQ(decode_charset("abc", "no-such-charset"), "abc");

    auto parsed = ParsedMessage::parse(crlf("Subject: =?gb2312?B?udjT2tbs6Ua7+Q==?=\nFrom: a@b\n\nx"));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed_header(*parsed, "subject"), "关于朱镕基");
}

// Text without a charset label, and text under a transfer encoding it does not have.
TEST(MimeBody, TextAsItWasWritten) {
    struct Case {
        std::string name, headers, body, text;
    };
    const std::vector<Case> cases = {
        {"undeclared Big5", "Content-Type: text/plain\n",
         "\xB1\x7A\xA6\x6E\xA1\x41\xB3\x6F\xAC\x4F\xA4\x40\xAB\xCA\xB4\xFA\xB8\xD5\xB6\x6C\xA5\xF3\xA1\x43",
         "您好，這是一封測試郵件。"},
        {"undeclared GBK too short for the detector", "", "\xD6\xEC\xE9\x46\xBB\xF9", "朱镕基"},
        {"undeclared Latin-1 prose", "Content-Type: text/plain\n",
         "Hello, the meeting is moved to Friday. Gr\xFC\xDF" "e, J\xFCrgen", "Hello, the meeting is moved to Friday. Grüße, Jürgen"},
        {"undeclared Latin-1 that is no GB18030", "", "caf\xE9", "café"},
        {"undeclared UTF-8", "", "caf\xC3\xA9", "café"},
        {"an empty label", "Content-Type: text/plain; charset=\"\"\n", "caf\xE9", "café"},
        {"base64 as it should be", "Content-Transfer-Encoding: base64\n", "aGVsbG8g\nd29ybGQ=", "hello world"},
        {"plain text labelled base64", "Content-Transfer-Encoding: base64\n", "Hello, world!", "Hello, world!"},
        {"letters and spaces labelled base64", "Content-Transfer-Encoding: base64\n", "Hello world this is plain",
         "Hello world this is plain"},
        {"letters labelled base64 and utf-8", "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n",
         "Meeting moved to Friday", "Meeting moved to Friday"},
        {"letters labelled base64 and gb2312", "Content-Type: text/plain; charset=gb2312\nContent-Transfer-Encoding: base64\n",
         "Please see the attached plan", "Please see the attached plan"},
        {"letters that are base64 of text", "Content-Transfer-Encoding: base64\n", "SGVsbG8sIHdvcmxk",
         "Hello, world"},
        {"base64 of a text with a stray control character", "Content-Transfer-Encoding: base64\n",
         "TGluZSBvbmULbGluZSB0d28gb2YgYSBsb25nZXIgbWVtbyB0aGF0IGdvZXMgb24gZm9yIGEgd2hpbGUsIGFzIGV4cG9ydGVkIG1lbW9zIGRvLg==", "Line one\vline two of a longer memo that goes on for a while, as exported memos do."},
        {"base64 of GBK text", "Content-Type: text/plain; charset=gb2312\nContent-Transfer-Encoding: base64\n", "1uzpRrv5",
         "朱镕基"},
        {"an unknown encoding", "Content-Transfer-Encoding: x-frob\n", "as written", "as written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(body_of(crlf("From: a@b\nMIME-Version: 1.0\n" + c.headers + "\n" + c.body + "\n")).text, c.text);
    }
}

TEST(MimeBody, InvitationsAreListed) {
    const std::string ics = "BEGIN:VCALENDAR\nMETHOD:REQUEST\nBEGIN:VEVENT\nSUMMARY:Review\nEND:VEVENT\nEND:VCALENDAR";
    // The whole message an invitation: nothing else shows it.
    auto alone = body_of(crlf("From: a@example.org\nSubject: Invitation\nMIME-Version: 1.0\n"
                              "Content-Type: text/calendar; method=REQUEST; charset=utf-8; name=\"invite.ics\"\n"
                              "Content-Transfer-Encoding: 8bit\n\n" + ics + "\n"));
    EXPECT_FALSE(alone.text.has_value());
    ASSERT_EQ(alone.attachments.size(), 1u);
    EXPECT_EQ(alone.attachments[0].part_path, "");
    EXPECT_EQ(alone.attachments[0].filename, "invite.ics");
    EXPECT_EQ(alone.attachments[0].mime_type, "text/calendar");
    EXPECT_GT(alone.attachments[0].size_bytes, 0u);

    auto unnamed = body_of(crlf("From: a@example.org\nContent-Type: text/calendar\n\n" + ics + "\n"));
    ASSERT_EQ(unnamed.attachments.size(), 1u);
    EXPECT_EQ(unnamed.attachments[0].filename, "part-1.ics");

    // The shape calendar programs send: the invitation as an alternative beside the text, and as a file.
    auto outlook = body_of(crlf(multipart(
        "mixed", "m",
        {multipart("alternative", "a",
                   {text_part("text/plain", "Review on Friday"), text_part("text/html", "<p>Review on Friday</p>"),
                    text_part("text/calendar; method=REQUEST", ics)}),
         base64_part("Content-Type: application/ics; name=\"invite.ics\"\nContent-Disposition: attachment; "
                     "filename=\"invite.ics\"\n",
                     "QkVHSU46VkNBTEVOREFS")})));
    EXPECT_EQ(outlook.text, "Review on Friday");
    ASSERT_EQ(outlook.attachments.size(), 2u);
    EXPECT_EQ(outlook.attachments[0].part_path, "0.2");
    EXPECT_EQ(outlook.attachments[0].filename, "part-1.3.ics");
    EXPECT_EQ(outlook.attachments[1].filename, "invite.ics");

    // A single-part message of another type still lists nothing.
    EXPECT_TRUE(body_of(crlf(base64_part("Content-Type: application/pdf\n", "JVBERi0xLjQK"))).attachments.empty());
}

}  // namespace
}  // namespace pellora::app
