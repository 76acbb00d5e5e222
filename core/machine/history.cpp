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

struct HistoryFile {
  std::vector<Replacement> Replaced;
};
constexpr auto JsonFields(const HistoryFile*) {
  return std::tuple{json::Field{"replaced", &HistoryFile::Replaced}};
}

// Waits a little for a process that is replacing the id right now.
base::Result<base::FileLock> LockIdentity(std::string_view data_dir) {
  const std::string path = fp::Join(data_dir, "machine.lock");
  constexpr int kTries = 100;
  for (int i = 0;; ++i) {
    auto lock = base::FileLock::TryExclusive(path);
    if (lock || !base::Is(lock.error(), base::ErrLocked) || i + 1 >= kTries) {
      if (!lock) return base::Fail(base::Wrap(lock.error(), "lock machine identity"));
      return std::move(*lock);
    }
    (void)base::Context::Background().Sleep(50 * base::kMillisecond);  // the loop bounds it
  }
}

}  // namespace

base::Result<std::vector<Replacement>> History(std::string_view data_dir) {
  auto text = base::ReadFile(fp::Join(data_dir, kHistoryFileName));
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return std::vector<Replacement>{};
    return base::Fail(text.error());
  }
  HistoryFile file;
  if (auto st = json::Unmarshal(*text, file); !st)
    return base::Fail(base::Wrap(st.error(), "parse machine history"));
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
  base::FileLock lock = TRY(LockIdentity(data_dir));
  const std::string path = Path(data_dir);
  Identity identity = TRY(Load(path));
  if (identity.ID != shared_id) return identity;  // another process took a new id first

  const Identity fresh = TRY(New(sys));
  Identity replaced = identity;
  replaced.ID = fresh.ID;
  replaced.Hostname = fresh.Hostname;
  replaced.CreatedAt = fresh.CreatedAt;
  TRY(replaced.Validate());

  std::vector<Replacement> history = TRY(History(data_dir));
  history.push_back(Replacement{.ID = identity.ID,
                                .ReplacedBy = replaced.ID,
                                .ReplacedAt = fresh.CreatedAt,
                                .Reason = std::string(reason)});
  auto text = json::MarshalIndent(HistoryFile{.Replaced = std::move(history)});
  if (!text) return base::Fail(base::Wrap(text.error(), "write machine history"));
  text->push_back('\n');
  if (auto st = base::WriteFileAtomic(fp::Join(data_dir, kHistoryFileName), *text); !st)
    return base::Fail(base::Wrap(st.error(), "write machine history"));

  // Replaced whole, never written in place: every reader sees one id or the
  // other.
  auto encoded = json::MarshalIndent(replaced);
  if (!encoded) return base::Fail(base::Wrap(encoded.error(), "encode machine identity"));
  encoded->push_back('\n');
  if (auto st = base::WriteFileAtomic(path, *encoded); !st)
    return base::Fail(base::Wrap(st.error(), "write machine identity"));
  return replaced;
}

}  // namespace strovia::machine
