// The store on generated mail (mixed Chinese and English subjects, a pool of senders, 2-20 KB bodies) at
// 20,000 and 100,000 events. Measures, each beside a plain SQLite baseline of the same work on a bare
// table (id, received_at, payload) holding the same rows:
//   - open + migrate of an existing file with nothing to backfill   (goal: < 1 s at 100,000)
//   - one-by-one inserts, default journal and WAL side by side
//   - update_mail_event at 20,000 and 100,000                       (goal: independent of the count)
//   - mail search p50, a 3+ character term and a two-character CJK term (goals: < 50 ms, < 200 ms)
//   - list_mail_events at 20,000
// and prints every figure with its ratio at the end. Data sets are generated on first use into a
// temporary folder and removed afterwards (PELLORA_BENCH_SIZES="20000,100000" changes the sizes;
// PELLORA_BENCH_DIR=path keeps the generated files there and reuses them on the next run).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "event.hpp"
#include "storage/sqlite.hpp"
#include "storage/sqlite_db.hpp"
#include "text.hpp"

namespace pellora::core::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------------
// Generated mail

constexpr std::string_view kProjects[] = {"星河", "蓝海", "北极光", "青松", "Atlas", "Orion", "Phoenix", "Nimbus"};
// Besides filling in text, these pools decide what the searches find: subject, sender, preview and
// summary are all built from them. Changing an entry, or the length of a pool, changes the mail
// generated from the same seed.
constexpr std::string_view kCompanies[] = {"Acme Corp", "Globex", "Initech", "Umbrella", "华信科技", "东方物流",
                                           "Contoso", "Northwind"};
constexpr std::string_view kTopics[] = {"budget", "hiring plan", "release schedule", "security review",
                                        "客户反馈", "年度总结", "培训安排", "office move"};
constexpr std::string_view kPeople[] = {"Alice Chen", "Bob Smith", "王磊", "李娜", "Carol Wu", "张伟", "David Lee",
                                        "刘洋", "Emma Brown", "陈静", "Frank Zhao", "Grace Liu"};
constexpr std::string_view kDomains[] = {"acme.com", "globex.com", "initech.cn", "huaxin.com.cn", "contoso.com",
                                         "northwind.io", "mail.example.org", "qq.com"};
// Bodies are these sentences repeated in random order. The absent search terms in main must stay
// out of them and the pools above: a sentence holding "审计" or "kubernetes" would turn a search for
// nothing into one with hits.
constexpr std::string_view kSentences[] = {
    "请在本周五之前确认附件中的预算表，并回复是否同意。",
    "Please review the attached document and let me know if you have any comments before Friday.",
    "上次会议提到的交付时间需要重新评估，供应商表示可能延迟两周。",
    "The quarterly numbers look good overall, but the marketing spend is above plan.",
    "我们已经安排了下周二下午三点的电话会议，届时请准备好项目进度汇报。",
    "Thanks for the quick turnaround on the contract draft; legal has a few small edits.",
    "如有任何问题，请随时与我联系。祝工作顺利！",
    "Attached you will find the invoice for last month's services, payable within 30 days.",
    "客户希望在合同中增加一条关于数据安全的条款，请法务部门协助审阅。",
    "We are moving the release to the next sprint so that QA has enough time for regression tests.",
};

// The fixed seed repeats the same mail on each run of the same program. One random stream feeds
// every draw, so the text of mail n depends on all mails made before it, not on n alone; only the
// id, mailbox, uid and times follow from n.
struct Generator {
    std::mt19937_64 rng{20250301};

    // Taking the array by reference lets the compiler deduce N, so a pool can grow without a count
    // to update. The returned view points into the constant pool and stays valid for the whole
    // program.
    template <class T, size_t N>
    std::string_view pick(const T (&pool)[N]) {
        return pool[rng() % N];
    }

