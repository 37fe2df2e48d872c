/*
 * Runs the mail reader over small mails built in code and compares the outcome with results
 * written out by hand. A raw mail usually goes through crlf, since the rows are written with bare
 * line feeds, then through ParsedMessage::parse, and body_from_parsed turns the root part into
 * text, HTML, preview and attachment list. The plain-text, HTML-to-text and charset steps are also
 * called directly, so a failure there can be told from one in the parsing. Most tests are tables
 * whose rows run under SCOPED_TRACE, which puts the row's name into a failure message. The tests
 * share no state and can run in any order.
 */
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

// Uses EXPECT and an early return because gtest's ASSERT macros return void and so cannot stand in
// a function with a result. On a failed parse the caller gets an empty MailBody, never a
// dereference of the missing message, so its own checks fail as well.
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
    // The ends of the whole text are trimmed, so "  a\n   b" loses the indent of its first line
    // and keeps that of the second. In "a\r\r\nb\r" the first CR is one break and the CR LF after
    // it another, which gives the blank line; the break of the last CR falls to the trimming at
    // the end.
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
    // A paragraph tag breaks the line both where it opens and where it closes: </p><p> gives two
    // breaks, hence a blank line, while </p> before bare text gives one. The header row keeps
    // "head" from matching as a mere prefix, which would drop "top" as well. Names of references
    // are case-sensitive, so "&AMp;" stays although "&AMP;" is a known name. U+D800 is a surrogate
    // and has no UTF-8 form, so its reference stays as written.
    const std::vector<Case> cases = {
        {"two paragraphs", "<p>one</p><p>two</p>", "one\n\ntwo"},
        {"line break and cells", "a<br>b<td>c</td>d", "a\nb c d"},
        {"script in capitals", "x<SCRIPT type=t>var a = 1;</SCRIPT>y", "xy"},
        {"head, header and paragraph", "<head><title>T</title></head><header>top</header><p>body</p>", "top\n\nbody"},
        {"unclosed style drops the rest", "keep<style>p{}", "keep"},
        {"references", "&lt;b&gt; &amp;amp; &#x4E2D;&#20013; &AMp; a&nbsp;b", "<b> &amp; 中中 &AMp; a b"},
        {"ampersand then space", "a & b", "a & b"},
        {"name longer than eight", "&abcdefghi;", "&abcdefghi;"},
        {"plus before digits, surrogate refused", "&#+65;&#xD800;", "A&#xD800;"},
        {"unclosed tag never reaches the text", "a<b", "a"},
        {"a > outside a tag is text", "<p>x</p>y>z", "x\ny>z"},
        {"a < that opens no tag is text", "a < b <3 <= c", "a < b <3 <= c"},
        {"an unclosed comment runs to the end", "a<!-- b <p>c", "a"},
        {"comment gives a space", "a<!-- c -->b", "a b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(html_to_text(c.input), c.expected);
    }
}

