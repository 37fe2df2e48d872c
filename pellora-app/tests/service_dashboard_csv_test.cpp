// The dashboard CSV: field escaping, number forms and the line layout of the three periods.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "service/views/dashboard.hpp"
#include "service/views/dashboard_csv.hpp"
#include "service_views_support.hpp"

namespace pellora::app {
namespace {

// Splits at each '\n' and keeps empty pieces, so n newlines give n + 1 entries and a trailing
// newline would show up as an extra empty last line. For the last piece end is npos, so end -
// start exceeds what is left and substr clamps it. Quotes are not parsed: a quoted field holding a
// newline would be spread over two entries.
std::vector<std::string> lines_of(const std::string& csv) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t end = csv.find('\n', start);
        out.push_back(csv.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

TEST(ServiceDashboardCsv, Escaping) {
    // Two steps combine here. A leading =, +, -, @, tab or CR gets an apostrophe in front; a
    // comma, quote, newline or CR then puts the field in quotes, with inner quotes doubled. "=1,2"
    // needs both, and its apostrophe lands inside the quotes. "a=b" stays as it is because its
    // sign is not the first character.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"发票", "发票"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\rinside", "\"cr\rinside\""},
        {"=SUM(A1:A9)", "'=SUM(A1:A9)"},
        {"+1", "'+1"},
        {"-2", "'-2"},
        {"@cmd", "'@cmd"},
        {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},
        {"=1,2", "\"'=1,2\""},
        {"a=b", "a=b"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(dashboard::csv_escape(in), out);
    }
}

TEST(ServiceDashboardCsv, Numbers) {
    // The texts are the shortest decimals that read back as the same float, such as 0.33333334 for
    // a third, and they stay free of exponents even at 0.00001 and 1e10.
    const std::pair<float, std::string_view> cases[] = {
        {0.5f, "0.5"}, {1.0f, "1"}, {0.0f, "0"}, {1.0f / 3.0f, "0.33333334"}, {-1.0f, "-1"},
        {2.0f / 3.0f, "0.6666667"}, {0.00001f, "0.00001"}, {1e10f, "10000000000"},
    };
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(dashboard::csv_number(value), text);
    }
}

TEST(ServiceDashboardCsv, EmptyOverviewLayout) {
    testing::FixedClock clock("2026-03-10T12:00:00Z");
    const auto csv = dashboard::dashboard_csv(dashboard::dashboard_overview_from_storage({}), "month");
    EXPECT_EQ(csv.find('\r'), std::string::npos);
    // A final newline would make lines_of return one more, empty entry and break the count below.
    EXPECT_NE(csv.back(), '\n');
    const auto lines = lines_of(csv);
    // One header plus 3 × 68 lines: each period has 51 plain figures and 17 AI cost lines. Today
    // therefore starts at index 1, month at 69 and total at 137. A metric added to the export
    // shifts the fixed indexes behind it.
    ASSERT_EQ(lines.size(), 205u);
    EXPECT_EQ(lines[0], "range,period,pillar,metric,dimension,id,label,value");
    EXPECT_EQ(lines[1], "month,today,privacy,scanned,,,,0");
    EXPECT_EQ(lines[51], "month,today,comparison,year_over_year_scanned_delta_ratio,,,,0");
    EXPECT_EQ(lines[52], "month,today,ai_cost,total_tokens,tier,capable,高级模型,0");
    EXPECT_EQ(lines[63], "month,today,ai_cost,cost_micros,tier,fast,快速模型,0");
    EXPECT_EQ(lines[68], "month,today,ai_cost,estimated_rows,,,,0");
    EXPECT_EQ(lines[69], "month,month,privacy,scanned,,,,0");
    EXPECT_EQ(lines[137], "month,total,privacy,scanned,,,,0");
    for (size_t i = 1; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_TRUE(lines[i].starts_with("month,"));
        EXPECT_TRUE(lines[i].ends_with(",0"));
        // Seven commas mean eight columns. Counting them raw works because no field of an empty
        // overview holds a comma.
        EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), ','), 7);
    }
}

TEST(ServiceDashboardCsv, FiguresAndItems) {
    DashboardOverviewDto o;
    o.period_today.privacy.scanned = 12;
    o.period_today.privacy.interception_rate = 1.0f;
    o.period_today.notify_response.open_rate = 0.5f;
    o.period_today.comparison.scanned_delta_ratio = -1.0f;
    o.period_today.rule_authoring.top_rules = {{"rule_1", "发票, 报销", 3}, {"rule_2", "say \"hi\"", 2}, {"rule_3", "", 1}};
    o.period_today.memory_loop.top_memory = {{"m_1", "=HYPERLINK(\"x\")", 4}};
    AiCostMetrics cost;
    // The first four numbers are token counts, 1 + 2 + 3 + 4 = 10 in total_tokens; 500 is the
    // cost.
    cost.by_tier.capable = {1, 2, 3, 4, 500};
    o.period_today.ai_cost = cost;  // month and total have none: their cost lines are left out

    const auto lines = lines_of(dashboard::dashboard_csv(o, "month"));
    // Today has 51 figures, 17 cost lines, 3 rules and 1 memory item, so its items start at index
    // 1 + 51 + 17 = 69 and month follows at 73.
    ASSERT_EQ(lines.size(), 1u + (51 + 17 + 3 + 1) + 51 + 51);
    EXPECT_EQ(lines[1], "month,today,privacy,scanned,,,,12");
    EXPECT_EQ(lines[6], "month,today,privacy,interception_rate,,,,1");
    EXPECT_EQ(lines[50], "month,today,comparison,scanned_delta_ratio,,,,-1");
    EXPECT_EQ(lines[52], "month,today,ai_cost,total_tokens,tier,capable,高级模型,10");
    EXPECT_EQ(lines[57], "month,today,ai_cost,cost_micros,tier,capable,高级模型,500");
    EXPECT_EQ(lines[69], "month,today,rules,rule_hits,rule,rule_1,\"发票, 报销\",3");
    EXPECT_EQ(lines[70], "month,today,rules,rule_hits,rule,rule_2,\"say \"\"hi\"\"\",2");
    EXPECT_EQ(lines[71], "month,today,rules,rule_hits,rule,rule_3,,1");
    EXPECT_EQ(lines[72], "month,today,memory,uses,memory,m_1,\"'=HYPERLINK(\"\"x\"\")\",4");
    EXPECT_EQ(lines[73], "month,month,privacy,scanned,,,,0");
    const auto open_rate = std::find(lines.begin(), lines.end(), "month,today,notify_response,open_rate,,,,0.5");
    EXPECT_NE(open_rate, lines.end());

    // The range text is the caller's: it is escaped like any other free text.
    const auto odd = lines_of(dashboard::dashboard_csv(o, "=a,b"));
    EXPECT_EQ(odd[1], "\"'=a,b\",today,privacy,scanned,,,,12");
}

}  // namespace
}  // namespace pellora::app
