// The sync engine and the resources over a real store, with a scripted transport: chunking, paging,
// cursors, the conflict rule, tombstones and the wire forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "service/cloud/sync_resources.hpp"
#include "service_test_support.hpp"
#include "storage/sqlite.hpp"
#include "time.hpp"

namespace pellora::app {
namespace {

using nlohmann::json;

using testing::at_ms;

// Records every push and answers pulls from a queue of pages; an empty queue answers an empty page.
struct ScriptedTransport final : CloudTransport {
    // One entry per successful push call, so the outer size is the number of chunks.
    std::vector<std::vector<json>> pushes;
    // The cursor of each pull in call order, which shows where a run started and how it moved on.
    std::vector<int64_t> pulls_since;
    std::deque<PullPage> pages;
    uint32_t accept = UINT32_MAX;  // default: accept everything sent
    std::optional<std::string> fail_push;

    SyncResult<uint32_t> push(SyncKind, std::vector<json> items) override {
        // Checked before recording, so a failed push leaves no entry in pushes.
        if (fail_push) return std::unexpected(SyncError::transport(*fail_push));
        pushes.push_back(items);
        return accept == UINT32_MAX ? static_cast<uint32_t>(items.size()) : accept;
    }
    SyncResult<PullPage> pull(SyncKind, int64_t since, uint32_t limit) override {
        // The page size the engine must ask for. It also decides when a page counts as full and
        // another pull follows.
        EXPECT_EQ(limit, 500u);
        pulls_since.push_back(since);
        // Handing back the same since means an empty answer does not move the cursor.
        if (pages.empty()) return PullPage{{}, since};
        // Moved out before the pop, which destroys the front element.
        auto page = std::move(pages.front());
        pages.pop_front();
        return page;
    }
};

class CloudEngine : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = core::SqliteStorage::open_in_memory();
        ASSERT_TRUE(opened);
        store = std::move(*opened);
        // Kinds have to be switched on one by one. A SyncToggles left as constructed has them off,
        // which DisabledKindsTouchNothing relies on.
        toggles.set(SyncKind::Rule, true);
        toggles.set(SyncKind::Memory, true);
        toggles.set(SyncKind::Reminder, true);
        toggles.set(SyncKind::MailEvent, true);
    }

    // Saves a rule whose id and times are chosen by the test, since the conflict rule compares
    // updated_at. The last argument, priority 10, is the value later tests look for to see that
    // the local record survived.
    core::MailRule rule(std::string id, int64_t updated_ms, core::RuleType type = core::RuleType::Block) {
        auto r = core::MailRule::with_predicate(type, "spam.example", {}, core::RuleAction::Skip, 10);
        r.id = std::move(id);
        r.created_at = r.updated_at = at_ms(updated_ms);
        EXPECT_TRUE(store->save_mail_rule(r));
        return r;
    }
    // The due time lies 1000 ms after the update time, so an item updated at 2000 shows due_at_ms
    // 3000 on the wire.
    core::MemoryItem memory(std::string id, int64_t updated_ms, core::MemorySensitivity sensitivity) {
        core::MemoryItem m;
        m.id = std::move(id);
        m.kind = core::MemoryKind::Project;
        m.title = "Q2 预算";
        m.summary = "周五前确认";
        m.sensitivity = sensitivity;
        m.source_run_id = "run_1";
        m.created_at = m.updated_at = at_ms(updated_ms);
        m.due_at = at_ms(updated_ms + 1000);
        EXPECT_TRUE(store->insert_memory_item(m));
        return m;
    }
    core::MailEvent mail(std::string id, core::MailDecision decision, std::optional<std::string> message_id,
                         std::string uid = "") {
        core::MailEvent e;
        e.id = std::move(id);
        e.mailbox_id = "mbx";
        // Without a uid the event id takes its place, so events made without one still get
        // distinct uids.
        e.message_uid = uid.empty() ? e.id : uid;
        e.message_id = std::move(message_id);
        e.sender = "Boss <boss@corp.example>";
        e.subject = "合同";
        e.received_at = e.created_at = e.updated_at = at_ms(5000);
        e.decision = decision;
        EXPECT_TRUE(store->insert_mail_event(e));
        return e;
    }
    // The task keeps the id that from_draft gave it, so tests read it from the returned copy. The
    // event id need not belong to a stored mail, which is how an orphan is made. The channel
    // matters because it is part of the sync id.
    core::ReminderTask reminder(std::string event_id, int64_t updated_ms) {
        auto task = core::ReminderTask::from_draft(std::move(event_id), core::ReminderDraft::system_now("标题", "正文"));
        task.channel = core::ReminderChannel::Bubble;
        task.updated_at = at_ms(updated_ms);
        EXPECT_TRUE(store->insert_reminder_task(task));
        return task;
    }