// Every shape of reference the text pass meets, each decoded once or left as written; the `;` counts
// only within the longest name (32 characters) of its `&`.
TEST(MimeText, ReferenceShapes) {
    struct Case {
        std::string name, input, expected;
    };
    // Decoding is a single pass: "&amp;lt;" becomes "&lt;" and the new "&" is not looked at again,
    // or escaped markup in a mail would change its meaning. What cannot be decoded stays whole,
    // from its "&" to its ";", so no input is lost. After an "&" that leads nowhere the scan goes
    // on right behind it, which is how "&lt &gt;" still yields its ">".
    const std::vector<Case> cases = {
        {"named ones", "&lt;&gt;&amp;&quot;&apos;&nbsp;x", "<>&\"' x"},
        {"decoded once", "&amp;lt;", "&lt;"},
        {"unknown name", "&copyx;", "&copyx;"},
        {"an HTML5 name", "&copy;&ClockwiseContourIntegral;", "©∲"},
        {"decimal and hex, either x", "&#65;&#x42;&#X43;", "ABC"},
        {"eight characters still decode", "&#0000065;", "A"},
        {"padded past the longest name", "&#0000000000000000000000000000000065;", "&#0000000000000000000000000000000065;"},
        {"beyond the last code point", "&#x110000;", "&#x110000;"},
        {"no digits", "&#;&#x;", "&#;&#x;"},
        {"empty name", "&;", "&;"},
        {"no semicolon", "&lt b", "&lt b"},
        {"ampersand at the end", "a&", "a&"},
        {"ampersands before a reference", "&&&lt;", "&&<"},
        {"semicolon past the longest name", "&ltxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx;", "&ltxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx;"},
        {"a later reference after an unclosed one", "&lt &gt;", "&lt >"},
        {"four-byte code point", "&#x1F600;", "\U0001F600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(html_to_text(c.input), c.expected);
    }
    // A long run of `&` with a reference at its end keeps every `&` and decodes the reference.
    const std::string run(200000, '&');
    // Looking for the ";" from each "&" to the end of the text would take about 200000 * 200000 /
    // 2, or 20 billion steps. The limit on the name's length keeps the work in proportion to the
    // input. No time is measured here, so losing that limit would show as a test that hardly ends.
    EXPECT_EQ(html_to_text(run + "&lt;"), run + "<");
}

TEST(MimeBody, AlternativeBodiesAndPreview) {
    // The plain part already holds CR LF; crlf adds a CR only before a line feed that has none, so
    // these pairs are not doubled.
    auto body = body_of(crlf(multipart(
        "alternative", "b",
        {text_part("text/plain", "word\r\n\r\n\r\nsecond  \r\n"), text_part("text/html", "<b>HTML</b> &amp; more ")})));
    // The text is normalized and the preview folds its line breaks into spaces, but the HTML is
    // kept to the letter, with its reference undecoded and its trailing space. The line break
    // before a boundary belongs to the boundary, so it does not appear after that space.
    EXPECT_EQ(body.text, "word\n\nsecond");
    EXPECT_EQ(body.preview, "word second");
    EXPECT_EQ(body.html, "<b>HTML</b> &amp; more ");
    EXPECT_TRUE(body.images.empty());
    EXPECT_TRUE(body.attachments.empty());

    // Without a plain part the text is made from the HTML, and the preview from that text, so no
    // tag can show up in it.
    auto html_only = body_of(crlf(text_part("text/html", "<p>one</p><p>two</p>")));
    EXPECT_EQ(html_only.text, "one\n\ntwo");
    EXPECT_EQ(html_only.preview, "one two");

    std::string text_300;
    for (int i = 0; i < 300; ++i) text_300 += "中";
    auto long_body = body_of(crlf(text_part("text/plain", text_300)));
    ASSERT_TRUE(long_body.preview.has_value());
    // The limit counts characters, not bytes: 240 of the 300 characters, at three bytes each, and
    // the three dots make 243. Cutting by bytes could split a character and leave invalid UTF-8.
    EXPECT_EQ(core::text::char_count(*long_body.preview), 243u);
    EXPECT_TRUE(long_body.preview->ends_with("中..."));
    // Exactly 240 characters is still within the limit, so no dots are added.
    auto exact = body_of(crlf(text_part("text/plain", std::string(240, 'y'))));
    EXPECT_EQ(exact.preview, std::string(240, 'y'));

    // Missing bodies are nullopt rather than empty strings, which lets a caller tell a mail
    // without text from one whose text is empty.
    auto empty = body_of(crlf(base64_part("Content-Type: application/pdf\n", "JVBERi0xLjQK")));
    EXPECT_FALSE(empty.text.has_value());
    EXPECT_FALSE(empty.preview.has_value());
    EXPECT_FALSE(empty.html.has_value());
    ASSERT_EQ(empty.attachments.size(), 1u);  // a lone PDF is the mail's attachment, at the empty path
    EXPECT_EQ(empty.attachments[0].part_path, "");
}

// The preview is first made from the start of a long text; it is always what the whole text gives:
// the text's characters with their whitespace collapsed, cut after 240 with "...".
TEST(MimeBody, ThePreviewOfALongTextIsThatOfTheWholeText) {
    auto repeat = [](std::string_view piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += piece;
        return out;
    };
    // The lengths are chosen around a first cut at 1 KiB. "预算表" takes 9 bytes and 1024 is 113 * 9
    // + 7, so such a cut lands inside the third character. With 1500 spaces after "x" the first 1
    // KiB collapses to almost nothing, and more must be read to fill the preview. The emoji row
    // gives 120 + 1 + 119 = 240 characters after collapsing, so it must end without dots although
    // it is over 1 KiB long.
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
        // The expected value is worked out from the whole text with the library's own functions.
        // This checks that the shorter way agrees with the full one; the limit of 240 itself is
        // pinned by the test before, with literal values.
        const std::string collapsed = core::collapse_preview_whitespace(*body.text);
        EXPECT_EQ(body.preview, core::preview_text(collapsed));
    }
}

