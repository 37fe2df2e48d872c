// The memory screen's panels, memory proposals and the hand-written note.
#include <gtest/gtest.h>

#include "dto/memories.hpp"
#include "dto_test_support.hpp"

namespace pellora::app {
namespace {

using core::MemoryItem;
using core::MemoryKind;
using core::MemoryStatus;

// The id, kind, title and update time vary per call; the rest is fixed. The shared summary 摘要
// turns up in the panels as role, source or origin, which shows where each of those keys gets its
// text.
MemoryItem item(std::string id, MemoryKind kind, std::string title, std::string updated) {
    MemoryItem m;
    m.id = std::move(id);
    m.kind = kind;
    m.title = std::move(title);
    m.summary = "摘要";
    // Below the 0.6 limit for medium, so to-dos built here have low priority unless a test raises
    // the confidence or the sensitivity.
    m.confidence = 0.5f;
    m.updated_at = ts(updated);
    m.created_at = m.updated_at;
    return m;
}

// Without items the seven panels are still written, each as an empty array, so the interface can
// loop over them without checking for null.
TEST(MemoryViewDto, EmptyMemoryWritesSevenEmptyPanels) {
    const auto v = memory_view_from_items({});
    EXPECT_EQ(text_of(v), R"({"contacts":[],"projects":[],"todos":[],"completedTodos":[],"commitments":[],"risks":[],"hints":[]})");
}

// One pass over a mixed list checks how kind and status together pick the panel, and which item
// field each panel shows.
TEST(MemoryViewDto, SortsItemsIntoPanels) {
    std::vector<MemoryItem> items = {
        item("memory_c1", MemoryKind::Contact, "", "2026-03-01T08:00:00Z"),
        item("memory_c2", MemoryKind::Contact, "张三", "2026-03-02T09:05:00Z"),
        item("memory_p", MemoryKind::Project, "Apollo", "2026-03-01T23:59:00Z"),
        item("memory_t1", MemoryKind::Todo, "交报告", "2026-03-01T08:00:00Z"),
        item("memory_t2", MemoryKind::Todo, "已做完", "2026-03-01T08:00:00Z"),
        item("memory_t3", MemoryKind::Todo, "旧的", "2026-03-01T08:00:00Z"),
        item("memory_k", MemoryKind::Commitment, "周五回复", "2026-03-01T08:00:00Z"),
        item("memory_r", MemoryKind::Risk, "合同到期", "2026-03-01T08:00:00Z"),
        item("memory_h", MemoryKind::RuleHint, "银行邮件静默", "2026-03-01T08:00:00Z"),
    };
    // These positions refer to the list above: 3, 4 and 5 are the to-dos and 6 is the commitment.
    // Inserting an item earlier in the list shifts them and changes which item gets edited.
    items[3].scope_value = "下周一";
    items[4].status = MemoryStatus::Done;
    // An archived to-do belongs to neither to-do panel, so memory_t3 must be missing from both
    // texts below.
    items[5].status = MemoryStatus::Archived;
    items[6].due_at = ts("2026-03-06T10:30:00Z");
    const auto v = memory_view_from_items(items);
    // The contact updated later comes first, although it was added second. The initial is the
    // first character of the title, a whole one and not a byte; an empty title gives 记 instead.
    EXPECT_EQ(text_of(v.contacts), R"([{"name":"张三","initial":"张","role":"摘要","lastSeen":"03-02 09:05"},)"
                                   R"({"name":"","initial":"记","role":"摘要","lastSeen":"03-01 08:00"}])");
    EXPECT_EQ(text_of(v.projects), R"([{"name":"Apollo","initial":"A","members":1,"active":"03-01 23:59"}])");
    // The due text comes from scope_value, here 下周一, as the item has no due time.
    EXPECT_EQ(text_of(v.todos),
              R"([{"id":"memory_t1","text":"交报告","from":"摘要","due":"下周一","priority":"low","done":false}])");
    // A finished to-do shows 已完成 as its due text and has done set to true.
    EXPECT_EQ(text_of(v.completed_todos),
              R"([{"id":"memory_t2","text":"已做完","from":"摘要","due":"已完成","priority":"low","done":true}])");
    // With only a due time set, the commitment shows it in the short month-day form without the
    // year.
    EXPECT_EQ(text_of(v.commitments), R"([{"id":"memory_k","text":"周五回复","due":"03-06 10:30"}])");
    EXPECT_EQ(text_of(v.risks), R"([{"id":"memory_r","text":"合同到期","source":"摘要"}])");
    EXPECT_EQ(text_of(v.hints), R"([{"id":"memory_h","kind":"rule_hint","title":"银行邮件静默","summary":"摘要",)"
                                R"("updatedAt":"03-01 08:00"}])");
}

// Both limits include their own value: 0.9 is already high and 0.6 already medium, while 0.59 is
// low. Sensitive content is high even at 0.1, but Private gives no such lift.
TEST(TodoDto, PriorityDueAndSource) {
    struct Case {
        std::string name;
        float confidence;
        core::MemorySensitivity sensitivity;
        std::string priority;
    };
    const std::vector<Case> cases = {
        {"0.9 is high", 0.9f, core::MemorySensitivity::Normal, "high"},
        {"0.6 is med", 0.6f, core::MemorySensitivity::Normal, "med"},
        {"0.59 is low", 0.59f, core::MemorySensitivity::Private, "low"},
        {"sensitive is high", 0.1f, core::MemorySensitivity::Sensitive, "high"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryItem m = item("memory_1", MemoryKind::Todo, "t", "2026-03-01T08:00:00Z");
        m.confidence = c.confidence;
        m.sensitivity = c.sensitivity;
        EXPECT_EQ(todo_from_memory_item(m).priority, c.priority);
    }
    MemoryItem m = item("memory_1", MemoryKind::Todo, "t", "2026-03-01T08:00:00Z");
    // A summary of blanks counts as none, so the source is empty and not a string of spaces. With
    // neither a scope text nor a due time, the due text reads 未设定.
    m.summary = "   ";
    EXPECT_EQ(todo_from_memory_item(m).from, std::nullopt);
    EXPECT_EQ(todo_from_memory_item(m).due, "未设定");
    // Both fields hold the same moment, so only the format reveals which one was used: the result
    // is the full text as stored.
    m.scope_value = "2026-03-05T09:00:00Z";
    m.due_at = ts("2026-03-05T09:00:00Z");
    EXPECT_EQ(todo_from_memory_item(m).due, "2026-03-05T09:00:00Z");  // the kept text wins over the due time
}

// Proposal times end in +00:00, whereas mailbox times end in Z. Code that compares these strings
// must not assume one form for both.
TEST(MemoryCandidateDto, GoldenTextsWithOffsetTimes) {
    core::MemoryCandidate c;
    c.id = "candidate_1";
    c.event_id = "event_1";
    c.kind = MemoryKind::FocusLinkCorrection;
    c.title = "不是 Apollo 项目";
    c.summary = "用户纠正";
    c.proposed_action = core::ProposedMemoryAction::CreateRuleHint;
    c.confidence = 0.8f;
    c.created_by_run_id = "thread_feedback";
    c.created_at = ts("2026-03-01T08:00:00Z");
    // A null event stands for a source mail that is not at hand. The proposal is still written,
    // with null for the source subject and sender.
    const auto gone = MemoryCandidateDto::from(c, nullptr);
    EXPECT_EQ(key_count(gone), 13u);
    EXPECT_EQ(text_of(gone),
              R"({"id":"candidate_1","eventId":"event_1","kind":"focus_link_correction","title":"不是 Apollo 项目",)"
              R"("summary":"用户纠正","proposedAction":"create_rule_hint","confidence":0.8,"status":"pending",)"
              R"("createdByRunId":"thread_feedback","createdAt":"2026-03-01T08:00:00+00:00","reviewedAt":null,)"
              R"("sourceSubject":null,"sourceSender":null})");

    c.status = core::MemoryCandidateStatus::Approved;
    // Fractions of a second are written with three digits, so 120 milliseconds stay .120 and are
    // not cut to .12.
    c.reviewed_at = ts("2026-03-01T08:00:00.120Z");
    // The event gets no id here, and its subject and sender are copied all the same. Passing the
    // event that belongs to the proposal is therefore up to the caller.
    core::MailEvent event;
    event.subject = "周报";
    event.sender = "a@example.com";
    const auto found = MemoryCandidateDto::from(c, &event);
    // The value form sorts its keys and widens the float to a double, so 0.8 becomes
    // 0.800000011920929. The direct text above keeps the short 0.8, which is why the two forms
    // cannot be compared as strings.
    EXPECT_EQ(value_text_of(found),
              R"({"confidence":0.800000011920929,"createdAt":"2026-03-01T08:00:00+00:00","createdByRunId":"thread_feedback",)"
              R"("eventId":"event_1","id":"candidate_1","kind":"focus_link_correction","proposedAction":"create_rule_hint",)"
              R"("reviewedAt":"2026-03-01T08:00:00.120+00:00","sourceSender":"a@example.com","sourceSubject":"周报",)"
              R"("status":"approved","summary":"用户纠正","title":"不是 Apollo 项目"})");
}

TEST(MemoryDraftDto, ReaderCases) {
    // Detail and due may be absent or null in the object form, but the array form needs all four
    // places, with null for the unused ones. A due of 5 is refused, not turned into text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"kind":"Todo","title":"t"})", "ok"},
        {R"({"title":"t"})", "missing field `kind`"},
        {R"({"kind":"todo"})", "missing field `title`"},
        {R"({"kind":"todo","title":"t","detail":null,"due":"明天"})", "ok"},
        {R"({"kind":"todo","title":"t","due":5})", "invalid type: integer `5`, expected a string"},
        {R"(["todo","t"])", "invalid length 2, expected struct MemoryDraftDto with 4 elements"},
        {R"(["todo","t",null,null])", "ok"},
    };
    for (const auto& [json, expected] : cases) {
        SCOPED_TRACE(json);
        auto r = read_input_value<MemoryDraftDto>(nlohmann::json::parse(json));
        // Turns success into "ok" so that good and bad rows share one string comparison, and a
        // failing row prints the reader's message.
        EXPECT_EQ(r ? std::string("ok") : r.error(), expected);
    }
}

}  // namespace
}  // namespace pellora::app
