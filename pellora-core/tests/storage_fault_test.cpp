// The store on a file whose writes fail or whose process dies mid-batch: a write of the rollback journal
// or of the database that fails (a full disk, an I/O error, a write cut short), and a process killed at a
// chosen write, each leave a file that passes its integrity check and holds exactly what was committed; the
// failed batch is reported as failed, and the same connection goes on once room is made.
//
// The faults are put in by a shim of the test's own, registered as SQLite's default VFS for the length of
// a test: it passes every call on to the VFS that was the default and fails (or stops at) the n-th write
// of the database or of its journal. Killed processes are forked: a child opens the file itself, reports on
// a pipe, and is killed without running the test program's teardown.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "storage_test_support.hpp"

namespace pellora::core::fault_test {
namespace {

namespace fs = std::filesystem;
using storage_test::TempDir;

// ---------------------------------------------------------------------------------------------------
// The shim

enum class Target { Database, Journal };
enum class Fault { Full, IoError, ShortWrite, Stop };

struct Armed {
    Target target = Target::Database;
    int nth = 0;  // 0: nothing armed
    Fault fault = Fault::Full;
};

struct ShimState {
    sqlite3_vfs* under = nullptr;
    Armed armed;
    int writes[2] = {};  // per target, since the counts were last reset
    bool fired = false;
    int report_fd = -1;  // where a stopped child says so
};
ShimState g_shim;

struct ShimFile {
    sqlite3_file base;
    sqlite3_file* real;  // the underlying VFS's file, in the same allocation after this one
    bool counted;
    Target target;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

void say(int fd, const std::string& line) {
    const std::string text = line + "\n";
    for (size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

[[noreturn]] void wait_to_be_killed() {
    for (;;) pause();
}

int shim_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    auto* f = reinterpret_cast<ShimFile*>(file);
    sqlite3_file* real = f->real;
    if (f->counted) {
        const int n = ++g_shim.writes[static_cast<int>(f->target)];
        const Armed& a = g_shim.armed;
        if (a.nth != 0 && a.target == f->target && a.nth == n && !g_shim.fired) {
            g_shim.fired = true;
            switch (a.fault) {
                case Fault::Full: return SQLITE_FULL;
                case Fault::IoError: return SQLITE_IOERR_WRITE;
                case Fault::ShortWrite:
                    // Half the bytes reach the file, as when the disk fills during the call; SQLite's unix
                    // VFS reports such a write as a full disk.
                    (void)real->pMethods->xWrite(real, data, amount / 2, offset);
                    return SQLITE_FULL;
                case Fault::Stop:
                    say(g_shim.report_fd, "stopped");
                    wait_to_be_killed();
            }
        }
    }
    return real->pMethods->xWrite(real, data, amount, offset);
}

int shim_close(sqlite3_file* f) {
    sqlite3_file* real = real_of(f);
    return real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
}
int shim_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
    return real_of(f)->pMethods->xRead(real_of(f), out, amount, offset);
}
int shim_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); }
int shim_sync(sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }
int shim_file_size(sqlite3_file* f, sqlite3_int64* size) {
    return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int shim_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int shim_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int shim_check_reserved(sqlite3_file* f, int* out) {
    return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int shim_file_control(sqlite3_file* f, int op, void* arg) {
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int shim_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int shim_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }

// Version 1 only: no shared memory and no mapped pages, so SQLite reads and writes every page through the
// calls above (the store keeps a rollback journal).
constexpr sqlite3_io_methods kShimMethods = {
    1,          shim_close,       shim_read,          shim_write,          shim_truncate, shim_sync,
    shim_file_size, shim_lock,    shim_unlock,        shim_check_reserved, shim_file_control,
    shim_sector_size, shim_device, nullptr,           nullptr,             nullptr,       nullptr,
    nullptr,    nullptr};

int shim_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* f = reinterpret_cast<ShimFile*>(file);
    std::memset(f, 0, sizeof *f);
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->counted = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL)) != 0;
    f->target = (flags & SQLITE_OPEN_MAIN_JOURNAL) ? Target::Journal : Target::Database;
    const int rc = g_shim.under->xOpen(g_shim.under, name, f->real, flags, out_flags);
    if (rc != SQLITE_OK) {
        if (f->real->pMethods) f->real->pMethods->xClose(f->real);
        return rc;
    }
    f->base.pMethods = &kShimMethods;
    return SQLITE_OK;
}