TEST(MimeBody, CidImagesBecomeDataUris) {
    const std::string png = "iVBORw0KGgo=";
    std::string big(6u << 20, 'A');  // 4.5 MiB of image bytes: above the 4 MiB limit
    // Part paths count from zero in this order: the HTML is 0, the logo 1, the big image 2, the
    // GIF 3 and the JPEG 4.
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
    // The scheme matches in either letter case, but the id must match exactly, so "CID:logo@x" is
    // replaced and "cid:LOGO@x" is not. Of two parts with one id the first wins, here the GIF. A
    // reference is replaced outside an attribute too, and a bare "cid:" without an id stays as it
    // is.
    const std::string expected = "<img src=\"" + uri + "\"><img src='" + uri + "'><img src=\"cid:LOGO@x\">"
                                 "<img src=cid:big@x> data:image/gif;base64,R0lG cid:";
    // Compared as a flag: a failure must not print megabytes of base64.
    EXPECT_TRUE(*body.html == expected) << "html of " << body.html->size() << " bytes: "
                                        << body.html->substr(0, 300);
    EXPECT_TRUE(body.images.empty());
    // What the HTML does not show stays reachable: the image too big to inline, the second of one id.
    ASSERT_EQ(body.attachments.size(), 2u);
    // The logo and the GIF are missing from the list because the HTML now carries them.
    EXPECT_EQ(body.attachments[0].part_path, "2");
    EXPECT_EQ(body.attachments[0].mime_type, "image/png");
    EXPECT_EQ(body.attachments[1].part_path, "4");
    EXPECT_EQ(body.attachments[1].mime_type, "image/jpeg");
}

