#include "service/mail/imap_fetch/header_text.hpp"

#include <gtest/gtest.h>

#include "mime_fixtures.hpp"
#include "service/mail/imap_fetch.hpp"
#include "service/mail/imap_fetch/charsets.hpp"
#include "service/mail/imap_fetch/mime.hpp"

namespace pellora::app {
namespace {

using testing::crlf;

// Expected texts are what Python 3.11's `email` package (policy.default) gives for the same Subject,
// except where a row says otherwise.
TEST(HeaderText, SubjectsDecodeAsPythonEmailReadsThem) {
    struct Case {
        std::string name, raw, expected;
    };
    const std::vector<Case> cases = {
        {"a long subject in three words, the middle one padded",
         "=?utf-8?b?5oqA5pyv5ZGo5YiKIOesrCAz?= =?utf-8?b?IOacn++8mlJ1c3TjgIHmlbDmja7lupPkuI4=?= "
         "=?utf-8?b?5YmN56uv?=",
         "技术周刊 第 3 期：Rust、数据库与前端"},
        {"the word after a padded word", "=?utf-8?b?YQ==?= =?utf-8?b?5YmN56uv?=", "a前端"},
        {"unpadded words in a row", "=?utf-8?b?YQ?= =?utf-8?b?Yg?= =?utf-8?b?5YmN56uv?=", "ab前端"},
        {"a character split across two folded base64 words",
         "=?UTF-8?B?5Yk=?=\n =?UTF-8?B?jeerrw==?=", "前端"},
        {"a character split across two Q words", "=?utf-8?q?caf=C3?= =?utf-8?q?=A9_ok?=", "café ok"},
        // Python's policy.default reads each GB2312 word alone here ("\ufffd形\ufffd"); its email.header
        // joins them as RFC 2047 asks, to this.
        {"a GBK character split across words", "=?gb2312?b?1g==?= =?GB2312?B?0M7E?=", "中文"},
        {"mixed charsets", "=?gb2312?b?1tDOxA==?= =?utf-8?b?5YmN56uv?=", "中文前端"},
        {"big5_tw", "=?big5_tw?b?pKSk5Q==?=", "中文"},
        {"ks_c_5601-1987", "=?ks_c_5601-1987?b?x9GxuQ==?=", "한국"},
        {"an unknown label on ASCII", "=?x-unknown?q?abc?= x", "abc x"},
        {"an unknown label on UTF-8 bytes", "=?x-unknown?b?5YmN56uv?=", "前端"},
        {"plain text between words keeps its spaces",
         "plain =?utf-8?q?a?= b =?iso-8859-1?q?caf=E9?=", "plain a b café"},
        {"white space only between words goes", "=?utf-8?q?a?=  =?utf-8?q?b?=   c", "ab   c"},
        {"Q underscores and escapes", "=?utf-8?Q?a_b=3F?=", "a b?"},
        {"an RFC 2231 language in the label", "=?utf-8*zh?q?a?= b", "a b"},
        {"a word with text right behind it", "=?utf-8?b?5Li75qOA?=x", "主检x"},
        {"words without a space between them", "=?utf-8?b?YWI?==?utf-8?b?Yw==?=", "abc"},
        // Python reads ISO-8859-1 strictly ("\x93quoted\x94"); the quotes senders mean are windows-1252's.
        {"iso-8859-1 holding windows-1252 quotes", "=?iso-8859-1?q?=93quoted=94?=", "“quoted”"},
        // Python reads GB2312 strictly ("关于朱\ufffdF基"); senders labelled so write GBK.
        {"gb2312 holding a GBK character", "=?gb2312?B?udjT2tbs6Ua7+Q==?=", "关于朱镕基"},
        // Python reads these two as here.
        {"a Q word with spaces inside", "=?iso-8859-1?Q? \"=F6tzi\" ?= x", "\"ötzi\"  x"},
        {"ISO-2022-JP words, each back in ASCII at its end",
         "=?ISO-2022-JP?B?UmU6IFRFU1QgGyRCJUYlOSVIGyhC?= =?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?=", "Re: TEST テストテスト"},
        {"a malformed word stays as written",
         "=?utf-8?x?abc?= =?utf-8?b?!!?=", "=?utf-8?x?abc?= =?utf-8?b?!!?="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = ParsedMessage::parse(crlf("Subject: " + c.raw + "\nFrom: a@example.org\n\nx\n"));
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed_header(*parsed, "Subject"), c.expected);
    }
}

// Names as RFC 2047 reads them, as Python's email.header does. (Python's policy.default keeps a space
// between two encoded words of a name, "a 前端", and reads a character split across them as bytes.)
TEST(HeaderText, DisplayNamesDecodeWordByWord) {
    struct Case {
        std::string name, raw;
        std::vector<std::pair<std::optional<std::string>, std::string>> mailboxes;
        std::string first_display;
    };
    const std::vector<Case> cases = {
        {"the word after a padded word",
         "=?utf-8?b?YQ==?= =?utf-8?b?5YmN56uv?= <a@example.org>",
         {{"a前端", "a@example.org"}},
         "a前端 <a@example.org>"},
        {"a character split across two words",
         "=?UTF-8?B?5Yk=?= =?UTF-8?B?jeerrw==?= <a@example.org>",
         {{"前端", "a@example.org"}},
         "前端 <a@example.org>"},
        {"a comma inside an encoded name does not split it",
         "=?utf-8?b?5byg?= =?utf-8?b?LCDkuIk=?= <z@example.org>",
         {{"张, 三", "z@example.org"}},
         "\"张, 三\" <z@example.org>"},
        {"a word inside quotes",
         "\"=?utf-8?b?5YmN56uv?=\" <a@example.org>",
         {{"前端", "a@example.org"}},
         "前端 <a@example.org>"},
        {"a word in a comment",
         "a@example.org (=?utf-8?q?Al_B?=)",
         {{"Al B", "a@example.org"}},
         "Al B <a@example.org>"},
        {"two mailboxes in two charsets",
         "=?utf-8?b?5YmN?= <a@example.org>, =?gb2312?b?1tDOxA==?= <b@example.org>",
         {{"前", "a@example.org"}, {"中文", "b@example.org"}},
         "前 <a@example.org>"},
        {"plain words around an encoded one",
         "Li =?utf-8?b?5YmN?= Si <a@example.org>",
         {{"Li 前 Si", "a@example.org"}},
         "Li 前 Si <a@example.org>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = ParsedMessage::parse(crlf("From: " + c.raw + "\nSubject: s\n\nx\n"));
        ASSERT_TRUE(parsed.has_value());
        auto got = parsed->addresses("From");
        ASSERT_EQ(got.size(), c.mailboxes.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.mailboxes[i].first);
            EXPECT_EQ(got[i].address, c.mailboxes[i].second);
        }
        EXPECT_EQ(got.front().display, c.first_display);
    }
}

TEST(HeaderText, CharsetLabelsAreLookedUpLeniently) {
    struct Case {
        std::string label, bytes, expected;
    };
    const std::vector<Case> cases = {
        {"Big5_TW", "\xA4\xA4\xA4\xE5", "中文"},
        {"BIG5-HK", "\xA4\xA4\xA4\xE5", "中文"},
        {"x-big5", "\xA4\xA4\xA4\xE5", "中文"},
        {"GB2312", "\xD6\xEC\xE9\x46\xBB\xF9", "朱镕基"},  // a GBK character under gb2312
        {"csGB2312", "\xD6\xEC\xE9\x46\xBB\xF9", "朱镕基"},
        {"ks_c_5601-1987", "\x8C\x63", "똠"},  // a character windows-949 has and EUC-KR lacks
        {"euc_kr", "\x8C\x63", "똠"},
        {"ISO_8859-1", "\x93q\x94 caf\xE9", "“q” café"},
        {"latin1", "\x93q\x94", "“q”"},
        {"utf8", "caf\xC3\xA9", "café"},
        {" Shift_JIS ", "\x82\xA0", "あ"},
        {"win-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
        {"WIN1250", "\x8A\xE9", "Šé"},
        {"iso-8859-16", "Ro\xAAia \xBA\xFE", "RoȘia șț"},
        {"latin10", "\xA4", "€"},
        {"us-ascii", "plain", "plain"},
        {"x-unknown", "\xD6\xEC\xE9\x46\xBB\xF9", "朱镕基"},      // detection, as for unlabelled text
        {"../../tmp/cnv", "\xD6\xEC\xE9\x46\xBB\xF9", "朱镕基"},  // no charset name: never a converter path
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(decode_charset(c.bytes, c.label), c.expected);
    }
    EXPECT_EQ(charset_for_label("../../tmp/cnv"), std::nullopt);
    EXPECT_EQ(charset_for_label("no-such-charset"), std::nullopt);
    EXPECT_EQ(charset_for_label(""), std::nullopt);
    EXPECT_EQ(charset_for_label("GBK"), std::string(kChineseCharset));
}

// A long raw value is decoded from its first bytes only: whatever the shape, the prefix decodes to the
// start of what the whole value decodes to, no character or encoded word broken at the cut.
TEST(HeaderText, RawPrefixesDecodeToThePrefixOfTheWhole) {
    struct Case {
        std::string name, raw, hint;
    };
    auto repeated = [](std::string_view piece, size_t bytes) {
        std::string out;
        while (out.size() < bytes) out += piece;
        return out;
    };
    const std::string gbk_zhong = "\xD6\xD0";  // 中
    const std::vector<Case> cases = {
        {"UTF-8 text", repeated("Rechnung-Übersicht 中文 ", 9000), ""},
        {"UTF-8 text without spaces", repeated("中文", 9000), ""},
        {"B words", repeated("=?UTF-8?B?5Lit5paH?= ", 9000), ""},
        {"Q words", repeated("=?utf-8?q?=E4=B8=AD_x?=\r\n ", 9000), ""},
        {"words between text", repeated("ab =?utf-8?q?=C3=A9?= cd ", 9000), ""},
        {"GBK bytes with spaces", repeated("a" + gbk_zhong + gbk_zhong + gbk_zhong + " ", 9000), "gb18030"},
        {"GBK bytes without spaces", "a" + repeated(gbk_zhong, 9000), "gb18030"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string whole = decode_header_text(c.raw, c.hint);
        for (size_t limit : {1000, 1001, 1002, 1003, 1017, 4096}) {
            SCOPED_TRACE(limit);
            const std::string_view kept = raw_header_prefix(c.raw, limit);
            ASSERT_LE(kept.size(), limit);
            EXPECT_GT(kept.size(), limit - 40);
            const std::string part = decode_header_text(kept, c.hint);
            EXPECT_TRUE(whole.starts_with(part)) << part.substr(part.size() - std::min<size_t>(part.size(), 30));
        }
        EXPECT_EQ(raw_header_prefix(c.raw, c.raw.size()), c.raw);
    }
    // a word that would reach past the cut is left out whole
    const std::string raw = std::string(990, 'x') + " =?utf-8?b?5Lit5paH5Lit5paH?=";
    EXPECT_EQ(raw_header_prefix(raw, 1000), std::string(990, 'x'));
    EXPECT_EQ(raw_header_prefix(raw, raw.size() - 1), std::string(990, 'x'));
}

TEST(HeaderText, PlainParameters) {
    struct Case {
        std::string value, name;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"attachment; filename=\"=?utf-8?b?YQ==?= =?utf-8?b?Yg==?=\"", "filename",
         "=?utf-8?b?YQ==?= =?utf-8?b?Yg==?="},
        {"attachment;\r\n filename=plain.pdf; size=3", "FileName", "plain.pdf"},
        {"attachment; filename=\"a \\\"b\\\".txt\"", "filename", "a \"b\".txt"},
        {"attachment; filename*=UTF-8''a.pdf; filename=\"=?utf-8?q?a?=\"", "filename", std::nullopt},
        {"text/plain; charset=utf-8", "name", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(plain_parameter(c.value, c.name), c.expected);
    }
}

// Names written with encoded words (as many mail programs write them) come out whole, and RFC 2231 names
// are read under lenient charset labels.
TEST(MimeAttachmentNames, NameParametersAsSendersWriteThem) {
    struct Case {
        std::string name, headers, expected;
    };
    const std::vector<Case> cases = {
        {"filename of two words, the first padded",
         "Content-Type: application/pdf\nContent-Disposition: attachment; "
         "filename=\"=?utf-8?b?YQ==?= =?utf-8?b?5YmN56uv?=.pdf\"\n",
         "a前端.pdf"},
        {"content-type name split inside a character",
         "Content-Type: application/pdf; name=\"=?UTF-8?B?5Yk=?=\n =?UTF-8?B?jeerry5wZGY=?=\"\n", "前端.pdf"},
        {"RFC 2231 before an encoded-word fallback",
         "Content-Type: application/pdf\nContent-Disposition: attachment; "
         "filename*=UTF-8''%E4%BF%AE%E6%94%B9%E7%A8%BF.pdf; filename=\"=?utf-8?q?x?=\"\n",
         "修改稿.pdf"},
        {"a plain name",
         "Content-Type: application/pdf; name=\"report.pdf\"\nContent-Disposition: attachment\n",
         "report.pdf"},
        {"RFC 2231 in sections, encoded and plain",
         "Content-Type: application/pdf\nContent-Disposition: attachment; filename*1=.pdf;\n"
         " filename*0*=UTF-8''%E4%BF%AE%E6%94%B9\n",
         "修改.pdf"},
        {"RFC 2231 labelled gb2312 holding a GBK character",
         "Content-Type: text/plain\nContent-Disposition: attachment; "
         "filename*=gb2312''%D6%EC%E9%46%BB%F9.txt\n",
         "朱镕基.txt"},
        {"RFC 2231 labelled big5_tw with a language",
         "Content-Type: application/msword; name*=big5_tw'zh-tw'%A4%A4%A4%E5.doc\n", "中文.doc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = ParsedMessage::parse(crlf(testing::multipart(
            "mixed", "b", {testing::text_part("text/plain", "x"), testing::base64_part(c.headers, "JVBE")})));
        ASSERT_TRUE(parsed.has_value());
        auto body = body_from_parsed(parsed->root());
        ASSERT_EQ(body.attachments.size(), 1u);
        EXPECT_EQ(body.attachments[0].filename, c.expected);
    }
}

}  // namespace
}  // namespace pellora::app
