/*
 * Puts an assignment to a chat model in two ways, to judge whether mail has met it and to parse an
 * utterance into a draft, and decides whether a mail falls within a watch scope. For a review, the
 * context is written as JSON into the user message, and the reply passes a shape check, text
 * extraction and a strict read before a verdict comes back. Parsing hands the work to the core
 * parser once the endpoint is accepted. Each of the two calls has a cost function, to be run with
 * its output and the same inputs, since the token estimate is computed from them. Scope matching
 * calls no model and works on the event and the lists it is given.
 */
#include "service/agent/assignment_authoring.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "assignment_parser.hpp"
#include "chat_completion.hpp"
#include "mailbox.hpp"
#include "service/core/model_route.hpp"
#include "service/core/util.hpp"
#include "text.hpp"

namespace pellora::app {

namespace text = core::text;

// These keys are what the model reads for each mail, as the review sends this JSON as its user
// message.
void json_write(core::JsonWriter& w, const AssignmentReviewEvent& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("subject", v.subject);
    w.field("sender", v.sender);
    w.field("received_at", v.received_at);
    w.field("summary", v.summary);
    w.field("preview", v.preview);
    w.end_object();
}

// The text serves twice: as the user message of the review, and by its size as the base of the
// prompt estimate in apply_assignment_review_cost. A field added here changes both.
void json_write(core::JsonWriter& w, const AssignmentReviewContext& v) {
    w.begin_object();
    w.field("assignment_id", v.assignment_id);
    w.field("title", v.title);
    w.field("instruction", v.instruction);
    w.field("user_description", v.user_description);
    w.field("events", v.events);
    w.end_object();
}

// Mailboxes and focus projects enter by id alone, so a renamed mailbox or a retitled project
// leaves this text as it was.
void json_write(core::JsonWriter& w, const AssignmentParseFingerprint& v) {
    w.begin_object();
    w.field("utterance", v.utterance);
    w.field("mailbox_ids", v.mailbox_ids);
    w.field("focus_ids", v.focus_ids);
    w.end_object();
}

namespace assignment_authoring {
namespace {

// The two keys named here must stay in step with read_review, which refuses a verdict lacking
// either. The prompt also tells the model to answer satisfied=false when the evidence is thin.
constexpr std::string_view kReviewSystemPrompt =
    "你是 Pellora 的嘱托复核器。只输出 JSON object：{\"satisfied\": boolean, \"rationale\": string}。"
    "根据用户给出的成功标准和邮件事实判断嘱托是否已满足；证据不足时 satisfied=false，不能猜测。";

core::CoreError review_invalid(std::string message) { return core::CoreError::validation(std::move(message)); }

// Accepts either an API root or the full endpoint: a base ending in "/v1//" becomes
// "/v1/chat/completions", and one that already ends in "/chat/completions" is kept, less its
// trailing slashes. The slashes must go first, or the suffix test would miss a full endpoint
// written with one.
std::string chat_url(std::string_view base_url) {
    std::string_view base = base_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    if (base.ends_with("/chat/completions")) return std::string(base);
    return fmt::format("{}/chat/completions", base);
}

// The verdict object, read with the strict reader so that a key given twice is refused.
struct ModelAssignmentReview {
    bool satisfied = false;
    std::string rationale;
};

// Both keys are required and other keys are skipped. The has_ flags are needed because the default
// false in `satisfied` can't be told from a false the model gave, and they also catch a key that
// comes twice.
core::JsonStatus read_review(const core::JsonNode& n, ModelAssignmentReview& out) {
    if (!n.is_object()) return std::unexpected(core::json_errors::invalid_type(n, "struct ModelAssignmentReview"));
    bool has_satisfied = false;
    bool has_rationale = false;
    for (const auto& m : n.members()) {
        if (m.key == "satisfied") {
            if (has_satisfied) return std::unexpected(core::json_errors::duplicate_field(m.value, "satisfied"));
            if (auto r = core::json_read(m.value, out.satisfied); !r) return r;
            has_satisfied = true;
        } else if (m.key == "rationale") {
            if (has_rationale) return std::unexpected(core::json_errors::duplicate_field(m.value, "rationale"));
            if (auto r = core::json_read(m.value, out.rationale); !r) return r;
            has_rationale = true;
        }
    }
    if (!has_satisfied) return std::unexpected(core::json_errors::missing_field(n, "satisfied"));
    if (!has_rationale) return std::unexpected(core::json_errors::missing_field(n, "rationale"));
    return {};
}

// Limits how much of a failed response ends up in an error message: 512 characters pass whole,
// while 513 become the first 512 and three dots.
std::string cut_body(std::string_view body) {
    if (text::char_count(body) <= 512) return std::string(body);
    return fmt::format("{}...", text::take_chars(body, 512));
}

}  // namespace

// The preview stays unset when the event has no body preview; otherwise it is cut to
// kAssignmentReviewPreviewChars, which bounds what each mail adds to the prompt.
AssignmentReviewEvent review_event_from(const core::MailEvent& event) {
    AssignmentReviewEvent e;
    e.id = event.id;
    e.subject = event.subject;
    e.sender = event.sender;
    e.received_at = event.received_at.to_rfc3339_offset();
    e.summary = event.ai_summary;
    if (event.body_preview) e.preview = core::truncate_chars(*event.body_preview, kAssignmentReviewPreviewChars);
    return e;
}

// Reads the first choice and ignores the others. Content may be a plain string or an array of
// parts, whose "text" strings are joined with newlines, so "a" and "b" give "a\nb". A blank string
// is returned as it is and fails later in extract_json_object, whereas an array without text is
// refused here.
core::CoreResult<std::string> first_choice_content(const nlohmann::json& reply) {
    const auto no_choices = [] { return std::unexpected(review_invalid("assignment review returned no choices")); };
    if (!reply.is_object() || !reply.contains("choices")) return no_choices();
    const auto& choices = reply.at("choices");
    if (!choices.is_array() || choices.empty()) return no_choices();
    const nlohmann::json& first = choices.front();
    // Static, so that `message` can refer to it after this statement. A missing or malformed
    // message then takes the same path as a message without content.
    static const nlohmann::json kEmpty = nlohmann::json::object();
    const nlohmann::json& message = first.is_object() && first.contains("message") && first.at("message").is_object()
                                        ? first.at("message")
                                        : kEmpty;
    const auto content = message.find("content");
    if (content == message.end() || content->is_null())
        return std::unexpected(review_invalid("assignment review returned no content"));
    if (content->is_string()) return content->get<std::string>();
    if (content->is_array()) {
        std::string gathered;
        for (const auto& part : *content) {
            // Parts that carry no text string are passed over, not refused, so mixed content still
            // yields its text.
            if (!part.is_object()) continue;
            const auto t = part.find("text");
            if (t == part.end() || !t->is_string()) continue;
            if (!gathered.empty()) gathered += '\n';
            gathered += t->get<std::string>();
        }
        if (text::is_blank(gathered))
            return std::unexpected(review_invalid("assignment review content array did not include text"));
        return gathered;
    }
    return std::unexpected(
        review_invalid(fmt::format("unsupported assignment review content shape: {}", core::write_value_text(*content))));
}

// Tolerates prose around the verdict by taking the span from the first '{' to the last '}': in `ok
// {"a":1} done` these are at 3 and 9, so 7 characters are kept. The span is not checked to be
// valid JSON; two objects in one reply come back as one string, which the caller's parser refuses.
core::CoreResult<std::string> extract_json_object(std::string_view input) {
    const std::string_view t = text::trim(input);
    if (!t.empty() && t.front() == '{' && t.back() == '}') return std::string(t);
    const size_t open = t.find('{');
    if (open == std::string_view::npos)
        return std::unexpected(review_invalid("assignment review output did not include JSON"));
    const size_t close = t.rfind('}');
    // Covers a reply that opens an object but doesn't close it, and one such as "}{" where the
    // last '}' stands before the first '{'.
    if (close == std::string_view::npos || close < open)
        return std::unexpected(review_invalid("assignment review output did not include complete JSON"));
    return std::string(t.substr(open, close - open + 1));
}

// The endpoint is checked in full before anything is sent, so a bad configuration costs no
// request. After that each stage returns its own error, and an output is returned only when the
// verdict has been read and its rationale is not blank.
core::CoreResult<AssignmentReviewHarnessOutput> review_assignment_with_runtime_endpoint(
    core::HttpClient& client, const RuntimeModelEndpoint& endpoint, const AssignmentReviewContext& context) {
    if (util::is_local_ai_provider(endpoint.provider))
        return std::unexpected(review_invalid("assignment review requires a configured model endpoint"));
    if (!endpoint.api_key) return std::unexpected(review_invalid("assignment review endpoint is missing API key"));
    // Trimmed and lowercased, so " OpenAI " is accepted as "openai".
    const std::string provider = text::ascii_lowercase(text::trim(endpoint.provider));
    if (provider != "openai_compatible" && provider != "openai" && provider != "custom")
        return std::unexpected(
            core::CoreError::adapter(fmt::format("assignment review provider is not supported yet: {}", provider)));
    const std::string_view key = text::trim(*endpoint.api_key);
    if (key.empty()) return std::unexpected(review_invalid("assignment review API key is required"));
    if (text::is_blank(endpoint.model)) return std::unexpected(review_invalid("assignment review model is required"));

    auto compact = core::to_json_text(context);
    if (!compact) return std::unexpected(core::CoreError::from_json(compact.error()));
    // Reparsed just to indent it for the model. The ordered type keeps the keys in the order
    // json_write gave them; plain nlohmann::json would sort them by name.
    const std::string user_message = nlohmann::ordered_json::parse(*compact).dump(2);
    // Temperature 0 keeps verdicts as steady as the model allows. The limit of 300 tokens covers
    // the rationale too, and a reply cut off before its closing brace is refused further down.
    nlohmann::ordered_json body = {
        {"model", endpoint.model},
        {"messages",
         nlohmann::ordered_json::array({{{"role", "system"}, {"content", std::string(kReviewSystemPrompt)}},
                                        {{"role", "user"}, {"content", user_message}}})},
        {"temperature", 0.0},
        {"max_tokens", 300},
        {"response_format", {{"type", "json_object"}}}};

    core::HttpRequest request = core::HttpRequest::post(chat_url(endpoint.base_url), body.dump(), "application/json");
    request.bearer_token = std::string(key);
    request.timeout = std::chrono::seconds(core::configured_model_timeout_seconds(kAssignmentModelTimeoutSeconds));
    request.max_response_bytes = core::kMaxModelReplyBytes;
    auto response = client.send(request);
    if (!response) return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299)
        return std::unexpected(core::CoreError::adapter(fmt::format("assignment review API returned HTTP {}: {}",
                                                                    response->status, cut_body(response->body))));

