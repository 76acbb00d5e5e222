// ImportFiles: transcripts parsed on worker threads ahead of one writer.
//
// The archive must end up as a loop of ImportFile calls leaves it, so the
// writer takes the sources strictly in their order, and a worker does only
// what reads no archive (parsing, hashing, chunking). The one archive read
// that decides how a file is parsed, its resume plan, is made by the writer
// when it hands the file out; if a source before it in the batch wrote the
// session that plan read meanwhile, the writer imports the file again in its
// turn, as the loop would have.
//
// Small files are handed to the committer in groups, one commit per group
// rather than per file: the session rows of every file of the group, then
// their artifact rows and chunks (with their full-text rows, in one go),
// then what the caller records of each (its import state); `done` follows
// for each file once the group is committed. A crash leaves the group's files all written
// or none. Moving a file's session write ahead of the chunks
// of the files before it changes nothing as long as no two files of a group
// write the same session and none was planned on a session the group
// writes: a group ends before such a file.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/base/files.h"
#include "core/base/parallel.h"
#include "core/base/text.h"
#include "core/importer/importer.h"
#include "core/importer/internal.h"
#include "core/store/sqlite/committer.h"

namespace strovia::importer {
namespace {

using internal::ImportPlan;
using internal::PreparedTranscript;

// Sources read ahead of the writer at most, per worker, whatever their size:
// enough to keep every worker busy while the writer catches up.
constexpr size_t kAheadPerWorker = 4;
// A group of files written together holds at most this many files and
// source bytes (a larger file is a group alone): enough to make commits and
// full-text segments a small share of the writes, while one group's
// transaction stays short.
constexpr size_t kGroupFiles = 32;
// The most sessions of a group whose copies are read at once.
constexpr size_t kCopyReaders = 4;
constexpr int64_t kGroupBytes = 8 << 20;

struct Slot {
  ImportOptions options;
  // Set for a source prepared on a worker; null for one that ImportFile
  // imports in its turn.
  const agents::Agent* agent = nullptr;
  std::string parser_version;
  int64_t bytes = -1;       // what its parse reads; -1 until known
  bool dispatched = false;  // handed to a worker
  // The session the plan read (blank: the plan read none) and the writes
  // done when it was read.
  std::string plan_read;
  uint64_t planned_after = 0;
  ImportPlan plan;  // until a worker takes it

  // Guarded by Batch::mu_.
  bool ready = false;
  std::optional<base::Result<PreparedTranscript>> prepared;
};

// A slot's prepared source, once the writer is done with it.
using Prepared = std::optional<base::Result<PreparedTranscript>>;

class Batch {
 public:
  Batch(const base::Context& ctx, sqlite::Store* store, std::vector<ImportOptions> sources,
        const BatchOptions& options, int workers)
      : ctx_(ctx),
        store_(store),
        max_bytes_(options.MaxBytesAhead),
        max_ahead_(kAheadPerWorker * static_cast<size_t>(workers)) {
    slots_.resize(sources.size());
    for (size_t i = 0; i < sources.size(); ++i) Classify(slots_[i], std::move(sources[i]));
    threads_.reserve(static_cast<size_t>(workers));
    for (int w = 0; w < workers; ++w) threads_.emplace_back([this] { Work(); });
  }

  ~Batch() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.clear();  // what no turn will take (the context ended)
      stopping_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  void Run(const std::function<void(size_t, base::Result<ImportResult>)>& done) {
    for (size_t i = 0; i < slots_.size();) {
      DispatchAhead(i);
      size_t end = CollectGroup(i);
      if (end > i) {
        WriteGroup(i, end, done);
        i = end;
        continue;
      }
      base::Result<ImportResult> result = Turn(slots_[i]);
      Release(slots_[i]);
      done(i, std::move(result));
      ++i;
    }
  }