    std::unique_ptr<core::SqliteStorage> store;
    ScriptedTransport transport;
    SyncToggles toggles;
};

TEST_F(CloudEngine, DisabledKindsTouchNothing) {
    rule("r1", 1000);
    SyncToggles none;
    SyncEngine engine(*store, transport, none);
    for (const SyncResource* r : std::initializer_list<const SyncResource*>{
             new RuleResource, new ReminderResource, new MemoryResource, new MailEventResource}) {
        // An initializer_list gives out const elements, so it cannot hand over unique_ptrs. The
        // raw pointers become owned here, one per turn.
        std::unique_ptr<const SyncResource> owned(r);
        auto outcome = engine.sync_kind(*r);
        ASSERT_TRUE(outcome);
        // Nothing pushed, nothing pulled, and the last field true to mark the kind as skipped.
        EXPECT_EQ(*outcome, (KindOutcome{r->kind(), 0, 0, true}));
    }
    EXPECT_TRUE(transport.pushes.empty());
    EXPECT_TRUE(transport.pulls_since.empty());
    // Even though a local rule is waiting, a disabled kind does not get a sync state row.
    EXPECT_TRUE(store->list_sync_state()->empty());
}

TEST_F(CloudEngine, PushesInChunksAndPullsWhilePagesAreFull) {
    // 1201 rules make three chunks of 500, 500 and 201.
    for (int i = 0; i < 1201; ++i) rule(fmt::format("r{:04}", i), 1000 + i);
    // Tombstones for a rule that does not exist: they change nothing in the store but still count
    // as 500 pulled items.
    std::vector<json> full(500, json{{"rule_id", "none"}, {"deleted_at_ms", 1}});
    // The first page holds exactly 500 items, so it is full and the engine asks again from its
    // cursor 40. The second is short and ends the loop, and its cursor 41 is the one saved, even
    // though it brought no items.
    transport.pages = {PullPage{full, 40}, PullPage{{}, 41}};
    // A fixed clock makes the stored push time an exact value to compare with.
    core::time::ScopedClock clock(std::make_shared<core::FakeClock>(at_ms(9'000'000)));
    SyncEngine engine(*store, transport, toggles);
    auto outcome = engine.sync_kind(RuleResource{});
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(*outcome, (KindOutcome{SyncKind::Rule, 1201, 500, false}));
    ASSERT_EQ(transport.pushes.size(), 3u);
    EXPECT_EQ(transport.pushes[0].size(), 500u);
    EXPECT_EQ(transport.pushes[2].size(), 201u);
    EXPECT_EQ(transport.pulls_since, (std::vector<int64_t>{0, 40}));
    auto rows = store->list_sync_state();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].pull_cursor_ms, 41);
    EXPECT_EQ((*rows)[0].last_push_ms, 9'000'000);

    // The next run starts from the saved cursor; nothing accepted leaves the last push time alone.
    transport.accept = 0;
    // The scripted pages are used up by now, so this run gets the transport's empty answer, which
    // repeats the cursor it was given.
    transport.pushes.clear();
    transport.pulls_since.clear();
    core::time::ScopedClock later(std::make_shared<core::FakeClock>(at_ms(9'500'000)));
    ASSERT_TRUE(engine.sync_kind(RuleResource{}));
    EXPECT_EQ(transport.pulls_since, (std::vector<int64_t>{41}));
    EXPECT_EQ((*store->list_sync_state())[0].last_push_ms, 9'000'000);
    // The row is still written when nothing was accepted: updated_at moves to 9'500'000 while
    // last_push_ms stays at 9'000'000.
    EXPECT_EQ((*store->list_sync_state())[0].updated_at, at_ms(9'500'000));
}

