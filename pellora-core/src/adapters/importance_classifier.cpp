/*
 * Turns one mail into a chat-completion request and the model's free-form answer into a checked
 * verdict. classify picks the text or the vision endpoint from the images, sends the body that
 * request_body builds around the rendered prompt, and takes the text of the first choice. That
 * text passes the field caps, is read leniently by parse_model_json and is normalised by
 * into_result; usage, provider and model are then added and the whole is validated. Surplus text
 * and trailing commas are forgiven, but a malformed date fails the whole answer. The classifier's
 * state is its configuration and a shared HTTP client.
 */
#include "importance_classifier.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "text.hpp"

namespace pellora::core {

// ---------------------------------------------------------------------------------------------------
// Readers of the answer

JsonStatus json_read(const JsonNode& n, ModelActionItem& out) {
    return read_struct(n, "struct ModelActionItem", {defaulted("title", out.title), field("due_at", out.due_at)});
}

JsonStatus json_read(const JsonNode& n, ModelMemoryCandidate& out) {
    out = ModelMemoryCandidate{};
    return read_struct(n, "struct ModelMemoryCandidate",
                       {
                           defaulted("kind", out.kind),
                           defaulted("title", out.title),
                           defaulted("summary", out.summary),
                           defaulted("proposed_action", out.proposed_action),
                           defaulted("confidence", out.confidence),
                       });
}

JsonStatus json_read(const JsonNode& n, ModelReminder& out) {
    return read_struct(n, "struct ModelReminder",
                       {
                           defaulted("title", out.title),
                           defaulted("body", out.body),
                           field("scheduled_at", out.scheduled_at),
                       });
}

// The reset clears the lists and the reminder as well as the scalars, so a reused object cannot
// mix two answers. Importance starts as Unknown and score as 0.5.
JsonStatus json_read(const JsonNode& n, ModelClassificationResponse& out) {
    out = ModelClassificationResponse{};
    return read_struct(n, "struct ModelClassificationResponse",
                       {
                           defaulted("importance", out.importance),
                           defaulted("score", out.score),
                           defaulted("reason", out.reason),
                           defaulted("action_items", out.action_items),
                           defaulted("memory_candidates", out.memory_candidates),
                           field("reminder", out.reminder),
                           defaulted("used_memory_ids", out.used_memory_ids),
                           defaulted("focus_project_ids", out.focus_project_ids),
                       });
}

// ---------------------------------------------------------------------------------------------------
// Lenient parsing

std::string remove_trailing_commas(std::string_view json) {
    // Works byte by byte: quotes, commas and backslashes are ASCII, and no byte of a multi-byte
    // UTF-8 character can equal them, so copying the rest unchanged keeps the text intact.
    std::string out;
    out.reserve(json.size());
    bool in_string = false;
    bool escaped = false;
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        // Inside a string each byte is copied, commas included. The escaped flag lasts for one
        // byte, so \" does not end the string, while in "a\\" the second backslash uses up the
        // flag and the quote after it does end it.
        if (in_string) {
            out += c;
            if (escaped)
                escaped = false;
            else if (c == '"')
                in_string = false;
            else if (c == '\\')
                escaped = true;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == ',') {
            size_t pos = i + 1;
            char32_t next = 0;
            bool found = false;
            while (pos < json.size()) {
                // Decodes whole characters because white space may be wider than one byte.
                // decode_utf8 moves pos past what it read, which is what ends this loop.
                next = text::decode_utf8(json, pos);
                if (!text::is_whitespace(next)) {
                    found = true;
                    break;
                }
            }
            // Drops the comma alone; the white space after it is copied by later rounds, so "[1,
            // ]" becomes "[1 ]". A comma at the end of the text is kept. The output is not scanned
            // again: in "[1,,]" the first comma is followed by another comma and stays, giving
            // "[1,]", which is still invalid JSON.
            if (found && (next == U'}' || next == U']')) continue;
        }
        out += c;
    }
    return out;
}