    // The first draw picks one of ten templates with equal chance, and most templates draw again
    // for their filling. Only two use n: mail 42 becomes "Invoice #10042 for ..." or "Your order
    // 500042 has shipped".
    std::string subject(uint64_t n) {
        switch (rng() % 10) {
            case 0: return fmt::format("Invoice #{} for {}", 10000 + n, pick(kCompanies));
            case 1: return fmt::format("关于{}项目合同续签的确认", pick(kProjects));
            case 2: return fmt::format("{} 季度预算评审", pick(kCompanies));
            case 3: return fmt::format("Re: Meeting notes — {}", pick(kTopics));
            case 4: return fmt::format("周报：{}项目进度更新", pick(kProjects));
            case 5: return fmt::format("Your order {} has shipped", 500000 + n);
            case 6: return fmt::format("Fwd: 合同草稿 v{}", 1 + rng() % 9);
            case 7: return fmt::format("请审批：{}采购申请", pick(kProjects));
            case 8: return fmt::format("Newsletter: {} this week", pick(kTopics));
            default: return fmt::format("Q{} roadmap review with {}", 1 + rng() % 4, pick(kCompanies));
        }
    }

    std::string body() {
        // Sizes are in bytes, from 2,048 to 20,479, and the last sentence may run past the target.
        // Chinese characters take three bytes each in UTF-8, so Chinese text reaches the target
        // with fewer characters.
        const size_t target = 2048 + rng() % (18 * 1024);
        std::string out;
        while (out.size() < target) {
            out += pick(kSentences);
            // About one sentence in four ends a paragraph.
            out += (rng() % 4 == 0) ? "\n\n" : " ";
        }
        return out;
    }

    MailEvent event(uint64_t n, Timestamp base) {
        MailEvent e;
        // Zero-padded to 32 hex digits, so n = 255 ends in "00ff". data_set rebuilds ids with the
        // same format when it reuses kept files; the two must change together.
        e.id = fmt::format("event_{:032x}", n);
        e.mailbox_id = (n % 3 == 0) ? "mailbox_work" : "mailbox_home";
        e.message_uid = std::to_string(n);
        e.message_id = fmt::format("<{}.{}@{}>", n, rng() % 100000, pick(kDomains));
        e.sender = fmt::format("{} <user{}@{}>", pick(kPeople), rng() % 500, pick(kDomains));
        e.subject = subject(n);
        // Mails lie 37 seconds apart and a higher n is newer, so insertion order is also time
        // order. 100,000 mails span about 43 days.
        e.received_at = *base.add_seconds(static_cast<int64_t>(n) * 37);
        e.created_at = e.received_at;
        e.updated_at = e.received_at;
        e.decision = MailDecision::Normal;
        e.processed_at = e.received_at;
        e.body_text = body();
        // The preview and the summary below are cut from fields set earlier, so body_text and
        // subject must be filled in before them.
        e.body_preview = std::string(text::take_chars(*e.body_text, 240));
        // About a third of the mails get a summary. It repeats the subject, so a term in the
        // subject then also occurs in ai_summary.
        if (rng() % 3 == 0) e.ai_summary = fmt::format("{}：需要在本周内回复。", e.subject);
        e.ai_tier_used = "fast";
        e.ai_model_used = "model-small";
        e.recipients_to = {"me@example.com"};
        return e;
    }
};

// A fixed start rather than the current time keeps received_at equal between runs.
Timestamp base_time() { return *Timestamp::from_unix(1700000000); }

// ---------------------------------------------------------------------------------------------------
// Files

// A kept folder (reused between runs) when PELLORA_BENCH_DIR names one.
const char* kept_dir() { return std::getenv("PELLORA_BENCH_DIR"); }

// The folder is chosen once, on the first call, and every later call returns the same path; main
// relies on that when it removes the folder at the end.
fs::path bench_dir() {
    static const fs::path dir = [] {
        if (kept_dir()) {
            fs::create_directories(kept_dir());
            return fs::path(kept_dir());
        }
        std::string pattern = (fs::temp_directory_path() / "pellora-storage-bench-XXXXXX").string();
        // mkdtemp overwrites the X characters in place with a unique suffix and creates the
        // folder, which is why the pattern is a writable string and becomes the path afterwards.
        if (!mkdtemp(pattern.data())) std::abort();
        return fs::path(pattern);
    }();
    return dir;
}

// Opens either kind of file without going through the store class. A failure ends the process, so
// no benchmark reports times for work that did not happen.
sqlite::Database raw_open(const fs::path& file) {
    auto db = sqlite::Database::open(file.string(), 5000);
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().display().c_str());
        std::abort();
    }
    return std::move(*db);
}

// For setup and timed statements alike: an error prints its text and aborts instead of leaving a
// misleading figure.
void must(const CoreResult<void>& r) {
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().display().c_str());
        std::abort();
    }
}

