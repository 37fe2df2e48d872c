// The VFS the store opens its file with (storage/sqlite_vfs.cpp), on real files: what it leaves in the file
// is what SQLite's own VFS leaves; a process killed mid-transaction, or a file that can grow no further,
// loses nothing committed and takes nothing uncommitted; reads, other connections and other processes see
// every byte written; WAL, when someone turns it on, still works.
//
// Processes are forked: a child opens the file itself (never a connection of the parent's), reports on a
// pipe, and is killed or exits without running the test program's teardown.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/sqlite_db.hpp"
#include "storage_test_support.hpp"

namespace pellora::core::vfs_test {
namespace {

namespace fs = std::filesystem;
using storage_test::TempDir;

// ---------------------------------------------------------------------------------------------------
// Connections and statements

struct PlainCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using PlainDb = std::unique_ptr<sqlite3, PlainCloser>;

// A connection through SQLite's default VFS, as any other program on the machine opens the file.
PlainDb open_plain(const fs::path& file) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    PlainDb out(db);
    if (rc != SQLITE_OK) throw std::runtime_error("cannot open " + file.string() + ": " + sqlite3_errstr(rc));
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    return out;
}

// A connection as the store opens one: through the gathering VFS.
sqlite::Database open_store_db(const fs::path& file) {
    auto db = sqlite::Database::open(file.string(), 5000);
    if (!db) throw std::runtime_error(db.error().message());
    return std::move(*db);
}

// "" when every statement of `sql` ran, else SQLite's message.
std::string exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
    std::string out = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return out.empty() ? "error" : out;
}

// Every row of a query, its columns as text and joined by '|', rows by '\n'; "error: ..." on a failure.
std::string text_of(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        return std::string("error: ") + sqlite3_errmsg(db);
    std::string out;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (!out.empty()) out += '\n';
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            if (i) out += '|';
            const auto* text = sqlite3_column_text(stmt, i);
            out += text ? reinterpret_cast<const char*>(text) : "NULL";
        }
    }
    if (rc != SQLITE_DONE) out = std::string("error: ") + sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    return out;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Runs one statement with the bindings `bind` makes; "" or SQLite's message.
std::string run(sqlite3* db, const char* sql, const std::function<void(sqlite3_stmt*)>& bind) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
    bind(stmt);
    const int rc = sqlite3_step(stmt);
    std::string out = rc == SQLITE_DONE || rc == SQLITE_ROW ? "" : sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    return out;
}

void bind_blob(sqlite3_stmt* stmt, int index, const std::string& bytes) {
    sqlite3_bind_blob(stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}
void bind_text(sqlite3_stmt* stmt, int index, const std::string& text) {
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// ---------------------------------------------------------------------------------------------------
// What the file holds

// The schema and every row of every table, in any order: the sum of each row's FNV-1a hash (over the
// table's name and each value with its type and length), and the number of rows.
std::string digest(sqlite3* db) {
    uint64_t sum = 0;
    std::vector<std::pair<std::string, std::string>> queries{
        {"sqlite_schema", "SELECT type, name, tbl_name, sql FROM sqlite_schema"}};
    std::string names = text_of(db, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name");
    if (names.starts_with("error: ")) return names;
    for (const auto& name : lines(names)) queries.emplace_back(name, "SELECT * FROM \"" + name + "\"");
    int64_t rows = 0;
    for (const auto& [table, sql] : queries) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            return std::string("error: ") + sqlite3_errmsg(db);
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            ++rows;
            uint64_t hash = 1469598103934665603ull;
            auto mix = [&](const void* data, size_t size) {
                const auto* bytes = static_cast<const unsigned char*>(data);
                for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
            };
            mix(table.data(), table.size());
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const int type = sqlite3_column_type(stmt, i);
                const void* data =
                    type == SQLITE_BLOB ? sqlite3_column_blob(stmt, i) : sqlite3_column_text(stmt, i);
                const int size = sqlite3_column_bytes(stmt, i);
                mix(&type, sizeof type);
                mix(&size, sizeof size);
                if (data) mix(data, static_cast<size_t>(size));
            }
            sum += hash;
        }
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) return std::string("error: ") + sqlite3_errmsg(db);
    }
    char out[64];
    std::snprintf(out, sizeof out, "%016llx over %lld rows", static_cast<unsigned long long>(sum),
                  static_cast<long long>(rows));
    return out;
}

// What a file looks like to a reader: its check, its rows, and whether its size is its pages'.
struct FileState {
    std::string integrity;
    std::string digest;
    bool size_is_pages = false;
};