// Tries the strictest reading first, so an answer that is already good is not altered. For the
// text ok {"score":1,} bye, the whole fails, the span from index 3 to 14 fails because of the
// comma, and the third attempt reads {"score":1}. An answer with two separate objects yields one
// span covering both, which does not parse.
CoreResult<ModelClassificationResponse> parse_model_json(std::string_view answer) {
    const std::string_view trimmed = text::trim(answer);
    // This also fails for well-formed JSON with a mistyped value; such an answer passes through
    // the later attempts too and is refused by the last one.
    if (auto whole = from_json_text<ModelClassificationResponse>(trimmed)) return std::move(*whole);

    const size_t open = trimmed.find('{');
    const size_t close = trimmed.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos)
        return std::unexpected(CoreError::classification(fmt::format(
            "model response did not contain a JSON object; got: {}", truncate_chars(trimmed, 200))));
    // Both braces exist but in the wrong order, as in "} {". Without this check the length close -
    // open + 1 below would wrap around, since the positions are unsigned.
    if (close < open)
        return std::unexpected(CoreError::classification(
            fmt::format("model response JSON object was malformed; got: {}", truncate_chars(trimmed, 200))));

    const std::string_view slice = trimmed.substr(open, close - open + 1);
    if (auto sliced = from_json_text<ModelClassificationResponse>(slice)) return std::move(*sliced);

    auto repaired = from_json_text<ModelClassificationResponse>(remove_trailing_commas(slice));
    if (repaired) return std::move(*repaired);
    // Reports the error of the last attempt, so it describes the text after the commas were
    // removed, while the quoted excerpt shows the span before that.
    return std::unexpected(CoreError::classification(fmt::format("model response JSON was invalid: {}; got: {}",
                                                                 repaired.error().display(),
                                                                 truncate_chars(slice, 400))));
}

namespace {

// True when the n characters from pos are ASCII digits. A range that runs past the end is false,
// so callers may probe a short string without checking its length.
bool digits(std::string_view s, size_t pos, size_t n) {
    if (pos + n > s.size()) return false;
    for (size_t i = pos; i < pos + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Date, "T" (or "t" or a blank), time with an optional fraction, and "Z" or a "+HH:MM" / "-HH:MM" offset;
// the kit's reader takes more forms than a model answer is allowed.
bool has_rfc3339_shape(std::string_view s) {
    // The length test must come before the direct indexing up to s[16]; digits guards its own
    // range. Twenty is the shortest form accepted, as in 2025-01-02T03:04:05Z.
    if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2))
        return false;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
    if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) return false;
    size_t pos = 19;
    if (pos < s.size() && s[pos] == '.') {
        const size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        // A point needs at least one digit after it, so "05.Z" is refused.
        if (pos == start) return false;
    }
    const std::string_view offset = s.substr(pos);
    if (offset == "Z" || offset == "z") return true;
    // The offset must end the string and have its colon: "+08:00" has six characters and passes,
    // "+0800" has five and fails. The value of the digits is not looked at here; that is left to
    // Timestamp::parse_rfc3339.
    return offset.size() == 6 && (offset[0] == '+' || offset[0] == '-') && digits(offset, 1, 2) &&
           offset[3] == ':' && digits(offset, 4, 2);
}

}  // namespace

CoreResult<std::optional<Timestamp>> parse_optional_datetime(const std::optional<std::string>& value,
                                                             std::string_view label) {
    if (!value) return std::optional<Timestamp>{};
    const std::string_view trimmed = text::trim(*value);
    if (trimmed.empty()) return std::optional<Timestamp>{};
    // Both the shape and the parser must accept the text; a failure of either falls through to the
    // one error below.
    if (has_rfc3339_shape(trimmed))
        if (auto parsed = Timestamp::parse_rfc3339(trimmed)) return std::optional<Timestamp>(*parsed);
    return std::unexpected(
        CoreError::classification(fmt::format("invalid {}: expected RFC3339 timestamp or null", label)));
}

