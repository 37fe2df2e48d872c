// A short overview of the newest mail, written by the capable model in one direct chat-completions call.
// Each mail is sent only as far as its rules let the AI see it.
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai_router.hpp"
#include "chat_completion.hpp"
#include "pel_core.hpp"
#include "http_client.hpp"
#include "rule.hpp"
#include "service/pipeline/ai_pipeline.hpp"
#include "service/core/pel_app.hpp"
#include "service/core/util.hpp"
#include "service/pipeline/steps.hpp"
#include "text.hpp"

namespace pellora::app {

namespace {

// The checks at the end of summarize_recent_inbox_with_model depend on this JSON shape, so
// renaming a key here means renaming it there too. Only summary is required in the reply; a
// missing highlights becomes an empty array.
constexpr std::string_view kInboxSummaryPrompt =
    "你是PelChat的收件箱摘要器。只根据用户提供的 JSON 邮件摘要/预览写中文摘要，不要编造未出现的信息。ONLY a JSON "
    "object, no markdown, no explanation. JSON shape: {\"summary\": string, \"highlights\": string[]}.";

// Provider usage and estimated usage both pass through here, so the two entries of the cost record
// carry the same four keys and can be compared field by field.
nlohmann::json usage_json(const core::UsageFields& u) {
    return {{"uncached_input", u.uncached_input}, {"cache_read", u.cache_read}, {"cache_write", u.cache_write},
            {"output", u.output}};
}

// Accepts a base URL with or without the endpoint path: one ending in "/v1//" becomes
// "/v1/chat/completions", and one that already ends in "/chat/completions" is kept. Trailing
// slashes go first, or "/chat/completions/" would get the path a second time.
std::string chat_completions_url(std::string_view base_url) {
    std::string url(core::text::trim(base_url));
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!url.ends_with("/chat/completions")) url += "/chat/completions";
    return url;
}

// A mail that a rule blocked or protected gives the model its header only; any other mail its preview,
// unless a rule of its own allows less.
nlohmann::json mail_row(const core::MailEvent& e, const core::RuleDecision& rule) {
    const bool withheld = rule.disposition == core::RuleDisposition::Ignored ||
                          rule.disposition == core::RuleDisposition::Protected;
    // The comparison relies on HarnessAccessLevel's values rising with the access they grant. The
    // withheld test comes first, so for a blocked or protected mail the read level no longer
    // matters.
    const bool preview_allowed =
        !withheld && ai_read_level(rule, core::HarnessAccessLevel::SanitizedSummary) >=
                         core::HarnessAccessLevel::SanitizedSummary;
    nlohmann::json row = nlohmann::json::object();
    row["id"] = e.id;
    row["subject"] = e.subject;
    row["sender"] = e.sender;
    row["receivedAt"] = e.received_at.to_rfc3339();
    row["summary"] = e.ai_summary && !withheld ? nlohmann::json(*e.ai_summary) : nlohmann::json(nullptr);
    // Null rather than a missing key keeps the rows alike in shape. The cut at 120 characters
    // bounds what each mail adds to the prompt.
    row["preview"] = e.body_preview && preview_allowed ? nlohmann::json(core::truncate_chars(*e.body_preview, 120))
                                                       : nlohmann::json(nullptr);
    return row;
}

}  // namespace

