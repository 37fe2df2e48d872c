// Compares reading a 20 KB record with the strict reader (parse + typed read into the record) against
// nlohmann::json::parse of the same text (a value tree only, no record). Prints strict / nlohmann;
// the strict reader should not be slower (ratio <= 1.0).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ratio_reporter.hpp"
#include "json.hpp"

namespace pellora::core::bench {

// Times two readers on one JSON text: a typed read into nested records and a plain parse into a
// value tree. The three record types each have a json_write and a json_read; the writers produce
// the text once from a generated Thread, and the strict reader takes it back into the same types.
// main prints the size first, which also builds the text before the timing starts, and then
// divides the two times the reporter collected.
struct Attachment {
    std::string name;
    uint64_t size = 0;
    std::optional<std::string> content_id;
};
// The keys here and in json_read have to agree, as the benchmark reads back what this writes. Both
// overloads sit in the namespace of their type, where argument-dependent lookup can find them from
// the core templates.
void json_write(JsonWriter& w, const Attachment& a) {
    w.begin_object();
    w.field("name", a.name);
    w.field("size", a.size);
    w.field("content_id", a.content_id);
    w.end_object();
}
JsonStatus json_read(const JsonNode& n, Attachment& a) {
    return read_struct(n, "struct Attachment",
                       {field("name", a.name), field("size", a.size), field("content_id", a.content_id)});
}

struct Message {
    std::string id;
    std::string subject;
    std::string body;
    std::vector<std::string> recipients;
    std::vector<Attachment> attachments;
    float confidence = 0;
    Timestamp received_at;
};
void json_write(JsonWriter& w, const Message& m) {
    w.begin_object();
    w.field("id", m.id);
    w.field("subject", m.subject);
    w.field("body", m.body);
    w.field("recipients", m.recipients);
    w.field("attachments", m.attachments);
    w.field("confidence", m.confidence);
    w.field("received_at", m.received_at);
    w.end_object();
}
// The text made here carries a value for each of these keys, including the two that go through
// defaulted, so the benchmark does not time the reading of a message that lacks them.
JsonStatus json_read(const JsonNode& n, Message& m) {
    return read_struct(n, "struct Message",
                       {field("id", m.id), field("subject", m.subject), field("body", m.body),
                        defaulted("recipients", m.recipients), defaulted("attachments", m.attachments),
                        field("confidence", m.confidence), field("received_at", m.received_at)});
}

struct Thread {
    std::string id;
    std::string summary;
    std::vector<Message> messages;
    // Lists within a list, so the reader also meets nested arrays of plain strings and not only
    // arrays of objects.
    std::vector<std::vector<std::string>> keyword_groups;
};
void json_write(JsonWriter& w, const Thread& t) {
    w.begin_object();
    w.field("id", t.id);
    w.field("summary", t.summary);
    w.field("messages", t.messages);
    w.field("keyword_groups", t.keyword_groups);
    w.end_object();
}
JsonStatus json_read(const JsonNode& n, Thread& t) {
    return read_struct(n, "struct Thread",
                       {field("id", t.id), field("summary", t.summary), field("messages", t.messages),
                        field("keyword_groups", t.keyword_groups)});
}

// Uses no clock and no random source, so the text is the same on each run. Bodies make up most of
// it: a line is 93 bytes, nine lines are 837, and 16 messages come to 13,392 bytes before the
// quotes and newlines are escaped.
std::string make_record_text() {
    Thread t;
    t.id = "thread_0123456789abcdef0123456789abcdef";
    t.summary = std::string(40, 'x');
    // Bounded by the number of messages; each pass adds exactly one, so i runs from 0 to 15 and
    // gives each message its own id, subject and time.
    for (int i = 0; t.messages.size() < 16; ++i) {
        Message m;
        m.id = "event_" + std::to_string(i);
        m.subject = "季度预算评审会议纪要 Quarterly budget review #" + std::to_string(i);
        m.body.clear();
        for (int k = 0; k < 9; ++k)
            m.body += "请在周五前确认预算表。Please confirm the budget sheet by Friday, \"final\" version.\n";
        m.recipients = {"alice@example.com", "bob@example.com", "财务部 <finance@example.com>"};
        // One attachment without a content_id and one with it, so both states of the optional are
        // written and read.
        m.attachments = {{"budget.xlsx", 48213, std::nullopt}, {"logo.png", 1024, "logo@cid"}};
        m.confidence = 0.85f;
        m.received_at = *Timestamp::from_unix(1714552215 + i, 120000000);
        t.messages.push_back(std::move(m));
    }
    for (int g = 0; g < 10; ++g) t.keyword_groups.push_back({"预算", "budget", "review", "deadline"});
    return *to_json_text(t);
}

// Built on the first call and kept, so both readers get the very same bytes.
const std::string& record_text() {
    static const std::string text = make_record_text();
    return text;
}

void BM_StrictReader(benchmark::State& state) {
    const std::string& text = record_text();
    for (auto _ : state) {
        // The record is created and destroyed within each pass, so the time covers freeing its
        // strings and vectors as well as reading them.
        auto t = from_json_text<Thread>(text);
        if (!t) state.SkipWithError(t.error().display().c_str());
        benchmark::DoNotOptimize(t);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictReader);

void BM_NlohmannParse(benchmark::State& state) {
    const std::string& text = record_text();
    for (auto _ : state) {
        // Throws on malformed text instead of returning an error, which is why there is no check
        // here as in the strict reader. The tree is freed within the pass too, which keeps the two
        // loops comparable.
        auto v = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    // Counts input bytes, the same number for both readers, so their bytes per second compare
    // directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);


}  // namespace pellora::core::bench

int main(int argc, char** argv) {
    using namespace pellora::core::bench;
    benchmark::Initialize(&argc, argv);
    std::printf("record size: %zu bytes\n", record_text().size());
    pellora::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double strict = reporter.times["BM_StrictReader"];
    const double nlohmann = reporter.times["BM_NlohmannParse"];
    // Both times must be above zero, which also keeps the division from having a zero divisor.
    if (strict > 0 && nlohmann > 0)
        std::printf("strict reader / nlohmann::json::parse = %.3f (<= 1.0 means the strict reader is not slower)\n",
                    strict / nlohmann);
    benchmark::Shutdown();
    return 0;
}
