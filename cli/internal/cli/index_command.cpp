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

base::Status runIndexEmbed(const Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("index embed", err);
  std::string data_dir;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  if (!clibase::parseFlags(*fs, args)) return base::Fail(clibase::Reported(kStatusUsage));

  // The embedder is chosen before the archive is opened, so the local model
  // is looked for where the archive will be: in the resolved directory.
  auto resolved = clibase::resolveServicePath(data_dir);
  const std::shared_ptr<const llm::Embedder> embedder =
      retrieval::DataDirEmbedder(resolved ? *resolved : data_dir);
  if (embedder == nullptr) {
    return base::Fail(
        base::NewError("index failed: no embedder configured; set STROVIA_EMBEDDER=deterministic "
                       "or install a local model"));
  }

  auto archive = lifecycle::openCLIStore(data_dir);
  if (!archive) {
    return base::Fail(base::Wrap(archive.error(), "index failed: open local store"));
  }
  sqlite::Store& store = archive->store();
  auto sessions = store.ListSessions();
  if (!sessions) {
    return base::Fail(base::Wrap(sessions.error(), "index failed: list sessions"));
  }
  const base::Context ctx = base::Context::Background();
  int64_t embedded = 0;
  for (const schema::Session& session : *sessions) {
    auto chunks = sqlite::ListChunks(store, session.ID, session.MessageCount + 1000);
    if (!chunks) {
      return base::Fail(
          base::Wrapf(chunks.error(), "index failed: list chunks for {}", session.ID));
    }
    // Each session commits on its own: what earlier sessions stored stays
    // when a later one fails.
    if (auto st = retrieval::UpsertChunkEmbeddings(ctx, &store, embedder.get(), *chunks); !st) {
      return base::Fail(base::Wrapf(st.error(), "index failed: embed {}", session.ID));
    }
    embedded += static_cast<int64_t>(chunks->size());
  }
  out << fmt::format("embedded {} chunks with {} ({} dimensions)\n", embedded, embedder->Version(),
                     embedder->Dimensions());
  (void)archive->Close();  // every embedding is committed already
  return base::Ok();
}

base::Status runIndexRebuild(const Args& args, std::ostream& out, std::ostream& err) {
  auto fs = clibase::newFlagSet("index rebuild", err);
  std::string data_dir;
  fs->StringVar(&data_dir, "data-dir", clibase::defaultDataDir(), "local Strovia data directory");
  if (!clibase::parseFlags(*fs, args)) return base::Fail(clibase::Reported(kStatusUsage));

  auto resolved = clibase::resolveServicePath(data_dir);
  const std::shared_ptr<const llm::Embedder> embedder =
      retrieval::DataDirEmbedder(resolved ? *resolved : data_dir);
  auto archive = lifecycle::openCLIStore(data_dir);
  if (!archive) {
    return base::Fail(base::Wrap(archive.error(), "index failed: open local store"));
  }
  sqlite::Store& store = archive->store();
  if (auto st = sqlite::RebuildFullTextIndex(store); !st) {
    return base::Fail(base::Wrap(st.error(), "index failed: rebuild full-text index"));
  }
  out << "rebuilt the full-text index from the chunks\n" << std::flush;

  auto damaged = sqlite::EmbeddingTablesDamaged(store);
  if (!damaged) return base::Fail(base::Wrap(damaged.error(), "index failed"));
  if (!*damaged) return archive->Close();
  if (auto st = sqlite::ResetEmbeddings(store); !st) {
    return base::Fail(base::Wrap(st.error(), "index failed: reset embeddings"));
  }
  if (embedder == nullptr) {
    out << "removed the damaged embeddings; with an embedder configured, strovia index embed "
           "makes them again\n";
    return archive->Close();
  }
  auto sessions = store.ListSessions();
  if (!sessions) return base::Fail(base::Wrap(sessions.error(), "index failed: list sessions"));
  int64_t embedded = 0;
  for (const schema::Session& session : *sessions) {
    auto chunks = sqlite::ListChunks(store, session.ID, session.MessageCount + 1000);
    if (!chunks) {
      return base::Fail(
          base::Wrapf(chunks.error(), "index failed: list chunks for {}", session.ID));
    }
    if (auto st = retrieval::UpsertChunkEmbeddings(base::Context::Background(), &store,
                                                   embedder.get(), *chunks);
        !st) {
      return base::Fail(base::Wrapf(st.error(), "index failed: embed {}", session.ID));
    }
    embedded += static_cast<int64_t>(chunks->size());
  }
  out << fmt::format("rebuilt the embeddings: {} chunks with {}\n", embedded, embedder->Version());
  return archive->Close();
}

}  // namespace strovia::cli