sqlite3_vfs g_shim_vfs;

// The shim is the default VFS while one lives; the default before it comes back after.
class ShimAsDefault {
public:
    ShimAsDefault() {
        g_shim = ShimState{};
        g_shim.under = sqlite3_vfs_find(nullptr);
        if (!g_shim.under) throw std::runtime_error("no default VFS");
        g_shim_vfs = *g_shim.under;
        g_shim_vfs.iVersion = std::min(g_shim.under->iVersion, 3);
        g_shim_vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_shim.under->szOsFile;
        g_shim_vfs.pNext = nullptr;
        g_shim_vfs.zName = "pellora-test-fault-shim";
        g_shim_vfs.xOpen = shim_open;
        if (sqlite3_vfs_register(&g_shim_vfs, 1) != SQLITE_OK) throw std::runtime_error("shim not registered");
    }
    ~ShimAsDefault() {
        sqlite3_vfs_register(g_shim.under, 1);
        sqlite3_vfs_unregister(&g_shim_vfs);
    }
    ShimAsDefault(const ShimAsDefault&) = delete;
    ShimAsDefault& operator=(const ShimAsDefault&) = delete;
};

void arm(Armed a) {
    g_shim.armed = a;
    g_shim.writes[0] = g_shim.writes[1] = 0;
    g_shim.fired = false;
}

// ---------------------------------------------------------------------------------------------------
// The batches: what a sync round writes, new mail and the decisions of mail stored before

constexpr int kBaseMails = 60;

MailEvent mail_of(int n) {
    auto e = storage_test::mail("m" + std::to_string(n), "mb", std::to_string(n), "<" + std::to_string(n) + "@x>",
                                storage_test::ts("2025-03-01T08:00:00Z").add_seconds(int64_t(n) * 60).value(),
                                "Subject " + std::to_string(n) + " 主题", "s" + std::to_string(n % 17) + "@x.org");
    e.body_preview = "preview of " + std::to_string(n);
    e.body_text = std::string(600 + (n * 37) % 900, static_cast<char>('a' + n % 26)) + " 正文";
    return e;
}

// Mail `first`..`first + count - 1` stored, and mail stored before given decisions, in one batch.
CoreResult<void> round_batch(SqliteStorage& store, int first, int count) {
    return store.write_batch([&]() -> CoreResult<void> {
        std::vector<MailEvent> fresh;
        for (int n = first; n < first + count; ++n) fresh.push_back(mail_of(n));
        if (auto r = store.insert_mail_events(fresh); !r) return r;
        for (int n = first % kBaseMails; n < kBaseMails; n += 6) {
            auto e = mail_of(n);
            e.mark_decision(n % 8 == 0 ? MailDecision::Important : MailDecision::Ignored, "rule " + std::to_string(first),
                            PrivacyLevel::S3MailHeader);
            if (auto r = store.update_mail_event_keeping_bodies(e); !r) return r;
        }
        return {};
    });
}

CoreResult<void> first_round(SqliteStorage& store) { return round_batch(store, 1000, 16); }
CoreResult<void> second_round(SqliteStorage& store) { return round_batch(store, 2000, 8); }

// ---------------------------------------------------------------------------------------------------
// What the file holds

struct Seen {
    std::string integrity;
    std::string contents;
};

// The first row of the integrity check ("ok" when the file is sound), or "error: " and what failed.
std::string integrity_of(sqlite::Database& db) {
    return storage_test::first_value_of(db, "PRAGMA integrity_check", "<none>");
}

// Both through one plain connection: each connection reads the whole schema anew.
Seen seen_in(const fs::path& file) {
    auto db = sqlite::Database::open(file.string(), 5000);
    if (!db) return {"error: " + db.error().message(), ""};
    std::string integrity = integrity_of(*db);
    return {std::move(integrity), storage_test::every_row(*db)};
}

