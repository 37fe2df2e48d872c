// The service error: display texts, machine codes, the wrapped engine error and the prefix stripper.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "service/core/app_error.hpp"

namespace pellora::app {
namespace {

// Pins what an AppError tells its different readers: display() and debug() for developers, a
// machine code, and user_text() for the page; then how an error travels through PELLORA_APP_TRY
// and PELLORA_APP_CHECK. Most tests are tables of literal strings, so a reworded message fails the
// row that names it. A CoreError converts to an AppError without a cast and stays reachable
// through source(), while an error made by AppError's own factories has no source. The tests share
// no state and may run in any order.
TEST(ServiceAppError, DisplaysCodesAndSources) {
    struct Case {
        std::string name;
        AppError error;
        std::string display;
        std::string code;
        bool has_source;
    };
    // The two "not found" rows belong together: the engine's error and the service's own share the
    // code "not_found", and only the "core: " prefix and has_source tell them apart. Rows that
    // start from core::CoreError also exercise the implicit conversion to AppError.
    const std::vector<Case> cases = {
        {"storage", core::CoreError::storage("disk full"), "core: storage error: disk full", "storage_error", true},
        {"core not found", core::CoreError::not_found("event x"), "core: not found: event x", "not_found", true},
        {"service not found", AppError::not_found("event x"), "not found: event x", "not_found", false},
        {"validation", AppError::validation("轮询间隔不能小于 10 秒"), "validation: 轮询间隔不能小于 10 秒",
         "validation_error", false},
        {"cloud sync decode", AppError::sync("decode: bad payload"), "cloud sync: decode: bad payload",
         "cloud_sync_error", false},
        {"body authorization", AppError::body_authorization_required("需要授权"),
         "body_authorization_required: 需要授权", "body_authorization_required", false},
        {"core duplicate", core::CoreError::duplicate("run"), "core: duplicate record: run", "duplicate", true},
        {"core privacy", core::CoreError::privacy("body"), "core: privacy violation: body", "privacy_violation", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(util::error_code_for_app(c.error), c.code);
        EXPECT_EQ(c.error.source() != nullptr, c.has_source);
        if (c.error.source()) {
            // Wrapping must not change the code: the inner error, asked on its own, gives the same
            // one as its wrapper.
            EXPECT_EQ(util::error_code_for_core(*c.error.source()), c.code);
        }
    }
    const AppError wrapped = core::CoreError::storage("disk full");
    // A fatal check, because the next line dereferences the pointer.
    ASSERT_NE(wrapped.source(), nullptr);
    EXPECT_EQ(*wrapped.source(), core::CoreError::storage("disk full"));
    EXPECT_EQ(wrapped.debug(), R"(Core(CoreError { kind: Storage, message: "disk full" }))");
    // Quotes inside the message come out escaped, so the end of the message stays visible in debug
    // output.
    EXPECT_EQ(AppError::validation("a \"b\"").debug(), R"(Validation("a \"b\""))");
}

// Looks for a byte of 0x80 or more, which is what UTF-8 uses for each byte of a character outside
// ASCII. The cast matters where char is signed: such a byte would be negative there and the
// comparison would fail. One hit is enough, so this shows that a text is not plain English, not
// that it is wholly Chinese.
bool has_non_ascii(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The engine's messages as the core writes them, and the sentence the page shows instead.
TEST(ServiceAppError, UserTextOfAnEngineErrorIsChinese) {
    struct Case {
        std::string name;
        AppError error;
        std::string user_text;
    };
    // The kind alone does not choose the sentence. Several rows are validation errors with
    // different texts, and both "timeout" and "unreachable" are adapter errors beginning "HTTP
    // request failed: ", told apart by what follows. Details that help the user survive, such as
    // the 503 of the endpoint status. A message already written in Chinese passes through without
    // the "core: adapter error: " prefix, whereas the service's own errors keep their displayed
    // form, prefix included.
    const std::vector<Case> cases = {
        {"planner without key", core::CoreError::validation("chat planner endpoint is missing API key"),
         "模型接口缺少 API Key，请到设置 → 模型里填写后再试。"},
        {"classifier without key", core::CoreError::validation("OpenAI API key is required"),
         "模型接口缺少 API Key，请到设置 → 模型里填写后再试。"},
        {"key over plain http",
         core::CoreError::adapter("HTTP request refused: an API key goes over plain http only to this machine"),
         "模型接口地址须以 https:// 开头（只有本机地址可以用 http://），请到设置 → 模型里修改。"},
        {"no model name", core::CoreError::validation("OpenAI text model is required"),
         "尚未填写模型名，请到设置 → 模型里填写后再试。"},
        {"no endpoint", core::CoreError::validation("assignment parser requires a configured model endpoint"),
         "尚未配置模型接口，请到设置 → 模型里填写接口地址与模型名后再试。"},
        {"timeout", core::CoreError::adapter("HTTP request failed: Operation timed out after 10001 milliseconds"),
         "连接超时，请检查网络后重试。"},
        {"unreachable", core::CoreError::adapter("HTTP request failed: Could not resolve host: x.invalid"),
         "网络请求失败，请检查网络或接口地址后重试。"},
        {"endpoint status", core::CoreError::adapter("decision extractor API returned HTTP 503: busy"),
         "模型接口返回 HTTP 503，请稍后重试；若一直如此，请检查设置里的接口地址与 API Key。"},
        {"busy store", core::CoreError::storage("database is locked"), "本地数据库正忙，请稍后重试。"},
        {"answered ask", core::CoreError::validation("agent ask is already terminal"), "这条记录已经处理过了。"},
        {"focus cap", core::CoreError::validation("active top focus projects are limited to 2"),
         "已达到数量上限，请先停用一项后再试。"},
        {"title length", core::CoreError::validation("assignment title must be 1..=80 chars"),
         "内容长度不符合要求，请检查后重试。"},
        {"missing record", core::CoreError::not_found("memory item memory_nope"),
         "找不到要操作的记录，它可能已被删除。"},
        {"unknown storage failure", core::CoreError::storage("disk I/O error"), "读写本地数据失败，请稍后重试。"},
        {"model answer unreadable", core::CoreError::classification("model response JSON was invalid: eof"),
         "模型返回的结果无法识别，请稍后重试。"},
        {"model answer of another kind unreadable",
         core::CoreError::adapter("assignment review output did not include JSON"), "模型返回的结果无法识别，请稍后重试。"},
        {"model answer over the cap", core::CoreError::adapter("HTTP response body is larger than 1048576 bytes"),
         "对方服务的回复超过了大小上限，没有读取；请检查设置里的接口地址，或换用回复更短的模型。"},
        {"disk full", core::CoreError::storage("database or disk is full"),
         "磁盘空间已满，本地数据没能写入；请清理磁盘空间后重试。"},
        {"disk full while writing a file", core::CoreError::storage("write failed: No space left on device"),
         "磁盘空间已满，本地数据没能写入；请清理磁盘空间后重试。"},
        {"written for the user", core::CoreError::adapter("AI 不可用：请配置远端模型，或停用 AI"),
         "AI 不可用：请配置远端模型，或停用 AI"},
        {"service validation as displayed", AppError::validation("缺少参数 to"), "validation: 缺少参数 to"},
        {"service not found as displayed", AppError::not_found("chat session s1"), "not found: chat session s1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.user_text(), c.user_text);
    }
    // The developer's wording stays where logs and audit details read it.
    EXPECT_EQ(AppError(core::CoreError::storage("database is locked")).display(),
              "core: storage error: database is locked");
}

TEST(ServiceAppError, NoEngineKindReachesThePageInPlainEnglish) {
    // Walks the kinds by number, which relies on Validation being the last enumerator and on
    // values without gaps from 0. A kind added after Validation would not be visited until this
    // bound is moved.
    for (int k = 0; k <= static_cast<int>(core::CoreErrorKind::Validation); ++k) {
        const auto kind = static_cast<core::CoreErrorKind>(k);
        for (const std::string message : {"", "something went wrong", "x must be an unsigned integer"}) {
            SCOPED_TRACE(fmt::format("{} / {}", core::error_code(kind), message));
            const std::string text = AppError(core::CoreError(kind, message)).user_text();
            EXPECT_TRUE(has_non_ascii(text)) << text;
            // The raw message must not leak into the page's text. An empty message needs another
            // needle, since find("") matches at position 0 and the check would fail for any text;
            // "core" is searched for instead, the start of the developer's wording.
            EXPECT_EQ(text.find(message.empty() ? "core" : message), std::string::npos) << text;
        }
    }
}

// The pass-on helpers: an engine error arrives wrapped whole, a service error unchanged, and a value
// goes on to the next step; nothing after a failure runs.
AppResult<int> doubled(AppResult<int> r, int& reached) {
    // On an error the macro returns from doubled() at once, so the counter below rises only when a
    // value came through.
    PELLORA_APP_TRY(value, std::move(r));
    ++reached;
    return value * 2;
}
// Takes a CoreResult but returns an AppResult, so an engine error has to change type on its way
// out; doubled() passes on an error that is already the service's.
AppResult<int> doubled_core(core::CoreResult<int> r, int& reached) {
    PELLORA_APP_TRY(value, std::move(r));
    ++reached;
    return value * 2;
}
// The form for steps without a value: there is nothing to name, only a failure to pass on.
AppResult<void> checked(core::CoreResult<void> r, int& reached) {
    PELLORA_APP_CHECK(std::move(r));
    ++reached;
    return {};
}

TEST(ServiceAppError, PassOnHelpersKeepTheErrorAndStopThere) {
    int reached = 0;
    EXPECT_EQ(doubled(21, reached), AppResult<int>(42));
    EXPECT_EQ(doubled_core(21, reached), AppResult<int>(42));
    EXPECT_TRUE(checked({}, reached));
    // One step for each of the three helpers called above, which shows the counter does move on
    // success; without that, the zero expected below would prove nothing.
    EXPECT_EQ(reached, 3);

    reached = 0;
    const auto storage = core::CoreError::storage("disk full");
    struct Case {
        std::string name;
        AppResult<int> result;
        AppError error;
    };
    // The helpers run while this table is being built, not in the loop, so reached already carries
    // their effect when the loop starts.
    const std::vector<Case> cases = {
        {"service error passed on", doubled(std::unexpected(AppError::validation("间隔")), reached),
         AppError::validation("间隔")},
        {"engine error wrapped whole", doubled_core(std::unexpected(storage), reached), AppError(storage)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must be fatal: reading error() from a result that holds a value is undefined.
        ASSERT_FALSE(c.result);
        EXPECT_EQ(c.result.error(), c.error);
    }
    const auto unchecked = checked(std::unexpected(storage), reached);
    ASSERT_FALSE(unchecked);
    EXPECT_EQ(unchecked.error(), AppError(storage));
    EXPECT_EQ(reached, 0) << "nothing after a failure runs";
}

TEST(ServiceAppError, StripsOneEnginePrefixOnly) {
    struct Case {
        std::string text;
        std::string stripped;
    };
    // A prefix counts only at the very start and in its exact case, so a leading "core: ", a blank
    // or a capital R leaves the text whole. Only one is taken: "storage error: validation error:
    // x" keeps its second prefix. A text that is nothing but a prefix becomes empty.
    const std::vector<Case> cases = {
        {"rule error: bad pattern", "bad pattern"},
        {"core: rule error: bad pattern", "core: rule error: bad pattern"},
        {"validation error: ", ""},
        {"storage error: validation error: x", "validation error: x"},
        {"duplicate record: run_1", "run_1"},
        {"Rule error: upper case", "Rule error: upper case"},
        {"  rule error: leading blank", "  rule error: leading blank"},
        {"plain text", "plain text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(views::strip_core_error_prefix(c.text), c.stripped);
    }
}

}  // namespace
}  // namespace pellora::app