TEST(MimeBody, AttachmentsAtTheirPartPaths) {
    // In this fixture the alternative is part 0, the PDF part 1 and the nested multipart part 2,
    // whose note is 2.0 and whose data.bin is 2.1. Adding or moving a part there shifts the paths
    // checked below.
    auto raw = testing::rich_fixture("<rich@x>");
    auto body = body_of(raw);
    // ASSERT rather than EXPECT, since the lines below index the list and a shorter one would be
    // read past its end.
    ASSERT_EQ(body.attachments.size(), 2u);
    EXPECT_EQ(body.attachments[0].part_path, "1");
    EXPECT_EQ(body.attachments[0].filename, "report.pdf");  // from the content-type name
    EXPECT_EQ(body.attachments[0].mime_type, "application/pdf");
    // Sizes are those of the decoded bytes: 12 base64 characters without padding give 9 bytes, and
    // the 8 characters of data.bin, two of them padding, give 4.
    EXPECT_EQ(body.attachments[0].size_bytes, 9u);
    EXPECT_TRUE(body.attachments[0].id.starts_with("attachment_"));
    // The second plain text, inline and without a name, joins the body after the first.
    EXPECT_EQ(body.text, "Hello\n\ninner note");
    EXPECT_EQ(body.attachments[1].part_path, "2.1");
    EXPECT_EQ(body.attachments[1].filename, "data.bin");
    EXPECT_EQ(body.attachments[1].size_bytes, 4u);

    // Deeper paths, the inline-PDF case, empty filename without fallback, and the cap of 64.
    std::vector<std::string> inner = {text_part("text/plain", "a"), text_part("text/plain", "b"),
                                      base64_part("Content-Type: application/pdf; name=\"n.pdf\"\n"
                                                  "Content-Disposition: inline; filename=\"\"\n",
                                                  "AAAA")};
    // The outer text is 0, the multipart "m" is 1, the multipart "i" inside it 1.0, and the PDF,
    // third in that one, 1.0.2. A generated file name counts from one instead, so the same place
    // reads 2.1.3, with the extension taken from the content type.
    auto deep = body_of(crlf(multipart(
        "mixed", "o", {text_part("text/plain", "x"), multipart("mixed", "m", {multipart("mixed", "i", inner)})})));
    ASSERT_EQ(deep.attachments.size(), 1u);  // the texts join the body, in order
    EXPECT_EQ(deep.text, "x\n\na\n\nb");
    EXPECT_EQ(deep.attachments[0].part_path, "1.0.2");
    EXPECT_EQ(deep.attachments[0].filename, "part-2.1.3.pdf");  // an empty filename does not fall back to name

    // With the text at path 0, the 70 attachments f0 to f69 follow, and a list cut at 64 must end
    // with f63.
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
    EXPECT_EQ(body.attachments_total, 2u);
    core::MailEvent stored;
    stored.attach_body(capped);
    EXPECT_EQ(stored.body_attachments_total, 70u);
    // The count has to survive the trip through JSON, as a reader of the stored mail has no other
    // sign that the list was cut.
    auto read = core::from_json_text<core::MailEvent>(core::to_json_text(stored).value());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->body_attachments_total, 70u);
    // Attaching a second body to the same event must also clear the count the first one left;
    // otherwise a complete list of two would claim 70. The key is then left out of the JSON
    // altogether, not written as null.
    stored.attach_body(body);
    EXPECT_FALSE(stored.body_attachments_total);
    EXPECT_EQ(core::to_json_text(stored).value().find("body_attachments_total"), std::string::npos);
}

TEST(MimeBody, HeaderBlockWithoutBlankLine) {
    struct Case {
        std::string name, raw;
        std::optional<std::string> text, from;
    };
    // The first line that is neither field-shaped nor an indented continuation starts the body. In
    // the first row " (Al)" is folded into From, and "prose line", having no colon, opens the
    // text. A line such as "Note: like a field" cannot be told from a real field, so it goes to
    // the headers and is missing from the text.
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
        // A nullopt in the row demands that the header be absent, not merely empty.
        EXPECT_EQ(parsed_header(*parsed, "From"), c.from);
        EXPECT_EQ(body_from_parsed(parsed->root()).text, c.text);
    }
}

TEST(MimeBody, ChineseCharsets) {
    // "朱镕基" in GBK: its middle character is outside GB2312, as in much mail labelled gb2312.
    std::string gbk = "\xD6\xEC\xE9\x46\xBB\xF9";
    // The middle character is the pair E9 46, and 46 is below the range GB2312 allows for a second
    // byte. A strict decoder would fail on it, so the label gb2312 has to be read as the wider
    // GBK.
    auto body = body_of(crlf(text_part("text/plain", gbk, "gb2312")));
    EXPECT_EQ(body.text, "朱镕基");
    EXPECT_EQ(decode_charset(gbk, "GBK"), "朱镕基");
    EXPECT_EQ(decode_charset("caf\xE9", "iso-8859-1"), "café");
    // An invalid byte becomes one U+FFFD and the rest of the text is kept; an unknown charset name
    // still lets ASCII through. Neither case loses the whole text.
    EXPECT_EQ(decode_charset("ok \xFF", "utf-8"), "ok \uFFFD");
    EXPECT_EQ(decode_charset("abc", "no-such-charset"), "abc");

    // The encoded word holds the bytes B9 D8 D3 DA D6 EC E9 46 BB F9, so the wider reading of
    // gb2312 must hold for headers as well as bodies. The lookup below uses a lower-case name,
    // since field names ignore case.
    auto parsed = ParsedMessage::parse(crlf("Subject: =?gb2312?B?udjT2tbs6Ua7+Q==?=\nFrom: a@b\n\nx"));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed_header(*parsed, "subject"), "关于朱镕基");
}