// Both through the connection of a store just opened on the file, as the next start sees it.
Seen seen_by(SqliteStorage& store) {
    Seen out;
    auto contents = SqliteStorageTestAccess::read_on_connection(store, [&](sqlite::Database& db) {
        out.integrity = integrity_of(db);
        return storage_test::every_row(db);
    });
    out.contents = contents ? *contents : "error: " + contents.error().display();
    return out;
}

// ---------------------------------------------------------------------------------------------------
// The files: a base of mail committed, and what each batch makes of it with nothing failing. No test
// changes them (each breaks a copy of the base), so the suite makes them once.

// Where the suite's files are made: a memory file system, where syncs cost nothing, when there is one.
fs::path fault_test_folder() { return fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path(); }
// The time every store of the suite sees.
Timestamp fault_test_now() { return storage_test::ts("2025-03-02T08:30:00Z"); }

class StorageFault : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ShimAsDefault suite_shim;
        time::ScopedClock suite_clock{std::make_shared<FakeClock>(fault_test_now())};
        suite_dir = std::make_unique<TempDir>(fault_test_folder());
        base = suite_dir->path() / "base.sqlite3";
        {
            auto store = storage_test::open_store(base);
            std::vector<MailEvent> mails;
            for (int n = 0; n < kBaseMails; ++n) mails.push_back(mail_of(n));
            ASSERT_TRUE(store->insert_mail_events(mails));
        }
        before = expected_after({});
        after_first = expected_after({first_round});
        after_second = expected_after({second_round});
        after_both = expected_after({first_round, second_round});
        ASSERT_NE(before, after_second);
        ASSERT_NE(after_second, after_both);
    }
    static void TearDownTestSuite() { suite_dir.reset(); }
    void SetUp() override {
        // The files the suite could not make fail every test.
        ASSERT_FALSE(before.empty() || after_first.empty() || after_second.empty() || after_both.empty());
    }

    // The contents of a copy of the base once `rounds` committed, with no fault.
    static std::string expected_after(std::initializer_list<CoreResult<void> (*)(SqliteStorage&)> rounds) {
        const auto file = suite_dir->path() / "mirror.sqlite3";
        fs::copy_file(base, file, fs::copy_options::overwrite_existing);
        {
            auto store = storage_test::open_store(file);
            for (auto round : rounds)
                if (auto r = round(*store); !r) throw std::runtime_error(r.error().display());
        }
        auto s = seen_in(file);
        if (s.integrity != "ok") throw std::runtime_error("mirror: " + s.integrity);
        return s.contents;
    }

    // How many writes the first batch makes to the journal and to the database, with nothing failing;
    // more than two of each, so that a fault can fall at the first, the last and one between.
    std::pair<int, int> first_round_writes() {
        auto store = storage_test::open_store(fresh_copy());
        arm({});
        EXPECT_TRUE(first_round(*store));
        const std::pair writes{g_shim.writes[static_cast<int>(Target::Journal)],
                               g_shim.writes[static_cast<int>(Target::Database)]};
        EXPECT_GT(writes.first, 2);
        EXPECT_GT(writes.second, 2);
        return writes;
    }

    // A copy of the base to break.
    fs::path fresh_copy() {
        const auto file = dir.path() / ("run-" + std::to_string(runs++) + ".sqlite3");
        fs::copy_file(base, file);
        return file;
    }

    static inline std::unique_ptr<TempDir> suite_dir;
    static inline fs::path base;
    static inline std::string before, after_first, after_second, after_both;

    ShimAsDefault shim;
    TempDir dir{fault_test_folder()};
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(fault_test_now());
    time::ScopedClock clock_guard{clock};
    int runs = 0;
};

// ---------------------------------------------------------------------------------------------------
// A write that fails

const char* fault_name(Fault f) {
    switch (f) {
        case Fault::Full: return "full disk";
        case Fault::IoError: return "I/O error";
        case Fault::ShortWrite: return "short write";
        case Fault::Stop: return "stop";
    }
    return "";
}