FileState state_of(sqlite3* db, const fs::path& file) {
    FileState s;
    s.integrity = text_of(db, "PRAGMA integrity_check");
    s.digest = digest(db);
    const auto pages = text_of(db, "PRAGMA page_count");
    const auto page_size = text_of(db, "PRAGMA page_size");
    s.size_is_pages = !pages.starts_with("error") &&
                      std::stoll(pages) * std::stoll(page_size) == static_cast<int64_t>(fs::file_size(file));
    return s;
}

// The file as SQLite's own VFS finds it, opened afresh.
FileState state_of(const fs::path& file) {
    auto db = open_plain(file);
    return state_of(db.get(), file);
}

// ---------------------------------------------------------------------------------------------------
// The changes: rows under random keys in an indexed table and a table without rowid, of a size that makes
// a transaction of a few thousand rows spill SQLite's default cache (about 2 MB) into the file before it
// commits. The same seed makes the same changes, so two files given the same run must hold the same.

constexpr const char* kSchema =
    "CREATE TABLE item (id INTEGER PRIMARY KEY, k TEXT NOT NULL UNIQUE, grp INTEGER NOT NULL, body BLOB NOT "
    "NULL);"
    "CREATE INDEX item_grp ON item (grp, k);"
    "CREATE TABLE tag (k TEXT NOT NULL, tag TEXT NOT NULL, PRIMARY KEY (k, tag)) WITHOUT ROWID;";

class Workload {
public:
    explicit Workload(uint64_t seed) : rng_(seed) {}

    // The keys of the rows a file holds, in the order of their ids, to go on from a file made before.
    void load_keys(sqlite3* db) { keys = lines(text_of(db, "SELECT k FROM item ORDER BY id")); }

    std::string insert(sqlite3* db, int count) {
        for (int n = 0; n < count; ++n) {
            const std::string key = random_key();
            int64_t group = 0;
            auto e = write_item(db, "INSERT INTO item (k, grp, body) VALUES (?1, ?2, ?3)", key, group);
            if (e.empty())
                e = run(db, "INSERT INTO tag (k, tag) VALUES (?1, 'new'), (?1, ?2)", [&](sqlite3_stmt* s) {
                    bind_text(s, 1, key);
                    bind_text(s, 2, "t" + std::to_string(group % 7));
                });
            if (!e.empty()) return e;
            keys.push_back(key);
        }
        return {};
    }

    // New bodies, of other sizes, and new groups for rows picked at random.
    std::string update(sqlite3* db, int count) {
        for (int n = 0; n < count && !keys.empty(); ++n) {
            const std::string& key = keys[rng_() % keys.size()];
            int64_t group = 0;
            if (auto e = write_item(db, "UPDATE item SET grp = ?2, body = ?3 WHERE k = ?1", key, group);
                !e.empty())
                return e;
        }
        return {};
    }

    std::string remove(sqlite3* db, int count) {
        for (int n = 0; n < count && !keys.empty(); ++n) {
            const size_t at = rng_() % keys.size();
            auto e =
                run(db, "DELETE FROM item WHERE k = ?1", [&](sqlite3_stmt* s) { bind_text(s, 1, keys[at]); });
            if (e.empty())
                e = run(db, "DELETE FROM tag WHERE k = ?1",
                        [&](sqlite3_stmt* s) { bind_text(s, 1, keys[at]); });
            if (!e.empty()) return e;
            keys[at] = keys.back();
            keys.pop_back();
        }
        return {};
    }

    // A key that is there already: the insert must fail on the unique index, after it wrote the row.
    std::string insert_existing(sqlite3* db) {
        if (keys.empty()) return "no rows";
        const std::string& key = keys[rng_() % keys.size()];
        const auto e = run(db, "INSERT INTO item (k, grp, body) VALUES (?1, 1, zeroblob(3000))",
                           [&](sqlite3_stmt* s) { bind_text(s, 1, key); });
        return e.empty() ? "a duplicate key was accepted" : "";
    }

    std::vector<std::string> keys;

private:
    // Runs `sql` with ?1 the key, ?2 a random group (which it gives back) and ?3 a random body.
    std::string write_item(sqlite3* db, const char* sql, const std::string& key, int64_t& group) {
        group = static_cast<int64_t>(rng_() % 50);
        const std::string bytes = body();
        return run(db, sql, [&](sqlite3_stmt* s) {
            bind_text(s, 1, key);
            sqlite3_bind_int64(s, 2, group);
            bind_blob(s, 3, bytes);
        });
    }
    std::string random_key() {
        char text[40];
        std::snprintf(text, sizeof text, "%016llx-%04x", static_cast<unsigned long long>(rng_()),
                      static_cast<unsigned>(rng_() % 0x10000));
        return text;
    }
    std::string body() {
        std::string out(300 + rng_() % 1500, '\0');
        for (auto& c : out) c = static_cast<char>(rng_());
        return out;
    }

