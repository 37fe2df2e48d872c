// Thread lines with their readable failure texts, resolution hints and sample mails.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../../pellora-core/tests/faulty_storage.hpp"
#include "service/views/threads.hpp"
#include "service_views_support.hpp"
#include "storage/sqlite.hpp"

namespace pellora::app {
namespace {

using core::ThreadLineState;
using testing::audit;
using testing::mail;

// Shared by the table below and the audit error test, so both check the same wording for an
// insufficient_signal refusal.
constexpr std::string_view kInsufficientText =
    "AI 判定这组邮件信息量不够整理出主线（如只有 1 来 1 回、缺少进展时间线），同一组邮件重试不会有新结果。";

// The expected order of work is trim, drop a known prefix, then match the rest. The first row
// loses its outer spaces and "adapter error: ", matches the refusal wording, and its reason
// insufficient_signal selects the long text; another reason such as 太零散 is quoted after a fixed
// lead.
TEST(ServiceThreadLineViews, HumanizedErrors) {
    struct Case {
        std::string_view raw;
        std::string_view expected;
    };
    // Text that matches no known phrase passes through without its prefix, as "disk full" does,
    // and blank input gives an empty string. The urgency row keeps the extra space before "hot",
    // while the refusal row drops the one before its reason.
    const Case cases[] = {
        {"  adapter error: thread synthesizer refused to synthesize:  insufficient_signal ", kInsufficientText},
        {"thread synthesizer refused to synthesize:  太零散 ", "AI 认为这簇邮件不适合整理为主线：太零散"},
        {"thread synthesizer title is required", "AI 输出缺少标题或状态摘要"},
        {"validation error: thread synthesizer status_summary is required", "AI 输出缺少标题或状态摘要"},
        {"thread synthesizer title exceeds 60 chars", "AI 生成的标题过长（>60 字）"},
        {"thread synthesizer status_summary exceeds 200 chars", "AI 生成的状态摘要过长（>200 字）"},
        {"thread synthesizer returned unknown urgency:  hot", "AI 返回了无法识别的紧急度值： hot"},
        {"adapter error: thread synthesizer API key is required", "AI 模型缺少 API Key 配置"},
        {"thread synthesizer model is required", "AI 模型档位未配置 model 名"},
        {" storage error: disk full ", "disk full"},
        {"   ", ""},
        // Only one prefix is removed.
        {"adapter error: validation error: x", "validation error: x"},
    };
    for (const auto& c : cases) {
        // Names the raw text in a failure report, since all rows share one assertion.
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(views::humanize_thread_error(c.raw), c.expected);
    }
}

// An unknown code is not hidden: it is appended unchanged to a fixed lead, so rule_error becomes
// "错误码 rule_error". The row with a leading space ends up with two spaces for the same reason.
TEST(ServiceThreadLineViews, HumanizedCodes) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"adapter_error", "调用 AI 服务网络/HTTP 失败"},
        {"classification_error", "AI 响应 JSON 解析失败"},
        {"validation_error", "AI 输出未通过校验（可能模型拒绝整理这簇邮件，或返回字段不合规）"},
        {"harness_error", "Harness 内部错误"},
        {"storage_error", "本地存储错误"},
        {"privacy_violation", "隐私级别拒绝读取正文"},
        {"not_found", "依赖记录已不存在"},
        {"duplicate", "幂等键冲突"},
        {"rule_error", "错误码 rule_error"},
        {" adapter_error", "错误码  adapter_error"},  // matched exactly, untrimmed
    };
    for (const auto& [code, expected] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(views::humanize_thread_error_code(code), expected);
    }
}

