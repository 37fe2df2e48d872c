/*
 * Turns a rule sentence, a form entry or a reviewed draft into the predicate, result, action and
 * priority of a mail rule. A sentence goes to the keyword parser for a local provider and to the
 * model otherwise; both give the same output type, which the cost function takes, while validation
 * looks at its draft. The keyword, form and DTO paths share normalized_predicate, so a criterion
 * is spelled the same whichever way it came in. A candidate becomes a rule only through
 * rule_from_candidate, which refuses an empty predicate. The functions keep no state between
 * calls.
 */
#include "service/agent/rule_authoring.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "rule_parser.hpp"
#include "service/core/model_route.hpp"
#include "service/core/util.hpp"
#include "service/views/rules.hpp"
#include "text.hpp"

namespace pellora::app {

// The mailbox ids stand beside the sentence because the parse depends on the accounts too: the
// same words can resolve to another mailbox when the list differs.
void json_write(core::JsonWriter& w, const RuleParseFingerprint& v) {
    w.begin_object();
    w.field("utterance", v.utterance);
    w.field("mailbox_ids", v.mailbox_ids);
    w.end_object();
}

namespace rule_authoring {
namespace {

namespace text = core::text;

// Holds the full-width forms next to the ASCII ones, since a sentence may mix both. "@", "." and
// "*" are left out on purpose of the searches below: an address or a "*." pattern has to stay one
// token.
constexpr std::array<char32_t, 16> kSeparatorsA = {U'\uFF0C', U',',      U'\uFF1B', U';',      U'\uFF1A', U':',
                                                   U'\uFF08', U'\uFF09', U'(',      U')',      U'<',      U'>',
                                                   U'\u300E', U'\u300F', U'"',      U'\''};
// Opening and closing marks are not told apart; quoted_phrases treats each of them as a switch.
constexpr std::array<char32_t, 7> kQuotes = {U'"', U'\'', U'`', U'\u201C', U'\u201D', U'\u300E', U'\u300F'};

// The backtick separates tokens only in the domain search. The sender search strips it from the
// token's ends instead.
bool is_separator(char32_t c, bool with_backtick) {
    if (with_backtick && c == U'`') return true;
    return std::ranges::find(kSeparatorsA, c) != kSeparatorsA.end();
}

// Maximal runs without white space or a separator.
std::vector<std::string> tokens(std::string_view s, bool with_backtick) {
    std::vector<std::string> out;
    std::string current;
    size_t pos = 0;
    while (pos < s.size()) {
        // decode_utf8 moves pos past the code point it read, which is what lets this loop end.
        const char32_t c = text::decode_utf8(s, pos);
        if (text::is_whitespace(c) || is_separator(c, with_backtick)) {
            if (!current.empty()) out.push_back(std::move(current));
            // Needed after the move above, which leaves the string valid but with unspecified
            // content.
            current.clear();
        } else {
            text::append_utf8(current, c);
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// Strips the given code points from both ends.
std::string trim_chars(std::string_view s, std::span<const char32_t> chars) {
    // Works on whole code points, because a mark such as U+3002 takes three bytes in UTF-8 and
    // stripping single bytes could cut a neighbouring character apart.
    std::vector<char32_t> cps;
    size_t pos = 0;
    while (pos < s.size()) cps.push_back(text::decode_utf8(s, pos));
    size_t begin = 0;
    size_t end = cps.size();
    const auto strip = [&](char32_t c) { return std::ranges::find(chars, c) != chars.end(); };
    while (begin < end && strip(cps[begin])) ++begin;
    while (end > begin && strip(cps[end - 1])) --end;
    std::string out;
    // begin and end bound a half-open range, so a token made only of stripped marks comes out
    // empty.
    for (size_t i = begin; i < end; ++i) text::append_utf8(out, cps[i]);
    return out;
}

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
    return std::ranges::any_of(needles, [&](std::string_view n) { return haystack.find(n) != std::string_view::npos; });
}

// The first group that matches wins, so "block task mails" is a Block rule and not a task rule.
// Words are found as plain substrings: "blocked" counts as "block". The English words match only
// if the caller has already lower-cased the text. A sentence with none of the words becomes an
// Allow rule judged by the AI.
RuleComponents classify(std::string_view lowered) {
    if (contains_any(lowered, {"静默", "拦截", "归档", "黑", "block", "skip", "ignore"}))
        return {core::RuleType::Block, core::RuleAction::Skip, 110};
    if (contains_any(lowered, {"保护", "不读正文", "仅通知", "protect", "notify only"}))
        return {core::RuleType::Protect, core::RuleAction::NotifyOnly, 90};
    if (contains_any(lowered, {"待办", "任务", "todo", "task"}))
        return {core::RuleType::Allow, core::RuleAction::CreateTask, 100};
    return {core::RuleType::Allow, core::RuleAction::AiJudge, 100};
}

std::optional<std::string> find_sender(std::string_view sentence) {
    static constexpr std::array<char32_t, 2> kTrim = {U'\u3002', U'`'};
    for (const auto& token : tokens(sentence, false)) {
        const std::string t = trim_chars(token, kTrim);
        if (std::ranges::count(t, '@') == 1) return text::ascii_lowercase(t);
    }
    return std::nullopt;
}

// Takes the first token that has a dot, a letter and no "@" once cleaned. "*.Example.com。" loses
// its full stop and then its prefix and gives "example.com", while a number such as "3.14" fails
// the letter test.
std::optional<std::string> find_domain(std::string_view sentence) {
    static constexpr std::array<char32_t, 1> kTrim = {U'\u3002'};
    for (const auto& token : tokens(sentence, true)) {
        const std::string d = clean_domain(trim_chars(token, kTrim));
        const bool has_letter = std::ranges::any_of(d, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
        if (d.find('.') != std::string::npos && d.find('@') == std::string::npos && has_letter) return d;
    }
    return std::nullopt;
}

// The order of accounts decides before the kind of match does: an earlier account matched by
// display name wins over a later one matched by address. The sentence must already be in lower
// case, as address and name are lowered before the search.
std::optional<std::string> find_mailbox(std::string_view lowered, std::span<const core::MailboxAccount> accounts) {
    const bool work_words = contains_any(lowered, {"工作邮箱", "work mailbox", "work email"});
    for (const auto& a : accounts) {
        const std::string email = text::ascii_lowercase(a.email);
        const std::string name = a.display_name ? text::ascii_lowercase(*a.display_name) : std::string();
        if (lowered.find(email) != std::string_view::npos) return a.id;
        if (a.display_name && lowered.find(name) != std::string_view::npos) return a.id;
        // The weakest match: the sentence must speak of a work mailbox and the account's address
        // or name must itself contain one of the work words.
        if (work_words && (contains_any(email, {"work", "工作"}) || contains_any(name, {"work", "工作"}))) return a.id;
    }
    return std::nullopt;
}

// Each quote mark switches between inside and outside, so text after an unclosed quote is dropped.
// Without any phrase, a word for invoice or contract gives one fixed keyword, and invoice wins
// when both occur.
std::vector<std::string> quoted_phrases(std::string_view sentence) {
    std::vector<std::string> out;
    bool inside = false;
    std::string collected;
    size_t pos = 0;
    while (pos < sentence.size()) {
        const char32_t c = text::decode_utf8(sentence, pos);
        if (std::ranges::find(kQuotes, c) != kQuotes.end()) {
            if (inside) {
                const std::string_view phrase = text::trim(collected);
                // An empty or blank pair of quotes gives no keyword, so the fallback below can
                // still apply.
                if (!phrase.empty()) out.emplace_back(phrase);
            }
            inside = !inside;
            collected.clear();
        } else if (inside) {
            text::append_utf8(collected, c);
        }
    }
    if (!out.empty()) return out;
    if (contains_any(sentence, {"发票", "invoice"})) return {"发票"};
    if (contains_any(sentence, {"合同", "contract"})) return {"合同"};
    return {};
}

}  // namespace

core::RulePredicate normalized_predicate(const core::RulePredicate& predicate) {
    core::RulePredicate p = predicate.normalized();
    if (p.sender) p.sender = text::ascii_lowercase(*p.sender);
    for (auto& k : p.subject_contains) k = text::ascii_lowercase(k);
    return p;
}

std::string clean_domain(std::string_view input) {
    std::string_view s = text::trim(input);
    while (!s.empty() && s.front() == '@') s.remove_prefix(1);
    while (s.starts_with("*.")) s.remove_prefix(2);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return text::ascii_lowercase(s);
}

core::RuleCandidateDraft parse_rule_utterance_heuristic(std::string_view utterance,
                                                        std::span<const core::MailboxAccount> accounts) {
    // The lowered copy serves the action words and the mailbox search; sender, domain and phrases
    // are read from the original sentence.
    const std::string lowered = text::ascii_lowercase(utterance);
    const RuleComponents components = classify(lowered);

    core::RulePredicate predicate;
    predicate.sender = find_sender(utterance);
    // An address is the narrower criterion, so a domain is looked for only when no sender was
    // found.
    if (!predicate.sender) predicate.sender_domain = find_domain(utterance);
    predicate.mailbox_id = find_mailbox(lowered, accounts);
    predicate.subject_contains = quoted_phrases(utterance);

    core::RuleCandidateDraft draft;
    draft.predicate = normalized_predicate(predicate);
    // A task rule also has the result Allow; only the action copied below tells it from a rule the
    // AI judges.
    draft.result = components.rule_type == core::RuleType::Block     ? core::RuleResult::Block
                   : components.rule_type == core::RuleType::Protect ? core::RuleResult::Protect
                                                                     : core::RuleResult::Allow;
    draft.action = components.action;
    draft.priority = components.priority;
    // Tested on the normalised predicate. The confidence depends on this alone, not on how well
    // the action was understood: the bare word "block" gives a Block draft with 0.32.
    if (draft.predicate.is_empty()) {
        draft.parser_confidence = 0.32f;
        draft.rationale = "未识别出可执行谓词，请补充发件人、域名、关键词或邮箱范围";
    } else {
        draft.parser_confidence = 0.86f;
        draft.rationale = "已解析为结构化规则，审核通过后本地确定性生效";
    }
    draft.source_utterance = std::string(text::trim(utterance));
    return draft;
}

core::CoreResult<RuleParseHarnessOutput> parse_rule_with_runtime_endpoint(
    const RuntimeModelEndpoint& endpoint, std::string_view utterance, std::span<const core::MailboxAccount> accounts) {
    // The local path makes no model call, so it has no usage to report. On the other path an error
    // goes to the caller; there is no fallback to the keyword parser.
    if (util::is_local_ai_provider(endpoint.provider))
        return RuleParseHarnessOutput{std::nullopt, parse_rule_utterance_heuristic(utterance, accounts)};
    auto target = model_route::keyed_endpoint<core::RuleParseModelEndpoint>(endpoint, kRuleParseTimeoutSeconds,
                                                                           "rule parser endpoint is missing API key");
    if (!target) return std::unexpected(target.error());
    auto parsed = core::parse_rule_with_model(*target, utterance, accounts);
    if (!parsed) return std::unexpected(parsed.error());
    return RuleParseHarnessOutput{parsed->usage, std::move(parsed->draft)};
}

core::CoreResult<void> validate_rule_parse_output(const core::RuleCandidateDraft& draft) {
    // Written as a negated range so that NaN is refused too: it fails both comparisons, whereas a
    // test for below 0 or above 1 would let it through.
    if (!(draft.parser_confidence >= 0.0f && draft.parser_confidence <= 1.0f))
        return std::unexpected(core::CoreError::validation("rule parser confidence must be 0..1"));
    // An empty predicate passes this validation; it is refused later, when the candidate is to
    // become a rule.
    if (text::is_blank(draft.rationale))
        return std::unexpected(core::CoreError::validation("rule rationale is required"));
    return {};
}

void apply_rule_parse_cost(core::HarnessRunCost& cost, std::string_view provider, std::string_view model,
                           const RuleParseHarnessOutput& output, std::string_view utterance,
                           std::span<const core::MailboxAccount> accounts) {
    model_route::apply_model_cost(cost, provider, model, output.usage, [&] {
        // The estimate counts bytes, not characters, and takes four per token. A 60-byte sentence
        // and one account with 40 bytes of id, address and name give 2100 / 4 = 525 input tokens.
        // Both sides are at least 1, also when the draft cannot be written as JSON.
        uint64_t chars = utterance.size() + 2000;
        for (const auto& a : accounts)
            chars += a.id.size() + a.email.size() + (a.display_name ? a.display_name->size() : 0);
        auto json = core::to_json_text(output.draft);
        return model_route::TokenEstimate{std::max<uint64_t>(chars / 4, 1),
                                          json ? std::max<uint64_t>(json->size() / 4, 1) : 1};
    });
}

// The three sets of values match those classify gives for the same types. CreateTask cannot come
// out of here, as a result word does not express it.
AppResult<RuleComponents> rule_components_from_result(std::string_view result) {
    const std::string lowered = text::ascii_lowercase(text::trim(result));
    if (lowered == "allow") return RuleComponents{core::RuleType::Allow, core::RuleAction::AiJudge, 100};
    if (lowered == "block") return RuleComponents{core::RuleType::Block, core::RuleAction::Skip, 110};
    if (lowered == "protect") return RuleComponents{core::RuleType::Protect, core::RuleAction::NotifyOnly, 90};
    return std::unexpected(AppError::validation(fmt::format("未知规则结果：{}", lowered)));
}

// Any kind not named in the branches is read as a sender, so an unknown kind is not an error by
// itself.
AppResult<core::RulePredicate> predicate_from_form_kind(std::string_view kind, std::string_view value,
                                                        std::span<const core::MailboxAccount> accounts) {
    const std::string k = text::ascii_lowercase(text::trim(kind));
    const std::string v(text::trim(value));
    core::RulePredicate predicate;
    if (k == "邮箱" || k == "mailbox") {
        auto it = std::ranges::find_if(accounts, [&](const core::MailboxAccount& a) {
            // Ids are compared exactly and addresses without ASCII case, but the predicate always
            // receives the account's id.
            return a.id == v || text::ascii_iequals(a.email, v);
        });
        if (it == accounts.end()) return std::unexpected(AppError::validation("请选择有效邮箱账户"));
        predicate.mailbox_id = it->id;
    } else if (k == "域名" || k == "domain" || k == "sender_domain") {
        predicate.sender_domain = clean_domain(v);
    } else if (k == "关键词" || k == "keyword" || k == "subject" || k == "项目" || k == "类别") {
        // The plus sign is in the list because keywords are displayed joined by " + ", so
        // displayed text entered again splits into the same keywords. "Invoice + contract，" gives
        // "invoice" and "contract".
        static constexpr std::array<char32_t, 6> kSplit = {U',', U'\uFF0C', U';', U'\uFF1B', U'+', U'\u3001'};
        std::string piece;
        const auto flush = [&] {
            const std::string_view t = text::trim(piece);
            if (!t.empty()) predicate.subject_contains.emplace_back(t);
            piece.clear();
        };
        size_t pos = 0;
        while (pos < v.size()) {
            const char32_t c = text::decode_utf8(v, pos);
            if (std::ranges::find(kSplit, c) != kSplit.end())
                flush();
            else
                text::append_utf8(piece, c);
        }
        // The last piece has no separator after it, so it would be lost without this call.
        flush();
    } else {
        predicate.sender = v;
    }
    predicate = normalized_predicate(predicate);
    // Checked after normalising, so a keyword field holding only separators such as ",;" ends
    // here.
    if (predicate.is_empty()) return std::unexpected(AppError::validation("规则谓词不能为空"));
    return predicate;
}

std::optional<std::string> display_value_for_predicate(const core::RulePredicate& predicate,
                                                       std::span<const core::MailboxAccount> accounts) {
    return views::predicate_display_value(predicate, accounts);
}

// Normalises first, so that a field which is dropped by the normal form does not count as a
// criterion.
bool has_criteria(const core::RuleCandidateDraft& draft) { return !draft.predicate.normalized().is_empty(); }

AppResult<core::MailRule> rule_from_candidate(const core::RuleCandidate& candidate) {
    const core::RuleCandidateDraft& draft = candidate.draft;
    if (!has_criteria(draft))
        return std::unexpected(AppError(core::CoreError::validation("rule predicate is required")));
    // Only the rule type and the lowest priority come from this table. The action is taken from
    // the draft, or a task rule would turn into an AI-judged one.
    auto components = rule_components_from_result(core::enum_text(draft.result));
    if (!components) return std::unexpected(components.error());
    // No accounts are passed, so a mailbox criterion is shown by its id here. The source sentence
    // serves as the pattern only when there is nothing to display.
    auto pattern = display_value_for_predicate(draft.predicate, {});
    // The larger priority wins: a Block draft with 50 is raised to 110, one with 200 keeps 200.
    core::MailRule rule = core::MailRule::with_predicate(components->rule_type,
                                                         pattern ? std::move(*pattern) : draft.source_utterance,
                                                         draft.predicate, draft.action,
                                                         std::max(draft.priority, components->priority));
    return rule;
}

// Stops at the first field it cannot read, so the caller gets either a complete draft or one
// error.
AppResult<core::RuleCandidateDraft> rule_candidate_draft_from_dto(const RuleCandidateDraftDto& dto) {
    core::RuleCandidateDraft draft;
    draft.predicate = normalized_predicate(dto.predicate.to_record());

    const std::string result = text::ascii_lowercase(text::trim(dto.result));
    auto parsed_result = core::enum_from_text<core::RuleResult>(result);
    if (!parsed_result) return std::unexpected(AppError::validation(fmt::format("未知规则结果：{}", result)));
    draft.result = *parsed_result;

    const std::string action = text::ascii_lowercase(text::trim(dto.action));
    // Result words are accepted as actions too, each with the action that
    // rule_components_from_result pairs with it.
    if (action == "ai" || action == "ai_judge" || action == "allow")
        draft.action = core::RuleAction::AiJudge;
    else if (action == "skip" || action == "block")
        draft.action = core::RuleAction::Skip;
    else if (action == "notify" || action == "notify_only" || action == "protect")
        draft.action = core::RuleAction::NotifyOnly;
    else if (action == "task" || action == "create_task")
        draft.action = core::RuleAction::CreateTask;
    else
        return std::unexpected(AppError::validation(fmt::format("未知规则动作：{}", action)));

    // Copied as given; the lowest priority for the rule type is applied only in
    // rule_from_candidate.
    draft.priority = dto.priority;
    draft.parser_confidence = dto.parser_confidence;
    auto rationale = util::required(dto.rationale, "解析说明");
    if (!rationale) return std::unexpected(rationale.error());
    auto source = util::required(dto.source_utterance, "规则原文");
    if (!source) return std::unexpected(source.error());
    draft.rationale = std::move(*rationale);
    draft.source_utterance = std::move(*source);
    return draft;
}

}  // namespace rule_authoring

namespace service {

// The rule's sender is reduced by sender_identity but the argument is not, so the caller must pass
// an identity already in that form. A rule that names only a domain, a mailbox or keywords does
// not count.
bool has_ai_judge_rule_for_sender(std::span<const core::MailRule> rules, std::string_view identity) {
    return std::ranges::any_of(rules, [&](const core::MailRule& rule) {
        if (!rule.enabled || rule.rule_type != core::RuleType::Allow || rule.action != core::RuleAction::AiJudge)
            return false;
        const core::RulePredicate p = rule.effective_predicate();
        return p.sender && sender_identity(*p.sender) == identity;
    });
}

}  // namespace service

}  // namespace pellora::app
