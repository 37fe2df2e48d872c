// Shared helpers of the model adapter tests: endpoints pointed at the fake model server, expected
// results that are either a value or an exact error, and small record builders.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"
#include "event.hpp"
#include "fake_openai_server.hpp"
#include "focus.hpp"
#include "http_client.hpp"
#include "record_test_support.hpp"
#include "record_test_support.hpp"

namespace pellora::core::testing {

template <class E>
E endpoint_at(const test_support::FakeOpenAiServer& server, uint64_t timeout_seconds = 5) {
    E endpoint;
    endpoint.provider = "openai";
    endpoint.base_url = server.base_url();
    endpoint.api_key = "sk-test";
    endpoint.model = "test-model";
    endpoint.timeout_seconds = timeout_seconds;
    return endpoint;
}

// An endpoint nothing listens on: for checks that must fail before any request.
template <class E>
E unreachable_endpoint() {
    E endpoint;
    endpoint.provider = "openai";
    endpoint.base_url = "http://127.0.0.1:9/v1";
    endpoint.api_key = "sk-test";
    endpoint.model = "test-model";
    endpoint.timeout_seconds = 1;
    return endpoint;
}

// An expected result: a value or the exact error (kind and message).
template <class T>
using Expected = std::variant<T, CoreError>;

template <class T, class U>
void expect_result(const CoreResult<U>& actual, const Expected<T>& expected) {
    if (const auto* error = std::get_if<CoreError>(&expected)) {
        ASSERT_FALSE(actual.has_value()) << "expected " << error->display();
        EXPECT_EQ(actual.error().display(), error->display());
    } else {
        ASSERT_TRUE(actual.has_value()) << actual.error().display();
        EXPECT_TRUE(*actual == std::get<T>(expected));
    }
}

inline void expect_error(const auto& actual, const CoreError& expected) {
    ASSERT_FALSE(actual.has_value()) << "expected " << expected.display();
    EXPECT_EQ(actual.error().display(), expected.display());
}

// Records the request and answers with one canned reply: lets a test read what the fake server cannot
// see, such as the time-out a request was given.
class RecordingClient final : public HttpClient {
public:
    explicit RecordingClient(HttpResponse reply = {500, "down"}) : reply_(std::move(reply)) {}
    std::optional<HttpRequest> seen;
    CoreResult<HttpResponse> send(const HttpRequest& request) override {
        seen = request;
        return reply_;
    }

private:
    HttpResponse reply_;
};

inline MailEvent mail(std::string id, std::string sender, std::string subject, std::string_view received_at) {
    MailEvent e;
    e.id = std::move(id);
    e.mailbox_id = "mailbox_1";
    e.sender = std::move(sender);
    e.subject = std::move(subject);
    e.received_at = ts(received_at);
    return e;
}

inline FocusProject project(std::string id, std::string title,
                            std::optional<std::string> desired_outcome = {},
                            std::optional<Timestamp> due_at = {}) {
    FocusProject p;
    p.id = std::move(id);
    p.title = std::move(title);
    p.desired_outcome = std::move(desired_outcome);
    p.due_at = due_at;
    return p;
}

inline FocusHit hit(std::string focus_id, HitKind kind = HitKind::Keyword,
                    std::optional<std::string> matched_term = std::nullopt) {
    FocusHit h;
    h.focus_id = std::move(focus_id);
    h.hit_kind = kind;
    h.matched_term = std::move(matched_term);
    return h;
}

}  // namespace pellora::core::testing