// The text primary key gives SQLite an index to maintain on insert and to use for updates by id.
// received_at has no index, so list_bare pays for a sort.
constexpr std::string_view kBareSchema =
    "CREATE TABLE IF NOT EXISTS bare (id TEXT PRIMARY KEY, received_at TEXT NOT NULL, payload TEXT NOT NULL)";

// ids[n] is the id of generated mail n. The update benchmarks draw positions from it, so it must
// hold exactly the rows in both files.
struct DataSet {
    uint64_t size = 0;
    fs::path store_file;  // the store's own schema
    fs::path bare_file;   // the baseline table with the same rows
    std::vector<std::string> ids;
};

// Builds both files in one transaction each, straight through SQL (the store's insert triggers fill
// the full-text table), which is far quicker than committing every mail.
const DataSet& data_set(uint64_t size) {
    // Each size is built once per process and shared by all benchmarks of that size. std::map does
    // not move its elements on insertion, so references returned earlier stay valid when another
    // size is added.
    static std::map<uint64_t, DataSet> sets;
    if (auto it = sets.find(size); it != sets.end()) return it->second;
    const auto started = Clock::now();
    DataSet set;
    set.size = size;
    set.store_file = bench_dir() / fmt::format("store-{}.sqlite3", size);
    set.bare_file = bench_dir() / fmt::format("bare-{}.sqlite3", size);
    // Reuse needs both files, and their rows are not compared with what the generator would make
    // now. After a change to Generator or its pools, empty the kept folder, or the old mail is
    // measured. The ids are recomputed from n without generating any bodies.
    if (kept_dir() && fs::exists(set.store_file) && fs::exists(set.bare_file)) {
        for (uint64_t n = 0; n < size; ++n) set.ids.push_back(fmt::format("event_{:032x}", n));
        return sets.emplace(size, std::move(set)).first->second;
    }
    // One of the pair may be left from an earlier run; its rows would clash with the ids inserted
    // below.
    fs::remove(set.store_file);
    fs::remove(set.bare_file);
    { auto store = SqliteStorage::open(set.store_file); }
    // The store was opened and closed just above so that its schema is in the file; preparing the
    // insert into mail_event would fail without it.
    auto store_db = raw_open(set.store_file);
    auto bare_db = raw_open(set.bare_file);
    must(bare_db.exec(kBareSchema));
    must(store_db.exec("BEGIN"));
    must(bare_db.exec("BEGIN"));
    // Both inserts are prepared once and reused for every row, so building a large set does not
    // parse the SQL again for each mail.
    auto insert = store_db.prepare(
        "INSERT INTO mail_event (id, mailbox_id, message_uid, message_id, decision, received_at, processed_at, "
        "payload) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    auto insert_bare = bare_db.prepare("INSERT INTO bare (id, received_at, payload) VALUES (?1, ?2, ?3)");
    Generator gen;
    for (uint64_t n = 0; n < size; ++n) {
        // Mails must be generated in order from 0, because each one continues the random stream
        // where the last one stopped.
        auto e = gen.event(n, base_time());
        // The same text goes into both files, so a difference in timing comes from the schema and
        // the code around it, not from the data.
        auto payload = *to_json_text(e);
        const auto received = e.received_at.to_rfc3339_offset();
        // SQLite refuses new bindings on a statement that has run until it is reset.
        insert->reset();
        insert->bind(1, e.id).bind(2, e.mailbox_id).bind(3, e.message_uid).bind(4, e.message_id);
        // The decision column holds JSON text, so the quotes are part of the value. The received
        // time also serves as the processed time, as in Generator::event.
        insert->bind(5, "\"normal\"").bind(6, received).bind(7, received).bind(8, payload);
        must(insert->run());
        insert_bare->reset();
        insert_bare->bind(1, e.id).bind(2, received).bind(3, payload);
        must(insert_bare->run());
        set.ids.push_back(e.id);
    }
    must(store_db.exec("COMMIT"));
    must(bare_db.exec("COMMIT"));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("generated %llu events in %.1f s (store file %.0f MB)\n", static_cast<unsigned long long>(size),
                seconds, static_cast<double>(fs::file_size(set.store_file)) / 1e6);
    return sets.emplace(size, std::move(set)).first->second;
}

// The caller owns the store, and the file is closed when the pointer goes out of scope.
std::unique_ptr<SqliteStorage> open_store(const fs::path& file) {
    auto store = SqliteStorage::open(file);
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().display().c_str());
        std::abort();
    }
    return std::move(*store);
}