AppResult<nlohmann::json> PipelineSteps::summarize_recent_inbox_with_model(PelApp& app, uint64_t limit) {
    PELLORA_APP_TRY(route, app.ai_runtime_->select_route(core::HarnessTaskType::ChatPlanTurn));
    const RuntimeModelEndpoint& endpoint = route.endpoint;
    // Both endpoint checks come before any mail is read, so a setup that cannot serve the call
    // fails early with a validation error.
    if (util::is_local_ai_provider(endpoint.provider))
        return std::unexpected(AppError::validation("近期邮箱摘要需要配置 Capable 模型端点"));
    if (!endpoint.api_key) return std::unexpected(AppError::validation("近期邮箱摘要缺少 AI API key"));

    auto& store = *app.storage();
    // The newest `limit` mails, whole (a rule may look at the body): their ids from the first page of the
    // listing, then those mails alone.
    core::MailEventPageQuery newest;
    newest.limit = limit;
    PELLORA_APP_TRY(page, store.list_mail_event_page(newest));
    std::vector<std::string> ids;
    ids.reserve(page.events.size());
    for (const auto& e : page.events) ids.push_back(e.id);
    PELLORA_APP_TRY(events, store.list_mail_events_by_id(ids));
    // The rules are read now and evaluated against the stored mail, so a rule added after a mail
    // arrived already decides what this call sends of it.
    PELLORA_APP_TRY(rules, store.list_mail_rules());
    const core::RuleEngine engine;
    nlohmann::json rows = nlohmann::json::array();
    // Both bounds matter: a small mailbox ends at events.size(), and a limit of 0 gives no rows
    // whatever the listing returned. With no rows the model is still called, with an empty events
    // array.
    for (size_t i = 0; i < events.size() && i < limit; ++i) {
        const core::MailEvent& e = (events)[i];
        rows.push_back(mail_row(e, engine.evaluate(rules, core::header_from_event(e))));
    }
    const nlohmann::json user = {{"events", rows}};

    // The json_object response format of the chat-completions API expects the messages to mention
    // JSON, which the system prompt does. Keep that word when editing the prompt.
    const nlohmann::json body = {
        {"model", endpoint.model},
        {"messages",
         nlohmann::json::array({{{"role", "system"}, {"content", std::string(kInboxSummaryPrompt)}},
                                {{"role", "user"}, {"content", user.dump(2)}}})},
        {"temperature", 0.0},
        {"max_tokens", 700},
        {"response_format", {{"type", "json_object"}}},
    };
    auto client = core::default_http_client();
    if (!client) return std::unexpected(AppError(core::CoreError::adapter("HTTP client could not be created")));
    core::HttpRequest request = core::HttpRequest::post(chat_completions_url(endpoint.base_url), body.dump(),
                                                        "application/json");
    // The key is trimmed because a stray space or line break from a pasted key would otherwise
    // become part of the authorization value.
    request.bearer_token = std::string(core::text::trim(*endpoint.api_key));
    request.timeout = std::chrono::seconds(core::configured_model_timeout_seconds(45));
    request.max_response_bytes = core::kMaxModelReplyBytes;
    PELLORA_APP_TRY(response, client->send(request));
    // The error quotes at most 512 characters of the reply, so a long error page does not fill the
    // message.
    if (response.status < 200 || response.status > 299)
        return std::unexpected(AppError(
            core::CoreError::adapter(fmt::format("近期邮箱摘要 API 返回 HTTP {}: {}", response.status,
                                                 core::truncate_chars(response.body, 512)))));

    nlohmann::json reply;
    // The reply is parsed in two stages, first the API's envelope and then the text the model
    // wrote inside it. Each stage turns the parser's exception into an error of its own, so the
    // message tells which one was malformed.
    try {
        reply = nlohmann::json::parse(response.body);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(AppError::validation(fmt::format("近期邮箱摘要响应不是 JSON: {}", e.what())));
    }
    const auto usage = core::parse_provider_usage(endpoint.provider, reply);
    PELLORA_APP_TRY(content, service::openai_first_choice_content(reply));
    PELLORA_APP_TRY(object_text, service::extract_json_object(content));
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(object_text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(AppError::validation(fmt::format("近期邮箱摘要输出格式错误: {}", e.what())));
    }
    if (auto refusal = core::reply_field_refusal(answer, core::reply_field_caps::kInboxSummary))
        return std::unexpected(AppError::validation(*refusal));
    // The order of these tests matters: contains and the key lookup need an object, and
    // get<std::string> throws on another type. No try block surrounds this code, so the type must
    // be known before the value is read.
    if (!answer.is_object() || !answer.contains("summary") || !answer["summary"].is_string() ||
        core::text::is_blank(answer["summary"].get<std::string>())) {
        return std::unexpected(AppError::validation("近期邮箱摘要缺少 summary"));
    }
    const std::string summary(core::text::trim(answer["summary"].get<std::string>()));
    nlohmann::json highlights = answer.contains("highlights") && answer["highlights"].is_array()
                                    ? answer["highlights"]
                                    : nlohmann::json::array();

    // A rough count of four bytes per token, kept beside the provider's own numbers. A user
    // message of 3400 bytes gives (3400 + 600) / 4 = 1000 input tokens; a summary of 10 bytes
    // gives (10 + 3) / 4 = 3, rounded up. Sizes are UTF-8 bytes, so a Chinese character usually
    // counts as three.
    const core::UsageFields estimated{(user.dump().size() + 600) / 4, 0, 0, (summary.size() + 3) / 4};
    const core::ModelRoute& r = route.route;
    nlohmann::json cost = {
        {"provider", endpoint.provider},
        {"model", endpoint.model},
        {"tierUsed", std::string(core::enum_text(endpoint.tier))},
        {"degradedFromTier",
         r.degraded_from_tier ? nlohmann::json(std::string(core::enum_text(*r.degraded_from_tier))) : nullptr},
        {"degradeReason", r.degrade_reason ? nlohmann::json(*r.degrade_reason) : nullptr},
        {"providerUsage", usage ? usage_json(*usage) : nlohmann::json(nullptr)},
        {"estimatedUsage", usage_json(estimated)},
    };
    // The events returned are the very rows sent to the model, nulls for withheld text included,
    // so the caller sees what the summary was based on.
    return nlohmann::json{{"summary", summary}, {"highlights", highlights}, {"events", rows}, {"_cost", cost}};
}

}  // namespace pellora::app