// Text without a charset label, and text under a transfer encoding it does not have.
TEST(MimeBody, TextAsItWasWritten) {
    struct Case {
        std::string name, headers, body, text;
    };
    // "caf\xE9" ends in a lead byte without its second byte, so it is no GB18030 and falls to
    // Latin-1, while the six bytes of the GBK row form three whole pairs. Spaces aside, "Meeting
    // moved to Friday" has 20 letters and is well-formed base64, so only the decoded bytes show
    // that the label is wrong. "SGVsbG8sIHdvcmxk" has 16 and decodes to readable text, so there
    // the label holds. The literal is split after \xDF because a following "e" would be read as
    // another hex digit.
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
        // A row's headers must be empty or end in a line feed; the "\n" after them then makes the
        // blank line that opens the body.
        EXPECT_EQ(body_of(crlf("From: a@b\nMIME-Version: 1.0\n" + c.headers + "\n" + c.body + "\n")).text, c.text);
    }
}

// Mail as senders write it, one hand-written mail a row, with what a reader must see. Python 3.11's
// `email` (policy.default: the subject, From, get_body() and iter_attachments()) reads each row the same,
// except where the row's note says how it reads it.
TEST(MimeBody, MailAsSendersWriteIt) {
    struct Listed {
        std::string path, filename, type;
        uint64_t size;
    };
    // The optionals do not all mean the same: a nullopt subject, from or text must be absent from
    // the result, while a nullopt html is simply not compared.
    struct Case {
        std::string name, raw;
        std::optional<std::string> subject, from, text, html;
        std::vector<Listed> attachments;
    };
    const std::string png_b64 =
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    const std::string big5 = "\xB1\x7A\xA6\x6E\xA1\x41\xB3\x6F\xAC\x4F\xA4\x40\xAB\xCA\xB4\xFA\xB8\xD5\xB6\x6C\xA5\xF3\xA1\x43";
    const std::string gbk = "\xBB\xE1\xD2\xE9\xCA\xB1\xBC\xE4\xB8\xC4\xB5\xBD\xC3\xF7\xCC\xEC\xCF\xC2\xCE\xE7\xC8\xFD"
                            "\xB5\xE3\xA3\xAC\xC7\xEB\xD7\xBC\xCA\xB1\xB2\xCE\xBC\xD3\xA1\xA3";
    // Carries a Subject as well as a From, so rows built on it expect the subject "s" and must not
    // add another.
    const std::string from = "From: a@example.org\nSubject: s\n";
    // Flowed text joins a line ending in a space to the next. With delsp that space goes, so "wo "
    // and "rds" make "words", and "a  " keeps one of its two. Lines join only at equal quote
    // depth, which keeps ">> deeper" apart from "fixed", and the "-- " line is never joined. White
    // space between adjacent encoded words is dropped, so "Roșia" style words touch, while a space
    // inside a word stays. Of two Content-Type fields the first counts.
    const std::vector<Case> cases = {
        {"a first line of 255 spaces",
         std::string(255, ' ') + "\n" +
             multipart("mixed", "b",
                       {"Content-Type: text/plain\n\nhi",
                        base64_part("Content-Type: application/octet-stream; name=\"a.bin\"\n", "AAEC")},
                       "From: a@example.org\nSubject: Hello World !\n"),
         "Hello World !", "a@example.org", "hi", std::nullopt, {{"1", "a.bin", "application/octet-stream", 3}}},
        // Python drops the indented field (FirstHeaderLineIsContinuationDefect): no From.
        {"a folded first field", " From: a@example.org\nSubject: Hello World !\n\nbody\n", "Hello World !",
         "a@example.org", "body", std::nullopt, {}},
        // Python lists no attachment of a one-part message (iter_attachments() is empty, get_body() None);
        // its get_filename() is the name listed here (so in the next two rows).
        {"a root that is an image", from + "Content-Type: image/png; name=screenshot.png\n"
                                           "Content-Transfer-Encoding: base64\n\n" + png_b64 + "\n",
         "s", "a@example.org", std::nullopt, std::nullopt, {{"", "screenshot.png", "image/png", 70}}},
        {"a lone winmail.dat", from + "Content-Type: application/ms-tnef; name=\"winmail.dat\"\n"
                                      "Content-Transfer-Encoding: base64\n\neJ8+IgAA\n",
         "s", "a@example.org", std::nullopt, std::nullopt, {{"", "winmail.dat", "application/ms-tnef", 6}}},
        {"a one-part S/MIME message",
         from + "MIME-Version: 1.0\nContent-Type: application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m\n"
                "Content-Disposition: attachment; filename=smime.p7m\nContent-Transfer-Encoding: base64\n\n"
                "MIAGCSqGSIb3DQEHA6CAMIAC\n",
         "s", "a@example.org", std::nullopt, std::nullopt, {{"", "smime.p7m", "application/pkcs7-mime", 18}}},
        // Python keeps the undecodable bytes: "Heinz M\ufffdller", "Gr\ufffd\ufffde", "HasenundFr\ufffdsche.txt".
        {"raw Latin-1 in a name and a file name",
         multipart("mixed", "b",
                   {"Content-Type: text/plain\n\nx",
                    base64_part("Content-Type: application/octet-stream; name=\"HasenundFr\xF6sche.txt\"\n", "AAEC")},
                   "From: Heinz M\xFCller <h@example.de>\nSubject: Gr\xFC\xDF" "e\n"),
         "Grüße", "Heinz Müller <h@example.de>", "x", std::nullopt,
         {{"1", "HasenundFrösche.txt", "application/octet-stream", 3}}},
        // Python reads us-ascii strictly: every 8-bit byte a U+FFFD.
        {"Big5 under us-ascii", from + "Content-Type: text/plain; charset=us-ascii\n\n" + big5 + "\n", "s",
         "a@example.org", "您好，這是一封測試郵件。", std::nullopt, {}},
        {"GBK under us-ascii", from + "Content-Type: text/plain; charset=\"US-ASCII\"\n\n" + gbk + "\n", "s",
         "a@example.org", "会议时间改到明天下午三点，请准时参加。", std::nullopt, {}},
        // Python gives the HTML as it is; the text is ours to make (and so in the rows that follow).
        {"HTML5 named references",
         from + "Content-Type: text/html; charset=utf-8\n\n<p>Gr&uuml;&szlig;e &eacute;t&eacute; &mdash; "
                "&hellip; &euro;5 &copy; &AMP; &NotNestedGreaterGreater;</p>\n",
         "s", "a@example.org", "Grüße été — … €5 © & \u2AA2\u0338", std::nullopt, {}},
        {"an Outlook conditional comment and bare brackets",
         from + "Content-Type: text/html\n\n<!--[if gte mso 9]><xml><o:OfficeDocumentSettings><o:PixelsPerInch>96"
                "</o:PixelsPerInch></o:OfficeDocumentSettings></xml><![endif]--><p>x < 5 and y > 3</p>\n",
         "s", "a@example.org", "x < 5 and y > 3", std::nullopt, {}},
        // Python gives the lines as sent, soft breaks and all (so in the next row too).
        {"format=flowed with delsp=yes",
         from + "Content-Type: text/plain; charset=utf-8; format=flowed; delsp=yes\n\n"
                "Flowed wo \nrds and a  \nsecond line.\n> quo \n> ted\n>> deeper \nfixed\n-- \nsig\n",
         "s", "a@example.org", "Flowed words and a second line.\n> quoted\n>> deeper\nfixed\n--\nsig", std::nullopt, {}},
        {"format=flowed without delsp",
         from + "Content-Type: text/plain; format=Flowed\n\none two \n three \nfour\n", "s", "a@example.org",
         "one two three four", std::nullopt, {}},
        {"text forms of an alternative",
         multipart("alternative", "a",
                   {"Content-Type: text/plain\n\nhi", "Content-Type: text/watch-html\n\n<b>hi</b>",
                    "Content-Type: text/enriched\n\n<bold>hi</bold>", "Content-Type: text/html\n\n<b>hi</b>"},
                   from),
         "s", "a@example.org", "hi", "<b>hi</b>", {}},
        // Python's body is the banner alone, and the footer an attachment.
        {"inline texts of a mixed message",
         multipart("mixed", "m",
                   {"Content-Type: text/plain\n\nWarning: external sender",
                    multipart("alternative", "a",
                              {"Content-Type: text/plain\n\nThe message", "Content-Type: text/html\n\n<p>The message</p>"})
                        .substr(std::string("MIME-Version: 1.0\n").size()),
                    "Content-Type: text/plain\n\n-- list footer"},
                   from),
         "s", "a@example.org", "Warning: external sender\n\nThe message\n\n-- list footer",
         "<pre>Warning: external sender</pre>\n<p>The message</p>\n<pre>-- list footer</pre>", {}},
        {"two Content-Type fields",
         from + "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\nContent-Type: text/plain\n\n"
                "--b\nContent-Type: text/plain\n\nreal text\n--b--\n",
         "s", "a@example.org", "real text", std::nullopt, {}},
        // Python knows no "win-1251": its word stays undecoded bytes.
        {"charset aliases and a word with spaces inside",
         "From: a@example.org\nSubject: =?iso-8859-16?q?Ro=AAia?= =?win-1251?b?z/Do4uXy?=\n"
         " =?iso-8859-1?Q? \"=F6tzi\" ?=\n\nx\n",
         "RoȘiaПривет \"ötzi\"", "a@example.org", "x", std::nullopt, {}},
        // As Python's email.header writes a long Japanese subject: each word returns to ASCII at its end.
        {"a long Japanese subject in ISO-2022-JP words",
         "From: a@example.org\nSubject: =?iso-2022-jp?b?UmU6IFRFU1QgGyRCJUYlOSVIGyhCIBskQk1oPTUkTkRqGyhC?=\n"
         " =?iso-2022-jp?b?GyRCTmMycTVEJE41RDt2Tz8kSDtxTkEkSyREJCQkRiROJDQzTkcnGyhC?=\n"
         " =?iso-2022-jp?b?GyRCJE4kKjRqJCQbKEI=?=\n\nx\n",
         "Re: TEST テスト 来週の定例会議の議事録と資料についてのご確認のお願い", "a@example.org", "x", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = ParsedMessage::parse(crlf(c.raw));
        // Ends the whole test when a row fails to parse, so the rows after it do not run; the
        // other checks let the loop go on.
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(parsed_header(*parsed, "Subject"), c.subject);
        EXPECT_EQ(parsed_header(*parsed, "From"), c.from);
        auto body = body_from_parsed(parsed->root());
        EXPECT_EQ(body.text, c.text);
        // Skipped for rows that leave html empty, as several of them do have an HTML body and
        // check only the text made from it.
        if (c.html) {
            EXPECT_EQ(body.html, c.html);
        }
        // Guards the indexing below, and makes an unexpected attachment a failure even in rows
        // that list none.
        ASSERT_EQ(body.attachments.size(), c.attachments.size());
        for (size_t i = 0; i < c.attachments.size(); ++i) {
            EXPECT_EQ(body.attachments[i].part_path, c.attachments[i].path);
            EXPECT_EQ(body.attachments[i].filename, c.attachments[i].filename);
            EXPECT_EQ(body.attachments[i].mime_type, c.attachments[i].type);
            EXPECT_EQ(body.attachments[i].size_bytes, c.attachments[i].size);
        }
    }
}

// A mail GMime makes nothing of is read as far as it can be; only a text of white space is refused.
TEST(MimeBody, TextsWithoutAMessageAreReadLeniently) {
    EXPECT_FALSE(ParsedMessage::parse(" \r\n\t\r\n").has_value());
    EXPECT_FALSE(ParsedMessage::parse("").has_value());
    auto garbage = ParsedMessage::parse("garbage without colon\r\n\r\nx\r\n");
    ASSERT_TRUE(garbage.has_value());
    EXPECT_EQ(parsed_header(*garbage, "Subject"), std::nullopt);
    // The first line has no colon, so the body begins there rather than after the blank line, and
    // that blank line stays inside the text.
    EXPECT_EQ(body_from_parsed(garbage->root()).text, "garbage without colon\n\nx");
}

// A Date with a 12-hour clock keeps its afternoon; Python's parsedate_to_datetime drops both the "PM" and
// the zone ("2019-05-29 06:09:22").
TEST(MimeBody, ADateWithAnAfternoonClock) {
    struct Case {
        std::string date, utc;
    };
    // 06:09:22 PM is 18:09:22, and EDT is four hours behind UTC, which gives 22:09:22, the same
    // instant as the 24-hour row. Twelve is the special hour: 12 AM becomes 0, while 12 pm stays
    // 12 and must not become 24. Missing seconds count as zero.
    const std::vector<Case> cases = {
        {"Wed 29 May 2019 06:09:22 PM EDT", "2019-05-29T22:09:22Z"},
        {"Wed, 29 May 2019 12:09:22 AM +0000", "2019-05-29T00:09:22Z"},
        {"Wed, 29 May 2019 12:30 pm -0400", "2019-05-29T16:30:00Z"},
        {"Wed, 29 May 2019 18:09:22 -0400", "2019-05-29T22:09:22Z"},
    };
    core::MailboxAccount account;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date);
        auto parsed = ParsedMessage::parse(crlf("From: a@example.org\nDate: " + c.date + "\n\nx\n"));
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(imap_message_from_parsed(account, 1, *parsed, std::nullopt).header.received_at.to_rfc3339(), c.utc);
    }
}