    std::mt19937_64 rng_;
};

// Runs the steps in order up to the first failure; "" when all ran.
std::string steps(std::initializer_list<std::function<std::string()>> all) {
    for (const auto& step : all)
        if (auto e = step(); !e.empty()) return e;
    return {};
}

// One transaction of a few MB that inserts, updates and deletes, committed.
std::string big_transaction(sqlite3* db, Workload& w) {
    return steps({[&] { return exec(db, "BEGIN"); }, [&] { return w.insert(db, 2500); },
                  [&] { return w.update(db, 1500); }, [&] { return w.remove(db, 800); },
                  [&] { return exec(db, "COMMIT"); }});
}

constexpr uint64_t kBaseSeed = 17;
constexpr uint64_t kChangeSeed = 29;

// A file holding the schema and one committed transaction of about 4 MB.
void make_base(const fs::path& file) {
    auto db = open_store_db(file);
    Workload w(kBaseSeed);
    const auto e =
        steps({[&] { return exec(db.handle(), kSchema); }, [&] { return exec(db.handle(), "BEGIN"); },
               [&] { return w.insert(db.handle(), 4000); }, [&] { return exec(db.handle(), "COMMIT"); }});
    if (!e.empty()) throw std::runtime_error("making the base file: " + e);
}

// What `file` holds after big_transaction, run through SQLite's own VFS on a copy of it.
std::string committed_digest(const fs::path& base, const fs::path& scratch) {
    fs::copy_file(base, scratch, fs::copy_options::overwrite_existing);
    auto db = open_plain(scratch);
    Workload w(kChangeSeed);
    w.load_keys(db.get());
    if (const auto e = big_transaction(db.get(), w); !e.empty()) throw std::runtime_error(e);
    return digest(db.get());
}

// ---------------------------------------------------------------------------------------------------
// Child processes

class Child {
public:
    // Forks; the child runs `body` with the pipe's writing end and exits with its return value.
    explicit Child(const std::function<int(int)>& body) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            close(fds[0]);
            _exit(body(fds[1]));
        }
        close(fds[1]);
        from_ = fds[0];
    }
    ~Child() {
        kill_now();
        close(from_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The child's next report line; "" when it exited (or said nothing for a minute, which is a fault).
    std::string report() {
        std::string line;
        char c;
        for (;;) {
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) return line;
            if (read(from_, &c, 1) != 1 || c == '\n') return line;
            line += c;
        }
    }
    void kill_now() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int from_ = -1;
};