// The table fixes which input wins when message and code disagree. A recognised message beats the
// code: "title is required" with adapter_error is internal, not auto_retry. An unrecognised one
// such as "timeout" leaves the choice to the code, and with no code either the answer is
// manual_retry.
TEST(ServiceThreadLineViews, Resolutions) {
    using O = std::optional<std::string_view>;
    struct Case {
        O raw;
        O code;
        std::string_view expected;
    };
    // Keyword matches ignore letter case, as "API KEY" and "PRIVACY" show, and Chinese wording
    // counts too. A message or code of spaces gives the same result as an absent one. The refusal
    // row stays manual_retry even beside adapter_error, which alone would give auto_retry.
    const Case cases[] = {
        {"adapter error: thread synthesizer API key is required", "adapter_error", "open_settings"},
        {"Missing API KEY for tier", std::nullopt, "open_settings"},
        {"请配置远端模型", std::nullopt, "open_settings"},
        {"network down", "privacy_violation", "open_rules"},
        {std::nullopt, std::nullopt, "manual_retry"},
        {"   ", "  ", "manual_retry"},
        {std::nullopt, "adapter_error", "auto_retry"},
        {std::nullopt, "classification_error", "auto_retry"},
        {std::nullopt, "harness_error", "internal"},
        {std::nullopt, "validation_error", "internal"},
        {std::nullopt, "rule_error", "manual_retry"},
        {std::nullopt, "storage_error", "manual_retry"},
        {"body blocked by PRIVACY level", "adapter_error", "open_rules"},
        {"拒绝读取正文", std::nullopt, "open_rules"},
        {"thread synthesizer title is required", "adapter_error", "internal"},
        {"thread synthesizer next_step must reference matched focus desired_outcome", std::nullopt, "internal"},
        {"thread synthesizer returned unknown urgency: x", std::nullopt, "internal"},
        {"thread synthesizer refused to synthesize: insufficient_signal", "adapter_error", "manual_retry"},
        {"timeout", std::nullopt, "manual_retry"},
        {"timeout", "adapter_error", "auto_retry"},
        {"timeout", "harness_error", "internal"},
    };
    for (const auto& c : cases) {
        // Absent values print as "-", so a row reads for example "- / adapter_error" in a failure
        // report.
        SCOPED_TRACE(fmt::format("{} / {}", c.raw.value_or("-"), c.code.value_or("-")));
        EXPECT_EQ(views::thread_failure_resolution(c.raw, c.code), c.expected);
    }
}

// Each test gets its own empty store plus the event and run lists that view() hands to the
// conversion. Tests change these three and then look at the resulting DTO.
class ServiceThreadLineDto : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = core::SqliteStorage::open_in_memory();
        // A fatal failure in SetUp keeps the test body from running, so no test dereferences an
        // empty store_.
        ASSERT_TRUE(opened);
        store_ = std::move(*opened);
        events_ = {mail("event_1", "2026-03-01T08:00:00Z"), mail("event_2", "2026-03-01T09:00:00Z")};
        // The padding is deliberate: the sample fields are expected trimmed, which unpadded values
        // could not show.
        events_[0].subject = "  季度报价  ";
        events_[0].sender = " bob@example.com ";
    }

    // The source run id run_1 is the link to everything else: add_audit files entries under it,
    // and the tests name their runs the same. Changing it here alone would cut the line off from
    // its failure details.
    core::ThreadLine line(ThreadLineState state, std::vector<std::string> members = {"event_1"}) {
        core::ThreadLine l;
        l.id = "thread_1";
        l.title = "报价";
        l.status_summary = "等待确认";
        l.member_event_ids = std::move(members);
        l.source_run_id = "run_1";
        l.state = state;
        l.created_at = ts("2026-03-01T10:00:00Z");
        l.updated_at = l.created_at;
        return l;
    }

    // Passes HarnessRun explicitly because the builder defaults to AiCall. The assertion is fatal
    // only to this helper: the calling test is marked failed but goes on.
    void add_audit(std::string id, nlohmann::json metadata, std::string_view at) {
        ASSERT_TRUE(store_->append_audit_log(audit(std::move(id), "run_1", std::move(metadata),
                                                   core::AuditAction::HarnessRun, at)));
    }

    // Reads the fixture's lists at call time, so a test can change runs_ or the store between two
    // calls and compare the results.
    ThreadLineDto view(const core::ThreadLine& l) { return views::thread_line_to_dto(l, events_, runs_, *store_); }

    std::unique_ptr<core::SqliteStorage> store_;
    std::vector<core::MailEvent> events_;
    std::vector<core::HarnessRun> runs_;
};

TEST_F(ServiceThreadLineDto, ActiveLineGetsNoDetails) {
    // A failure entry is stored for the line's run on purpose, so the test shows that the line's
    // state, and not the presence of an entry, decides whether details are added.
    add_audit("audit_1", {{"state", "extraction_failed"}, {"error", "boom"}}, "2026-03-01T10:00:00Z");
    const auto dto = view(line(ThreadLineState::Active));
    // Equality with the plain conversion covers the whole DTO, so a detail field filled by mistake
    // for an active line fails here.
    EXPECT_EQ(dto, ThreadLineDto::from(line(ThreadLineState::Active)));
    EXPECT_FALSE(dto.retryable);
    EXPECT_FALSE(dto.sample_subject);
}

