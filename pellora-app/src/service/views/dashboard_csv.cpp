/*
 * Turns a finished overview into one CSV text in long form, one figure per row, so that figures of
 * every kind share the same eight columns. The export sets the header, then walks the three
 * periods in turn, changing the writer's period label before each walk. The period walk hands
 * every figure to the writer, which formats the number and appends the row to a single growing
 * buffer. That buffer is moved out at the end. Text that comes from outside goes through the
 * escaping function before it reaches a row.
 */
#include "service/views/dashboard_csv.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace pellora::app::dashboard {

namespace {

// Holds the range and period columns as state, so callers name only what differs from row to row.
// The order is start, then rows, with set_period between periods, and take last, because take
// moves the buffer out.
class CsvWriter {
public:
    // The range is the caller's own text, so it is escaped once here and reused in every row. The
    // period is written as it stands and must need no quoting.
    CsvWriter(std::string_view range, std::string_view period) : range_(csv_escape(range)), period_(period) {}

    // The two overloads pick integer or decimal formatting by the field's type. An int or a double
    // argument would be ambiguous between them and not compile.
    void figure(std::string_view pillar, std::string_view metric, uint64_t value) {
        line(pillar, metric, "", "", "", fmt::format("{}", value));
    }
    void figure(std::string_view pillar, std::string_view metric, float value) {
        line(pillar, metric, "", "", "", csv_number(value));
    }
    // The id and label are data and may hold commas or quotes, so they are escaped here; pillar,
    // metric and dimension are not, so pass plain literals for them.
    void item(std::string_view pillar, std::string_view metric, std::string_view dimension, std::string_view id,
              std::string_view label, uint64_t value) {
        line(pillar, metric, dimension, csv_escape(id), csv_escape(label), fmt::format("{}", value));
    }

    void set_period(std::string_view period) { period_ = period; }
    std::string take() { return std::move(out_); }
    // Replaces the whole buffer, so it must run before the first row or the rows already written
    // are lost.
    void start(std::string text) { out_ = std::move(text); }

private:
    void line(std::string_view pillar, std::string_view metric, std::string_view dimension, std::string_view id,
              std::string_view label, std::string_view value) {
        // The line break comes before the row, so the text must already hold the header, and the
        // result ends without a trailing newline. A plain figure leaves three columns empty, as in
        // "month,today,privacy,scanned,,,,5".
        fmt::format_to(std::back_inserter(out_), "\n{},{},{},{},{},{},{},{}", range_, period_, pillar, metric, dimension,
                       id, label, value);
    }