 private:
  // Which sources a worker may prepare: file-route ones the writer could
  // import itself. Everything else, including what ImportFile refuses, goes
  // to ImportFile in its turn.
  void Classify(Slot& s, ImportOptions options) {
    s.options = std::move(options);
    if (store_ == nullptr || base::TrimSpace(s.options.Path).empty()) return;
    auto agent = internal::AgentFromOption(s.options.SourceType);
    if (!agent || !internal::TakesFileRoute(**agent)) return;
    if (s.options.MachineID.empty()) s.options.MachineID = "machine_unconfigured";
    s.agent = *agent;
    s.parser_version = ParserVersionForPath(s.agent->Word, s.options.Path);
  }

  int64_t BytesOf(Slot& s) {
    if (s.bytes >= 0) return s.bytes;
    s.bytes = 0;
    if (s.agent == nullptr) return s.bytes;
    if (auto info = base::Stat(s.options.Path)) s.bytes = info->size;
    return s.bytes;
  }

  // Hands out the sources after `turn` while the read-ahead bounds allow;
  // the source of the turn itself is always handed out.
  void DispatchAhead(size_t turn) {
    next_ = std::max(next_, turn);
    while (next_ < slots_.size()) {
      Slot& s = slots_[next_];
      if (next_ > turn && (next_ - turn >= max_ahead_ || bytes_ahead_ + BytesOf(s) > max_bytes_)) {
        return;
      }
      Dispatch(s);
      ++next_;
    }
  }

  void Dispatch(Slot& s) {
    if (s.agent == nullptr || ctx_.Done()) return;
    auto plan = internal::PlanImport(*store_, s.agent->Word, s.parser_version, s.options);
    // A plan that fails is made again, and reported, in the source's turn.
    if (!plan) return;
    if (s.options.ImportState) s.plan_read = s.options.ImportState->SessionID;
    s.planned_after = writes_;
    s.bytes = std::max<int64_t>(0, BytesOf(s) - plan->ResumeOffset);
    s.plan = std::move(*plan);
    s.dispatched = true;
    bytes_ahead_ += s.bytes;
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(&s);
    }
    work_cv_.notify_one();
  }