// With "20000,100000" the first piece ends at the comma at position 5, the second starts at 6 and
// runs to the end at 12, and position 13 stops the loop. A trailing comma adds nothing; a piece
// that does not start with a number makes std::stoull throw.
std::vector<uint64_t> sizes() {
    std::vector<uint64_t> out;
    std::string text = std::getenv("PELLORA_BENCH_SIZES") ? std::getenv("PELLORA_BENCH_SIZES") : "20000,100000";
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos) end = text.size();
        out.push_back(std::stoull(text.substr(pos, end - pos)));
        pos = end + 1;
    }
    return out;
}

// Works on its own copy, so sorting leaves the caller's order alone. For an even count it takes
// the upper of the two middle values: of 200 samples, the 101st smallest. No samples give 0.
double median_ms(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Times every iteration by hand so that the median (p50) can be reported beside the mean.
template <class F>
void timed_loop(benchmark::State& state, F&& f) {
    // Only the call to f lies between the two clock reads. Whatever a benchmark does before
    // calling timed_loop, and the growth of this list, stays out of the figures.
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        f();
        const auto t1 = Clock::now();
        const double elapsed = std::chrono::duration<double>(t1 - t0).count();
        // Takes seconds, and counts only because every benchmark is registered with UseManualTime;
        // the list kept for the median is in milliseconds.
        state.SetIterationTime(elapsed);
        ms.push_back(elapsed * 1e3);
    }
    state.counters["p50_ms"] = median_ms(std::move(ms));
}

// ---------------------------------------------------------------------------------------------------
// Benchmarks

void open_migrate(benchmark::State& state, uint64_t size) {
    // Fetched before the loop, so generating the files on first use is not timed.
    const auto& set = data_set(size);
    // The store is destroyed at the end of the lambda, so each sample covers closing the file as
    // well as opening it.
    timed_loop(state, [&] { auto store = open_store(set.store_file); });
}

void open_bare(benchmark::State& state, uint64_t size) {
    const auto& set = data_set(size);
    timed_loop(state, [&] {
        auto db = raw_open(set.bare_file);
        // SQLite does not read the file when it is opened, only when the first statement needs it.
        // Without this query the baseline would measure almost nothing.
        must(db.exec("SELECT count(*) FROM sqlite_master"));
    });
}

std::vector<MailEvent> fresh_events(size_t count) {
    Generator gen;
    // A different seed from the data sets gives different text, but the ids still start at event
    // 0, so these mails belong in an empty file.
    gen.rng.seed(7);
    std::vector<MailEvent> out;
    for (size_t n = 0; n < count; ++n) out.push_back(gen.event(n, base_time()));
    return out;
}

void insert_store(benchmark::State& state, bool wal) {
    const auto file = bench_dir() / fmt::format("insert-store-{}.sqlite3", wal ? "wal" : "default");
    // The ids are the same on every run, so rows left in a kept folder would clash with the new
    // ones.
    fs::remove(file);
    // WAL mode is stored in the database file. This connection sets it and closes at once, and the
    // store then opens a file already in that mode.
    if (wal) must(raw_open(file).exec("PRAGMA journal_mode = WAL"));
    auto store = open_store(file);
    // The iteration count is fixed at registration, so there is exactly one unused event per
    // iteration and the index below never passes the end. Building them here keeps generation out
    // of the timing.
    const auto events = fresh_events(static_cast<size_t>(state.max_iterations));
    size_t i = 0;
    timed_loop(state, [&] { must(store->insert_mail_event(events[i++])); });
}