void say(int fd, const std::string& line) {
    const std::string text = line + "\n";
    for (size_t at = 0; at < text.size();) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

[[noreturn]] void wait_to_be_killed() {
    for (;;) pause();
}

// Stops a child process at the moment it is about to write to a file, at the system call beneath SQLite's
// default VFS (its table of system calls is there to be replaced): what the gathering VFS holds back is
// in the child's memory, lost with it, as a crash loses it.
enum class Target { Journal, Database, JournalDeleted, Count };

struct StopPoint {
    Target target;
    int nth;  // 0: never stop
};

struct StopHook {
    StopPoint at{Target::Database, 0};
    int seen[static_cast<int>(Target::Count)] = {};
    int report_fd = -1;
    std::string database;
    ssize_t (*pwrite64)(int, const void*, size_t, off_t) = nullptr;
    ssize_t (*pwrite)(int, const void*, size_t, off_t) = nullptr;
    ssize_t (*write)(int, const void*, size_t) = nullptr;
    int (*unlink)(const char*) = nullptr;
};
StopHook g_stop;

void arrive(Target target) {
    const int n = ++g_stop.seen[static_cast<int>(target)];
    if (target == g_stop.at.target && n == g_stop.at.nth) {
        say(g_stop.report_fd, "stopped");
        wait_to_be_killed();
    }
}

std::optional<Target> target_of(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    const ssize_t n = readlink(link, path, sizeof path);
    if (n <= 0) return std::nullopt;
    const std::string_view p(path, static_cast<size_t>(n));
    if (p == g_stop.database + "-journal") return Target::Journal;
    if (p == g_stop.database) return Target::Database;
    return std::nullopt;
}

void arrive_at_write(int fd) {
    if (auto t = target_of(fd)) arrive(*t);
}

ssize_t stop_pwrite64(int fd, const void* data, size_t n, off_t at) {
    arrive_at_write(fd);
    return g_stop.pwrite64(fd, data, n, at);
}
ssize_t stop_pwrite(int fd, const void* data, size_t n, off_t at) {
    arrive_at_write(fd);
    return g_stop.pwrite(fd, data, n, at);
}
ssize_t stop_write(int fd, const void* data, size_t n) {
    arrive_at_write(fd);
    return g_stop.write(fd, data, n);
}
int stop_unlink(const char* path) {
    if (std::string_view(path).ends_with("-journal")) arrive(Target::JournalDeleted);
    return g_stop.unlink(path);
}

// In the child only: the calls replaced, for the file `database`.
void install_stop_hook(const fs::path& database, StopPoint at, int report_fd) {
    g_stop.at = at;
    g_stop.report_fd = report_fd;
    g_stop.database = fs::canonical(database).string();
    sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
    auto replace = [&](const char* name, auto& real, auto hook) {
        real = reinterpret_cast<std::remove_reference_t<decltype(real)>>(
            unix_vfs->xGetSystemCall(unix_vfs, name));
        if (real) unix_vfs->xSetSystemCall(unix_vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(hook));
    };
    replace("pwrite64", g_stop.pwrite64, stop_pwrite64);
    replace("pwrite", g_stop.pwrite, stop_pwrite);
    replace("write", g_stop.write, stop_write);
    replace("unlink", g_stop.unlink, stop_unlink);
}

// ===================================================================================================
// The same transactions through the store's VFS and through SQLite's own leave the same file

// Commits, rolls back, and fails statements inside savepoints, each big transaction spilling the cache.
// The file's growth on disk before the first commit is noted in `spilled`.
std::string mixed_run(sqlite3* db, const fs::path& file, int64_t& spilled) {
    Workload w(kBaseSeed);
    std::vector<std::string> kept;
    return steps({
        [&] { return exec(db, kSchema); },
        [&] { return exec(db, "BEGIN"); },
        [&] { return w.insert(db, 4000); },
        [&] {
            spilled = static_cast<int64_t>(fs::file_size(file));
            return exec(db, "COMMIT");
        },
        // Rolled back: a transaction that grew the file, changed and deleted rows.
        [&] {
            kept = w.keys;
            return exec(db, "BEGIN");
        },
        [&] { return w.insert(db, 2500); },
        [&] { return w.update(db, 800); },
        [&] { return w.remove(db, 400); },
        [&] {
            w.keys = kept;
            return exec(db, "ROLLBACK");
        },
        // Committed, with a savepoint rolled back after a failed statement and one released after one.
        [&] { return exec(db, "BEGIN"); },
        [&] { return w.insert(db, 500); },
        [&] {
            kept = w.keys;
            return exec(db, "SAVEPOINT a");
        },
        [&] { return w.insert(db, 600); },
        [&] { return w.insert_existing(db); },
        [&] {
            w.keys = kept;
            return exec(db, "ROLLBACK TO a; RELEASE a; SAVEPOINT b");
        },
        [&] { return w.update(db, 600); },
        [&] { return w.insert_existing(db); },
        [&] { return w.remove(db, 300); },
        [&] { return exec(db, "RELEASE b"); },
        [&] { return w.insert(db, 1500); },
        [&] { return w.update(db, 1000); },
        [&] { return exec(db, "COMMIT"); },
        // Committed: most rows rewritten, many deleted.
        [&] { return exec(db, "BEGIN"); },
        [&] { return w.update(db, 2500); },
        [&] { return w.remove(db, 1500); },
        [&] { return exec(db, "COMMIT"); },
        // Rolled back growth again, the last thing the file saw.
        [&] {
            kept = w.keys;
            return exec(db, "BEGIN");
        },
        [&] { return w.insert(db, 3000); },
        [&] {
            w.keys = kept;
            return exec(db, "ROLLBACK");
        },
    });
}

TEST(StorageVfs, LeavesTheFileSQLitesOwnVfsLeaves) {
    TempDir dir;
    const auto gathered = dir.path() / "gathered.sqlite3";
    const auto plain = dir.path() / "plain.sqlite3";
    int64_t gathered_spill = 0;
    int64_t plain_spill = 0;
    {
        auto db = open_store_db(gathered);
        ASSERT_EQ(mixed_run(db.handle(), gathered, gathered_spill), "");
    }
    {
        auto db = open_plain(plain);
        ASSERT_EQ(mixed_run(db.get(), plain, plain_spill), "");
    }
    // The first transaction wrote to the file before its commit: the cache spilled.
    EXPECT_GT(gathered_spill, 1 << 20);
    EXPECT_GT(plain_spill, 1 << 20);

    const auto mine = state_of(gathered);
    const auto theirs = state_of(plain);
    EXPECT_EQ(mine.integrity, "ok");
    EXPECT_EQ(theirs.integrity, "ok");
    EXPECT_EQ(mine.digest, theirs.digest);
    EXPECT_TRUE(mine.size_is_pages);
    EXPECT_EQ(fs::file_size(gathered), fs::file_size(plain));
    EXPECT_FALSE(fs::exists(dir.path() / "gathered.sqlite3-journal"));
}

// ===================================================================================================
// Reads within a transaction see what it wrote, after the cache spilled it to the file

std::string known_body(int64_t id) {
    std::mt19937_64 rng(static_cast<uint64_t>(id));
    std::string out(500 + static_cast<size_t>(id % 1000), '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// A fresh file and the store's kind of connection to it.
class StorageVfsFile : public ::testing::Test {
protected:
    TempDir dir;
    fs::path file = dir.path() / "store.sqlite3";
    sqlite::Database writer = open_store_db(file);
    sqlite3* db = writer.handle();
};

TEST_F(StorageVfsFile, ReadsSeeWhatTheTransactionWroteAndTheSizeIsRight) {
    ASSERT_EQ(exec(db, "CREATE TABLE r (id INTEGER PRIMARY KEY, body BLOB NOT NULL); BEGIN"), "");
    constexpr int64_t kRows = 5000;  // about 5 MB: more than the cache holds
    for (int64_t id = 1; id <= kRows; ++id) {
        ASSERT_EQ(run(db, "INSERT INTO r (id, body) VALUES (?1, ?2)",
                      [&](sqlite3_stmt* s) {
                          sqlite3_bind_int64(s, 1, id);
                          bind_blob(s, 2, known_body(id));
                      }),
                  "");
    }
    ASSERT_GT(fs::file_size(file), 1u << 20);  // spilled

    // Every page read back within the transaction, most of them from the file.
    EXPECT_EQ(text_of(db, "PRAGMA integrity_check"), "ok");
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT id, body FROM r ORDER BY id", -1, &stmt, nullptr), SQLITE_OK);
    int64_t seen = 0;
    int64_t wrong = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const int64_t id = sqlite3_column_int64(stmt, 0);
        const std::string body(static_cast<const char*>(sqlite3_column_blob(stmt, 1)),
                               static_cast<size_t>(sqlite3_column_bytes(stmt, 1)));
        ++seen;
        if (id != seen || body != known_body(id)) ++wrong;
    }
    EXPECT_EQ(sqlite3_errcode(db), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    EXPECT_EQ(seen, kRows);
    EXPECT_EQ(wrong, 0);
    ASSERT_EQ(exec(db, "COMMIT"), "");

    // The committed size is what the file is, to this connection and to another; a rolled back growth
    // leaves it so.
    const auto committed = fs::file_size(file);
    EXPECT_EQ(std::stoll(text_of(db, "PRAGMA page_count")) * 4096, static_cast<int64_t>(committed));
    ASSERT_EQ(exec(db, "BEGIN; INSERT INTO r (body) SELECT body FROM r WHERE id <= 3000"), "");
    ASSERT_EQ(exec(db, "ROLLBACK"), "");
    EXPECT_EQ(fs::file_size(file), committed);
    EXPECT_EQ(std::stoll(text_of(db, "PRAGMA page_count")) * 4096, static_cast<int64_t>(committed));
    const auto other = state_of(file);
    EXPECT_EQ(other.integrity, "ok");
    EXPECT_TRUE(other.size_is_pages);
    EXPECT_EQ(other.digest, digest(db));
}

// ===================================================================================================
// A process killed mid-transaction leaves the last committed state

struct StopCase {
    std::string name;
    StopPoint at;
    bool committed;  // the state the file must hold afterwards: the transaction's, or the one before it
    bool hot;        // a journal is left that the next connection must roll back
};

// In the child: the big transaction on `file`, stopped where `at` says. Says "committed" once COMMIT
// returned and then waits to be killed; with no stop point it says how many writes it made and exits.
int transaction_child(const fs::path& file, StopPoint at, int report_fd) {
    install_stop_hook(file, at, report_fd);
    auto store = sqlite::Database::open(file.string(), 5000);
    if (!store) {
        say(report_fd, "open failed");
        return 1;
    }
    Workload w(kChangeSeed);
    w.load_keys(store->handle());
    if (const auto e = big_transaction(store->handle(), w); !e.empty()) {
        say(report_fd, "failed: " + e);
        return 1;
    }
    if (at.nth == 0) {
        say(report_fd, "writes " + std::to_string(g_stop.seen[0]) + " " + std::to_string(g_stop.seen[1]) +
                           " " + std::to_string(g_stop.seen[2]));
        return 0;
    }
    say(report_fd, "committed");
    wait_to_be_killed();
}

TEST(StorageVfs, AProcessKilledMidTransactionLosesNothingCommitted) {
    TempDir dir;
    const auto base = dir.path() / "base.sqlite3";
    make_base(base);
    const auto before = state_of(base);
    ASSERT_EQ(before.integrity, "ok");
    const auto after = committed_digest(base, dir.path() / "mirror.sqlite3");
    ASSERT_NE(after, before.digest);

    // How many writes the transaction makes to each file, counted in a child that is not stopped.
    int journal_writes = 0;
    int database_writes = 0;
    {
        const auto probe = dir.path() / "probe.sqlite3";
        fs::copy_file(base, probe);
        Child child([&](int fd) { return transaction_child(probe, {Target::Database, 0}, fd); });
        const auto line = child.report();
        int deleted = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "writes %d %d %d", &journal_writes, &database_writes, &deleted),
                  3)
            << line;
        ASSERT_GT(journal_writes, 2);
        ASSERT_GT(database_writes, 2);  // spills and the commit
        ASSERT_EQ(deleted, 1);
    }

    const std::vector<StopCase> cases{
        {"first write of the journal", {Target::Journal, 1}, false, false},
        {"half of the journal's writes", {Target::Journal, journal_writes / 2}, false, false},
        {"last write of the journal", {Target::Journal, journal_writes}, false, false},
        {"first write of the database (a spill)", {Target::Database, 1}, false, true},
        {"half of the database's writes", {Target::Database, database_writes / 2}, false, true},
        {"last write of the database, before the commit's sync",
         {Target::Database, database_writes},
         false,
         true},
        {"deleting the journal", {Target::JournalDeleted, 1}, false, true},
        {"after COMMIT returned", {Target::Database, -1}, true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir.path() / ("killed-" + std::to_string(n++) + ".sqlite3");
        fs::copy_file(base, file);
        {
            Child child([&](int fd) { return transaction_child(file, c.at, fd); });
            EXPECT_EQ(child.report(), c.committed ? "committed" : "stopped");
            child.kill_now();
        }
        const fs::path journal(file.string() + "-journal");
        if (c.hot) {
            EXPECT_GT(fs::exists(journal) ? fs::file_size(journal) : 0, 0u);
        }
        const std::string& expected = c.committed ? after : before.digest;
        {
            // The store's own connection meets the hot journal first and rolls it back.
            auto store = open_store_db(file);
            const auto seen = state_of(store.handle(), file);
            EXPECT_EQ(seen.integrity, "ok");
            EXPECT_EQ(seen.digest, expected);
        }
        // No hot journal left: none, or an empty one of a transaction that had written nothing.
        EXPECT_TRUE(!fs::exists(journal) || fs::file_size(journal) == 0);
        const auto seen = state_of(file);
        EXPECT_EQ(seen.integrity, "ok");
        EXPECT_EQ(seen.digest, expected);
        EXPECT_TRUE(seen.size_is_pages);
    }
}

// ===================================================================================================
// A file that can grow no further: the failure is reported, never a success, and nothing is lost

// In the child: `transaction` with every file limited to `limit` bytes, as a full disk limits them. Says
// "ok" when every step succeeded; else the limit is lifted, as when room is made on the disk, and the same
// connection, as the store keeps one, looks at the rows and runs the transaction again: says "failed: "
// and the first failure, " | after: " and the digest of what it sees, " | again: " and how the retry went.
int limited_child(const fs::path& file, rlim_t limit, const std::function<std::string(sqlite3*)>& transaction,
                  int report_fd) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit r{limit, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &r) != 0) {
        say(report_fd, "setrlimit failed");
        return 1;
    }
    auto store = sqlite::Database::open(file.string(), 5000);
    if (!store) {
        say(report_fd, "open failed");
        return 1;
    }
    const auto e = transaction(store->handle());
    if (e.empty()) {
        say(report_fd, "ok");
        return 0;
    }
    r.rlim_cur = RLIM_INFINITY;
    if (setrlimit(RLIMIT_FSIZE, &r) != 0) {
        say(report_fd, "setrlimit failed");
        return 1;
    }
    const auto after = digest(store->handle());
    const auto again = transaction(store->handle());
    say(report_fd, "failed: " + e + " | after: " + after + " | again: " + (again.empty() ? "ok" : again));
    return 0;
}