TEST_F(CloudEngine, AFailingItemStopsTheKindAndKeepsTheCursor) {
    rule("keep", 1000);
    // A cursor already in place, so that an unwanted change to it would show.
    ASSERT_TRUE(store->set_sync_cursor("memory", 7, std::nullopt, at_ms(1)));
    // m3 has a kind that does not exist. The two items before it are applied and stay, since the
    // page is not rolled back, and m4 after it is not reached. The page's cursor 99 is not saved,
    // so the next run asks again from 7 and meets the same page.
    transport.pages = {PullPage{{json{{"memory_id", "m1"}, {"updated_at_ms", 10}},
                                 json{{"memory_id", "m2"}, {"updated_at_ms", 10}},
                                 json{{"memory_id", "m3"}, {"updated_at_ms", 10}, {"kind", "gossip"}},
                                 json{{"memory_id", "m4"}, {"updated_at_ms", 10}}},
                                99}};
    SyncEngine engine(*store, transport, toggles);
    auto outcome = engine.sync_kind(MemoryResource{});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), SyncError::Kind::Decode);
    EXPECT_NE(outcome.error().text().find("gossip"), std::string::npos);
    EXPECT_TRUE(*store->get_memory_item("m1"));
    EXPECT_TRUE(*store->get_memory_item("m2"));
    EXPECT_FALSE(*store->get_memory_item("m4"));
    EXPECT_EQ(*store->get_sync_cursor("memory"), 7);

    // The transport's message must reach the caller word for word, behind the transport prefix.
    transport.fail_push = "server 500: down";
    memory("mine", 1000, core::MemorySensitivity::Normal);
    auto failed = engine.sync_kind(MemoryResource{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "transport: server 500: down");
}