TEST_F(ServiceThreadLineDto, NoThreadLineReasons) {
    // The store holds no entry yet, so this is the fallback text. The value is kept and compared
    // again at the end of the test.
    const auto fixed = view(line(ThreadLineState::NoThreadLine));
    EXPECT_EQ(fixed.no_thread_line_reason, "这组邮件暂无可整理的主线；等同一主题出现更多进展后，哨兵会重新整理。");
    EXPECT_EQ(fixed.sample_subject, "季度报价");
    EXPECT_EQ(fixed.sample_sender, "bob@example.com");
    EXPECT_FALSE(fixed.retryable);
    EXPECT_FALSE(fixed.resolution);

    // The reason is trimmed and put after a fixed lead, which differs from the fallback sentence.
    add_audit("audit_1", {{"state", "no_thread_line"}, {"reason", "  只有通知邮件 "}}, "2026-03-01T10:00:00Z");
    EXPECT_EQ(view(line(ThreadLineState::NoThreadLine)).no_thread_line_reason, "这组邮件暂未形成可整理的主线：只有通知邮件");

    // The newest entry of that state wins, and a reason of spaces counts as too little signal.
    add_audit("audit_2", {{"state", "no_thread_line"}, {"reason", "   "}}, "2026-03-01T11:00:00Z");
    // audit_1 still holds a usable reason, yet the fallback comes back: the blank newest reason
    // ends the search and is not skipped in favour of the older one.
    EXPECT_EQ(view(line(ThreadLineState::NoThreadLine)).no_thread_line_reason, fixed.no_thread_line_reason);
}

// Message and resolution come from the audit error, while code and retry count come from the run
// whose id is the line's source run.
TEST_F(ServiceThreadLineDto, ExtractionFailedFromAuditError) {
    add_audit("audit_1", {{"state", "extraction_failed"}, {"error", "adapter error: thread synthesizer API key is required"}},
              "2026-03-01T10:00:00Z");
    runs_.push_back(testing::run("run_1", core::HarnessTaskType::SynthesizeThreadLine, core::HarnessRunStatus::Failed,
                                 "2026-03-01T09:59:00Z"));
    // This code alone would resolve to auto_retry, so the open_settings result below proves that
    // the audit text was consulted first.
    runs_.back().error_code = "adapter_error";
    runs_.back().retry_count = 2;
    const auto dto = view(line(ThreadLineState::ExtractionFailed));
    EXPECT_EQ(dto.error_message, "AI 模型缺少 API Key 配置");
    EXPECT_EQ(dto.error_code, "adapter_error");
    EXPECT_EQ(dto.retry_count, 2u);
    EXPECT_EQ(dto.resolution, "open_settings");
    // Retrying cannot supply a missing key, so open_settings goes with retryable false, unlike the
    // two retry resolutions tested in this file.
    EXPECT_EQ(dto.retryable, false);
    EXPECT_EQ(dto.sample_subject, "季度报价");

    // One hour newer than audit_1, so it replaces the earlier error. The run is unchanged, which
    // leaves the new audit text as the sole cause of the different resolution and of retryable
    // turning true.
    add_audit("audit_2",
              {{"state", "extraction_failed"}, {"error", "thread synthesizer refused to synthesize: insufficient_signal"}},
              "2026-03-01T11:00:00Z");
    const auto refused = view(line(ThreadLineState::ExtractionFailed));
    EXPECT_EQ(refused.error_message, kInsufficientText);
    EXPECT_EQ(refused.resolution, "manual_retry");
    EXPECT_EQ(refused.retryable, true);
}