void insert_bare(benchmark::State& state, bool wal) {
    const auto file = bench_dir() / fmt::format("insert-bare-{}.sqlite3", wal ? "wal" : "default");
    fs::remove(file);
    auto db = raw_open(file);
    if (wal) must(db.exec("PRAGMA journal_mode = WAL"));
    must(db.exec(kBareSchema));
    const auto events = fresh_events(static_cast<size_t>(state.max_iterations));
    size_t i = 0;
    // No transaction is open, so SQLite commits each insert by itself; that commit is where the
    // two journal modes differ. Preparing the statement and writing the JSON are timed too.
    timed_loop(state, [&] {
        const auto& e = events[i++];
        auto stmt = db.prepare("INSERT INTO bare (id, received_at, payload) VALUES (?1, ?2, ?3)");
        stmt->bind(1, e.id).bind(2, e.received_at.to_rfc3339_offset()).bind(3, *to_json_text(e));
        must(stmt->run());
    });
}

void update_store(benchmark::State& state, uint64_t size) {
    const auto& set = data_set(size);
    auto store = open_store(set.store_file);
    // update_bare uses the same seed and the same modulus, so both benchmarks update the same 64
    // drawn rows.
    std::mt19937_64 rng(11);
    std::vector<MailEvent> events;
    // The mails are read up front so that the loop times the update alone.
    for (int i = 0; i < 64; ++i) events.push_back(store->get_mail_event(set.ids[rng() % set.ids.size()])->value());
    size_t i = 0;
    timed_loop(state, [&] {
        auto& e = events[i++ % events.size()];
        // Flipping the decision gives each update a real change to write. With 200 iterations over
        // 64 mails, each is written three times and the first eight a fourth time.
        e.decision = e.decision == MailDecision::Normal ? MailDecision::Important : MailDecision::Normal;
        must(store->update_mail_event(e));
    });
}

void update_bare(benchmark::State& state, uint64_t size) {
    const auto& set = data_set(size);
    auto db = raw_open(set.bare_file);
    std::mt19937_64 rng(11);
    Generator gen;
    std::vector<MailEvent> events;
    for (int i = 0; i < 64; ++i) {
        // The id matches a stored row, but the text is new, since this generator has not made the
        // mails before it. That is enough here: the update finds the row by id and writes a
        // payload in the usual size range.
        auto e = gen.event(rng() % set.ids.size(), base_time());
        events.push_back(std::move(e));
    }
    size_t i = 0;
    timed_loop(state, [&] {
        auto& e = events[i++ % events.size()];
        e.decision = e.decision == MailDecision::Normal ? MailDecision::Important : MailDecision::Normal;
        auto stmt = db.prepare("UPDATE bare SET payload = ?2 WHERE id = ?1");
        // Parameters are bound by number, not by place in the SQL: ?1 is the id although ?2 comes
        // first in the statement.
        stmt->bind(1, e.id).bind(2, *to_json_text(e));
        must(stmt->run());
    });
}

void search_store(benchmark::State& state, uint64_t size, std::string query) {
    const auto& set = data_set(size);
    auto store = open_store(set.store_file);
    size_t found = 0;
    timed_loop(state, [&] {
        auto r = store->search_mail_events_fts(query, 10);
        if (!r) std::abort();
        found = r->size();
    });
    // Reports how many mails the last search returned, so a term meant to hit or to miss can be
    // checked against the result.
    state.counters["results"] = static_cast<double>(found);
}

// The bare statement of the pass that serves the term (full text for three or more characters, LIKE
// for two), with the payloads read but nothing decoded or scored.
void search_bare(benchmark::State& state, uint64_t size, std::string sql, std::string bound) {
    const auto& set = data_set(size);
    // Reads the store's file, not the bare one, because the statements need its mail_event_fts
    // table.
    auto db = raw_open(set.store_file);
    timed_loop(state, [&] {
        auto stmt = db.prepare(sql);
        // The statement text decides the row limit: 40 for a full-text query, 80 for LIKE.
        stmt->bind(1, bound).bind_count(2, sql.find("MATCH") != std::string::npos ? 40 : 80);
        size_t bytes = 0;
        for (;;) {
            auto row = stmt->step();
            if (!row || !*row) break;
            // Asking for each payload makes SQLite hand over the text; the sum passed to
            // DoNotOptimize keeps the compiler from dropping the reads.
            bytes += stmt->column_text(0).size();
        }
        benchmark::DoNotOptimize(bytes);
    });
}

void list_store(benchmark::State& state, uint64_t size) {
    const auto& set = data_set(size);
    auto store = open_store(set.store_file);
    timed_loop(state, [&] {
        auto r = store->list_mail_events();
        // A short list would look fast, so a wrong count ends the run.
        if (!r || r->size() != size) std::abort();
    });
}