TEST_F(CloudEngine, NewestWinsAndTombstonesOnlyRemoveOlderRecords) {
    struct Case {
        const char* name;
        json item;
        bool exists_after;
        // Empty when the record is expected to be gone.
        std::optional<int32_t> priority_after;
    };
    // The local rule was updated at 1000, and a pulled item must be strictly newer to win. The
    // first case carries a payload that is no rule and still succeeds, so the times are compared
    // before the payload is read. 9223372036854775808 is one above the int64 maximum: it reads as
    // no value, and the item is not taken for a tombstone. In the last case deleted_at_ms 1001
    // beats 1000 although updated_at_ms is just 5, so a tombstone is judged by its deletion time.
    const std::vector<Case> cases = {
        {"same time keeps local", {{"rule_id", "r"}, {"updated_at_ms", 1000}, {"payload", "not a rule"}}, true, 10},
        {"older keeps local", {{"rule_id", "r"}, {"updated_at_ms", 999}}, true, 10},
        {"tombstone at the same time keeps it", {{"rule_id", "r"}, {"deleted_at_ms", 1000}}, true, 10},
        {"tombstone just above the range is none", {{"rule_id", "r"}, {"deleted_at_ms", 9223372036854775808ull}}, true, 10},
        {"newer tombstone deletes", {{"rule_id", "r"}, {"deleted_at_ms", 1001}, {"updated_at_ms", 5}}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Saving the same id again resets the rule, as the cases share one store and most of them
        // leave it in place.
        rule("r", 1000);
        ASSERT_TRUE(RuleResource{}.apply_pulled(*store, c.item));
        auto local = *store->get_mail_rule("r");
        EXPECT_EQ(local.has_value(), c.exists_after);
        if (local && c.priority_after) {
            EXPECT_EQ(local->priority, *c.priority_after);
        }
    }
}

TEST_F(CloudEngine, ANewerPulledRuleReplacesTheRuleItWasComparedWith) {
    auto local = rule("r", 1000);
    auto remote = local;
    // The payload names a different id than the rule_id set on the wire below. rule_id decides
    // which record is written, otherwise the newer rule would appear as a second record and r
    // would keep its old content.
    remote.id = "someone-else";
    remote.priority = 99;
    remote.updated_at = at_ms(2000);
    auto wire = RuleResource::rule_to_wire(remote);
    ASSERT_TRUE(wire);
    (*wire)["rule_id"] = "r";
    ASSERT_TRUE(RuleResource{}.apply_pulled(*store, *wire));
    EXPECT_EQ((*store->get_mail_rule("r"))->priority, 99);
    EXPECT_FALSE(*store->get_mail_rule("someone-else"));

    EXPECT_EQ(RuleResource{}.apply_pulled(*store, json{{"updated_at_ms", 5}}).error().display(),
              "decode: rule wire missing rule_id");
    // No local rule has this id, so the item has to be applied and its payload is needed. In the
    // table above the missing payload of the older item did no harm.
    EXPECT_EQ(RuleResource{}.apply_pulled(*store, json{{"rule_id", "new"}, {"updated_at_ms", 5}}).error().display(),
              "decode: rule wire missing payload");
}

TEST_F(CloudEngine, WireFormsOfRulesMemoryAndMail) {
    auto sender_rule = rule("sd", 1234, core::RuleType::SenderDomain);
    auto wire = RuleResource::rule_to_wire(sender_rule);
    ASSERT_TRUE(wire);
    // The two spellings differ on purpose of the format: the outer kind has no underscore, the
    // rule_type inside the payload has one.
    EXPECT_EQ((*wire)["kind"], "senderdomain");
    EXPECT_EQ((*wire)["payload"]["rule_type"], "sender_domain");
    // Pins the number of payload fields, so one added or dropped by accident is noticed.
    EXPECT_EQ((*wire)["payload"].size(), 11u);
    EXPECT_EQ((*wire)["updated_at_ms"], 1234);

    memory("shared", 2000, core::MemorySensitivity::Normal);
    memory("secret", 2000, core::MemorySensitivity::Private);
    memory("touchy", 2000, core::MemorySensitivity::Sensitive);
    auto items = MemoryResource{}.local_wire_items(*store);
    ASSERT_TRUE(items);
    // Of the three items just the one with Normal sensitivity is offered for sync. Private and
    // Sensitive ones stay on the device.
    ASSERT_EQ(items->size(), 1u);
    // Compared as full text, so a new field on the wire fails here. The sensitivity, source run
    // and confidence are not part of it. The keys are in the sorted order of nlohmann::json.
    EXPECT_EQ((*items)[0].dump(),
              R"({"due_at_ms":3000,"kind":"project","memory_id":"shared","scope":"global","scope_value":"",)"
              R"("status":"active","summary":"周五前确认","title":"Q2 预算","updated_at_ms":2000})");

    mail("e1", core::MailDecision::Important, "<m1@corp>");
    mail("e2", core::MailDecision::Protected, std::nullopt);
    mail("e3", core::MailDecision::Normal, std::nullopt);
    auto events = MailEventResource{}.local_wire_items(*store);
    ASSERT_TRUE(events);
    // Important maps to high and Protected to protected, while the Normal mail e3 is left out.
    ASSERT_EQ(events->size(), 2u);
    for (const auto& e : *events) {
        EXPECT_EQ(e["importance"], e["event_id"] == "e1" ? "high" : "protected");
        // The hash covers the whole sender text, display name included. The checks below make sure
        // that neither the address nor the subject travels in the clear.
        EXPECT_EQ(e["sender_hash"], sha256_hex("Boss <boss@corp.example>"));
        EXPECT_EQ(e.dump().find("boss@corp"), std::string::npos);
        EXPECT_EQ(e.dump().find("合同"), std::string::npos);
    }
}

TEST_F(CloudEngine, APulledMemoryItemCreatesOrReplacesByItsFields) {
    // Just an id and a time: the other fields must fall back to the defaults checked below, and
    // the creation time is taken from updated_at_ms.
    ASSERT_TRUE(MemoryResource{}.apply_pulled(*store, json{{"memory_id", "new"}, {"updated_at_ms", 4000}}));
    auto created = **store->get_memory_item("new");
    EXPECT_EQ(created.kind, core::MemoryKind::Preference);
    EXPECT_EQ(created.scope, core::MemoryScope::Global);
    EXPECT_EQ(created.status, core::MemoryStatus::Active);
    EXPECT_EQ(created.sensitivity, core::MemorySensitivity::Normal);
    EXPECT_EQ(created.source_run_id, "cloud-sync");
    EXPECT_FLOAT_EQ(created.confidence, 1.0f);
    EXPECT_TRUE(created.approved_by_user);
    EXPECT_EQ(created.created_at, at_ms(4000));
    EXPECT_EQ(created.title, "");

    // An existing item is replaced, not merged: title and due time are missing from the pulled
    // item and end up empty. Sensitivity and source run are not on the wire, so the local values
    // are kept, and a Private item stays Private.
    memory("local", 1000, core::MemorySensitivity::Private);
    ASSERT_TRUE(MemoryResource{}.apply_pulled(
        *store, json{{"memory_id", "local"}, {"updated_at_ms", 5000}, {"summary", "新摘要"}, {"status", "done"}}));
    auto replaced = **store->get_memory_item("local");
    EXPECT_EQ(replaced.title, "");
    EXPECT_EQ(replaced.summary, "新摘要");
    EXPECT_EQ(replaced.status, core::MemoryStatus::Done);
    EXPECT_FALSE(replaced.due_at.has_value());
    EXPECT_EQ(replaced.sensitivity, core::MemorySensitivity::Private);
    EXPECT_EQ(replaced.source_run_id, "run_1");
    EXPECT_EQ(replaced.updated_at, at_ms(5000));
}

TEST_F(CloudEngine, RemindersTravelUnderTheirMailsSyncId) {
    mail("e1", core::MailDecision::Important, "<m1@corp>");
    // An empty message id counts as none, so this mail is identified by mailbox and uid instead.
    mail("e2", core::MailDecision::Important, "", "77");
    auto by_message = reminder("e1", 1000);
    auto by_uid = reminder("e2", 1000);
    auto orphan = reminder("gone", 1000);
    // The sync id hashes the mail's message id together with the channel, and uses neither the
    // local event id nor the task id. The fallbacks follow below: mailbox and uid, then the task's
    // own id when its mail is not in the store.
    EXPECT_EQ(*ReminderResource::sync_id(*store, by_message), "rmd-" + sha256_hex("mid:<m1@corp>|bubble"));
    EXPECT_EQ(*ReminderResource::sync_id(*store, by_uid), "rmd-" + sha256_hex("uid:mbx:77|bubble"));
    EXPECT_EQ(*ReminderResource::sync_id(*store, orphan), orphan.id);

    const std::string id = *ReminderResource::sync_id(*store, by_message);
    // The pulled id is the hashed form, so the resource has to find the local task whose sync id
    // matches.
    ASSERT_TRUE(ReminderResource{}.apply_pulled(*store, json{{"reminder_id", id}, {"updated_at_ms", 2000},
                                                             {"status", "dismissed"}, {"due_at_ms", 7000}}));
    auto tasks = *store->list_reminder_tasks();
    auto it = std::find_if(tasks.begin(), tasks.end(), [&](const auto& t) { return t.id == by_message.id; });
    ASSERT_NE(it, tasks.end());
    EXPECT_EQ(it->status, core::ReminderStatus::Dismissed);
    // The pulled item has no title and the local one stays, unlike a memory item, where a missing
    // title empties the field.
    EXPECT_EQ(it->title, "标题");
    EXPECT_EQ(it->scheduled_at, at_ms(7000));
    EXPECT_FALSE(it->sent_at.has_value());

    // Unknown reminders are never created; a newer tombstone deletes.
    ASSERT_TRUE(ReminderResource{}.apply_pulled(*store, json{{"reminder_id", "rmd-x"}, {"updated_at_ms", 9}}));
    EXPECT_EQ(store->list_reminder_tasks()->size(), 3u);
    // The orphan's sync id is its own id, so the tombstone finds it directly, and 1001 is newer
    // than its 1000.
    ASSERT_TRUE(ReminderResource{}.apply_pulled(*store, json{{"reminder_id", orphan.id}, {"deleted_at_ms", 1001}}));
    EXPECT_EQ(store->list_reminder_tasks()->size(), 2u);
}

TEST(CloudWire, Helpers) {
    // big is one more than INT64_MAX and must give no value, while max is the largest that fits.
    // 1.5 is refused, not rounded.
    const json item = {{"big", 9223372036854775808ull}, {"max", INT64_MAX}, {"neg", -5}, {"frac", 1.5}, {"s", "x"}};
    EXPECT_FALSE(wire_i64(item, "big"));
    EXPECT_EQ(wire_i64(item, "max"), INT64_MAX);
    EXPECT_EQ(wire_i64(item, "neg"), -5);
    EXPECT_FALSE(wire_i64(item, "frac"));
    EXPECT_FALSE(wire_i64(item, "s"));
    EXPECT_EQ(wire_str(item, "s"), "x");
    EXPECT_FALSE(wire_str(item, "neg"));
    // A value that is not an object gives an empty result and does not throw.
    EXPECT_FALSE(wire_str(json::array(), "s"));
    // One millisecond before the epoch has to round down to the previous second with 999 ms, not
    // towards zero.
    EXPECT_EQ(dt_from_ms(-1).to_rfc3339(), "1969-12-31T23:59:59.999Z");
    // A time too large to represent becomes the default timestamp.
    EXPECT_EQ(dt_from_ms(INT64_MAX), core::Timestamp{});
}

}  // namespace
}  // namespace pellora::app