// With no usable audit error, the run's code supplies both the message and the resolution.
TEST_F(ServiceThreadLineDto, ExtractionFailedFromRunCode) {
    runs_.push_back(testing::run("run_1", core::HarnessTaskType::SynthesizeThreadLine, core::HarnessRunStatus::Failed,
                                 "2026-03-01T09:59:00Z"));
    runs_.back().error_code = "adapter_error";
    runs_.back().retry_count = 3;
    // The newest failure entry has no usable error: the search ends there, the older error is not used.
    add_audit("audit_1", {{"state", "extraction_failed"}, {"error", "thread synthesizer title is required"}},
              "2026-03-01T10:00:00Z");
    // The error is a number and not a string, so it must be treated as missing. Had the search
    // gone on to audit_1, the message would be about a missing title and the resolution internal.
    add_audit("audit_2", {{"state", "extraction_failed"}, {"error", 7}}, "2026-03-01T11:00:00Z");
    // The only member id matches no event in the list, so both sample fields stay unset while the
    // failure details are still filled.
    const auto dto = view(line(ThreadLineState::ExtractionFailed, {"event_gone"}));
    EXPECT_EQ(dto.error_message, "调用 AI 服务网络/HTTP 失败");
    EXPECT_EQ(dto.resolution, "auto_retry");
    EXPECT_EQ(dto.retryable, true);
    EXPECT_EQ(dto.retry_count, 3u);
    EXPECT_FALSE(dto.sample_subject);
    EXPECT_FALSE(dto.sample_sender);

    // Only the run changes here; the audit entries stay as they were. This shows the code fallback
    // on a code that has no text of its own.
    runs_.back().error_code = "rule_error";
    const auto other = view(line(ThreadLineState::ExtractionFailed));
    EXPECT_EQ(other.error_message, "错误码 rule_error");
    EXPECT_EQ(other.resolution, "manual_retry");

    // With the run gone as well, no source is left: code, count and message stay unset instead of
    // becoming empty or zero, and the resolution falls back to manual_retry.
    runs_.clear();
    const auto bare = view(line(ThreadLineState::ExtractionFailed));
    EXPECT_FALSE(bare.error_code);
    EXPECT_FALSE(bare.retry_count);
    EXPECT_FALSE(bare.error_message);
    EXPECT_EQ(bare.resolution, "manual_retry");
}

TEST_F(ServiceThreadLineDto, SampleAndFailedAuditRead) {
    // Subject and sender are judged separately: a blank subject leaves only that field unset.
    events_[0].subject = "   ";
    const auto dto = view(line(ThreadLineState::NoThreadLine));
    EXPECT_FALSE(dto.sample_subject);
    EXPECT_EQ(dto.sample_sender, "bob@example.com");

    // Ownership moves to a shared pointer for the wrapper, which leaves store_ null. view()
    // dereferences store_, so from here on the test has to call the conversion directly.
    std::shared_ptr<core::SqliteStorage> inner = std::move(store_);
    core::testing::FaultyStorage faulty(inner);
    faulty.fail("find_audit_logs_by_target");
    // Written through the inner store, so a valid reason "x" does exist. The fallback text below
    // can then only come from the failed read, which must not surface as an error.
    ASSERT_TRUE(inner->append_audit_log(
        audit("audit_1", "run_1", {{"state", "no_thread_line"}, {"reason", "x"}}, core::AuditAction::HarnessRun)));
    const auto fallback = views::thread_line_to_dto(line(ThreadLineState::NoThreadLine), events_, runs_, faulty);
    EXPECT_EQ(fallback.no_thread_line_reason,
              "这组邮件暂无可整理的主线；等同一主题出现更多进展后，哨兵会重新整理。");
}

// The listing shows every line but the archived, in the given order, each as the single view gives it,
// with a mail id repeated among the events resolved to its first mail.
TEST_F(ServiceThreadLineDto, ListingSkipsArchivedLinesAndMatchesTheSingleView) {
    runs_.push_back(testing::run("run_1", core::HarnessTaskType::SynthesizeThreadLine, core::HarnessRunStatus::Failed,
                                 "2026-03-01T09:59:00Z"));
    runs_.back().error_code = "adapter_error";
    // Same id as the first fixture event but with another subject, so it is visible which of the
    // two a lookup picked.
    events_.push_back(mail("event_1", "2026-03-01T07:00:00Z"));
    events_.back().subject = "a later copy";
    std::vector<core::ThreadLine> lines;
    // Only the first entry spells out std::pair; it fixes the element type for the braced entries
    // after it. The archived line sits second, not last, so dropping it shifts the ones behind it.
    for (auto [id, state] : {std::pair{"failed", ThreadLineState::ExtractionFailed}, {"old", ThreadLineState::Archived},
                             {"empty", ThreadLineState::NoThreadLine}, {"active", ThreadLineState::Active}}) {
        lines.push_back(line(state));
        lines.back().id = id;
    }
    const auto listed = views::listed_thread_lines(lines, events_, runs_, *store_);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], view(lines[0]));
    EXPECT_EQ(listed[1], view(lines[2]));
    EXPECT_EQ(listed[2], view(lines[3]));
    // These two check real values, as the comparisons above would also hold if both paths left the
    // details empty.
    EXPECT_EQ(listed[0].error_code, "adapter_error");
    EXPECT_EQ(listed[1].sample_subject, "季度报价");
}

}  // namespace
}  // namespace pellora::app
