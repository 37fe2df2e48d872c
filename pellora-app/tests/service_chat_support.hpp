// A PelChat conversation through PelApp over a real in-memory store: a fake planner endpoint that
// scripts the model's tool calls, a capturing turn callback and a moved clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "credential.hpp"
#include "dto/chats.hpp"
#include "fake_openai_server.hpp"
#include "service/core/pel_app.hpp"
#include "service_test_support.hpp"
#include "text.hpp"
#include "time.hpp"

namespace pellora::app::testing {

using nlohmann::json;

// Stands in for everything around a PelChat turn: the helpers build planner replies, and the
// fixture runs them against an app whose store, planner and clock belong to the test. SetUp must
// create the app before use_planner can point its runtime at the fake server. A test then talks
// through send or must_send, and the turns reported on the way collect in `pushed` under
// `pushed_mutex`. The store helpers write rows straight into storage, dated back from kChatStart,
// the moment at which the clock begins.
inline constexpr int64_t kChatStart = 1'760'000'000;

inline Timestamp chat_at(int64_t unix_seconds) {
    return Timestamp::from_unix(unix_seconds).value();
}

// One planner reply asking for these calls, in order: (tool name, arguments).
inline test_support::ScriptedReply tool_step(const std::vector<std::pair<std::string, json>>& calls) {
    json list = json::array();
    // Ids restart with each reply: two calls get call_1 and call_2, and a second tool_step in the
    // same script uses call_1 again.
    int n = 0;
    for (const auto& [name, args] : calls) {
        // The OpenAI format carries arguments as a string of JSON text, hence dump() and not a
        // nested object.
        list.push_back({{"id", "call_" + std::to_string(++n)},
                        {"type", "function"},
                        {"function", {{"name", name}, {"arguments", args.dump()}}}});
    }
    json message = {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", list}};
    return test_support::json_reply({{"choices", json::array({{{"index", 0}, {"message", message}}})}});
}

inline test_support::ScriptedReply text_step(std::string text) {
    return test_support::chat_reply(std::move(text), test_support::openai_usage(100, 0, 20));
}

class ChatFixture : public ::testing::Test {
protected:
    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>(chat_at(kChatStart));
    // Must stay below `clock`, since members are initialised in declaration order and this one
    // takes that pointer.
    core::time::ScopedClock scoped{clock};
    test_support::FakeOpenAiServer planner;
    std::shared_ptr<PelApp> app;
    std::mutex pushed_mutex;
    std::vector<ChatTurnDto> pushed;

    void SetUp() override {
        PelAppOptions options;
        options.credential_store = std::make_shared<core::InMemoryCredentialStore>();
        app = make_app(std::move(options));
        ASSERT_TRUE(app);
        use_planner("openai_compatible");
    }

    void use_planner(std::string provider, std::optional<std::string> key = "sk-planner") {
        // Held exclusively for all the fields, so a reader that takes the same mutex can't see the
        // new provider with the old key.
        std::unique_lock lock(app->ai_runtime()->mutex);
        AiRuntimeInfo& info = app->ai_runtime()->info;
        info.capable_provider = std::move(provider);
        info.capable_base_url = planner.base_url();
        info.capable_model = "planner-model";
        info.capable_api_key = key;
        // Follows the key, so passing std::nullopt sets up a planner without one.
        info.capable_has_key = key.has_value();
        info.enabled = true;
    }

    core::CoreStorage& store() { return *app->storage(); }

    PelApp::ChatTurnCallback recorder() {
        return [this](const ChatTurnDto& t) {
            std::lock_guard lock(pushed_mutex);
            pushed.push_back(t);
        };
    }

    AppResult<ChatMessageResponseDto> send(std::string text,
                                           std::optional<std::string> session = std::nullopt) {
        return app->send_chat_message_with_progress({std::move(session), std::move(text)}, recorder());
    }

    // A failed send is a non-fatal test failure and yields a default response, so the test runs on
    // with empty data.
    ChatMessageResponseDto must_send(std::string text) {
        auto r = send(std::move(text));
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : ChatMessageResponseDto{};
    }

    core::MailEvent store_mail(std::string id, std::string subject, std::string mailbox = "mbx",
                               core::MailDecision decision = core::MailDecision::Normal) {
        core::MailEvent e;
        // Copied and not moved, because the uid, preview, body and summary below are built from
        // the same id.
        e.id = id;
        e.mailbox_id = std::move(mailbox);
        e.message_uid = id;
        e.sender = "Boss <boss@corp.example>";
        e.subject = std::move(subject);
        e.received_at = e.created_at = e.updated_at = chat_at(kChatStart - 60);
        e.decision = decision;
        e.body_preview = "预览 PREVIEW-" + id;
        e.body_text = "正文 BODY-" + id;
        e.ai_summary = "摘要 " + id;
        EXPECT_TRUE(store().insert_mail_event(e));
        return e;
    }

    // Both ages are seconds before kChatStart: updated_ago 3600 gives 1,759,996,400. Without
    // used_ago the item has no last use at all.
    core::MemoryItem store_memory(std::string id, std::string title, int64_t updated_ago,
                                  std::optional<int64_t> used_ago = std::nullopt,
                                  core::MemoryStatus status = core::MemoryStatus::Active) {
        core::MemoryItem m;
        m.id = std::move(id);
        m.title = std::move(title);
        m.summary = "说明";
        m.status = status;
        m.created_at = m.updated_at = chat_at(kChatStart - updated_ago);
        if (used_ago) m.last_used_at = chat_at(kChatStart - *used_ago);
        EXPECT_TRUE(store().insert_memory_item(m));
        return m;
    }

    // The roles of the stored turns from `from_seq` on, in seq order.
    std::vector<core::ChatRole> roles(const ChatMessageResponseDto& r, uint32_t from_seq = 1) {
        std::vector<core::ChatRole> out;
        for (const auto& t : r.turns)
            if (t.seq >= from_seq) out.push_back(t.role);
        return out;
    }
};

// Throws std::bad_variant_access when the turn holds another kind of content. The reference points
// into `turn`, so it must not outlive it.
template <class T>
const T& content_as(const ChatTurnDto& turn) {
    return std::get<T>(turn.content.value);
}

}  // namespace pellora::app::testing
