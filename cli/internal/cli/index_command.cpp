#include "cli/internal/cli/index_command.h"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/flagset.h"
#include "cli/internal/lifecycle/opener.h"
#include "core/base/context.h"
#include "core/retrieval/embeddings.h"
#include "core/store/sqlite/chunks.h"

namespace strovia::cli {

int runIndexEmbed(const Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("index embed", err);
  std::string data_dir;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  if (!clibase::parseFlags(*fs, args)) return kStatusUsage;

  // The embedder is chosen before the archive is opened, so the local model
  // is looked for where the archive will be: in the resolved directory.
  auto resolved = clibase::resolveServicePath(data_dir);
  const std::shared_ptr<const llm::Embedder> embedder =
      retrieval::DataDirEmbedder(resolved ? *resolved : data_dir);
  if (embedder == nullptr) {
    err << "index failed: no embedder configured; set STROVIA_EMBEDDER=deterministic or install "
           "a local model\n";
    return kStatusFailure;
  }

  auto archive = lifecycle::openCLIStore(data_dir);
  if (!archive) {
    err << "index failed: open local store: " << archive.error().message() << "\n";
    return kStatusFailure;
  }
  sqlite::Store& store = archive->store();
  auto sessions = store.ListSessions();
  if (!sessions) {
    err << "index failed: list sessions: " << sessions.error().message() << "\n";
    return kStatusFailure;
  }
  const base::Context ctx = base::Context::Background();
  int64_t embedded = 0;
  for (const schema::Session& session : *sessions) {
    auto chunks = sqlite::ListChunks(store, session.ID, session.MessageCount + 1000);
    if (!chunks) {
      err << fmt::format("index failed: list chunks for {}: {}\n", session.ID,
                         chunks.error().message());
      return kStatusFailure;
    }
    // Each session commits on its own: what earlier sessions stored stays
    // when a later one fails.
    if (auto st = retrieval::UpsertChunkEmbeddings(ctx, &store, embedder.get(), *chunks); !st) {
      err << fmt::format("index failed: embed {}: {}\n", session.ID, st.error().message());
      return kStatusFailure;
    }
    embedded += static_cast<int64_t>(chunks->size());
  }
  out << fmt::format("embedded {} chunks with {} ({} dimensions)\n", embedded,
                     embedder->Version(), embedder->Dimensions());
  (void)archive->Close();  // every embedding is committed already
  return kStatusOK;
}

}  // namespace strovia::cli