TEST_F(StorageFault, AFailedWriteFailsTheBatchAndTheSameConnectionGoesOnOnceRoomIsMade) {
    const auto [journal_writes, database_writes] = first_round_writes();
    ASSERT_FALSE(HasFailure());

    int total = 0;
    int corrupt = 0;
    std::vector<std::string> faults;
    for (Fault fault : {Fault::Full, Fault::IoError, Fault::ShortWrite})
        for (auto [target, writes] : {std::pair{Target::Journal, journal_writes}, {Target::Database, database_writes}})
            for (int nth = 1; nth <= writes; ++nth) {
                ++total;
                const std::string run = std::string(fault_name(fault)) + " at " +
                                        (target == Target::Journal ? "journal" : "database") + " write " +
                                        std::to_string(nth);
                const auto file = fresh_copy();
                std::string wrong;
                bool broken = false;
                {
                    auto store = storage_test::open_store(file);
                    arm({target, nth, fault});
                    const auto first = first_round(*store);
                    const bool fired = g_shim.fired;
                    arm({});  // room is made
                    if (fired && first) wrong += " the failed batch was reported as done;";
                    if (!fired && !first) wrong += " a batch failed with nothing failing: " + first.error().display() + ";";
                    const auto second = second_round(*store);
                    if (!second) wrong += " the next batch failed: " + second.error().display() + ";";
                    const std::string& expected = first ? after_both : after_second;
                    store.reset();
                    auto reopened = SqliteStorage::open(file);
                    if (!reopened) {
                        broken = true;
                        wrong += " reopening failed: " + reopened.error().display() + ";";
                    } else {
                        const auto again = seen_by(**reopened);
                        reopened->reset();
                        if (again.integrity != "ok") broken = true, wrong += " integrity after reopening: " + again.integrity + ";";
                        if (again.contents != expected) wrong += " not the committed state after reopening;";
                    }
                }
                corrupt += broken;
                if (!wrong.empty()) faults.push_back(run + ":" + wrong);
                fs::remove(file);
            }
    std::string shown;
    for (size_t i = 0; i < faults.size() && i < 10; ++i) shown += faults[i] + "\n";
    EXPECT_EQ(corrupt, 0) << "of " << total << " runs";
    EXPECT_TRUE(faults.empty()) << faults.size() << " of " << total << " runs went wrong, the first:\n" << shown;
    std::printf("%d fault runs (%d journal and %d database writes a batch), %d left a corrupt file\n", total,
                journal_writes, database_writes, corrupt);
}

// ---------------------------------------------------------------------------------------------------
// A process killed mid-batch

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

struct KillCase {
    std::string name;
    Armed at;      // nth 0: killed once the batch was committed
    bool committed;
};

TEST_F(StorageFault, AProcessKilledMidBatchLeavesTheCommittedStateAndTheStoreGoesOn) {
    const auto [journal_writes, database_writes] = first_round_writes();
    ASSERT_FALSE(HasFailure());
    const std::vector<KillCase> cases{
        {"first write of the journal", {Target::Journal, 1, Fault::Stop}, false},
        {"half of the journal's writes", {Target::Journal, journal_writes / 2, Fault::Stop}, false},
        {"last write of the journal", {Target::Journal, journal_writes, Fault::Stop}, false},
        {"first write of the database", {Target::Database, 1, Fault::Stop}, false},
        {"half of the database's writes", {Target::Database, database_writes / 2, Fault::Stop}, false},
        {"last write of the database", {Target::Database, database_writes, Fault::Stop}, false},
        {"after the batch was committed", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = fresh_copy();
        {
            Child child([&](int fd) {
                g_shim.report_fd = fd;
                auto store = SqliteStorage::open(file);
                if (!store) return 1;
                arm(c.at);
                auto r = first_round(**store);
                say(fd, r ? "committed" : "failed: " + r.error().display());
                wait_to_be_killed();
            });
            EXPECT_EQ(child.report(), c.committed ? "committed" : "stopped");
            child.kill_now();
        }
        auto store = storage_test::open_store(file);
        const auto seen = seen_in(file);
        EXPECT_EQ(seen.integrity, "ok");
        EXPECT_TRUE(seen.contents == (c.committed ? after_first : before));
        if (c.committed) continue;
        ASSERT_TRUE(second_round(*store));
        store.reset();
        const auto again = seen_in(file);
        EXPECT_EQ(again.integrity, "ok");
        EXPECT_TRUE(again.contents == after_second);
    }
}

}  // namespace
}  // namespace pellora::core::fault_test
