// A thin VFS over the default one that writes a write-ahead log's appends in
// fewer system calls. SQLite writes every log frame as two writes (its
// 24-byte header, then the page); on a machine where a system call is dear,
// those calls are a large part of a writer's time. Here contiguous writes to
// a log are gathered in a bounded buffer and handed to the default VFS as one.
//
// What makes it safe: the file under the buffer only ever lags behind what
// the default VFS would have written, and it catches up before anyone can
// look. Every call on the log other than a write flushes first (a read, a
// sync, a size, a truncate, a file control, a close), so this connection
// reads its own frames. Other connections and processes read only frames a
// commit has published in the shared-memory index, and SQLite publishes a
// commit right after writing its commit frame's page with no call on the log
// in between: so the write of a commit frame's page flushes the buffer, and
// a commit frame's header that is not the next append goes out at once. A
// failed flush is reported by the call that made it, with the default VFS's
// own code (SQLITE_FULL for a full disk), and the transaction fails as it
// would have.
#include <sqlite3.h>

#include <cstddef>
#include <cstring>
#include <mutex>

#include "core/base/sql/sql.h"

namespace strovia::sql {
namespace {

// The most the default VFS writes in one call (it masks a larger count to
// these bits): seven frames of 16 KiB pages.
constexpr size_t kGatherBytes = 0x1ffff;
constexpr int kFrameHeaderBytes = 24;

sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs;

struct LogFile {
  sqlite3_file file;   // pMethods: kLogMethods
  sqlite3_file* real;  // the default VFS's file, in the same allocation
  char* buf;
  size_t len;
  sqlite3_int64 start;  // file offset of buf[0]
  // A commit frame's header is in the buffer: its page comes next, and the
  // commit is published right after it.
  bool commit_page_next;
};

// The default VFS's file starts at this offset in our allocation.
constexpr size_t kRealOffset = (sizeof(LogFile) + 15) & ~size_t{15};

LogFile* Log(sqlite3_file* f) { return reinterpret_cast<LogFile*>(f); }

int Flush(LogFile* f) {
  f->commit_page_next = false;
  if (f->len == 0) return SQLITE_OK;
  const int n = static_cast<int>(f->len);
  f->len = 0;
  return f->real->pMethods->xWrite(f->real, f->buf, n, f->start);
}

bool IsCommitHeader(const void* data, int n) {
  if (n != kFrameHeaderBytes) return false;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  return (p[4] | p[5] | p[6] | p[7]) != 0;  // "database size after commit"
}

int LogClose(sqlite3_file* pf) {
  LogFile* f = Log(pf);
  // Only frames of a transaction that never committed can be left here;
  // written anyway, as the default VFS would have.
  (void)Flush(f);
  int rc = f->real->pMethods->xClose(f->real);
  sqlite3_free(f->buf);
  f->buf = nullptr;
  return rc;
}

int LogRead(sqlite3_file* pf, void* out, int n, sqlite3_int64 off) {
  LogFile* f = Log(pf);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xRead(f->real, out, n, off);
}

int LogWrite(sqlite3_file* pf, const void* data, int n, sqlite3_int64 off) {
  LogFile* f = Log(pf);
  const size_t size = static_cast<size_t>(n);
  const bool follows = f->len > 0 && off == f->start + static_cast<sqlite3_int64>(f->len);
  if (f->commit_page_next) {
    // The commit frame's page: it goes out with everything before it, now.
    if (follows && f->len + size <= kGatherBytes) {
      std::memcpy(f->buf + f->len, data, size);
      f->len += size;
      return Flush(f);
    }
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xWrite(f->real, data, n, off);
  }
  const bool commit = IsCommitHeader(data, n);
  if (commit && !follows) {
    // Not the next append (a checksum rewrite, or a log just read): nothing
    // may follow before the commit is published.
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
    if (int rc = f->real->pMethods->xWrite(f->real, data, n, off); rc != SQLITE_OK) return rc;
    f->commit_page_next = true;
    return SQLITE_OK;
  }
  if (f->len > 0 && (!follows || f->len + size > kGatherBytes)) {
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  }
  if (size > kGatherBytes) return f->real->pMethods->xWrite(f->real, data, n, off);
  if (f->buf == nullptr) {
    f->buf = static_cast<char*>(sqlite3_malloc64(kGatherBytes));
    if (f->buf == nullptr) return f->real->pMethods->xWrite(f->real, data, n, off);
  }
  if (f->len == 0) f->start = off;
  std::memcpy(f->buf + f->len, data, size);
  f->len += size;
  f->commit_page_next = commit;
  return SQLITE_OK;
}

int LogTruncate(sqlite3_file* pf, sqlite3_int64 size) {
  LogFile* f = Log(pf);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xTruncate(f->real, size);
}

int LogSync(sqlite3_file* pf, int flags) {
  LogFile* f = Log(pf);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xSync(f->real, flags);
}

int LogFileSize(sqlite3_file* pf, sqlite3_int64* size) {
  LogFile* f = Log(pf);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileSize(f->real, size);
}

int LogLock(sqlite3_file* pf, int level) {
  LogFile* f = Log(pf);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xLock(f->real, level);
}

int LogUnlock(sqlite3_file* pf, int level) {
  LogFile* f = Log(pf);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xUnlock(f->real, level);
}

int LogCheckReservedLock(sqlite3_file* pf, int* out) {
  LogFile* f = Log(pf);
  return f->real->pMethods->xCheckReservedLock(f->real, out);
}

int LogFileControl(sqlite3_file* pf, int op, void* arg) {
  LogFile* f = Log(pf);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileControl(f->real, op, arg);
}

int LogSectorSize(sqlite3_file* pf) {
  LogFile* f = Log(pf);
  return f->real->pMethods->xSectorSize(f->real);
}

int LogDeviceCharacteristics(sqlite3_file* pf) {
  LogFile* f = Log(pf);
  return f->real->pMethods->xDeviceCharacteristics(f->real);
}

// A log has no shared memory and is never mapped; these only pass on.
int LogShmMap(sqlite3_file* pf, int region, int size, int extend, void volatile** out) {
  LogFile* f = Log(pf);
  if (f->real->pMethods->iVersion < 2) return SQLITE_IOERR_SHMMAP;
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xShmMap(f->real, region, size, extend, out);
}

int LogShmLock(sqlite3_file* pf, int offset, int n, int flags) {
  LogFile* f = Log(pf);
  if (f->real->pMethods->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xShmLock(f->real, offset, n, flags);
}

void LogShmBarrier(sqlite3_file* pf) {
  LogFile* f = Log(pf);
  if (f->real->pMethods->iVersion >= 2) f->real->pMethods->xShmBarrier(f->real);
}

int LogShmUnmap(sqlite3_file* pf, int remove) {
  LogFile* f = Log(pf);
  if (f->real->pMethods->iVersion < 2) return SQLITE_OK;
  return f->real->pMethods->xShmUnmap(f->real, remove);
}

int LogFetch(sqlite3_file* pf, sqlite3_int64 off, int n, void** out) {
  LogFile* f = Log(pf);
  *out = nullptr;
  if (f->real->pMethods->iVersion < 3) return SQLITE_OK;
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFetch(f->real, off, n, out);
}

int LogUnfetch(sqlite3_file* pf, sqlite3_int64 off, void* p) {
  LogFile* f = Log(pf);
  if (f->real->pMethods->iVersion < 3) return SQLITE_OK;
  return f->real->pMethods->xUnfetch(f->real, off, p);
}

const sqlite3_io_methods kLogMethods = {
    3,
    LogClose,
    LogRead,
    LogWrite,
    LogTruncate,
    LogSync,
    LogFileSize,
    LogLock,
    LogUnlock,
    LogCheckReservedLock,
    LogFileControl,
    LogSectorSize,
    LogDeviceCharacteristics,
    LogShmMap,
    LogShmLock,
    LogShmBarrier,
    LogShmUnmap,
    LogFetch,
    LogUnfetch,
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* pf, int flags, int* out_flags) {
  if ((flags & SQLITE_OPEN_WAL) == 0) {
    // Any other file is the default VFS's own, in the space SQLite gave us.
    return g_base->xOpen(g_base, name, pf, flags, out_flags);
  }
  LogFile* f = Log(pf);
  std::memset(f, 0, sizeof *f);
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(pf) + kRealOffset);
  int rc = g_base->xOpen(g_base, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    f->file.pMethods = nullptr;
    return rc;
  }
  f->file.pMethods = &kLogMethods;
  return SQLITE_OK;
}

int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return g_base->xDelete(g_base, name, sync_dir);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_base->xAccess(g_base, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_base->xFullPathname(g_base, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void DlError(sqlite3_vfs*, int n, char* out) { g_base->xDlError(g_base, n, out); }
void (*DlSym(sqlite3_vfs*, void* handle, const char* name))(void) {
  return g_base->xDlSym(g_base, handle, name);
}
void DlClose(sqlite3_vfs*, void* handle) { g_base->xDlClose(g_base, handle); }
int Randomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int Sleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
int CurrentTime(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) {
  return g_base->xGetLastError != nullptr ? g_base->xGetLastError(g_base, n, out) : 0;
}
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  if (g_base->iVersion >= 2 && g_base->xCurrentTimeInt64 != nullptr) {
    return g_base->xCurrentTimeInt64(g_base, out);
  }
  double now = 0;
  int rc = g_base->xCurrentTime(g_base, &now);
  *out = static_cast<sqlite3_int64>(now * 86400000.0);
  return rc;
}

}  // namespace

const char* GatherLogVFS() {
  static std::once_flag once;
  static const char* name = nullptr;
  std::call_once(once, [] {
    if (sqlite3_initialize() != SQLITE_OK) return;
    g_base = sqlite3_vfs_find(nullptr);
    if (g_base == nullptr) return;
    g_vfs = sqlite3_vfs{};
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = static_cast<int>(kRealOffset) + g_base->szOsFile;
    g_vfs.mxPathname = g_base->mxPathname;
    g_vfs.zName = "strovia-gather";
    g_vfs.xOpen = Open;
    g_vfs.xDelete = Delete;
    g_vfs.xAccess = Access;
    g_vfs.xFullPathname = FullPathname;
    g_vfs.xDlOpen = DlOpen;
    g_vfs.xDlError = DlError;
    g_vfs.xDlSym = DlSym;
    g_vfs.xDlClose = DlClose;
    g_vfs.xRandomness = Randomness;
    g_vfs.xSleep = Sleep;
    g_vfs.xCurrentTime = CurrentTime;
    g_vfs.xGetLastError = GetLastError;
    g_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    if (sqlite3_vfs_register(&g_vfs, /*makeDflt=*/0) == SQLITE_OK) name = g_vfs.zName;
  });
  return name;
}

}  // namespace strovia::sql