    nlohmann::json reply;
    try {
        reply = nlohmann::json::parse(response->body);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(review_invalid(fmt::format("invalid assignment review response JSON: {}", e.what())));
    }
    AssignmentReviewHarnessOutput output;
    output.usage = core::parse_provider_usage(endpoint.provider, reply);

    // The reply must be a chat response: a list of choices, each with a message.
    const auto shape_error = [&]() -> std::optional<std::string> {
        // Checks each choice, not just the first one used below. An empty list passes here and is
        // refused by first_choice_content as having no choices.
        if (!reply.is_object()) return "expected a map";
        const auto choices = reply.find("choices");
        if (choices == reply.end()) return "missing field `choices`";
        if (!choices->is_array()) return "`choices` must be a sequence";
        for (const auto& choice : *choices) {
            if (!choice.is_object() || !choice.contains("message")) return "missing field `message`";
            if (!choice.at("message").is_object()) return "`message` must be a map";
        }
        return std::nullopt;
    }();
    if (shape_error)
        return std::unexpected(review_invalid(fmt::format("invalid assignment review chat response: {}", *shape_error)));

    auto content = first_choice_content(reply);
    if (!content) return std::unexpected(content.error());
    auto object = extract_json_object(*content);
    if (!object) return std::unexpected(object.error());
    // Parsing without exceptions yields a discarded value on bad JSON. That case skips this check
    // on purpose, so that the strict parse below reports the error.
    if (auto parsed = nlohmann::json::parse(*object, nullptr, false); !parsed.is_discarded())
        if (auto refusal = core::reply_field_refusal(parsed, {})) return std::unexpected(review_invalid(*refusal));
    // A second parse is needed because nlohmann folds repeated keys into one, while read_review
    // has to see both to refuse them.
    auto doc = core::JsonDocument::parse(*object);
    ModelAssignmentReview verdict;
    core::JsonStatus read = doc ? read_review(doc->root(), verdict) : core::JsonStatus(std::unexpected(doc.error()));
    if (!read) {
        // Only a parsed document can locate an error; when the parse itself failed, its error is
        // used as it came.
        const core::JsonError located = doc ? doc->locate(read.error()) : read.error();
        return std::unexpected(review_invalid(fmt::format("invalid assignment review output: {}", located.display())));
    }
    const std::string_view rationale = text::trim(verdict.rationale);
    // A verdict without a reason is refused even when `satisfied` is true.
    if (rationale.empty()) return std::unexpected(review_invalid("assignment review rationale is empty"));
    output.rationale = std::string(rationale);
    output.satisfied = verdict.satisfied;
    return output;
}

// The estimate takes about four bytes per token, with 1500 bytes added for the prompt and 80 for
// the reply's JSON. A context of 2500 bytes gives (2500 + 1500) / 4 = 1000 prompt tokens, and a
// rationale of 120 bytes gives 50 for the reply. A context that can't be written counts as 0
// bytes, leaving 375.
void apply_assignment_review_cost(core::HarnessRun& run, std::string_view provider, std::string_view model,
                                  const AssignmentReviewHarnessOutput& output, const AssignmentReviewContext& context) {
    model_route::apply_model_cost(run.cost, provider, model, output.usage, [&] {
        auto compact = core::to_json_text(context);
        const uint64_t bytes = compact ? compact->size() : 0;
        return model_route::TokenEstimate{(bytes + 1500) / 4, (text::trim(output.rationale).size() + 80) / 4};
    });
}

// Local providers are turned away before an endpoint is built. The key check and the timeout go
// through keyed_endpoint, and the usage is returned beside the draft so that
// apply_assignment_parse_cost can price the run.
core::CoreResult<AssignmentParseHarnessOutput> parse_assignment_with_runtime_endpoint(
    core::HttpClient& client, const RuntimeModelEndpoint& endpoint, std::string_view utterance,
    std::span<const core::MailboxAccount> accounts, std::span<const core::FocusProject> focus_projects) {
    if (util::is_local_ai_provider(endpoint.provider))
        return std::unexpected(core::CoreError::validation("assignment parser requires a configured model endpoint"));
    auto target = model_route::keyed_endpoint<core::AssignmentParseModelEndpoint>(
        endpoint, kAssignmentModelTimeoutSeconds, "assignment parser endpoint is missing API key");
    if (!target) return std::unexpected(target.error());
    auto parsed = core::parse_assignment_with_model(client, *target, utterance, accounts, focus_projects);
    if (!parsed) return std::unexpected(parsed.error());
    return AssignmentParseHarnessOutput{parsed->usage, std::move(parsed->draft)};
}

void apply_assignment_parse_cost(core::HarnessRun& run, std::string_view provider, std::string_view model,
                                 const AssignmentParseHarnessOutput& output, std::string_view utterance,
                                 std::span<const core::MailboxAccount> accounts,
                                 std::span<const core::FocusProject> focus_projects) {
    model_route::apply_model_cost(run.cost, provider, model, output.usage, [&] {
        // Counts bytes, despite the name. An utterance of 40 bytes and one account with a 10-byte
        // id, a 20-byte email and no display name make 2270, or 567 tokens after integer division.
        uint64_t chars = utterance.size() + 2200;
        for (const auto& a : accounts)
            chars += a.id.size() + a.email.size() + (a.display_name ? a.display_name->size() : 0);
        for (const auto& p : focus_projects) chars += p.id.size() + p.title.size();
        auto json = core::to_json_text(output.draft);
        // The floor of 1 keeps a very short draft from counting as zero tokens; a draft that can't
        // be written counts as 1 as well.
        return model_route::TokenEstimate{std::max<uint64_t>(chars / 4, 1),
                                          json ? std::max<uint64_t>(json->size() / 4, 1) : 1};
    });
}

}  // namespace assignment_authoring