void list_bare(benchmark::State& state, uint64_t size) {
    const auto& set = data_set(size);
    auto db = raw_open(set.bare_file);
    timed_loop(state, [&] {
        auto stmt = db.prepare("SELECT payload FROM bare ORDER BY received_at DESC");
        std::vector<std::string> rows;
        for (;;) {
            auto row = stmt->step();
            if (!row || !*row) break;
            // Copied into its own string because SQLite's column text is valid only until the next
            // step.
            rows.emplace_back(stmt->column_text(0));
        }
        // The loop above also stops on a failed step; comparing the count catches a list that
        // ended early.
        if (rows.size() != size) std::abort();
    });
}

// Prints the usual console table and also keeps each run's median, which main needs for the
// summary after all benchmarks have finished.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            auto it = r.counters.find("p50_ms");
            // The key is the full run name, including the suffixes the library adds; figure in
            // main allows for them. A run without the counter is stored as 0.
            p50[r.benchmark_name()] = it != r.counters.end() ? double(it->second) : 0.0;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> p50;
};

}  // namespace pellora::core::bench

int main(int argc, char** argv) {
    using namespace pellora::core::bench;
    benchmark::Initialize(&argc, argv);
    const auto all_sizes = sizes();
    // Terms of three or more characters: one in about 40% of the mail, one in about 5%, one in none;
    // two-character CJK terms: one common (LIKE stops early), one that no mail holds (LIKE scans every
    // row: two characters are too short for the trigram index).
    struct Term {
        std::string label;
        std::string query;
        bool full_text;
    };
    const std::vector<Term> terms = {
        {"3chars_common", "invoice", true},
        {"3chars_typical", "globex", true},
        {"3chars_absent", "kubernetes", true},
        {"2cjk_common", "合同", false},
        {"2cjk_absent", "审计", false},
    };
    // The inner query ranks and limits before the join, so only the chosen mails have their
    // payload fetched. bm25 gives better matches lower values, so ascending order puts the best
    // first. The weights follow the table's column order: 0.0 takes the first column out of the
    // score, and 10.0 makes the second count most.
    const std::string fts_sql =
        "SELECT m.payload FROM (SELECT rowid AS r, bm25(mail_event_fts, 0.0, 10.0, 5.0, 1.0, 3.0) AS score FROM "
        "mail_event_fts WHERE mail_event_fts MATCH ?1 ORDER BY score LIMIT ?2) f JOIN mail_event m ON "
        "m.rowid = f.r";
    // Walking rowid downwards visits the last inserted mails first and can stop as soon as ?2 rows
    // match.
    const std::string like_sql =
        "SELECT m.payload FROM mail_event_fts f JOIN mail_event m ON m.id = f.event_id WHERE f.subject LIKE ?1 "
        "OR f.sender LIKE ?1 OR f.body_preview LIKE ?1 OR f.ai_summary LIKE ?1 ORDER BY f.rowid DESC LIMIT ?2";

    // A fixed iteration count lets the insert benchmarks prepare their mails in advance, and
    // manual time makes the library use the times set in timed_loop.
    auto reg = [](const std::string& name, auto fn, int iterations) {
        benchmark::RegisterBenchmark(name.c_str(), fn)
            ->Iterations(iterations)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    };
    // The lambdas run only after all registration is done, so they capture size, and below wal and
    // the query texts, by value.
    for (auto size : all_sizes) {
        reg(fmt::format("open_migrate/{}", size), [size](benchmark::State& s) { open_migrate(s, size); }, 5);
        reg(fmt::format("open_bare/{}", size), [size](benchmark::State& s) { open_bare(s, size); }, 5);
    }
    for (bool wal : {false, true}) {
        const char* mode = wal ? "wal" : "default";
        reg(fmt::format("insert_store/{}", mode), [wal](benchmark::State& s) { insert_store(s, wal); }, 300);
        reg(fmt::format("insert_bare/{}", mode), [wal](benchmark::State& s) { insert_bare(s, wal); }, 300);
    }
    for (auto size : all_sizes) {
        reg(fmt::format("update_store/{}", size), [size](benchmark::State& s) { update_store(s, size); }, 200);
        reg(fmt::format("update_bare/{}", size), [size](benchmark::State& s) { update_bare(s, size); }, 200);
        for (const auto& t : terms) {
            reg(fmt::format("search_store_{}/{}", t.label, size),
                [=](benchmark::State& s) { search_store(s, size, t.query); }, 30);
            const std::string sql = t.full_text ? fts_sql : like_sql;
            // Full text gets a quoted phrase, "invoice" with its quotes; LIKE gets wildcards on
            // both sides, %合同%, to match anywhere in a column.
            const std::string bound = t.full_text ? "\"" + t.query + "\"" : "%" + t.query + "%";
            reg(fmt::format("search_bare_{}/{}", t.label, size),
                [=](benchmark::State& s) { search_bare(s, size, sql, bound); }, 30);
        }
    }
    // Registered only if that size was asked for; otherwise running it would generate a
    // 20,000-mail set nobody requested.
    if (std::find(all_sizes.begin(), all_sizes.end(), 20000) != all_sizes.end()) {
        reg("list_store/20000", [](benchmark::State& s) { list_store(s, 20000); }, 10);
        reg("list_bare/20000", [](benchmark::State& s) { list_bare(s, 20000); }, 10);
    }

    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    // Run names carry "/iterations:N/manual_time" after the registered name.
    auto figure = [&](const std::string& name) {
        // The slash and "iterations:" are part of the match so that "update_store/20000" does not
        // pick up "update_store/200000".
        for (const auto& [run, p50] : collector.p50)
            if (run == name || run.starts_with(name + "/iterations:")) return p50;
        // Marks a benchmark that did not run, for example one left out by a filter.
        return -1.0;
    };
    auto line = [&](const std::string& what, const std::string& store, const std::string& bare) {
        const double s = figure(store), b = figure(bare);
        // No store figure, no line. The ratio is printed only for a baseline above zero, which
        // also avoids dividing by 0 or by the -1 of a missing run.
        if (s < 0) return;
        if (b > 0)
            std::printf("%-44s p50 %9.3f ms   bare %9.3f ms   store/bare %6.2f\n", what.c_str(), s, b, s / b);
        else
            std::printf("%-44s p50 %9.3f ms\n", what.c_str(), s);
    };
    std::printf("\nSummary (p50 per operation; the bare baseline does the same SQL work on a plain table):\n");
    for (auto size : all_sizes)
        line(fmt::format("open + migrate, {} events", size), fmt::format("open_migrate/{}", size),
             fmt::format("open_bare/{}", size));
    for (const char* mode : {"default", "wal"})
        line(fmt::format("insert one mail event, {} journal", mode), fmt::format("insert_store/{}", mode),
             fmt::format("insert_bare/{}", mode));
    {
        const double d = figure("insert_store/default"), w = figure("insert_store/wal");
        // Above 1 means WAL was quicker: 6 ms by default against 2 ms with WAL gives 3.00.
        if (d > 0 && w > 0) std::printf("%-44s default/wal %6.2f\n", "insert journal modes", d / w);
    }
    for (auto size : all_sizes)
        line(fmt::format("update_mail_event, {} events", size), fmt::format("update_store/{}", size),
             fmt::format("update_bare/{}", size));
    if (all_sizes.size() >= 2) {
        // Takes the first and last size as listed, so the ratio reads as largest to smallest when
        // the sizes are given in rising order. Medians of 0.30 ms and 0.33 ms give 1.10.
        const double small = figure(fmt::format("update_store/{}", all_sizes.front()));
        const double large = figure(fmt::format("update_store/{}", all_sizes.back()));
        if (small > 0 && large > 0)
            std::printf("%-44s %6.2f (1.0 = independent of the mail count)\n", "update cost, largest/smallest",
                        large / small);
    }
    for (auto size : all_sizes)
        for (const auto& t : terms)
            line(fmt::format("search \"{}\" ({}), {} events", t.query, t.label, size),
                 fmt::format("search_store_{}/{}", t.label, size), fmt::format("search_bare_{}/{}", t.label, size));
    line("list_mail_events, 20000 events", "list_store/20000", "list_bare/20000");

    benchmark::Shutdown();
    // A folder named by the user stays for the next run. The temporary one is removed with the
    // error-code form, so a failed removal does not throw at the end of a finished run.
    if (!kept_dir()) {
        std::error_code ec;
        fs::remove_all(bench_dir(), ec);
    }
    return 0;
}
