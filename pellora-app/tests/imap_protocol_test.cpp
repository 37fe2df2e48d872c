/*
 * Checks the IMAP wire format and the client above it without a network. One group hands
 * hand-built raw responses to the parser and looks into the resulting nested variant, or tests
 * single helpers for quoting, mailbox names and literal sizes. The other group drives a real
 * client over an in-memory stream whose chunks are the server's words, then compares both the
 * result and the bytes the client wrote. The scripts hard-code the tag A0001, so they depend on a
 * fresh client whose first command carries that tag.
 */
#include "service/mail/imap_fetch/imap_protocol.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "service/mail/imap_fetch/imap_client.hpp"

namespace pellora::app {
namespace {

// Builds the raw form the parser takes: text pieces and literals are kept apart, with the first
// literal standing between the first and second text piece. A response with one literal therefore
// needs one entry in more, even if it is empty.
ImapResponse parse_line(std::string line, std::vector<std::string> literals = {}, std::vector<std::string> more = {}) {
    RawImapResponse raw;
    raw.text.push_back(std::move(line));
    for (auto& m : more) raw.text.push_back(std::move(m));
    raw.literals = std::move(literals);
    auto r = parse_imap_response(std::move(raw));
    // The streamed error is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(r.has_value()) << r.error();
    // After a parse failure the test is already marked failed; the continuation is a harmless
    // value that lets the caller go on to its own checks.
    return r ? *r : ImapResponse{ImapContinuation{}};
}

// Unwraps two variants, first the untagged alternative and then T inside it. It returns a copy, so
// a temporary response may be passed in, and a default T after a mismatch, so T must be default
// constructible.
template <class T>
T untagged_as(const ImapResponse& r) {
    const auto* u = std::get_if<ImapUntagged>(&r);
    EXPECT_NE(u, nullptr);
    const T* t = u ? std::get_if<T>(u) : nullptr;
    EXPECT_NE(t, nullptr);
    return t ? *t : T{};
}

TEST(ImapProtocol, QuoteImapString) {
    struct Case {
        std::string name, input, expected;
    };
    // Only the quote and the backslash gain a backslash: the four characters a"b\c become eight on
    // the wire, two of them the enclosing quotes. Bytes outside ASCII pass through unchanged.
    const std::vector<Case> cases = {
        {"plain text is only wrapped", "INBOX", "\"INBOX\""},
        {"empty text", "", "\"\""},
        {"quote and backslash are escaped", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"utf-8 stays", "已发送", "\"已发送\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quote_imap_string(c.input), c.expected);
    }
}

TEST(ImapProtocol, StatusResponsesWithCodes) {
    struct Case {
        std::string name, line;
        std::optional<std::string> tag;
        ImapStatus status;
        std::string code, text;
    };
    // The bracketed code is split from the text and loses its brackets; without one, code is empty
    // rather than absent. The status word is matched without regard to case, and a bare "* OK" is
    // complete.
    const std::vector<Case> cases = {
        {"greeting", "* OK [CAPABILITY IMAP4rev1 ID] Dovecot ready.", std::nullopt, ImapStatus::Ok,
         "CAPABILITY IMAP4rev1 ID", "Dovecot ready."},
        {"uidvalidity", "* OK [UIDVALIDITY 1797313897] UIDs valid", std::nullopt, ImapStatus::Ok,
         "UIDVALIDITY 1797313897", "UIDs valid"},
        {"tagged no", "A0001 NO [AUTHENTICATIONFAILED] Authentication failed.", "A0001", ImapStatus::No,
         "AUTHENTICATIONFAILED", "Authentication failed."},
        {"tagged bad, lower case", "a2 bad Error in IMAP command", "a2", ImapStatus::Bad, "",
         "Error in IMAP command"},
        {"bye", "* BYE Logging out", std::nullopt, ImapStatus::Bye, "", "Logging out"},
        {"ok without text", "* OK", std::nullopt, ImapStatus::Ok, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_line(c.line);
        const ImapStatusResponse* st = nullptr;
        // A tagged status sits directly in the response, an untagged one inside the untagged
        // variant. Both lookups give pointers into r, which must stay alive while st is used.
        if (auto* u = std::get_if<ImapUntagged>(&r)) st = std::get_if<ImapStatusResponse>(u);
        if (auto* t = std::get_if<ImapStatusResponse>(&r)) st = t;
        // A fatal check, because the lines below dereference st.
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->tag, c.tag);
        EXPECT_EQ(st->status, c.status);
        EXPECT_EQ(st->code, c.code);
        EXPECT_EQ(st->text, c.text);
    }
}

TEST(ImapProtocol, DataResponses) {
    EXPECT_EQ(untagged_as<ImapExists>(parse_line("* 17 EXISTS")).count, 17u);
    EXPECT_EQ(untagged_as<ImapRecent>(parse_line("* 2 RECENT")).count, 2u);
    EXPECT_EQ(untagged_as<ImapExpunge>(parse_line("* 3 EXPUNGE")).seq, 3u);
    // A search with no hits is a normal answer with an empty list, not an error, and a trailing
    // MODSEQ group must not add its number to the ids.
    EXPECT_EQ(untagged_as<ImapSearch>(parse_line("* SEARCH 4 9 121")).ids, (std::vector<uint32_t>{4, 9, 121}));
    EXPECT_TRUE(untagged_as<ImapSearch>(parse_line("* SEARCH")).ids.empty());
    EXPECT_EQ(untagged_as<ImapSearch>(parse_line("* SEARCH 5 6 (MODSEQ 917162500)")).ids,
              (std::vector<uint32_t>{5, 6}));
    EXPECT_EQ(untagged_as<ImapFlags>(parse_line("* FLAGS (\\Answered \\Seen $Forwarded)")).flags,
              (std::vector<std::string>{"\\Answered", "\\Seen", "$Forwarded"}));
    EXPECT_EQ(untagged_as<ImapCapability>(parse_line("* CAPABILITY IMAP4rev1 ID IDLE")).names,
              (std::vector<std::string>{"IMAP4rev1", "ID", "IDLE"}));
    // A line starting with "+" is neither tagged nor untagged, so it is checked on the outer
    // variant instead of through the helper.
    auto cont = parse_line("+ Ready for literal data");
    ASSERT_TRUE(std::holds_alternative<ImapContinuation>(cont));
    EXPECT_EQ(std::get<ImapContinuation>(cont).text, "Ready for literal data");
}

TEST(ImapProtocol, ListResponses) {
    struct Case {
        std::string name, line;
        std::vector<std::string> attributes;
        std::optional<std::string> delimiter;
        std::string mailbox;
        // The defaults let cases without literals leave these two out.
        std::vector<std::string> literals = {};
        std::vector<std::string> more = {};
    };
    // An absent delimiter (NIL) is kept apart from any delimiter string. In the literal case the
    // line stops after the delimiter and the name comes from the literal, followed by an empty
    // closing text piece. Anything after the name is read past, so extended data does not disturb
    // the result.
    const std::vector<Case> cases = {
        {"atom name", "* LIST (\\HasNoChildren \\Sent) \"/\" Sent", {"\\HasNoChildren", "\\Sent"}, "/", "Sent"},
        {"quoted name with space", "* LIST () \".\" \"Sent Items\"", {}, ".", "Sent Items"},
        {"nil delimiter", "* LIST (\\Noselect) NIL \"\"", {"\\Noselect"}, std::nullopt, ""},
        {"literal name", "* LIST (\\Sent) \"/\" ", {"\\Sent"}, "/", "已发送", {"已发送"}, {""}},
        {"extended data ignored", "* LIST (\\Sent) \"/\" Sent (\"CHILDINFO\" (\"SUBSCRIBED\"))", {"\\Sent"}, "/",
         "Sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = untagged_as<ImapList>(parse_line(c.line, c.literals, c.more));
        EXPECT_EQ(l.attributes, c.attributes);
        EXPECT_EQ(l.delimiter, c.delimiter);
        EXPECT_EQ(l.name, c.mailbox);
    }
}

TEST(ImapProtocol, FetchResponses) {
    // The literal stands between the text pieces, as the reader hands it over.
    auto f = untagged_as<ImapFetch>(parse_line("* 3 FETCH (UID 42 FLAGS (\\Seen) BODY[] ", {"From: a\r\n\r\nhi"}, {")"}));
    EXPECT_EQ(f.seq, 3u);
    EXPECT_EQ(f.uid, 42u);
    EXPECT_EQ(f.flags, std::vector<std::string>{"\\Seen"});
    EXPECT_EQ(f.body, "From: a\r\n\r\nhi");

    // The UID may come after the body, so the parser cannot rely on item order, and RFC822 fills
    // the same body field as BODY[].
    auto rfc = untagged_as<ImapFetch>(parse_line("* 1 FETCH (RFC822 ", {"x"}, {" UID 7)"}));
    EXPECT_EQ(rfc.uid, 7u);
    EXPECT_EQ(rfc.body, "x");

    // Items we do not use, nested lists and sections with spaces included, are stepped over.
    auto other = untagged_as<ImapFetch>(parse_line(
        "* 2 FETCH (MODSEQ (12) INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" BODY[HEADER.FIELDS (FROM TO)] "
        "{0} ENVELOPE (NIL \"s\" ((NIL NIL \"a\" \"b\")) NIL) UID 9)"));
    (void)other;
    // The body is optional: a flags-only update has none, which callers must tell apart from a
    // message whose body is empty.
    auto flags_only = untagged_as<ImapFetch>(parse_line("* 5 FETCH (FLAGS (\\Seen) UID 11)"));
    EXPECT_EQ(flags_only.uid, 11u);
    EXPECT_FALSE(flags_only.body.has_value());

    // NIL in place of a body also gives no value, not an empty string.
    auto quoted_body = untagged_as<ImapFetch>(parse_line("* 6 FETCH (UID 12 BODY[] NIL)"));
    EXPECT_FALSE(quoted_body.body.has_value());
}

TEST(ImapProtocol, IdResponseAlternative) {
    struct Case {
        std::string name, line;
        bool accepted;
        bool other = false;  // accepted, as a response of another name
    };
    // The word must be followed by a space and a value. "* IDX" shows that matching only the first
    // two letters would be wrong: it is accepted, but as a response named IDX.
    const std::vector<Case> cases = {
        {"parenthesised list", "* ID (\"name\" \"Dovecot\")", true},
        {"lower case with NIL", "* id NIL", true},
        {"the word alone", "* ID", false},
        {"no space after the word: another response", "* IDX (\"a\" \"b\")", true, true},
        {"not utf-8", "* ID (\"name\" \"\xff\")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built by hand because the helper records a failure for a line that does not parse, and
        // here some lines must be refused.
        RawImapResponse raw;
        raw.text.push_back(c.line);
        auto r = parse_imap_response(std::move(raw));
        EXPECT_EQ(r.has_value(), c.accepted);
        if (r && c.other) {
            EXPECT_EQ(std::get<ImapOtherUntagged>(std::get<ImapUntagged>(*r)).name, "IDX");
        } else if (r) {
            EXPECT_TRUE(std::holds_alternative<ImapIdInfo>(std::get<ImapUntagged>(*r)));
        }
    }
}

TEST(ImapProtocol, MalformedResponsesAreErrors) {
    // The lines break off early, carry an unknown status word, leave a list open, or hold a bad
    // number. 99999999999 is well formed but above 4294967295, the largest 32-bit value, and must
    // be refused rather than wrapped.
    for (std::string line : {"* 3 FETCH (UID", "* ", "* 7", "A1 MAYBE fine", "* LIST (\\Sent \"/\" x",
                             "* SEARCH 1 x", "* 99999999999 EXISTS"}) {
        SCOPED_TRACE(line);
        RawImapResponse raw;
        raw.text.push_back(line);
        auto r = parse_imap_response(std::move(raw));
        ASSERT_FALSE(r.has_value());
        // The same opening words mark a parse failure whatever the cause; the login tests below
        // look for them too.
        EXPECT_NE(r.error().find("无法解析服务器响应"), std::string::npos);
    }
}

TEST(ImapProtocol, UntaggedResponsesOfUnknownExtensionsAreSetAside) {
    struct Case {
        std::string name, line;
        std::vector<std::string> literals, more;
        std::string word;
    };
    // An unknown response must not fail the command in progress, so it is kept by name only. In
    // the numbered form the name is the second word: "* 12 XMODSEQ" gives XMODSEQ. The literal
    // contains a parenthesis and a line break, which must be taken as data and not as structure.
    const std::vector<Case> cases = {
        {"named", "* XAPPLEPUSH something", {}, {}, "XAPPLEPUSH"},
        {"named, alone", "* XAPPLEPUSHSERVICE", {}, {}, "XAPPLEPUSHSERVICE"},
        {"numbered", "* 12 XMODSEQ (1 2 3)", {}, {}, "XMODSEQ"},
        {"with a literal", "* XFOO ", {"a)b\r\n"}, {" tail"}, "XFOO"},
        {"known but unused", "* STATUS INBOX (MESSAGES 3)", {}, {}, "STATUS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto other = untagged_as<ImapOtherUntagged>(parse_line(c.line, c.literals, c.more));
        EXPECT_EQ(other.name, c.word);
    }
}

TEST(ImapProtocol, NamespaceResponses) {
    struct Case {
        std::string name, line;
        std::optional<std::string> prefix, delimiter;
    };
    // The prefix and delimiter come from the first of the three groups, the personal one. An empty
    // prefix is a real answer and differs from no value, which stands for a NIL group; the shared
    // group in the last case is not used as a substitute.
    const std::vector<Case> cases = {
        {"Cyrus, Courier", R"(* NAMESPACE (("INBOX." ".")) (("user." ".")) NIL)", "INBOX.", "."},
        {"dovecot", R"(* NAMESPACE (("" "/")) NIL NIL)", "", "/"},
        {"no personal namespace", "* NAMESPACE NIL NIL ((\"shared/\" \"/\"))", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ns = untagged_as<ImapNamespace>(parse_line(c.line));
        EXPECT_EQ(ns.personal_prefix, c.prefix);
        EXPECT_EQ(ns.delimiter, c.delimiter);
    }
}

// Mailbox names on the wire are modified UTF-7; "&" alone is "&-".
TEST(ImapProtocol, MailboxNamesInModifiedUtf7) {
    // Each pair is checked in both directions. For ü, U+00FC is 16 bits, padded to 18 and cut into
    // the sextets 0, 15 and 48, which gives "APw". The emoji lies above U+FFFF and is coded as two
    // surrogate units. Slash and comma stay as they are outside an encoded run.
    const std::vector<std::pair<std::string, std::string>> both_ways = {
        {"INBOX.Sent Items", "INBOX.Sent Items"},
        {"INBOX.已发送", "INBOX.&XfJT0ZAB-"},
        {"已发送邮件", "&XfJT0ZABkK5O9g-"},
        {"Entwürfe", "Entw&APw-rfe"},
        {"a/b,c", "a/b,c"},
        {"&Co 😀", "&-Co &2D3eAA-"},
        {"", ""},
    };
    for (const auto& [name, wire] : both_ways) {
        SCOPED_TRACE(name);
        EXPECT_EQ(encode_imap_mailbox_name(name), wire);
        EXPECT_EQ(decode_imap_mailbox_name(wire), name);
    }
    // In order: no closing "-"; seven sextets, which is 42 bits, leaving 10 bits after two units;
    // a high surrogate without its partner; raw bytes outside ASCII; and a character that is not
    // in the alphabet. Decoding gives no value instead of a partial name.
    for (std::string bad : {"&XfJT0ZAB", "&XfJT0ZA-", "&2D0-", "已发送", "a&*-"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(decode_imap_mailbox_name(bad), std::nullopt);
    }
}

TEST(ImapProtocol, NestedListsAreSkippedUpToTheirDepthLimit) {
    // Puts a list of the given depth between UID and FLAGS, so finding the flags afterwards proves
    // that the skip ended at the right parenthesis.
    auto nested = [](size_t depth) {
        return "* 1 FETCH (UID 5 BODYSTRUCTURE " + std::string(depth, '(') + "\"x\" NIL" +
               std::string(depth, ')') + " FLAGS (\\Seen))";
    };
    // The limit is inclusive and leaves room for the enclosing FETCH list: 1000 levels inside it
    // pass and 1001 fail.
    auto f = untagged_as<ImapFetch>(parse_line(nested(1000)));
    EXPECT_EQ(f.uid, 5u);
    EXPECT_EQ(f.flags, std::vector<std::string>{"\\Seen"});
    RawImapResponse raw;
    raw.text = {nested(1001)};
    auto r = parse_imap_response(std::move(raw));
    ASSERT_FALSE(r.has_value());
    // The error is cut before printing, since it may quote the long input.
    EXPECT_NE(r.error().find("lists nested deeper than 1000"), std::string::npos) << r.error().substr(0, 200);
}

TEST(ImapProtocol, TrailingLiteralSize) {
    // The size counts only at the very end of the line and only as digits, with an optional "+"
    // that marks a literal sent without waiting for the server. Other braces are ordinary text.
    EXPECT_EQ(trailing_literal_size("* 1 FETCH (BODY[] {123}"), 123u);
    EXPECT_EQ(trailing_literal_size("A1 APPEND x {5+}"), 5u);
    EXPECT_EQ(trailing_literal_size("* OK {not}"), std::nullopt);
    EXPECT_EQ(trailing_literal_size("* OK done"), std::nullopt);
}

// A server that answers from a script: each read hands out the next chunk; writes are recorded.
class ScriptedStream final : public ByteStream {
public:
    // The stream does not own written. Since the client takes over the stream, the string has to
    // be declared before the client so that it outlives both.
    ScriptedStream(std::deque<std::string> chunks, std::string* written) : chunks_(std::move(chunks)), written_(written) {}
    // Hands out at most one chunk per call and keeps what did not fit, so a 20000-byte chunk may
    // take several reads. An exhausted script acts like a closed connection and returns an error,
    // not zero bytes.
    IoResult<size_t> read_some(char* buffer, size_t size) override {
        if (chunks_.empty()) return std::unexpected(IoError{"连接已被对方关闭"});
        std::string& c = chunks_.front();
        size_t n = std::min(size, c.size());
        std::copy_n(c.data(), n, buffer);
        c.erase(0, n);
        // Dropping a used-up chunk makes the next read start on the following one; left in place,
        // it would produce zero-byte reads.
        if (c.empty()) chunks_.pop_front();
        return n;
    }
    // Accepts everything at once. The record shows what was sent, but not when it was sent
    // relative to the reads.
    IoResult<void> write_all(std::string_view bytes) override {
        written_->append(bytes);
        return {};
    }

private:
    std::deque<std::string> chunks_;
    std::string* written_;
};

TEST(ImapClientScripted, FetchLiteralsSplitAcrossReadsAndOutOfOrder) {
    std::string written;
    // The chunk borders are chosen to hurt: the 5-byte literal is cut as "hel" and "lo", one chunk
    // ends right after a literal header, and the long body arrives in a chunk of its own.
    std::string big(20000, 'x');
    ImapClient client(std::make_unique<ScriptedStream>(
        std::deque<std::string>{"* 2 FETCH (UID 20 BODY[] {5}\r\nhel", "lo)\r\n* 1 FETCH (UID 10 BODY[] {20000}\r\n",
                                big, ")\r\n* 3 FETCH (FLAGS (\\Seen))\r\nA0001 OK done\r\n"},
        &written));
    std::vector<ImapFetch> got;
    auto r = client.uid_fetch("10,20", "(UID BODY.PEEK[])", [&](ImapFetch&& f) { got.push_back(std::move(f)); });
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(written, "A0001 UID FETCH 10,20 (UID BODY.PEEK[])\r\n");
    // Messages arrive in the server's order, 20 before 10, so callers must match them by UID. The
    // third response has no UID and no body, yet it still reaches the callback.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].uid, 20u);
    EXPECT_EQ(got[0].body, "hello");
    EXPECT_EQ(got[1].uid, 10u);
    EXPECT_EQ(got[1].body, big);
    EXPECT_FALSE(got[2].body.has_value());
}

TEST(ImapClientScripted, CompletionErrorsCarryTheServerTextButNeverThePassword) {
    std::string written;
    ImapClient client(std::make_unique<ScriptedStream>(
        std::deque<std::string>{"A0001 BAD [PARSE] you sent LOGIN \"bob\" \"hunter2\"\r\n"}, &written));
    // The server repeats the whole command in its refusal. The status and the server's words must
    // survive for the user while the password inside them must not.
    auto r = client.login("bob", "hunter2");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("BAD"), std::string::npos);
    EXPECT_NE(r.error().find("[PARSE] you sent LOGIN"), std::string::npos);
    EXPECT_EQ(r.error().find("hunter2"), std::string::npos) << r.error();
}

TEST(ImapClientScripted, NoFormOfThePasswordSurvivesInAnyErrorText) {
    struct Case {
        std::string name, user, password, reply;
        std::vector<std::string> hidden;  // none of these may appear
        std::string kept;                 // and this must
    };
    // In the unparsable reply, 19 characters come before the name and 3 between name and password,
    // so 19 + 95 + 3 = 117 precede the password. A cut at 120 made before masking would leave
    // "hun", a piece that a search for the full password no longer finds.
    const std::string long_user(95, 'u');  // puts the password across the 120-character cut
    // The loop adds seven bytes at a time and stops at 4194309, the first multiple of seven not
    // below 4194304.
    std::string repeated;  // a 4 MiB line of nothing but the password, masked in one pass
    while (repeated.size() < (4u << 20)) repeated += "hunter2";
    // The password travels in quoted form, so an echo may hold pa\"ss-word where the user typed
    // pa"ss-word; both spellings and their fragments must be gone. With the one- and two-letter
    // passwords the server's words are left out altogether and only the fixed message remains.
    const std::vector<Case> cases = {
        {"a 4 MiB line repeating the password", "bob", "hunter2", "A0001 NO " + repeated + "\r\n", {"hunter2", "hun"},
         "NO"},
        {"escaped quote echoed in a BAD", "bob", "pa\"ss-word", "A0001 BAD you sent LOGIN \"bob\" \"pa\\\"ss-word\"\r\n",
         {"pa\\\"ss", "ss-word", "pa\"ss"}, "BAD"},
        {"escaped backslash echoed", "bob", "back\\slash", "A0001 NO LOGIN \"bob\" \"back\\\\slash\"\r\n",
         {"back\\", "slash"}, "NO"},
        {"password past the cut of an unparsable line", long_user, "hunter2-secret",
         "A0001 MAYBE LOGIN \"" + long_user + "\" \"hunter2-secret\"\r\n", {"hun", "secret"},
         "无法解析服务器响应"},
        {"short password: the server's words are dropped", "bob", "ab",
         "A0001 NO [AUTHENTICATIONFAILED] LOGIN \"bob\" \"ab\" failed\r\n", {"\"ab\"", "AUTHENTICATIONFAILED"},
         "服务器拒绝（NO）"},
        {"short password in an unparsable line", "bob", "q", "A0001 MAYBE LOGIN \"bob\" \"q\"\r\n", {"\"q\"", "MAYBE"},
         "无法解析服务器响应"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string written;
        // A new client per case starts again at tag A0001, which the replies expect.
        ImapClient client(std::make_unique<ScriptedStream>(std::deque<std::string>{c.reply}, &written));
        auto r = client.login(c.user, c.password);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().find(c.kept), std::string::npos) << r.error();
        for (const auto& h : c.hidden) EXPECT_EQ(r.error().find(h), std::string::npos) << h << " in " << r.error();
    }
}

TEST(ImapClientScripted, LoginRefusesLineBreaksBeforeSending) {
    // A line break would end the command line early, and the server would read the rest as a new
    // command. The last password holds a NUL, so its length is given explicitly; otherwise the
    // string would stop after "p".
    for (auto [user, pass] : std::vector<std::pair<std::string, std::string>>{
             {"a\r\nA2 DELETE INBOX", "p"}, {"a", "p\n"}, {"a", std::string("p\0q", 3)}}) {
        std::string written;
        ImapClient client(std::make_unique<ScriptedStream>(std::deque<std::string>{}, &written));
        EXPECT_FALSE(client.login(user, pass).has_value());
        // An error alone would not show when the refusal came; the empty record proves that
        // nothing was sent.
        EXPECT_TRUE(written.empty());
    }
}

TEST(ImapClientScripted, AppendWaitsForTheContinuation) {
    std::string written;
    ImapClient client(std::make_unique<ScriptedStream>(
        std::deque<std::string>{"+ OK\r\n", "A0001 OK [APPENDUID 1 5] Append completed.\r\n"}, &written));
    // The header announces {3}, the byte length of "abc". The line break after the message closes
    // the command and is not counted.
    ASSERT_TRUE(client.append("Sent \"x\"", "\\Seen", "abc").has_value());
    EXPECT_EQ(written, "A0001 APPEND \"Sent \\\"x\\\"\" (\\Seen) {3}\r\nabc\r\n");

    // Here the server answers NO in place of the continuation. This is the case that proves the
    // wait: the message bytes must not appear in the record.
    std::string written2;
    ImapClient refused(std::make_unique<ScriptedStream>(
        std::deque<std::string>{"A0001 NO [TRYCREATE] Mailbox doesn't exist\r\n"}, &written2));
    auto r = refused.append("Nope", "\\Seen", "abc");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("TRYCREATE"), std::string::npos);
    EXPECT_EQ(written2.find("abc\r\n"), std::string::npos);
}

TEST(ImapClientScripted, ByeThenCloseReportsTheByeText) {
    std::string written;
    ImapClient client(
        std::make_unique<ScriptedStream>(std::deque<std::string>{"* BYE Server shutting down\r\n"}, &written));
    // The script holds no tagged completion, so the read after BYE fails as closed. The error must
    // then give the server's parting words, not just the lost connection.
    auto r = client.uid_search("ALL");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("Server shutting down"), std::string::npos);
}

TEST(ImapClientScripted, SelectReadsUidValidity) {
    std::string written;
    ImapClient client(std::make_unique<ScriptedStream>(
        std::deque<std::string>{"* FLAGS (\\Seen)\r\n* 4 EXISTS\r\n* OK [UIDVALIDITY 77] ok\r\n"
                                "* OK [UIDNEXT 9] next\r\nA0001 OK [READ-WRITE] done\r\n"},
        &written));
    // The values come from untagged lines before the completion: the count from EXISTS, the other
    // two from the bracketed codes of OK lines.
    auto sel = client.select("INBOX");
    ASSERT_TRUE(sel.has_value()) << sel.error();
    EXPECT_EQ(sel->exists, 4u);
    EXPECT_EQ(sel->uid_validity, 77u);
    EXPECT_EQ(sel->uid_next, 9u);
    EXPECT_EQ(written, "A0001 SELECT \"INBOX\"\r\n");
}

}  // namespace
}  // namespace pellora::app
