#include "cli/internal/lifecycle/opener.h"

#include "core/base/path.h"

namespace strovia::lifecycle {

base::Status CLIStore::Close() {
  base::Status result = base::Ok();
  if (store_ != nullptr) {
    result = store_->Close();
    store_.reset();
  }
  lock_.Unlock();
  return result;
}

base::Result<CLIStore> openCLIStore(std::string_view data_dir) {
  ArchiveLease lease = TRY(acquireCLIArchive(data_dir));
  auto store = sqlite::Store::Open(base::filepath::Join(lease.dataDir, kArchiveFileName));
  if (!store) return base::Fail(store.error());  // the lease's lock goes with it
  return CLIStore(std::move(lease.dataDir), std::move(lease.lock), std::move(*store));
}

}  // namespace strovia::lifecycle