    std::string range_;
    // Only a view: the label passed in must outlive the rows written under it, which string
    // literals do.
    std::string_view period_;
    std::string out_;
};

void write_tier(CsvWriter& w, std::string_view id, std::string_view label, const AiUsageTierDto& t) {
    // The four token kinds are added up, so 100, 40, 10 and 50 give a total of 200; the cost gets
    // its own row and is no part of this sum.
    const uint64_t total = t.uncached_in + t.cache_read + t.cache_write + t.output;
    w.item("ai_cost", "total_tokens", "tier", id, label, total);
    w.item("ai_cost", "uncached_in", "tier", id, label, t.uncached_in);
    w.item("ai_cost", "cache_read", "tier", id, label, t.cache_read);
    w.item("ai_cost", "cache_write", "tier", id, label, t.cache_write);
    w.item("ai_cost", "output", "tier", id, label, t.output);
    w.item("ai_cost", "cost_micros", "tier", id, label, t.cost_micros);
}

void write_period(CsvWriter& w, const DashboardPeriodDto& p) {
    const auto& pr = p.privacy;
    w.figure("privacy", "scanned", pr.scanned);
    w.figure("privacy", "ai_untouched", pr.ai_untouched);
    w.figure("privacy", "ai_touched", pr.ai_touched);
    w.figure("privacy", "blocked", pr.blocked);
    w.figure("privacy", "protected", pr.protected_);
    w.figure("privacy", "interception_rate", pr.interception_rate);

    const auto& ae = p.ai_efficiency;
    w.figure("ai_efficiency", "important", ae.important);
    w.figure("ai_efficiency", "generated_todos", ae.generated_todos);
    w.figure("ai_efficiency", "pending_candidates", ae.pending_candidates);
    w.figure("ai_efficiency", "automation_rate", ae.automation_rate);

    const auto& as = p.ai_synthesis;
    w.figure("ai_synthesis", "active_thread_lines", as.active_thread_lines);
    w.figure("ai_synthesis", "pending_decision_items", as.pending_decision_items);
    w.figure("ai_synthesis", "thread_success_rate_7d", as.thread_success_rate_7d);
    w.figure("ai_synthesis", "decision_response_rate_30d", as.decision_response_rate_30d);

    const auto& m = p.memory_loop;
    w.figure("memory", "active_memory", m.active_memory);
    w.figure("memory", "retrieve_hit_rate", m.retrieve_hit_rate);
    w.figure("memory", "average_retrieved_memory", m.average_retrieved_memory);
    w.figure("memory", "candidates_approved", m.candidates_approved);
    w.figure("memory", "candidates_rejected", m.candidates_rejected);
    w.figure("memory", "candidates_expired", m.candidates_expired);

    const auto& r = p.rule_authoring;
    w.figure("rules", "rule_hits", r.rule_hits);
    w.figure("rules", "rule_count", r.rule_count);
    w.figure("rules", "rule_hits_30d", r.rule_hits_30d);
    w.figure("rules", "nl_rule_count", r.nl_rule_count);
    w.figure("rules", "nl_rule_ratio", r.nl_rule_ratio);
    w.figure("rules", "candidates_pending", r.candidates_pending);
    w.figure("rules", "candidates_approved", r.candidates_approved);
    w.figure("rules", "candidates_edited", r.candidates_edited);
    w.figure("rules", "candidates_rejected", r.candidates_rejected);
    w.figure("rules", "candidates_expired", r.candidates_expired);

    const auto& s = p.system_health;
    w.figure("system", "harness_success_rate", s.harness_success_rate);
    w.figure("system", "mailbox_success_rate", s.mailbox_success_rate);
    w.figure("system", "notify_success_rate", s.notify_success_rate);
    w.figure("system", "average_sync_delay_seconds", s.average_sync_delay_seconds);
    w.figure("system", "degraded_runs_recent", s.degraded_runs_recent);
    w.figure("system", "wakeup_fire_count_7d", s.wakeup_fire_count_7d);
    w.figure("system", "review_failure_rate", s.review_failure_rate);
    w.figure("system", "catch_up_collapsed_count", s.catch_up_collapsed_count);
    w.figure("system", "backstop_success_rate", s.backstop_success_rate);
    w.figure("system", "active_assignment_missing_wakeups", s.active_assignment_missing_wakeups);

    const auto& n = p.notify_response;
    w.figure("notify_response", "shown", n.shown);
    w.figure("notify_response", "opened", n.opened);
    w.figure("notify_response", "dismissed", n.dismissed);
    w.figure("notify_response", "snoozed", n.snoozed);
    w.figure("notify_response", "timeout", n.timeout);
    w.figure("notify_response", "pending", n.pending);
    w.figure("notify_response", "open_rate", n.open_rate);
    w.figure("notify_response", "dismiss_rate", n.dismiss_rate);
    w.figure("notify_response", "timeout_rate", n.timeout_rate);

    w.figure("comparison", "scanned_delta_ratio", p.comparison.scanned_delta_ratio);
    w.figure("comparison", "year_over_year_scanned_delta_ratio", p.comparison.year_over_year_scanned_delta_ratio);

    // A period without AI cost figures gets no such rows at all, rather than zeros, so periods can
    // differ in row count.
    if (p.ai_cost) {
        const auto& c = *p.ai_cost;
        write_tier(w, "capable", "高级模型", c.by_tier.capable);
        write_tier(w, "fast", "快速模型", c.by_tier.fast);
        w.figure("ai_cost", "cache_savings_micros", c.cache_savings_micros);
        w.figure("ai_cost", "degraded_runs", c.degraded_runs);
        w.figure("ai_cost", "escalated_runs", c.escalated_runs);
        w.figure("ai_cost", "average_cost_per_mail_micros", c.average_cost_per_mail_micros);
        w.figure("ai_cost", "estimated_rows", c.estimated_rows);
    }
    // These rows reuse the metric name of the plain rule_hits figure above; only the filled
    // dimension column tells them apart, so a reader summing by metric must filter on it.
    for (const auto& t : r.top_rules) w.item("rules", "rule_hits", "rule", t.id, t.label, t.value);
    for (const auto& t : m.top_memory) w.item("memory", "uses", "memory", t.id, t.label, t.value);
}

}  // namespace

std::string csv_number(float value) {
    char buf[64];
    // Without a precision this gives the shortest digits that read back as the same float, and
    // fixed form rules out exponents: 0.25 becomes "0.25" and 1e-7 becomes "0.0000001". The
    // decimal point does not depend on the locale.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

std::string csv_escape(std::string_view text) {
    std::string field;
    // Spreadsheets may read a cell starting with one of these characters as a formula, so an
    // apostrophe is put in front to keep it text. Numeric values do not pass through here, so a
    // negative ratio keeps its bare minus sign.
    if (!text.empty() && (text.front() == '=' || text.front() == '+' || text.front() == '-' || text.front() == '@' ||
                          text.front() == '\t' || text.front() == '\r'))
        field += '\'';
    field += text;
    // Checked after the apostrophe is added, so that it ends up inside the quotes. For example,
    // =a,"b" first becomes '=a,"b" and then "'=a,""b""".
    if (field.find_first_of(",\"\n\r") == std::string::npos) return field;
    std::string quoted = "\"";
    for (const char c : field) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// The range only fills the first column and selects nothing: all three periods are written
// whatever it says.
std::string dashboard_csv(const DashboardOverviewDto& overview, std::string_view range) {
    CsvWriter w(range, "today");
    // These eight names must stay in step with the eight placeholders of the row format.
    w.start("range,period,pillar,metric,dimension,id,label,value");
    write_period(w, overview.period_today);
    w.set_period("month");
    write_period(w, overview.period_month);
    w.set_period("total");
    write_period(w, overview.period_total);
    return w.take();
}

}  // namespace pellora::app::dashboard