  void Work() {
    for (;;) {
      Slot* s = nullptr;
      {
        std::unique_lock<std::mutex> lock(mu_);
        work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty() || !spent_.empty(); });
        if (!spent_.empty()) {
          // Freed here rather than by the writer: a long transcript is
          // many thousands of allocations, made by the workers.
          std::deque<Prepared> spent;
          spent.swap(spent_);
          lock.unlock();
          spent.clear();
          continue;
        }
        if (queue_.empty()) return;
        s = queue_.front();
        queue_.pop_front();
      }
      // A session other files hold too is cut once united with theirs, by
      // the writer's read of its copies; any other here, on this thread,
      // and its copies read here too (the writer reads them again should
      // this batch write the session meanwhile: ForgetMovedCopies).
      auto prepared = internal::PrepareTranscript(s->options, *s->agent, s->parser_version,
                                                  std::move(s->plan), /*cut=*/false);
      if (prepared) {
        auto copied = internal::HasOtherCopies(*store_, prepared->Parsed.Session.ID, s->agent->Word,
                                               s->options.Path);
        if (copied && !*copied &&
            !internal::PrepareCopies(*store_, *s->agent, s->options, *prepared)) {
          prepared->Copies.reset();
        }
        if (!copied || !*copied) internal::CutPrepared(*prepared);
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        s->prepared = std::move(prepared);
        s->ready = true;
      }
      ready_cv_.notify_all();
    }
  }

  void WaitReady(Slot& s) {
    std::unique_lock<std::mutex> lock(mu_);
    ready_cv_.wait(lock, [&s] { return s.ready; });
  }

  // The session a prepared slot writes; blank for none.
  static const std::string& SessionOf(const Slot& s) {
    static const std::string none;
    return s.prepared->has_value() ? (*s.prepared)->Parsed.Session.ID : none;
  }

  // The end of the group of sources that starts at `first`: first itself
  // when it cannot start one (it then takes a turn alone).
  size_t CollectGroup(size_t first) {
    std::unordered_set<std::string_view> sessions;
    int64_t bytes = 0;
    size_t k = first;
    for (; k < slots_.size() && k - first < kGroupFiles; ++k) {
      if (ctx_.Done()) break;
      DispatchAhead(k);
      Slot& s = slots_[k];
      if (!s.dispatched || s.options.Embedder) break;
      if (k > first && bytes + s.bytes > kGroupBytes) break;
      if (PlanIsStale(s) || (!s.plan_read.empty() && sessions.contains(s.plan_read))) break;
      WaitReady(s);
      const std::string& session = SessionOf(s);
      if (!session.empty() && !sessions.insert(session).second) break;
      bytes += s.bytes;
    }
    return k;
  }

  // Writes the sources [first, end) as a group, in one transaction, and
  // reports each in order, once the group is committed: what `done` does
  // next (tells listeners) must only follow writes that are in the archive.
  // Each file is a unit of the committer, its preparation the worker's; the
  // group's files share one write of their artifact rows and chunks. Should
  // one fail, or a file's plan no longer hold (another process imported it
  // meanwhile), the committer rolls the group back and writes its files
  // one by one, each whole on its own.
  void WriteGroup(size_t first, size_t end,
                  const std::function<void(size_t, base::Result<ImportResult>)>& done) {
    const size_t n = end - first;
    // The sessions' other copies are read and united before the group is
    // handed in, a few sessions at once (the group's sessions are distinct,
    // and the groups before it written), where a worker's read of them did
    // not already do it; each file's unit checks they are still as read,
    // and reads them itself where this read failed.
    std::vector<size_t> sessions;
    for (size_t j = 0; j < n; ++j) {
      Slot& s = slots_[first + j];
      if (!s.prepared->has_value() || SessionOf(s).empty()) continue;
      ForgetMovedCopies(s);
      if (!(*s.prepared)->Copies) sessions.push_back(j);
    }
    base::ForEachIndex(sessions.size(), kCopyReaders, [&](size_t i) {
      Slot& s = slots_[first + sessions[i]];
      PreparedTranscript& p = **s.prepared;
      if (!internal::PrepareCopies(*store_, *s.agent, s.options, p)) p.Copies.reset();
    });
    internal::ChunkGroup group;
    std::vector<std::unique_ptr<internal::TranscriptUnit>> units;
    std::vector<sqlite::Unit*> list;
    units.reserve(n);
    for (size_t j = 0; j < n; ++j) {
      Slot& s = slots_[first + j];
      units.push_back(std::make_unique<internal::TranscriptUnit>(ctx_, *s.agent, s.parser_version,
                                                                 s.options, &group));
      units.back()->write().Given(std::move(*s.prepared));
      list.push_back(units.back().get());
    }
    sqlite::Commit(*store_, list, [&](size_t j, const base::Status& st) {
      base::Result<ImportResult> result =
          st ? base::Result<ImportResult>(units[j]->Result()) : base::Fail(st.error());
      Slot& s = slots_[first + j];
      units[j]->write().TakePrepared(s.prepared);
      ++writes_;
      if (result && !result->SessionID.empty()) session_writes_[result->SessionID] = writes_;
      Release(s);
      done(first + j, std::move(result));
    });
  }

  // The copies a worker read of a slot's session hold only where no write
  // of this batch since the slot was handed out may have moved them: one of
  // the same session, or one of sessions unknown. Others are read again.
  void ForgetMovedCopies(Slot& s) const {
    if (!s.prepared || !s.prepared->has_value() || !(*s.prepared)->Copies) return;
    auto it = session_writes_.find(SessionOf(s));
    if (last_opaque_write_ > s.planned_after ||
        (it != session_writes_.end() && it->second > s.planned_after)) {
      (*s.prepared)->Copies.reset();
    }
  }

  bool PlanIsStale(const Slot& s) const {
    if (s.plan_read.empty()) return false;
    if (last_opaque_write_ > s.planned_after) return true;
    auto it = session_writes_.find(s.plan_read);
    return it != session_writes_.end() && it->second > s.planned_after;
  }

  base::Result<ImportResult> Turn(Slot& s) {
    if (ctx_.Done()) return base::Fail(ctx_.Err().error());
    if (!s.dispatched) {
      // Which sessions a database walk or bundle wrote is not known here:
      // every plan read before it is treated as stale.
      auto result = ImportFile(ctx_, store_, s.options);
      last_opaque_write_ = ++writes_;
      return result;
    }
    {
      std::unique_lock<std::mutex> lock(mu_);
      ready_cv_.wait(lock, [&s] { return s.ready; });
    }
    base::Result<ImportResult> result = ImportResult{};
    if (PlanIsStale(s)) {
      result = ImportFile(ctx_, store_, s.options);
    } else {
      ForgetMovedCopies(s);
      internal::TranscriptUnit unit(ctx_, *s.agent, s.parser_version, s.options);
      unit.write().Given(std::move(*s.prepared));
      base::Status st = sqlite::Commit(*store_, unit);
      unit.write().TakePrepared(s.prepared);
      result = st ? base::Result<ImportResult>(unit.Result()) : base::Fail(st.error());
    }
    ++writes_;
    if (result && !result->SessionID.empty()) session_writes_[result->SessionID] = writes_;
    return result;
  }

  // What the writer is done with goes to the workers to free, at most as
  // many as are read ahead; past that the writer frees it itself.
  void Release(Slot& s) {
    if (s.dispatched) bytes_ahead_ -= s.bytes;
    if (s.prepared) {
      bool handed = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (spent_.size() < max_ahead_) {
          spent_.push_back(std::move(s.prepared));
          handed = true;
        }
      }
      s.prepared.reset();
      if (handed) work_cv_.notify_one();
    }
    s.options = ImportOptions{};
  }

  const base::Context& ctx_;
  sqlite::Store* const store_;
  const int64_t max_bytes_;
  const size_t max_ahead_;
  std::vector<Slot> slots_;

  // The writer's own state.
  size_t next_ = 0;  // the first source not yet handed out
  int64_t bytes_ahead_ = 0;
  uint64_t writes_ = 0;                                       // sources written so far
  uint64_t last_opaque_write_ = 0;                            // the last write of unknown sessions
  std::unordered_map<std::string, uint64_t> session_writes_;  // session -> its last write

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable ready_cv_;
  std::deque<Slot*> queue_;
  std::deque<Prepared> spent_;  // to be freed by a worker
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

void ImportFiles(const base::Context& ctx, sqlite::Store* store, std::vector<ImportOptions> sources,
                 const BatchOptions& batch,
                 const std::function<void(size_t index, base::Result<ImportResult> result)>& done) {
  // The commits leave copying the write-ahead log into the archive to a
  // thread of its own, so that the one writer never stops for it. Should
  // that thread fail to start, the commits copy it as usual.
  std::optional<sqlite::BackgroundCheckpoints> checkpoints;
  if (store != nullptr && sources.size() > 1) {
    if (auto started = store->CheckpointInBackground()) checkpoints.emplace(std::move(*started));
  }
  int workers =
      batch.Threads > 0 ? batch.Threads : static_cast<int>(std::thread::hardware_concurrency());
  if (workers <= 1 || sources.size() <= 1) {
    for (size_t i = 0; i < sources.size(); ++i) {
      if (ctx.Done()) {
        done(i, base::Fail(ctx.Err().error()));
        continue;
      }
      done(i, ImportFile(ctx, store, std::move(sources[i])));
    }
    return;
  }
  Batch(ctx, store, std::move(sources), batch, workers).Run(done);
}

}  // namespace strovia::importer