namespace service {
namespace {

// Joins the searchable fields into one string, with absent ones left empty. Lowercasing is ASCII
// only, so other letters must match in the case they were written.
std::string mail_text(const core::MailEvent& event) {
    return text::ascii_lowercase(fmt::format("{} {} {} {}", event.subject, event.sender,
                                             event.body_preview.value_or(""), event.ai_summary.value_or("")));
}

// One keyword found is enough, and it matches inside words too: "art" is found in "Start". An
// empty list matches nothing, so a scope without keywords doesn't take in all mail.
bool any_keyword_in(std::span<const std::string> keywords, const core::MailEvent& event) {
    if (keywords.empty()) return false;
    const std::string haystack = mail_text(event);
    return std::ranges::any_of(keywords, [&](const std::string& k) {
        return haystack.find(text::ascii_lowercase(k)) != std::string::npos;
    });
}

}  // namespace

// Walks the scope tree, with the two composite kinds calling back into this function for their
// children. Projects and thread lines are looked up by id in the context, and an id that isn't
// there counts as no match, not as an error.
bool watch_scope_matches(const core::WatchScope& scope, const core::MailEvent& event,
                         const WatchScopeContext& context) {
    using S = core::WatchScope;
    return std::visit(
        [&](const auto& v) -> bool {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, S::FromSender>) {
                // A substring test, so a bare address also matches a sender field that carries a
                // display name around it.
                return text::ascii_lowercase(event.sender).find(text::ascii_lowercase(v.sender)) != std::string::npos;
            } else if constexpr (std::is_same_v<T, S::SenderDomain>) {
                // The domain is compared whole, apart from ASCII case, so a subdomain does not
                // match its parent. A sender without a readable domain doesn't match.
                auto domain = core::sender_domain(event.sender);
                return domain && text::ascii_iequals(*domain, v.domain);
            } else if constexpr (std::is_same_v<T, S::KeywordMatch>) {
                return any_keyword_in(v.keywords, event);
            } else if constexpr (std::is_same_v<T, S::FocusProject>) {
                auto it = std::ranges::find_if(context.focus_projects,
                                               [&](const core::FocusProject& p) { return p.id == v.id; });
                return it != context.focus_projects.end() && any_keyword_in(it->keywords, event);
            } else if constexpr (std::is_same_v<T, S::ThreadLine>) {
                auto it = std::ranges::find_if(context.thread_lines,
                                               [&](const core::ThreadLine& l) { return l.id == v.id; });
                return it != context.thread_lines.end() &&
                       std::ranges::find(it->member_event_ids, event.id) != it->member_event_ids.end();
            } else if constexpr (std::is_same_v<T, S::All>) {
                // With no children this is true, as all_of is on an empty range, so an empty scope
                // of this kind matches every mail.
                return std::ranges::all_of(v.scopes,
                                           [&](const S& child) { return watch_scope_matches(child, event, context); });
            } else {
                // The last alternative, where one matching child is enough; with no children it
                // matches nothing, the opposite of the branch above.
                return std::ranges::any_of(v.scopes,
                                           [&](const S& child) { return watch_scope_matches(child, event, context); });
            }
        },
        scope.value);
}

std::vector<core::ContextRef> assignment_context_refs(const core::UserAssignment& assignment) {
    return {core::ContextRef{core::ContextKind::Assignment, assignment.id, assignment.title}};
}

}  // namespace service

}  // namespace pellora::app
