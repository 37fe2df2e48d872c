// Cost of one RuleEngine::evaluate over a store's worth of rules (10, 100 and 1000), where a few match.
// It runs once per fetched mail, so it should stay well below a millisecond at 1000 rules.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "rule.hpp"

namespace {

using namespace pellora::core;

// Each rule's kind cycles through the four cases by i % 4 and its values depend on i alone, so
// each run measures the same input.
std::vector<MailRule> rules(size_t n) {
    std::vector<MailRule> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        MailRule r;
        r.id = "rule_" + std::to_string(i);
        // Priorities run from 0 to 16 and start over: rule 17 shares priority 0 with rule 0, so
        // the longer lists are not in priority order.
        r.priority = static_cast<int32_t>(i % 17);
        switch (i % 4) {
            case 0:
                r.rule_type = RuleType::SenderDomain;
                r.predicate.sender_domain = "Example" + std::to_string(i) + ".com";
                break;
            case 1:
                r.rule_type = RuleType::Keyword;
                r.predicate.subject_contains = {"预算", "word" + std::to_string(i)};
                break;
            case 2:
                r.rule_type = RuleType::Allow;
                r.pattern = " sender" + std::to_string(i) + "@corp.cn ";
                break;
            default:
                r.rule_type = RuleType::Block;
                r.action = RuleAction::Skip;
                // Rules 3, 43, 83 and so on name the benchmark header's mailbox: 1 of 10 rules, 3
                // of 100, 25 of 1000.
                r.predicate.mailbox_id = i % 40 == 3 ? "mailbox_work" : "mailbox_" + std::to_string(i);
                break;
        }
        out.push_back(std::move(r));
    }
    return out;
}

void BM_Evaluate(benchmark::State& state) {
    // Built before the timed loop, so the cost of making the rules is not measured.
    const auto all = rules(static_cast<size_t>(state.range(0)));
    MailHeader header;
    header.mailbox_id = "mailbox_work";
    header.sender = "张三 <zhang@mail.example8.com>";
    header.subject = "Re: 第三季度预算 word5 review";
    const RuleEngine engine;
    for (auto _ : state) benchmark::DoNotOptimize(engine.evaluate(all, header));
}
BENCHMARK(BM_Evaluate)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
