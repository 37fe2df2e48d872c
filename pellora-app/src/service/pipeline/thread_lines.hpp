// Thread lines: grouping related mail into one card per conversation, the outcome of synthesizing one
// group, and the sender identity the pipeline compares senders by.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "focus.hpp"
#include "harness_service.hpp"
#include "memory.hpp"
#include "service/core/ai_runtime.hpp"
#include "service/core/app_error.hpp"
#include "storage/core_storage.hpp"
#include "thread_line.hpp"
#include "thread_synthesizer.hpp"

namespace pellora::app {

inline constexpr std::string_view kThreadRefreshTarget = "thread-refresh";
inline constexpr std::string_view kNoThreadRun = "no-run";
inline constexpr std::string_view kThreadReuseMissing = "找不到可复用的主线内容";
inline constexpr std::string_view kThreadAutoRetryTarget = "thread_auto_retry";
inline constexpr std::string_view kThreadNeedsRemoteModel =
    "AI 不可用：主线综合当前路由到本地启发式；请配置远端模型";
inline constexpr std::string_view kThreadMissingApiKey = "thread synthesizer endpoint is missing API key";
inline constexpr uint64_t kThreadBudgetMs = 60000;

namespace service {

// The ids sorted by bytes and joined with "|": two lines cover the same mails exactly when these agree.
std::string sorted_thread_member_key(std::span<const std::string> ids);

// Whether a feedback reason speaks of the focus a line was attributed to.
bool looks_like_focus_link_correction(std::string_view text);

// Whether a recorded synthesis failure would come back for the same input (the synthesizer refused the
// model's answer on its own checks), so retrying it cannot help.
bool is_deterministic_thread_failure(std::string_view error_text);

enum class ThreadClusterOutcomeKind { Active, NoThreadLine, ExtractionFailed };

// What synthesizing one cluster left behind; a message only for a failure.
struct ThreadClusterOutcome {
    ThreadClusterOutcomeKind kind = ThreadClusterOutcomeKind::Active;
    std::optional<std::string> message;

    friend bool operator==(const ThreadClusterOutcome&, const ThreadClusterOutcome&) = default;
};

// The stored thread lines, read once and kept current by the writes of one refresh or retry, so that a
// refresh over many clusters does not list the whole table again for every cluster. Valid only while
// the caller holds the thread-line lock.
class ThreadLineBook {
public:
    static core::CoreResult<ThreadLineBook> load(core::CoreStorage& store);

    std::optional<core::ThreadLine> get(std::string_view id) const;
    // Lines of exactly this member set, in no particular order.
    std::vector<core::ThreadLine> with_member_key(const std::string& key) const;
    // Among the lines made by this run, the most recently updated one that can be shown again: a
    // no-thread-line record, or a line with a title that is not a failure.
    std::optional<core::ThreadLine> reusable_for_run(std::string_view run_id) const;
    // Records an insert or an update.
    void put(const core::ThreadLine& line);

private:
    std::unordered_map<std::string, core::ThreadLine> lines_;
    std::unordered_map<std::string, std::set<std::string>> by_members_;
    std::unordered_map<std::string, std::set<std::string>> by_run_;
};

}  // namespace service

namespace decision_synthesis {

// The harness body of a synthesis: refuses local providers and endpoints without a key, else one call.
core::CoreResult<core::ThreadSynthesisOutput> synthesize_thread_with_runtime_endpoint(
    core::HttpClient& client, const RuntimeModelEndpoint& endpoint, const core::ThreadCluster& cluster,
    std::span<const core::FocusProject> projects, std::span<const core::FocusHit> hits,
    std::span<const core::MemoryItem> corrections);

// A no-line answer needs a reason; a line needs a title and a status summary.
core::CoreResult<void> validate_thread_output(const core::ThreadSynthesisOutput& output);

// "{id}:{updated_at as YYYY-MM-DD HH:MM:SS[.fraction] UTC}".
std::string focus_correction_key(const core::MemoryItem& item);

}  // namespace decision_synthesis
}  // namespace pellora::app

namespace pellora::app {
class PelApp;
namespace service {

// The writers behind the PelApp operations of the same names, over a book the caller keeps.
core::CoreResult<void> archive_terminal_lines(core::CoreStorage& store, ThreadLineBook& book,
                                              std::span<const std::string> member_ids,
                                              const std::optional<std::string>& keep_id);
// A no-thread-line (`reason`) or extraction-failed (`text` is the error) outcome line and its audit record.
core::CoreResult<void> write_thread_outcome(core::CoreStorage& store, ThreadLineBook& book,
                                            const core::ThreadCluster& cluster, core::ThreadLineState state,
                                            std::string_view run_id, const std::optional<std::string>& retry_line_id,
                                            std::span<const core::FocusHit> hits, std::string_view text);
// What every cluster of one refresh is synthesized against: the active focus projects and the user's
// active focus-link corrections, read once.
struct ThreadFocusContext {
    std::vector<core::FocusProject> projects;
    std::vector<core::MemoryItem> corrections;

    static core::CoreResult<ThreadFocusContext> load(core::CoreStorage& store);
};

// Synthesis of one cluster over a book and a focus context. `replaces`: lines (by id) that the cluster's
// outcome succeeds, archived in the batch that writes it.
AppResult<ThreadClusterOutcome> synthesize_cluster_with_book(PelApp& app, ThreadLineBook& book,
                                                             const ThreadFocusContext& focus,
                                                             const core::ThreadCluster& cluster,
                                                             const RuntimeModelRoute& route, std::string_view provider,
                                                             std::string_view model, core::HarnessService& harness,
                                                             const std::optional<std::string>& retry_line_id,
                                                             std::span<const std::string> replaces = {});
nlohmann::json focus_hits_json(std::span<const core::FocusHit> hits);

}  // namespace service
}  // namespace pellora::app
