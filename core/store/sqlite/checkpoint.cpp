// Who copies the write-ahead log into the archive file, and when.
#include <sqlite3.h>

#include "core/store/sqlite/internal.h"

namespace strovia::sqlite {
namespace internal {
namespace {

// The log size (in pages) at which a commit asks for a checkpoint: SQLite's
// own default.
constexpr int kCheckpointFrames = 1000;
// While checkpoints run in the background, the log size at which a commit
// waits for one to finish: the writer may outpace the copying (the log only
// starts over once a checkpoint has caught up between two transactions),
// and the log must not grow without bound. Each wait is a checkpoint's
// two flushes to disk with the writer stopped, so the bound sets how often
// a long import stops: at 64 MiB that was twice in every 128 MiB of
// transcripts. Counted in bytes, so that larger pages do not make a larger
// log. A log that grew past 64 MiB is cut back to that when it starts
// over (the connections' journal size limit), so a long-lived process does
// not keep the largest log it ever wrote.
constexpr int64_t kMaxBackgroundLogBytes = int64_t{256} << 20;

}  // namespace

Checkpoints::~Checkpoints() {
  std::unique_lock lock(mu_);
  StopLocked(lock);
}

void Checkpoints::Install(sql::Connection& db) {
  // Every connection of an archive sees the same page size; a failed query
  // keeps the bound of the smallest pages SQLite writes by default.
  int64_t page = db.PageSize();
  if (page <= 0) page = 4096;
  max_frames_.store(static_cast<int>(kMaxBackgroundLogBytes / page), std::memory_order_relaxed);
  sqlite3_wal_hook(db.handle(), &Hook, this);
}

int Checkpoints::Hook(void* self, sqlite3* db, const char* name, int frames) {
  if (!static_cast<Checkpoints*>(self)->Offload(frames)) {
    // The default hook's work, which installing ours replaces. Failures are
    // left for the next commit, as SQLite leaves them.
    if (frames >= kCheckpointFrames) (void)sqlite3_wal_checkpoint(db, name);
  }
  return SQLITE_OK;
}

bool Checkpoints::Offload(int frames) {
  std::unique_lock lock(mu_);
  if (users_ == 0) return false;
  if (frames < kCheckpointFrames) return true;
  const uint64_t want = ++requested_;
  cv_.notify_all();
  if (frames >= max_frames_.load(std::memory_order_relaxed)) {
    // The hook runs with no lock held: the checkpoint this waits for copies
    // the whole log, and the next transaction starts it over.
    cv_.wait(lock, [&] { return done_ >= want || users_ == 0; });
  }
  return true;
}

base::Status Checkpoints::Start() {
  std::unique_lock lock(mu_);
  if (users_ > 0) {
    ++users_;
    return base::Ok();
  }
  sql::OpenOptions options;
  options.busy_timeout_ms = kBusyTimeoutMs;
  auto db = sql::Connection::Open(path_, options);
  if (!db) return base::Fail(base::Wrap(db.error(), "open checkpoint connection"));
  // Checkpoints flush the log, then the archive, as the store's own
  // connections do.
  if (base::Status st = db->Exec("PRAGMA synchronous = NORMAL"); !st) {
    return base::Fail(base::Wrap(st.error(), "open checkpoint connection"));
  }
  db_ = std::make_unique<sql::Connection>(std::move(*db));
  users_ = 1;
  thread_ = std::thread([this] { Run(); });
  return base::Ok();
}

void Checkpoints::Stop() {
  std::unique_lock lock(mu_);
  if (users_ == 0) return;
  if (--users_ > 0) return;
  ++users_;  // counted until the thread is gone
  StopLocked(lock);
}

void Checkpoints::StopLocked(std::unique_lock<std::mutex>& lock) {
  if (users_ == 0) return;
  stopping_ = true;
  cv_.notify_all();
  std::thread t = std::move(thread_);
  lock.unlock();
  if (t.joinable()) t.join();
  lock.lock();
  stopping_ = false;
  users_ = 0;
  cv_.notify_all();  // a writer waiting on a checkpoint that will not come
  if (db_ != nullptr) (void)db_->Close();
  db_.reset();
}

void Checkpoints::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || requested_ > done_; });
    if (stopping_) return;
    const uint64_t serving = requested_;
    lock.unlock();
    // Passive: copies what no reader still needs and never blocks the
    // writer. A failure is tried again at the next request.
    (void)sqlite3_wal_checkpoint_v2(db_->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                    nullptr);
    lock.lock();
    done_ = serving;
    cv_.notify_all();
  }
}

}  // namespace internal

base::Result<BackgroundCheckpoints> Store::CheckpointInBackground() {
  internal::Checkpoints* c = pool_->checkpoints();
  if (c == nullptr) return BackgroundCheckpoints(nullptr);
  TRY(c->Start());
  return BackgroundCheckpoints(c);
}

BackgroundCheckpoints::~BackgroundCheckpoints() {
  if (c_ != nullptr) c_->Stop();
}

}  // namespace strovia::sqlite
