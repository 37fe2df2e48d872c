/*
 * Follows mail from grouping to a finished thread card. Subjects are reduced to signatures and
 * system senders are left out; events sharing a domain and a signature form clusters, which are
 * rendered with the focus data into a prompt, and the model's answer is checked before it becomes
 * an outcome. The pure steps are tested on tables of cases, the whole call against a fake HTTP
 * server that replays a scripted reply and records the request. The golden message and system
 * prompt are used twice, for the renderers and for the body sent, so a change of wording shows in
 * both places.
 */
#include "thread_synthesizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "adapter_test_support.hpp"
#include "fake_openai_server.hpp"

namespace pellora::core {
namespace {

using nlohmann::json;
using test_support::chat_reply;
using test_support::FakeOpenAiServer;
using test_support::openai_usage;
using test_support::text_reply;
using namespace pellora::core::testing;

// ---------------------------------------------------------------------------------------------------
// Subject signatures and noisy senders

TEST(SubjectSignature, PeelsPrefixesAndBracketGroupsAndFoldsText) {
    struct Case {
        std::string name;
        std::string subject;
        std::string signature;
    };
    // Known reply words directly followed by a colon, and closed bracket groups, are taken off the
    // front for as long as one is found; what remains is lower-cased with each run of white space
    // made one space. "FWD: Re: [ext] 回复：  Budget   Plan  " loses four pieces and ends as "budget
    // plan". A signature may end up empty, and clustering then leaves the event out. The closing
    // sigma is expected as σ here, not as the word-final ς that text::to_lowercase gives.
    const std::vector<Case> cases = {
        {"plain", "Q2 OKR Review", "q2 okr review"},
        {"prefixes and groups in any order", "FWD: Re: [ext] 回复：  Budget   Plan  ", "budget plan"},
        {"full-width colon and Chinese prefixes", "答复：转发:【通知】季度 预算", "季度 预算"},
        {"mixed case, repeated", "rE:RE:fw：Fwd：hello", "hello"},
        {"only prefixes and groups", "Re: [x] 【y】 Fwd:", ""},
        {"blank", " \u3000\t", ""},
        {"space before the colon stays", "Re : hello", "re : hello"},
        {"reply counter stays", "RE[2]: hello", "re[2]: hello"},
        {"reply counter in parentheses stays", "Re(2): Hello", "re(2): hello"},
        {"other languages' reply words stay", "AW: Hallo", "aw: hallo"},
        {"unclosed bracket", "[draft hello", "[draft hello"},
        {"unclosed full-width bracket", "【草稿 你好", "【草稿 你好"},
        {"bracket group later in the text stays", "hello [ext] world", "hello [ext] world"},
        {"digits stay", "Invoice 1043", "invoice 1043"},
        {"white space runs of every kind", "a\u00a0\u3000 b\n\tc\u2028", "a b c"},
        {"full lower-case mapping", "ÄÖÜ ΣΑΣ İ", "äöü σασ i\u0307"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(subject_signature(c.subject), c.signature);
    }
}

TEST(NoisySender, LocalPartWordsAndDisplayPhrases) {
    struct Case {
        std::string sender;
        bool noisy;
    };
    const std::vector<Case> cases = {
        {"alice@acme.com", false},
        {"Alice <alice@acme.com>", false},
        {"no-reply@acme.com", true},
        {"NoReply@acme.com", true},
        {"GitHub <Notifications@github.com>", true},
        {"MAILER-DAEMON@mx.acme.com", true},
        {"bounces+123@mail.acme.com", true},
        {"ops-system-alerts@acme.com", true},    // a word inside a longer local part
        {"notice board <bob@acme.com>", false},  // only the local part is tested for the words
        {"系统通知 <bob@acme.com>", true},
        {"请勿回复 <service@acme.com>", true},
        {"系统通知 <@acme.com>", false},  // empty local part: never noisy
        {"", false},
        {"Team <team@acme.com> (noreply)", false},  // the address stands between the brackets
        {"x> <noreply@acme.com", true},             // last ">" before the first "<": the whole text
        {"  donotreply  @acme.com", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sender);
        EXPECT_EQ(is_noisy_system_sender(c.sender), c.noisy);
    }
}

// ---------------------------------------------------------------------------------------------------
// Clustering

std::vector<std::vector<std::string>> member_ids(const std::vector<ThreadCluster>& clusters) {
    // Keeps the order of the clusters and of the members in each, so that comparing the result
    // checks both.
    std::vector<std::vector<std::string>> out;
    for (const auto& c : clusters) out.push_back(c.member_event_ids());
    return out;
}

TEST(ClusterMailEvents, OrderMembershipAndMinimum) {
    const std::vector<MailEvent> events = {
        mail("b1", "x@b.com", "Topic", "2024-05-01T10:00:00Z"),
        mail("a1", "x@a.com", "Topic", "2024-05-01T09:00:00Z"),
        mail("c1", "Carol <carol@C.com>", "Launch", "2024-05-01T08:00:00Z"),
        mail("c2", "dave@c.com", "Re: Launch", "2024-05-03T08:00:00Z"),
        mail("c3", "erin@c.com", "Fwd: [ext] launch", "2024-05-02T08:00:00Z"),
        mail("c4", "erin@c.com", "RE: LAUNCH", "2024-05-02T08:00:00Z"),  // same time as c3: input order kept
        mail("c5", "frank@c.com", "launch", "2024-04-30T08:00:00Z"),
        mail("a2", "y@a.com", "Re: Topic", "2024-05-02T09:00:00Z"),
        mail("b2", "z@b.com", "topic", "2024-05-01T11:00:00Z"),
        mail("n1", "noreply@c.com", "Launch", "2024-05-04T08:00:00Z"),  // noisy
        mail("d1", "no address", "Launch", "2024-05-04T08:00:00Z"),     // no domain
        mail("e1", "x@c.com", "Re: [ext]", "2024-05-04T08:00:00Z"),     // empty signature
        mail("s1", "x@c.com", "Launch 2", "2024-05-04T08:00:00Z"),      // a group of its own
    };

    // The expected ids are listed cluster by cluster, each from the newest member to the oldest.
    struct Case {
        std::string name;
        size_t minimum;
        std::vector<std::vector<std::string>> clusters;
    };
    // Clusters are sorted by size, largest first, then by key, and members by time, newest first.
    // The launch group runs c2 (3 May), c3 and c4 (both 2 May), c1 (1 May), c5 (30 April). The two
    // topic groups have two members each, so a.com comes before b.com although b1 is first in the
    // input. With a minimum of 0 the single s1 appears too, but n1, d1 and e1 still do not: they
    // are dropped before groups are counted.
    const std::vector<Case> cases = {
        {"minimum 2: sizes 5, 2, 2 with the equal ones in key order",
         2,
         {{"c2", "c3", "c4", "c1", "c5"}, {"a2", "a1"}, {"b2", "b1"}}},
        {"minimum 3", 3, {{"c2", "c3", "c4", "c1", "c5"}}},
        {"minimum 0 counts as 1", 0, {{"c2", "c3", "c4", "c1", "c5"}, {"a2", "a1"}, {"b2", "b1"}, {"s1"}}},
        {"minimum 6", 6, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(member_ids(cluster_mail_events(events, c.minimum)), c.clusters);
    }

    auto clusters = cluster_mail_events(events, 2);
    ASSERT_EQ(clusters.size(), 3u);
    EXPECT_EQ(clusters[0].sender_domain, "c.com");
    EXPECT_EQ(clusters[0].subject_signature, "launch");
    EXPECT_EQ(clusters[1].sender_domain, "a.com");
    EXPECT_EQ(clusters[1].subject_signature, "topic");
    // events[3] is c2, the newest of the launch group and so its first member.
    EXPECT_EQ(clusters[0].members[0], events[3]);  // full copies
}

// Events are not made unique by id: the same one given twice is enough to reach a minimum of 2.
TEST(ClusterMailEvents, AnEventGivenTwiceCountsTwice) {
    const auto e = mail("a1", "x@a.com", "Topic", "2024-05-01T09:00:00Z");
    const std::vector<MailEvent> events = {e, e};
    EXPECT_EQ(member_ids(cluster_mail_events(events, 2)),
              (std::vector<std::vector<std::string>>{{"a1", "a1"}}));
}

// The payload holds just the domain, the signature and the sorted member ids. The same set of mail
// therefore gives the same payload in whatever order it arrives, and a change to a member's
// summary leaves it as it was.
TEST(ClusterFingerprint, IndependentOfMemberOrder) {
    ThreadCluster cluster{"acme.com",
                          "budget",
                          {mail("e_b", "x@acme.com", "Budget", "2024-05-02T00:00:00Z"),
                           mail("e_c", "x@acme.com", "Budget", "2024-05-03T00:00:00Z"),
                           mail("e_a", "x@acme.com", "Budget", "2024-05-01T00:00:00Z")}};
    ThreadCluster reversed = cluster;
    std::reverse(reversed.members.begin(), reversed.members.end());

    const auto payload = cluster_fingerprint_payload(cluster);
    EXPECT_EQ(payload, cluster_fingerprint_payload(reversed));
    // The ids are sorted for the payload only; the cluster itself keeps the order of its members.
    EXPECT_EQ(cluster.member_event_ids(), (std::vector<std::string>{"e_b", "e_c", "e_a"}));
    expect_golden(
        payload,
        R"({"sender_domain":"acme.com","subject_signature":"budget","member_ids":["e_a","e_b","e_c"]})");
}

TEST(TrimOptional, BlankAndNullBecomeAbsent) {
    // The text is trimmed first and then compared as a whole with "null" in any letter case, so "
    // NuLL " becomes absent while "nullish" stays. The ideographic space counts as white space
    // here too.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {std::nullopt, std::nullopt}, {"", std::nullopt},     {" \u3000\n", std::nullopt},
        {" NuLL ", std::nullopt},     {"nullish", "nullish"}, {"  老板 ", "老板"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in.value_or("<absent>"));
        EXPECT_EQ(trim_optional(in), out);
    }
}

TEST(TruncateChars, CountsCharacters) {
    // The limit counts characters, not bytes: each 字 is three bytes in UTF-8. The dots come on top
    // of the limit, so 201 characters become 200 plus "...", while exactly 200 are returned
    // unchanged.
    const std::string s201 = repeat("字", 201);
    EXPECT_EQ(thread_synthesizer::truncate_chars(s201, 200), repeat("字", 200) + "...");
    EXPECT_EQ(thread_synthesizer::truncate_chars(repeat("字", 200), 200), repeat("字", 200));
}

// ---------------------------------------------------------------------------------------------------
// Prompts

struct PromptInputs {
    // The fields stand in the order in which the renderer and the model call take them.
    ThreadCluster cluster;
    std::vector<FocusProject> projects;
    std::vector<FocusHit> hits;
    std::vector<MemoryItem> corrections;
};

// Built so that each branch of the message is used: a summary to trim and a blank one that needs
// the fallback text, the waiting_on forms person, self, external and none, and a hit on focus_9,
// for which there is no project and so no title. Its values must stay in step with
// kGoldenFullMessage.
PromptInputs full_inputs() {
    PromptInputs in;
    auto newest = mail("e2", "Alice <alice@acme.com>", "Re: Q2 OKR 评审", "2024-05-02T09:00:00.5Z");
    newest.ai_summary = "  老板要求周五前定稿  ";
    auto oldest = mail("e1", "bob@acme.com", "Q2 OKR 评审", "2024-05-01T08:00:00Z");
    oldest.ai_summary = " \n ";
    in.cluster = ThreadCluster{"acme.com", "q2 okr 评审", {newest, oldest}};

    auto p1 = project("focus_1", "Q2 OKR", "周五前定稿", ts("2024-05-10T10:00:00Z"));
    p1.waiting_on = WaitingOn::person("老板");
    p1.priority = FocusPriority::Top;
    p1.keywords = {"OKR", "评审"};
    auto p2 = project("focus_2", "杂项");
    auto p3 = project("focus_3", "自己的事");
    p3.waiting_on = WaitingOn::self();
    auto p4 = project("focus_4", "供应商");
    p4.waiting_on = WaitingOn::external("acme 法务");
    in.projects = {p1, p2, p3, p4};
    in.hits = {hit("focus_1", HitKind::Keyword, "OKR"), hit("focus_9", HitKind::AiSemantic)};
    MemoryItem correction;
    correction.title = "归属纠错";
    correction.summary = "OKR 邮件不属于杂项";
    in.corrections = {correction};
    return in;
}

// Compared in full, line ends included. Times are written with a +00:00 offset, and a fraction
// only where there is one: the newer mail's .5 becomes .500 and the older mail has none. The
// request test expects this same text as the user message.
constexpr std::string_view kGoldenFullMessage =
    "本簇的发件人域名：acme.com\n"
    "本簇的主题签名：q2 okr 评审\n"
    "共 2 封邮件，按时间倒序列出：\n"
    "\n"
    "- [2024-05-02T09:00:00.500+00:00] Alice <alice@acme.com> | 主题: Re: Q2 OKR 评审 | 摘要: "
    "老板要求周五前定稿\n"
    "- [2024-05-01T08:00:00+00:00] bob@acme.com | 主题: Q2 OKR 评审 | 摘要: （无 AI 摘要）\n"
    "\n"
    "当前焦点（用户显式输入，不是邮件事实）：\n"
    "- id=focus_1 | 标题=Q2 OKR | priority=top | waiting_on=人：老板 | desired_outcome=周五前定稿 | "
    "due_at=2024-05-10T10:00:00+00:00 | keywords=OKR / 评审\n"
    "- id=focus_2 | 标题=杂项 | priority=normal | waiting_on=无明确卡点 | desired_outcome=无 | due_at=无 | "
    "keywords=无\n"
    "- id=focus_3 | 标题=自己的事 | priority=normal | waiting_on=自己 | desired_outcome=无 | due_at=无 | "
    "keywords=无\n"
    "- id=focus_4 | 标题=供应商 | priority=normal | waiting_on=外部：acme 法务 | desired_outcome=无 | "
    "due_at=无 | "
    "keywords=无\n"
    "\n"
    "本簇焦点命中：\n"
    "- focus_id=focus_1 | title=Q2 OKR | hit_kind=keyword | matched_term=OKR\n"
    "- focus_id=focus_9 | title=未知焦点 | hit_kind=ai_semantic | matched_term=无\n"
    "\n"
    "已批准的焦点归属纠错：\n"
    "- 归属纠错 | OKR 邮件不属于杂项\n";

TEST(ThreadSynthesisPrompt, GoldenUserMessage) {
    const auto in = full_inputs();
    EXPECT_EQ(render_thread_synthesis_message(in.cluster, in.projects, in.hits, in.corrections),
              kGoldenFullMessage);
}

TEST(ThreadSynthesisPrompt, FallbacksAndLongSummary) {
    // The subject contains the template's own placeholder on purpose. It must come out as typed:
    // text put into the template is not searched for placeholders again, or a mail could pull
    // other sections into its own line. The 250-character summary is cut to 200 plus "...", and
    // the three empty lists each give their fallback line.
    auto only = mail("e1", "bob@acme.com", "Budget {{focus_hits}}", "2024-05-01T08:00:00Z");
    only.ai_summary = repeat("摘", 250);
    const ThreadCluster cluster{"acme.com", "budget", {only}};
    EXPECT_EQ(render_thread_synthesis_message(cluster, {}, {}, {}),
              "本簇的发件人域名：acme.com\n"
              "本簇的主题签名：budget\n"
              "共 1 封邮件，按时间倒序列出：\n"
              "\n"
              "- [2024-05-01T08:00:00+00:00] bob@acme.com | 主题: Budget {{focus_hits}} | 摘要: " +
                  repeat("摘", 200) +
                  "...\n"
                  "\n"
                  "当前焦点（用户显式输入，不是邮件事实）：\n"
                  "（无当前焦点）\n"
                  "\n"
                  "本簇焦点命中：\n"
                  "（本簇未命中当前焦点）\n"
                  "\n"
                  "已批准的焦点归属纠错：\n"
                  "（无已批准焦点纠错）\n");
}

// The exact system prompt, final line break included. A change to the template's wording has to be
// repeated here, and the line count in the test below adjusted if lines are added or removed. The
// limits it asks for, 30 characters for a title and 90 for a summary, are tighter than the 60 and
// 200 that the answer check accepts.
constexpr std::string_view kGoldenSynthesizerPrompt =
    R"PROMPT(你是 Pellora 的"主线综合"模型，执行 SynthesizeThreadLine 任务。你看到的是**一个簇**：发件人域名相同、主题签名相近的多封邮件，以及每封邮件在 ClassifyImportance 阶段的摘要；你的任务是把它们压缩成**一张主线状态卡**。

输出必须是恰好一个 JSON 对象，不要带 markdown 代码围栏，不要使用尾随逗号。结构如下（其中枚举值 `calm` / `watch` / `urgent` 保持英文小写，不要翻译）：
{
  "title": "≤30 字，中文，该事项主题（如 \"Q2 OKR 评审\"、\"acme 合同续签\"）",
  "status_summary": "≤90 字，中文，现在到哪了；不要复述邮件原文",
  "waiting_on": "≤30 字 或 null，'卡在谁'（如 '市场组'、'老板'、'自己'）",
  "last_progress": "≤60 字 或 null，'上次有什么新动作'，可附日期",
  "next_step": "≤60 字 或 null，'下一步建议'",
  "urgency": "calm" | "watch" | "urgent"
}

约束（违反任意一条都请抛错——本地 harness 会落 `harness_run.status = Failed`，UI 会渲染 honey 描边的 "提取失败" 卡片；**绝不允许**输出占位字符串）：

1. 全部自然语言字段使用简体中文。
2. **不允许虚构信息**。如果某字段在簇内邮件里找不到对应内容，输出 `null`（不要写"暂无"、"未提及"、空字符串）。`title` 与 `status_summary` 必填——若都没法填，请抛错（输出 `{"error":"insufficient_signal"}`）。
3. 如果簇内邮件**不是同一回事**（明显不同议题被错误聚到一起）或**信息量太少**（如只有 1 封单方面通知、没有上下文），请抛错而不是硬凑卡片。
4. `urgency`：
   - `urgent` = 簇里存在显式截止 / 关键决策点 / 上级催办
   - `watch` = 有进展但当前无明确动作时间，需要持续关注
   - `calm` = 已经完成 / 仅信息同步 / 无新动向
5. `last_progress` 应该锚定到具体日期或动作（"5/15 老板批了 A 模块预算"），而不是"最近有进展"。
6. 如果"本簇焦点命中"非空，且命中的焦点有 `desired_outcome`，`next_step` 必须回引这个期望，格式优先使用：`按你期望「{desired_outcome}」，下一步是...`。如果邮件流状态与焦点的 `waiting_on` 冲突，必须在 `status_summary` 中明说冲突，不要默认相信任一方。
7. "已批准的焦点归属纠错"是用户审核过的长期纠错信号。若它与当前簇/焦点命中相关，必须优先避免重复犯同类归属错误。
)PROMPT";

TEST(ThreadSynthesisPrompt, GoldenSystemPrompt) {
    EXPECT_EQ(thread_synthesis_system_prompt(), kGoldenSynthesizerPrompt);
    // Counts the golden text itself, so a line lost from both it and the template is still
    // noticed.
    EXPECT_EQ(std::count(kGoldenSynthesizerPrompt.begin(), kGoldenSynthesizerPrompt.end(), '\n'), 24);
    // The template opens with an HTML comment, while the golden prompt starts at its first
    // sentence: that header must not reach the model.
    EXPECT_TRUE(thread_synthesis_template().starts_with("<!--"));
}

// ---------------------------------------------------------------------------------------------------
// Validation

ThreadLineDraft card(std::string title, std::string summary, ThreadUrgency urgency = ThreadUrgency::Calm) {
    // Sets only the required fields and the urgency. Comparing a result with such a draft
    // therefore also checks that waiting_on, last_progress and next_step came out absent.
    ThreadLineDraft d;
    d.title = std::move(title);
    d.status_summary = std::move(summary);
    d.urgency = urgency;
    return d;
}

ThreadSynthesisOutcome line(ThreadLineDraft d) {
    return {ThreadSynthesisOutcome::Line{std::move(d)}};
}

TEST(ModelThreadOutput, FocusReferenceCheck) {
    // p1 and p2 carry an outcome that can be demanded; p3 has none and p4 only blanks, which must
    // count as none.
    const std::vector<FocusProject> projects = {project("p1", "交付", "按期交付"),
                                                project("p2", "发布", "Launch Plan"), project("p3", "杂项"),
                                                project("p4", "空", "  ")};
    // Title and summary are filled in so that the required-field checks pass and next_step alone
    // decides the result.
    auto with_next = [](std::optional<std::string> next) {
        ModelThreadOutput out;
        out.title = "标题";
        out.status_summary = "进展";
        out.next_step = std::move(next);
        return out;
    };
    // Two different failures: this one when a matched focus has an outcome but there is no next
    // step at all, the other when there is a next step that does not contain the outcome.
    const auto required = CoreError::validation(
        "thread synthesizer next_step is required when a matched focus has desired_outcome");
    const auto reference =
        CoreError::validation("thread synthesizer next_step must reference matched focus desired_outcome");
    struct Case {
        std::string name;
        std::vector<FocusHit> hits;
        std::vector<FocusProject> projects;
        std::optional<std::string> next_step;
        std::optional<CoreError> error;
    };
    // Every hit is looked up among the projects, and each non-blank outcome found must occur in
    // next_step letter for letter. "finish the launch plan" fails for "Launch Plan" because of its
    // case, and "按期交付" alone fails when p2 is hit as well. A hit without a project, or a project
    // without an outcome, demands nothing. "NULL" is turned into an absent value first, so it
    // gives the "required" error and not the "must reference" one.
    const std::vector<Case> cases = {
        {"references the outcome", {hit("p1")}, projects, "按你期望「按期交付」，下一步是催审", std::nullopt},
        {"no next step", {hit("p1")}, projects, std::nullopt, required},
        {"next step \"null\" counts as none", {hit("p1")}, projects, "NULL", required},
        {"other letter case", {hit("p2")}, projects, "finish the launch plan", reference},
        {"both outcomes needed", {hit("p1"), hit("p2")}, projects, "按期交付", reference},
        {"both outcomes given", {hit("p1"), hit("p2")}, projects, "按期交付并 Launch Plan", std::nullopt},
        {"hit without a project", {hit("p9")}, projects, std::nullopt, std::nullopt},
        {"project without outcome", {hit("p3")}, projects, std::nullopt, std::nullopt},
        {"blank outcome", {hit("p4")}, projects, std::nullopt, std::nullopt},
        {"hits without projects", {hit("p1")}, {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = with_next(c.next_step).into_result(c.projects, c.hits);
        if (c.error) {
            expect_error(r, *c.error);
        } else {
            // The streamed part is evaluated only when the check fails, so error() is not called
            // on a result that holds a value.
            EXPECT_TRUE(r.has_value()) << r.error().display();
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Against the fake model server

TEST(SynthesizeThreadWithModel, SendsTheRequestAsSpecified) {
    FakeOpenAiServer server;
    // next_step quotes 周五前定稿, the outcome of focus_1, which full_inputs() lists as hit. Without
    // that quote the answer would be refused and no card returned.
    server.push(chat_reply(
        R"({"title":"Q2 OKR 评审","status_summary":"等老板定稿","next_step":"按你期望「周五前定稿」，下一步是催审","urgency":"watch"})",
        openai_usage(1000, 0, 100)));
    CurlHttpClient client;
    auto endpoint = endpoint_at<RuleParseModelEndpoint>(server, kThreadSynthesisTimeoutSeconds);
    // The padding shows how each setting is treated: the provider is compared trimmed and without
    // regard to case, the key is trimmed before it goes into the header, and the model name is
    // sent just as written, blanks included.
    endpoint.provider = " OpenAI ";
    endpoint.model = " gpt-4o-mini ";
    endpoint.api_key = " sk-thread ";
    const auto in = full_inputs();

    auto out =
        synthesize_thread_with_model(client, endpoint, in.cluster, in.projects, in.hits, in.corrections);

    ASSERT_TRUE(out.has_value()) << out.error().display();
    auto expected = card("Q2 OKR 评审", "等老板定稿", ThreadUrgency::Watch);
    expected.next_step = "按你期望「周五前定稿」，下一步是催审";
    EXPECT_EQ(out->outcome, line(expected));
    EXPECT_EQ(out->usage, (UsageFields{1000, 0, 0, 100}));

    ASSERT_EQ(server.request_count(), 1u);
    const auto seen = server.last_request();
    EXPECT_EQ(seen.path, "/v1/chat/completions");
    EXPECT_EQ(seen.header("Authorization"), "Bearer sk-thread");
    const json body = seen.json();
    EXPECT_EQ(body["model"], " gpt-4o-mini ");
    EXPECT_EQ(body["max_tokens"], 700);
    EXPECT_EQ(body["temperature"], 0.1);
    EXPECT_EQ(body["response_format"], (json{{"type", "json_object"}}));
    // Together with the four fields above, "messages" makes five; any further field in the request
    // would fail here.
    EXPECT_EQ(body.size(), 5u);
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0], (json{{"role", "system"}, {"content", kGoldenSynthesizerPrompt}}));
    EXPECT_EQ(body["messages"][1], (json{{"role", "user"}, {"content", kGoldenFullMessage}}));
    EXPECT_EQ(kThreadLineSchemaId, "pellora.thread_line.v1");
}

// Runs one scripted reply per case through the whole call. A non-blank "error" is looked at before
// the card: trimmed, it must be exactly "insufficient_signal" to give NoThreadLine, and any other
// text, even the same word in other letter case, is a validation error that quotes it. An empty or
// null "error" is ignored and the card is read as usual.
TEST(SynthesizeThreadWithModel, CannedAnswers) {
    const std::string long_body = repeat("x", 1000);
    // A validation error means that the answer could be read but breaks a rule; a classification
    // error, built by the next helper, means that no usable answer could be read from the reply.
    // HTTP failures are adapter errors.
    auto v = [](std::string m) { return CoreError::validation(std::move(m)); };
    auto c = [](std::string m) { return CoreError::classification(std::move(m)); };
    ThreadLineDraft nulls = card("t", "s");
    struct Case {
        std::string name;
        test_support::ScriptedReply reply;
        // Holds either the outcome or the error, whichever the reply must lead to.
        Expected<ThreadSynthesisOutcome> expected;
    };
    // An urgency that is missing or null means calm. One that is given is trimmed and lower-cased
    // first, so " URGENT " is accepted, " High " is reported as "high", and an empty one is
    // unknown rather than calm. Lengths are checked on both sides of each limit and in characters:
    // 60 and 61 for the title, 200 and 201 for the summary. A too long text is refused, not cut.
    // The body quoted in an HTTP error is cut, from 1000 characters to 512 plus "...".
    const std::vector<Case> cases = {
        {"refusal wins over a card",
         chat_reply(R"({"error":"insufficient_signal","title":"t","status_summary":"s"})"),
         ThreadSynthesisOutcome{ThreadSynthesisOutcome::NoThreadLine{"insufficient_signal"}}},
        {"refusal with white space", chat_reply(R"({"error":"  insufficient_signal\n"})"),
         ThreadSynthesisOutcome{ThreadSynthesisOutcome::NoThreadLine{"insufficient_signal"}}},
        {"refusal in other case", chat_reply(R"({"error":" Insufficient_Signal "})"),
         v("thread synthesizer refused to synthesize: Insufficient_Signal")},
        {"other refusal", chat_reply(R"({"error":"not one matter"})"),
         v("thread synthesizer refused to synthesize: not one matter")},
        {"empty error is a card", chat_reply(R"({"error":"","title":" t ","status_summary":" s "})"),
         line(card("t", "s"))},
        {"null error is a card",
         chat_reply(R"({"error":null,"title":"t","status_summary":"s","urgency":null})"),
         line(card("t", "s"))},
        {"urgency in capitals", chat_reply(R"({"title":"t","status_summary":"s","urgency":" URGENT "})"),
         line(card("t", "s", ThreadUrgency::Urgent))},
        {"empty urgency", chat_reply(R"({"title":"t","status_summary":"s","urgency":""})"),
         v("thread synthesizer returned unknown urgency: ")},
        {"unknown urgency", chat_reply(R"({"title":"t","status_summary":"s","urgency":" High "})"),
         v("thread synthesizer returned unknown urgency: high")},
        {"placeholders become absent",
         chat_reply(
             R"({"title":"t","status_summary":"s","waiting_on":"NULL","last_progress":"  ","next_step":null})"),
         line(nulls)},
        {"missing title", chat_reply(R"({"status_summary":"s"})"), v("thread synthesizer title is required")},
        {"blank summary", chat_reply(R"({"title":"t","status_summary":" \u3000 "})"),
         v("thread synthesizer status_summary is required")},
        {"60-character title", chat_reply(json{{"title", repeat("题", 60)}, {"status_summary", "s"}}.dump()),
         line(card(repeat("题", 60), "s"))},
        {"61-character title", chat_reply(json{{"title", repeat("题", 61)}, {"status_summary", "s"}}.dump()),
         v("thread synthesizer title exceeds 60 chars")},
        {"200-character summary",
         chat_reply(json{{"title", "t"}, {"status_summary", repeat("述", 200)}}.dump()),
         line(card("t", repeat("述", 200)))},
        {"201-character summary",
         chat_reply(json{{"title", "t"}, {"status_summary", repeat("述", 201)}}.dump()),
         v("thread synthesizer status_summary exceeds 200 chars")},
        {"a number for a text", chat_reply(R"({"title":5})"),
         c("invalid thread synthesizer output: invalid type: integer `5`, expected a string at line 1 column "
           "10")},
        {"a key twice", chat_reply(R"({"title":"a","title":"b"})"),
         c("invalid thread synthesizer output: duplicate field `title` at line 1 column 22")},
        {"no JSON", chat_reply("我做不到"), c("thread synthesizer output did not include JSON")},
        {"no choices", test_support::json_reply(json{{"choices", json::array()}}),
         c("thread synthesizer returned no choices")},
        {"HTTP error with a long body", text_reply(503, long_body),
         CoreError::adapter("thread synthesizer API returned HTTP 503: " + repeat("x", 512) + "...")},
    };
    CurlHttpClient client;
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        // A new server for each case, so a reply left unused by one case cannot answer the next.
        FakeOpenAiServer server;
        server.push(cs.reply);
        const ThreadCluster cluster{
            "acme.com", "budget", {mail("e1", "x@acme.com", "Budget", "2024-05-01T08:00:00Z")}};
        auto out = synthesize_thread_with_model(client, endpoint_at<RuleParseModelEndpoint>(server), cluster,
                                                {}, {}, {});
        // Only the outcome is compared; the usage returned beside it is dropped, and an error is
        // passed on unchanged.
        CoreResult<ThreadSynthesisOutcome> outcome =
            out ? CoreResult<ThreadSynthesisOutcome>(out->outcome) : std::unexpected(out.error());
        expect_result(outcome, cs.expected);
    }
}

TEST(SynthesizeThreadWithModel, EndpointChecksComeFirst) {
    struct Case {
        std::string name;
        std::function<void(RuleParseModelEndpoint&)> change;
        CoreError error;
    };
    // The provider is checked in its trimmed, lower-case form, and the error quotes that form, so
    // a blank provider leaves nothing after the colon. A key or model made only of white space
    // counts as missing.
    const std::vector<Case> cases = {
        {"empty provider", [](auto& e) { e.provider = " "; },
         CoreError::adapter("thread synthesizer provider is not supported yet: ")},
        {"other provider", [](auto& e) { e.provider = " Anthropic "; },
         CoreError::adapter("thread synthesizer provider is not supported yet: anthropic")},
        {"blank key", [](auto& e) { e.api_key = "\t"; },
         CoreError::validation("thread synthesizer API key is required")},
        {"blank model", [](auto& e) { e.model = ""; },
         CoreError::validation("thread synthesizer model is required")},
    };
    // No reply is scripted, because no request may arrive; the count at the end covers all the
    // cases together.
    FakeOpenAiServer server;
    CurlHttpClient client;
    const ThreadCluster cluster{"acme.com", "budget", {}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto endpoint = endpoint_at<RuleParseModelEndpoint>(server);
        // Each case starts from a fresh, complete endpoint and spoils one field, so the error can
        // only come from that field.
        c.change(endpoint);
        expect_error(synthesize_thread_with_model(client, endpoint, cluster, {}, {}, {}), c.error);
    }
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace pellora::core