TEST(MimeBody, InvitationsAreListed) {
    const std::string ics = "BEGIN:VCALENDAR\nMETHOD:REQUEST\nBEGIN:VEVENT\nSUMMARY:Review\nEND:VEVENT\nEND:VCALENDAR";
    // The whole message an invitation: nothing else shows it.
    auto alone = body_of(crlf("From: a@example.org\nSubject: Invitation\nMIME-Version: 1.0\n"
                              "Content-Type: text/calendar; method=REQUEST; charset=utf-8; name=\"invite.ics\"\n"
                              "Content-Transfer-Encoding: 8bit\n\n" + ics + "\n"));
    // The calendar source must not pass for the mail's text, even though its type begins with
    // "text/" and no other part exists.
    EXPECT_FALSE(alone.text.has_value());
    ASSERT_EQ(alone.attachments.size(), 1u);
    EXPECT_EQ(alone.attachments[0].part_path, "");
    EXPECT_EQ(alone.attachments[0].filename, "invite.ics");
    EXPECT_EQ(alone.attachments[0].mime_type, "text/calendar");
    EXPECT_GT(alone.attachments[0].size_bytes, 0u);

    auto unnamed = body_of(crlf("From: a@example.org\nContent-Type: text/calendar\n\n" + ics + "\n"));
    ASSERT_EQ(unnamed.attachments.size(), 1u);
    // The root has the empty path but still gets the number 1 in a generated name; the extension
    // comes from text/calendar.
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
    // The calendar part is a third form of the alternative, yet it is neither added to the text
    // nor dropped as a form not chosen. It is listed at path 0.2, and its generated name counts
    // from one, giving part-1.3.ics. The separate file stays a second entry, as the two are not
    // merged.
    EXPECT_EQ(outlook.text, "Review on Friday");
    ASSERT_EQ(outlook.attachments.size(), 2u);
    EXPECT_EQ(outlook.attachments[0].part_path, "0.2");
    EXPECT_EQ(outlook.attachments[0].filename, "part-1.3.ics");
    EXPECT_EQ(outlook.attachments[1].filename, "invite.ics");

    // A single-part message of another type is listed too, at the empty path.
    auto pdf = body_of(crlf(base64_part("Content-Type: application/pdf\n", "JVBERi0xLjQK")));
    ASSERT_EQ(pdf.attachments.size(), 1u);
    EXPECT_EQ(pdf.attachments[0].part_path, "");
    EXPECT_EQ(pdf.attachments[0].filename, "part-1.pdf");
    EXPECT_EQ(pdf.attachments[0].size_bytes, 9u);
}

}  // namespace
}  // namespace pellora::app
