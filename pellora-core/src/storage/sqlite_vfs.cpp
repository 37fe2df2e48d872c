#include "storage/sqlite_vfs.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include <sqlite3.h>

namespace pellora::core::sqlite {

namespace {

// SQLite writes its files a page, or a piece of one, at a time: the rollback journal as three writes for
// each page a transaction changes first (its number, its old content, a checksum), the database as one
// write for each page it changed, in page order, when it commits or makes room in its cache. Here the
// writes that continue one another are gathered and reach the file as one write, before anything reads
// the file, maps it, asks its size, truncates, syncs, unlocks or closes it, and before any write that does
// not continue them. SQLite gives a write no promise before the sync that follows it, so a crash loses
// nothing that the file was sure to hold; the order in which the bytes reach the file is kept, and every
// sync still syncs all that was written before it. A gathered write that fails is the failure of the call
// that put it out, and of the file's next sync as well: SQLite never takes a sync for done over bytes that
// did not reach the file (SQLite's writes of a transaction are followed by a sync unless the connection
// syncs nothing, which the store never asks). Such a connection (synchronous OFF) is not served safely:
// nothing puts the journal's last bytes out before the database is written, so a process killed then
// could leave a journal short of what the rollback needs. The other files (temporary ones, a WAL) are the
// underlying VFS's own.
//
// A database in WAL mode (one whose shared memory is mapped) is written through, each write as it comes:
// a checkpoint that a reader holds back copies part of the WAL into the database and, with no sync and no
// call on the file after, tells every other connection that those pages are now the database's, so they
// read them from the file at once. Gathered, they would still be in this connection's memory.
//
// At most this many bytes are gathered: SQLite's unix VFS writes no more than 128 KiB in one call.
constexpr int kGatherBytes = 64 * 1024;

struct GatheringFile {
    sqlite3_file base;      // what SQLite holds: its methods are those below
    sqlite3_file* real;     // the file of the VFS underneath, in the same allocation after this one
    unsigned char* gathered;
    sqlite3_int64 start;    // where the gathered bytes go in the file
    int length;             // how many are gathered
    int failed;             // the failure of a gathered write since the last sync, SQLITE_OK if none
    bool wal;               // its WAL's shared memory is mapped: written through
};

sqlite3_vfs g_vfs;
sqlite3_vfs* g_under = nullptr;

GatheringFile* gathering(sqlite3_file* f) { return reinterpret_cast<GatheringFile*>(f); }

int put_out(GatheringFile* f) {
    if (f->length == 0) return SQLITE_OK;
    const int rc = f->real->pMethods->xWrite(f->real, f->gathered, f->length, f->start);
    f->length = 0;
    if (rc != SQLITE_OK && f->failed == SQLITE_OK) f->failed = rc;
    return rc;
}

int g_close(sqlite3_file* file) {
    auto* f = gathering(file);
    const int written = put_out(f);
    const int closed = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
    sqlite3_free(f->gathered);
    f->gathered = nullptr;
    return written != SQLITE_OK ? written : closed;
}

int g_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
    auto* f = gathering(file);
    if (int rc = put_out(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xRead(f->real, out, amount, offset);
}

int g_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    auto* f = gathering(file);
    if (f->wal) {
        if (int rc = put_out(f); rc != SQLITE_OK) return rc;
        return f->real->pMethods->xWrite(f->real, data, amount, offset);
    }
    const bool continues = f->length > 0 && offset == f->start + f->length;
    if (continues && f->length + amount <= kGatherBytes) {
        std::memcpy(f->gathered + f->length, data, static_cast<size_t>(amount));
        f->length += amount;
        return SQLITE_OK;
    }
    if (int rc = put_out(f); rc != SQLITE_OK) return rc;
    if (amount >= kGatherBytes) return f->real->pMethods->xWrite(f->real, data, amount, offset);
    std::memcpy(f->gathered, data, static_cast<size_t>(amount));
    f->start = offset;
    f->length = amount;
    return SQLITE_OK;
}

int g_truncate(sqlite3_file* file, sqlite3_int64 size) {
    auto* f = gathering(file);
    if (int rc = put_out(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xTruncate(f->real, size);
}

int g_sync(sqlite3_file* file, int flags) {
    auto* f = gathering(file);
    (void)put_out(f);
    if (const int failed = std::exchange(f->failed, SQLITE_OK); failed != SQLITE_OK) return failed;
    return f->real->pMethods->xSync(f->real, flags);
}

int g_file_size(sqlite3_file* file, sqlite3_int64* size) {
    auto* f = gathering(file);
    if (int rc = put_out(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xFileSize(f->real, size);
}

int g_lock(sqlite3_file* file, int level) {
    auto* f = gathering(file);
    return f->real->pMethods->xLock(f->real, level);
}

int g_unlock(sqlite3_file* file, int level) {
    auto* f = gathering(file);
    // Giving the file up ends the transaction a failed write was part of: its commit's sync reported the
    // failure, or it was rolled back (or is left to the hot journal). The next transaction starts clean, or
    // the sync of the rollback of that journal would fail again over bytes nothing needs any more.
    if (level == SQLITE_LOCK_NONE) f->failed = SQLITE_OK;
    // The lock is given up all the same: SQLite takes it for given up whatever this answers.
    const int written = put_out(f);
    const int unlocked = f->real->pMethods->xUnlock(f->real, level);
    return written != SQLITE_OK ? written : unlocked;
}

int g_check_reserved(sqlite3_file* file, int* out) {
    auto* f = gathering(file);
    return f->real->pMethods->xCheckReservedLock(f->real, out);
}

// Not one file control reads or writes what the file holds; some are hints whose answer SQLite drops, so
// nothing is put out here, where a failure could go unseen.
int g_file_control(sqlite3_file* file, int op, void* arg) {
    auto* f = gathering(file);
    return f->real->pMethods->xFileControl(f->real, op, arg);
}

int g_sector_size(sqlite3_file* file) {
    auto* f = gathering(file);
    return f->real->pMethods->xSectorSize(f->real);
}

int g_device(sqlite3_file* file) {
    auto* f = gathering(file);
    return f->real->pMethods->xDeviceCharacteristics(f->real);
}

// The shared memory of a WAL, and the mapped pages, as the file underneath has them.
int g_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    auto* f = gathering(file);
    f->wal = true;
    return f->real->pMethods->xShmMap(f->real, region, size, extend, out);
}

int g_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    auto* f = gathering(file);
    return f->real->pMethods->xShmLock(f->real, offset, n, flags);
}

void g_shm_barrier(sqlite3_file* file) {
    auto* f = gathering(file);
    f->real->pMethods->xShmBarrier(f->real);
}

int g_shm_unmap(sqlite3_file* file, int remove) {
    auto* f = gathering(file);
    f->wal = false;
    return f->real->pMethods->xShmUnmap(f->real, remove);
}

int g_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    auto* f = gathering(file);
    *out = nullptr;
    if (int rc = put_out(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xFetch(f->real, offset, amount, out);
}

int g_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    auto* f = gathering(file);
    return f->real->pMethods->xUnfetch(f->real, offset, page);
}

// A journal is read and written only; a database also has what the file underneath has beside (its
// methods of version 3: shared memory and mapped pages).
const sqlite3_io_methods kPlainMethods = {
    1,       g_close,          g_read,         g_write,       g_truncate, g_sync,  g_file_size, g_lock,
    g_unlock, g_check_reserved, g_file_control, g_sector_size, g_device,  nullptr, nullptr,     nullptr,
    nullptr,  nullptr,          nullptr,
};
const sqlite3_io_methods kDatabaseMethods = {
    3,        g_close,          g_read,         g_write,       g_truncate, g_sync,      g_file_size,
    g_lock,   g_unlock,         g_check_reserved, g_file_control, g_sector_size, g_device, g_shm_map,
    g_shm_lock, g_shm_barrier, g_shm_unmap,    g_fetch,       g_unfetch,
};

int g_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    // Every other file is the underlying VFS's own, in the same place.
    const bool journal = (flags & SQLITE_OPEN_MAIN_JOURNAL) != 0;
    if (!journal && !(flags & SQLITE_OPEN_MAIN_DB)) return g_under->xOpen(g_under, name, file, flags, out_flags);
    auto* f = gathering(file);
    std::memset(f, 0, sizeof *f);
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->gathered = static_cast<unsigned char*>(sqlite3_malloc(kGatherBytes));
    if (!f->gathered) return SQLITE_NOMEM;
    const int rc = g_under->xOpen(g_under, name, f->real, flags, out_flags);
    if (rc != SQLITE_OK) {
        if (f->real->pMethods) f->real->pMethods->xClose(f->real);
        sqlite3_free(f->gathered);
        f->gathered = nullptr;
        return rc;
    }
    // A database file underneath without shared memory or mapped pages is read and written only, as a
    // journal is.
    f->base.pMethods = journal || f->real->pMethods->iVersion < 3 ? &kPlainMethods : &kDatabaseMethods;
    return SQLITE_OK;
}

}  // namespace

const char* gathering_vfs_name() {
    static std::once_flag once;
    static bool registered = false;
    std::call_once(once, [] {
        g_under = sqlite3_vfs_find(nullptr);
        if (!g_under) return;
        g_vfs = *g_under;
        g_vfs.iVersion = std::min(g_under->iVersion, 3);
        g_vfs.szOsFile = static_cast<int>(sizeof(GatheringFile)) + g_under->szOsFile;
        g_vfs.pNext = nullptr;
        g_vfs.zName = "pellora-gathering";
        g_vfs.xOpen = g_open;
        registered = sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
    });
    return registered ? "pellora-gathering" : nullptr;
}

}  // namespace pellora::core::sqlite
