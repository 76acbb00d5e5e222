/*
 * Keeps the record of the ids a data directory gave up and of the second copies found. Both
 * writers follow one path: take the lock, load the identity, stop if it no longer holds the id in
 * question, read the history, append, and write the whole file back. The lock spans all of it,
 * because two processes that started from the same history would otherwise overwrite each other's
 * entry. The readers take no lock and rely on the history being replaced atomically.
 */
#include "core/machine/history.h"

#include <optional>

#include "core/base/context.h"
#include "core/base/files.h"
#include "core/base/lock.h"
#include "core/base/path.h"
#include "core/base/text.h"

namespace strovia::machine {

namespace {

namespace fp = base::filepath;

// Both lists share one file, so a writer has to read it first and change the result; writing a
// fresh HistoryFile would wipe the other list.
struct HistoryFile {
  std::vector<Replacement> Replaced;
  std::vector<SecondCopy> SecondCopies;
};
constexpr auto JsonFields(const HistoryFile*) {
  return std::tuple{json::Field{"replaced", &HistoryFile::Replaced},
                    json::Field{"second_copies", &HistoryFile::SecondCopies, json::kOmitEmpty}};
}

base::Result<HistoryFile> readHistory(std::string_view data_dir) {
  auto text = base::ReadFile(fp::Join(data_dir, kHistoryFileName));
  if (!text) {
    // A missing file means nothing was recorded yet. Other read errors are passed on, since taking
    // them for an empty history would let the next write erase the entries.
    if (base::Is(text.error(), base::ErrNotExist)) return HistoryFile{};
    return base::Fail(text.error());
  }
  HistoryFile file;
  if (auto st = json::Unmarshal(*text, file); !st)
    return base::Fail(base::Wrap(st.error(), "parse machine history"));
  return file;
}

// Replaced whole, never written in place: every reader sees one history or
// the other.
base::Status writeHistory(std::string_view data_dir, const HistoryFile& file) {
  auto text = json::MarshalIndent(file);
  if (!text) return base::Fail(base::Wrap(text.error(), "write machine history"));
  text->push_back('\n');
  if (auto st = base::WriteFileAtomic(fp::Join(data_dir, kHistoryFileName), *text); !st)
    return base::Fail(base::Wrap(st.error(), "write machine history"));
  return base::Ok();
}

// Waits a little for a process that is replacing the id right now.
base::Result<base::FileLock> LockIdentity(std::string_view data_dir) {
  const std::string path = fp::Join(data_dir, "machine.lock");
  constexpr int kTries = 100;
  for (int i = 0;; ++i) {
    auto lock = base::FileLock::TryExclusive(path);
    // Ends on success, on an error other than a held lock, or at the hundredth try. With 99 pauses
    // of 50 ms between the tries, that is about 5 seconds of waiting.
    if (lock || !base::Is(lock.error(), base::ErrLocked) || i + 1 >= kTries) {
      if (!lock) return base::Fail(base::Wrap(lock.error(), "lock machine identity"));
      return std::move(*lock);
    }
    (void)base::Context::Background().Sleep(50 * base::kMillisecond);  // the loop bounds it
  }
}

}  // namespace

base::Result<std::vector<Replacement>> History(std::string_view data_dir) {
  HistoryFile file = TRY(readHistory(data_dir));
  return std::move(file.Replaced);
}

std::vector<std::string> FormerIDs(std::string_view data_dir) {
  std::vector<std::string> ids;
  for (const Replacement& r : History(data_dir).value_or(std::vector<Replacement>{}))
    if (!base::TrimSpace(r.ID).empty()) ids.push_back(r.ID);
  return ids;
}

base::Result<Identity> ReplaceSharedID(std::string_view data_dir, std::string_view shared_id,
                                       std::string_view reason, const System& sys) {
  // The new identity is made before the lock is taken, so a failing random source touches no file.
  // If another process was first, the new identity is simply dropped.
  return ReplaceSharedIDWith(data_dir, shared_id, TRY(New(sys)), reason);
}

base::Result<Identity> ReplaceSharedIDWith(std::string_view data_dir, std::string_view shared_id,
                                           Identity replacement, std::string_view reason) {
  base::FileLock lock = TRY(LockIdentity(data_dir));
  const std::string path = Path(data_dir);
  Identity identity = TRY(Load(path));
  if (identity.ID != shared_id) return identity;  // another process took a new id first

  // Set before Validate, so the label a caller passes in is neither kept nor checked.
  replacement.Label = identity.Label;
  TRY(replacement.Validate());

  HistoryFile history = TRY(readHistory(data_dir));
  // ReplacedAt is the creation time of the new identity, so the two files agree on the moment of
  // the change.
  history.Replaced.push_back(Replacement{.ID = identity.ID,
                                         .ReplacedBy = replacement.ID,
                                         .ReplacedAt = replacement.CreatedAt,
                                         .Reason = std::string(reason)});
  TRY(writeHistory(data_dir, history));

  // Replaced whole, never written in place: every reader sees one id or the
  // other.
  auto encoded = json::MarshalIndent(replacement);
  if (!encoded) return base::Fail(base::Wrap(encoded.error(), "encode machine identity"));
  encoded->push_back('\n');
  if (auto st = base::WriteFileAtomic(path, *encoded); !st)
    return base::Fail(base::Wrap(st.error(), "write machine identity"));
  return replacement;
}

base::Status RecordSecondCopy(std::string_view data_dir, std::string_view id,
                              const base::Time& found_at) {
  base::FileLock lock = TRY(LockIdentity(data_dir));
  const Identity identity = TRY(Load(Path(data_dir)));
  if (identity.ID != id) return base::Ok();  // this copy has an id of its own by now
  HistoryFile history = TRY(readHistory(data_dir));
  // The first finding keeps its time; a later one for the same id is dropped without a write.
  for (const SecondCopy& found : history.SecondCopies)
    if (found.ID == id) return base::Ok();
  history.SecondCopies.push_back(SecondCopy{.ID = std::string(id), .FoundAt = found_at.UTC()});
  return writeHistory(data_dir, history);
}

std::optional<SecondCopy> SecondCopyFound(std::string_view data_dir, std::string_view id) {
  auto history = readHistory(data_dir);
  if (!history) return std::nullopt;
  for (const SecondCopy& found : history->SecondCopies) {
    if (found.ID != id) continue;
    // The identity is read only once a finding matches. An id given up since then keeps its entry
    // in the file, but the entry no longer counts.
    auto identity = Load(Path(data_dir));
    if (!identity || identity->ID != id) return std::nullopt;
    return found;
  }
  return std::nullopt;
}

}  // namespace strovia::machine