namespace {

constexpr std::string_view kDefaultClassificationReason = "模型返回了结构化分类结果";

// Blank ids are dropped; order and duplicates are kept, and the ids are not compared with those
// offered in the prompt.
std::vector<std::string> trimmed_ids(std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (auto& id : ids) {
        const std::string_view t = text::trim(id);
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

// The answer's fields within their caps, the answer read as parse_model_json reads it: whole, else the
// span of its object, else that span without trailing commas.
CoreResult<void> check_answer_fields(std::string_view answer) {
    const std::string_view trimmed = text::trim(answer);
    // The last argument turns exceptions off: bad syntax gives a discarded value, which the steps
    // below test for.
    auto parsed = nlohmann::json::parse(trimmed, nullptr, false);
    const size_t open = trimmed.find('{');
    const size_t close = trimmed.rfind('}');
    if (parsed.is_discarded() && open != std::string_view::npos && close != std::string_view::npos && open < close) {
        const std::string_view slice = trimmed.substr(open, close - open + 1);
        parsed = nlohmann::json::parse(slice, nullptr, false);
        if (parsed.is_discarded()) parsed = nlohmann::json::parse(remove_trailing_commas(slice), nullptr, false);
    }
    // No JSON at all counts as success here, because parse_model_json runs next on the same answer
    // and reports that error with an excerpt. A caller must therefore not take success as proof
    // that the answer is readable.
    if (parsed.is_discarded()) return {};
    return check_reply_fields(parsed, chat_callers::kImportanceClassifier);
}

}  // namespace

// Consumes the response, hence the && qualifier. Incomplete entries are skipped quietly, but one
// unreadable date in a complete entry fails the whole conversion, so no partly filled result is
// returned.
CoreResult<ClassificationResult> ModelClassificationResponse::into_result() && {
    ClassificationResult result;
    for (auto& item : action_items) {
        const std::string_view title = text::trim(item.title);
        // An item without a title is dropped before its due time is looked at.
        if (title.empty()) continue;
        auto due = parse_optional_datetime(item.due_at, "action_items[].due_at");
        if (!due) return std::unexpected(std::move(due.error()));
        result.action_items.push_back(ActionItem{std::string(title), *due});
    }
    for (auto& candidate : memory_candidates) {
        const std::string_view title = text::trim(candidate.title);
        const std::string_view summary = text::trim(candidate.summary);
        // A candidate needs both texts. Its confidence is then clamped rather than refused: 1.7
        // becomes 1.0 and -0.2 becomes 0.0.
        if (title.empty() || summary.empty()) continue;
        result.memory_candidates.push_back(MemoryCandidateDraft{candidate.kind, std::string(title),
                                                                std::string(summary), candidate.proposed_action,
                                                                std::clamp(candidate.confidence, 0.0f, 1.0f)});
    }
    if (reminder) {
        const std::string_view title = text::trim(reminder->title);
        const std::string_view body = text::trim(reminder->body);
        // The texts are tested before the time is read, so a reminder lacking a title or body is
        // dropped even if its scheduled_at is malformed.
        if (!title.empty() && !body.empty()) {
            auto at = parse_optional_datetime(reminder->scheduled_at, "reminder.scheduled_at");
            if (!at) return std::unexpected(std::move(at.error()));
            // A reminder without a time is set to the present moment, so it is due at once. The
            // channel is fixed to System; the model has no say in it.
            result.reminder = ReminderDraft{ReminderChannel::System, std::string(title), std::string(body),
                                            at->value_or(time::now())};
        }
    }
    result.score = std::clamp(score, 0.0f, 1.0f);
    const std::string_view why = text::trim(reason);
    result.reason = why.empty() ? std::string(kDefaultClassificationReason) : std::string(why);
    result.used_memory_ids = trimmed_ids(used_memory_ids);
    result.focus_project_ids = trimmed_ids(focus_project_ids);
    result.importance = importance;
    return result;
}

// ---------------------------------------------------------------------------------------------------
// The OpenAI-compatible classifier


namespace {

bool is_sendable(const MailImage& image) { return !text::is_blank(image.data_base64); }

// One line per memory, with the id first so that the model can cite it in used_memory_ids. Title
// and summary are cut to 160 and 320 characters to bound the prompt, and confidence is shown with
// two decimals, 0.5 as 0.50.
std::string memory_context(std::span<const MemoryRef> refs) {
    if (refs.empty()) return "（无）";
    std::string out;
    for (const auto& ref : refs) {
        if (!out.empty()) out += '\n';
        out += fmt::format("- id: {} | kind: {} | title: {} | summary: {} | confidence: {:.2f}", ref.id,
                           display_name(ref.kind), truncate_chars(ref.title, 160), truncate_chars(ref.summary, 320),
                           ref.confidence);
    }
    return out;
}

std::string focus_context(std::span<const FocusProject> projects) {
    if (projects.empty()) return "（无当前焦点）";
    return focus_context_lines(projects);
}

// Data that already carries a "data:" prefix goes out unchanged, as a second prefix would break
// the URL. Otherwise image/png with AAAA becomes data:image/png;base64,AAAA.
std::string image_url(const MailImage& image) {
    if (image.data_base64.starts_with("data:")) return image.data_base64;
    return fmt::format("data:{};base64,{}", image.mime_type, image.data_base64);
}

}  // namespace

CoreResult<OpenAiClassifier> OpenAiClassifier::create(OpenAiClassifierConfig config) {
    return create(std::move(config), std::make_shared<CurlHttpClient>());
}

// Checks run in order and the first failure is returned. Vision key and model are required even if
// no mail ever has images, because the endpoint is chosen per mail, long after this point. The
// constructor is private, so an instance has passed these checks.
CoreResult<OpenAiClassifier> OpenAiClassifier::create(OpenAiClassifierConfig config,
                                                      std::shared_ptr<HttpClient> client) {
    if (text::is_blank(config.api_key)) return std::unexpected(CoreError::validation("OpenAI API key is required"));
    if (text::is_blank(config.model))
        return std::unexpected(CoreError::validation("OpenAI text model is required"));
    if (text::is_blank(config.vision_api_key))
        return std::unexpected(CoreError::validation("OpenAI vision API key is required"));
    if (text::is_blank(config.vision_model))
        return std::unexpected(CoreError::validation("OpenAI vision model is required"));
    if (!client) return std::unexpected(CoreError::adapter("HTTP client could not be created"));
    return OpenAiClassifier(std::move(config), std::move(client));
}

// The minimum keeps the end iterator inside the span, and a max_images of 0 gives an empty range
// and thus a text request. With max_images 2 and images blank, blank, filled, the third is not
// looked at and the answer is false.
bool OpenAiClassifier::is_vision_request(std::span<const MailImage> images) const {
    const size_t looked_at = std::min<uint64_t>(images.size(), config_.max_images);
    return std::any_of(images.begin(), images.begin() + static_cast<std::ptrdiff_t>(looked_at), is_sendable);
}

// The view points into config_, so it must not outlive the classifier; classify and model_label
// copy it into a string.
std::string_view OpenAiClassifier::model_for(std::span<const MailImage> images) const {
    return is_vision_request(images) ? config_.vision_model : config_.model;
}

// Absent parts get a fixed phrase instead of an empty slot, so the model can tell that nothing was
// given. The preview may take half the characters allowed for the body. The keys below must match
// the placeholder names of the template.
std::string OpenAiClassifier::render_prompt(const ClassificationInput& input) const {
    const std::string received_at = input.event.received_at.to_rfc3339_offset();
    const std::string memory = memory_context(input.memory_refs);
    const std::string focus = focus_context(input.focus_projects);
    const std::string preview = input.sanitized_preview
                                    ? truncate_chars(*input.sanitized_preview, config_.max_body_chars / 2)
                                    : std::string("（无）");
    const std::string body =
        input.body_text ? truncate_chars(*input.body_text, config_.max_body_chars) : std::string("（无授权正文）");
    const std::string image_note =
        input.images.empty()
            ? std::string("未附带图片。")
            : fmt::format("附带 {} 张图片，请用视觉能力读取其中可见文字并推断意图。", input.images.size());
    return render_template(strip_md_comments(classification_template()),
                           {
                               {"sender", input.event.sender},
                               {"subject", input.event.subject},
                               {"received_at", received_at},
                               {"memory_context", memory},
                               {"focus_context", focus},
                               {"sanitized_preview", preview},
                               {"body_text", body},
                               {"image_note", image_note},
                           });
}

nlohmann::json OpenAiClassifier::request_body(const ClassificationInput& input) const {
    const bool vision = is_vision_request(input.images);
    // Content starts as a plain JSON string, the form a text request sends; a vision request
    // replaces it with an array whose first part is that same text.
    nlohmann::json content = render_prompt(input);
    if (vision) {
        nlohmann::json parts = nlohmann::json::array();
        parts.push_back({{"type", "text"}, {"text", std::move(content)}});
        uint64_t sent = 0;
        for (const auto& image : input.images) {
            if (sent == config_.max_images) break;
            // A blank image does not use up a slot: with max_images 2 and images A, blank, B, both
            // A and B are sent.
            if (!is_sendable(image)) continue;
            parts.push_back({{"type", "image_url"}, {"image_url", {{"url", image_url(image)}, {"detail", "auto"}}}});
            ++sent;
        }
        content = std::move(parts);
    }
    return chat_request_object(vision ? config_.vision_model : config_.model,
                               chat_messages(classifier_system_prompt(), std::move(content)),
                               chat_callers::kImportanceClassifier);
}

CoreResult<ClassificationResult> OpenAiClassifier::classify(const ClassificationInput& input) const {
    const ChatCaller& caller = chat_callers::kImportanceClassifier;
    // URL and key follow this flag, and request_body and model_for derive the model from the same
    // images by the same test. They must stay in step, or a model name would go to the other
    // endpoint.
    const bool vision = is_vision_request(input.images);
    const HttpRequest request =
        chat_http_request(chat_completions_url(vision ? config_.vision_base_url : config_.base_url),
                          vision ? config_.vision_api_key : config_.api_key, request_body(input),
                          chat_timeout(config_.timeout_seconds));

    auto response = client_->send(request);
    if (!response) return std::unexpected(chat_transport_error(caller, response.error(), request.timeout));
    auto reply = read_chat_reply(*response, caller, "openai_compatible");
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto answer = first_choice_content(reply->response.choices, caller);
    if (!answer) return std::unexpected(std::move(answer.error()));

    // The caps are checked on the raw answer, before into_result trims, drops and clamps values;
    // afterwards an oversized field might no longer show.
    if (auto checked = check_answer_fields(*answer); !checked) return std::unexpected(std::move(checked.error()));
    auto parsed = parse_model_json(*answer);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto result = std::move(*parsed).into_result();
    if (!result) return std::unexpected(std::move(result.error()));
    result->usage = reply->usage;
    result->provider = "openai_compatible";
    result->model = std::string(model_for(input.images));
    // Validation comes last so that it sees the finished result, with usage, provider and model
    // filled in.
    if (auto valid = result->validate(); !valid) return std::unexpected(std::move(valid.error()));
    return result;
}

}  // namespace pellora::core