// Rows of one page each, to place a transaction's bytes precisely.
std::string page_rows(sqlite3* db, const char* verb, int first, int count, char fill) {
    for (int id = first; id < first + count; ++id) {
        const std::string sql = std::string(verb) + " INTO p (id, body) VALUES (?1, ?2)";
        auto e = run(db, sql.c_str(), [&](sqlite3_stmt* s) {
            sqlite3_bind_int(s, 1, id);
            bind_blob(s, 2, std::string(3900, fill));
        });
        if (!e.empty()) return e;
    }
    return {};
}

struct LimitCase {
    std::string name;
    fs::path base;
    std::function<int64_t(int64_t)> limit;  // of the base file's size
    std::function<std::string(sqlite3*)> transaction;
};

TEST(StorageVfs, AFileThatCannotGrowFailsTheTransactionAndKeepsTheCommittedState) {
    TempDir dir;
    const auto big = dir.path() / "big.sqlite3";
    make_base(big);
    // A few small rows on page 2, then ten rows of a page each.
    const auto small = dir.path() / "small.sqlite3";
    {
        auto db = open_store_db(small);
        ASSERT_EQ(exec(db.handle(),
                       "CREATE TABLE few (id INTEGER PRIMARY KEY, v INTEGER NOT NULL);"
                       "INSERT INTO few (v) VALUES (1), (2), (3);"
                       "CREATE TABLE p (id INTEGER PRIMARY KEY, body BLOB NOT NULL)"),
                  "");
        ASSERT_EQ(text_of(db.handle(), "SELECT rootpage FROM sqlite_schema WHERE name = 'few'"), "2");
        ASSERT_EQ(page_rows(db.handle(), "INSERT", 1, 10, 'a'), "");
    }
    const auto past = [](int64_t bytes) { return [bytes](int64_t size) { return size + bytes; }; };
    // How much the big transaction grows the file.
    const auto mirror = dir.path() / "mirror.sqlite3";
    (void)committed_digest(big, mirror);
    const auto growth = static_cast<int64_t>(fs::file_size(mirror) - fs::file_size(big));
    ASSERT_GT(growth, 1 << 20);
    const auto big_transaction_of = [](sqlite3* db) {
        Workload w(kChangeSeed);
        w.load_keys(db);
        return big_transaction(db, w);
    };
    const std::vector<LimitCase> cases{
        {"the database's first spill past the limit", big, past(64 << 10), big_transaction_of},
        {"a later spill", big, past(growth / 2), big_transaction_of},
        {"the commit's last pages", big, past(growth - (16 << 10)), big_transaction_of},
        // Pages 1 and 2 change: the database's writes fit under the limit, the journal (a header and both
        // pages' old content, all gathered) does not. Only putting its bytes out, before its sync, fails.
        {"only the journal's gathered bytes", small, [](int64_t) { return 2 * 4096 + 256; },
         [](sqlite3* db) { return exec(db, "BEGIN; UPDATE few SET v = v + 1; COMMIT"); }},
        // New pages appended past the limit, all gathered: only putting them out, at the commit's sync of the
        // database, fails.
        {"only the database's gathered bytes, at its sync", small, past(8192),
         [](sqlite3* db) {
             return steps({[&] { return exec(db, "BEGIN"); },
                           [&] { return page_rows(db, "INSERT", 11, 8, 'c'); },
                           [&] { return exec(db, "COMMIT"); }});
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir.path() / ("limited-" + std::to_string(n++) + ".sqlite3");
        fs::copy_file(c.base, file);
        const auto before = state_of(file);
        // What the transaction makes of the file, through SQLite's own VFS and no limit.
        std::string once;
        {
            const auto mirror = dir.path() / "limit-mirror.sqlite3";
            fs::copy_file(file, mirror, fs::copy_options::overwrite_existing);
            auto db = open_plain(mirror);
            ASSERT_EQ(c.transaction(db.get()), "");
            once = digest(db.get());
        }
        const auto limit = static_cast<rlim_t>(c.limit(static_cast<int64_t>(fs::file_size(file))));
        {
            Child child([&](int fd) { return limited_child(file, limit, c.transaction, fd); });
            const auto line = child.report();
            // A failure, never a success; nothing of it in the file; the same connection carries on.
            EXPECT_TRUE(line.starts_with("failed: ")) << line;
            EXPECT_TRUE(line.ends_with(" | after: " + before.digest + " | again: ok")) << line;
        }
        const auto seen = state_of(file);
        EXPECT_EQ(seen.integrity, "ok");
        EXPECT_EQ(seen.digest, once);
        // A new connection commits too.
        auto store = open_store_db(file);
        EXPECT_EQ(exec(store.handle(), "BEGIN; CREATE TABLE later (x); INSERT INTO later VALUES (1); COMMIT"),
                  "");
        EXPECT_EQ(state_of(store.handle(), file).integrity, "ok");
    }
}

// ===================================================================================================
// Another connection, in this process or another, sees everything committed while the writer holds no
// transaction

TEST(StorageVfs, OtherConnectionsAndProcessesSeeWhatWasCommitted) {
    // The store syncs; a connection that does not leaves its last writes to the unlock.
    for (const char* synchronous : {"FULL", "OFF"}) {
        SCOPED_TRACE(synchronous);
        TempDir dir;
        const auto file = dir.path() / "shared.sqlite3";
        auto writer = open_store_db(file);
        sqlite3* db = writer.handle();
        Workload w(kBaseSeed);
        ASSERT_EQ(steps({[&] { return exec(db, std::string("PRAGMA synchronous = ") + synchronous); },
                         [&] { return exec(db, kSchema); }, [&] { return exec(db, "BEGIN"); },
                         [&] { return w.insert(db, 3000); }, [&] { return exec(db, "COMMIT"); },
                         // Small transactions of their own, a page or two each.
                         [&] { return w.update(db, 5); }, [&] { return w.insert(db, 3); },
                         [&] { return w.remove(db, 2); }}),
                  "");
        ASSERT_FALSE(writer.in_transaction());
        // What the writer itself reads comes after what the others read: its reads put its bytes out.
        std::string expected;
        {
            const auto plain = state_of(file);
            EXPECT_EQ(plain.integrity, "ok");
            auto other_store = open_store_db(file);
            const auto store_seen = state_of(other_store.handle(), file);
            EXPECT_EQ(store_seen.integrity, "ok");
            Child child([&](int fd) {
                auto other = open_plain(file);
                say(fd, text_of(other.get(), "PRAGMA integrity_check") + " " + digest(other.get()));
                return 0;
            });
            const auto process_seen = child.report();
            expected = digest(db);
            EXPECT_EQ(plain.digest, expected);
            EXPECT_EQ(store_seen.digest, expected);
            EXPECT_EQ(process_seen, "ok " + expected);
        }
    }
}

// ===================================================================================================
// WAL, when someone turns it on

TEST(StorageVfs, WalWorksThroughTheVfs) {
    TempDir dir;
    const auto file = dir.path() / "wal.sqlite3";
    std::string expected;
    {
        auto store = open_store_db(file);
        sqlite3* db = store.handle();
        ASSERT_EQ(text_of(db, "PRAGMA journal_mode = WAL"), "wal");
        Workload w(kBaseSeed);
        ASSERT_EQ(steps({[&] { return exec(db, kSchema); }, [&] { return exec(db, "BEGIN"); },
                         [&] { return w.insert(db, 3000); }, [&] { return exec(db, "COMMIT"); },
                         [&] { return exec(db, "PRAGMA wal_checkpoint(TRUNCATE)"); },
                         [&] { return exec(db, "BEGIN"); }, [&] { return w.update(db, 1000); },
                         [&] { return w.remove(db, 500); }, [&] { return exec(db, "COMMIT"); }}),
                  "");
        EXPECT_EQ(text_of(db, "PRAGMA integrity_check"), "ok");
        expected = digest(db);
    }
    for (int reopen = 0; reopen < 2; ++reopen) {
        SCOPED_TRACE(reopen == 0 ? "through the store's VFS" : "through SQLite's own");
        const auto seen = reopen == 0 ? [&] {
            auto store = open_store_db(file);
            return state_of(store.handle(), file);
        }()
                                      : state_of(file);
        EXPECT_EQ(seen.integrity, "ok");
        EXPECT_EQ(seen.digest, expected);
    }
}

// A checkpoint that a reader holds back copies only part of the WAL into the database and tells every
// reader that this part is now the database's: a reader that comes after reads those pages from the file.
TEST_F(StorageVfsFile, WalPagesAPartialCheckpointCopiedAreInTheFileForTheNextReader) {
    ASSERT_EQ(text_of(db, "PRAGMA journal_mode = WAL"), "wal");
    Workload w(kBaseSeed);
    ASSERT_EQ(steps({[&] { return exec(db, "PRAGMA wal_autocheckpoint = 0"); },
                     [&] { return exec(db, kSchema); }, [&] { return exec(db, "BEGIN"); },
                     [&] { return w.insert(db, 600); }, [&] { return exec(db, "COMMIT"); }}),
              "");
    auto holder = open_store_db(file);
    ASSERT_EQ(exec(holder.handle(), "BEGIN"), "");
    ASSERT_NE(text_of(holder.handle(), "SELECT count(*) FROM item"), "0");
    ASSERT_EQ(w.update(db, 20), "");
    const auto expected = digest(db);
    // Copies what the holder reads, not the updates after it.
    int busy = -1;
    int frames = 0;
    int copied = 0;
    const auto checkpoint = text_of(db, "PRAGMA wal_checkpoint(PASSIVE)");
    ASSERT_EQ(std::sscanf(checkpoint.c_str(), "%d|%d|%d", &busy, &frames, &copied), 3) << checkpoint;
    ASSERT_GT(copied, 0);
    ASSERT_LT(copied, frames);
    ASSERT_EQ(exec(holder.handle(), "COMMIT"), "");

    const auto seen = state_of(file);
    EXPECT_EQ(seen.integrity, "ok");
    EXPECT_EQ(seen.digest, expected);
}

}  // namespace
}  // namespace pellora::core::vfs_test
