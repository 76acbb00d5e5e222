#include "cli/internal/cli/index_command.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/clibase/datadir.h"
#include "cli/internal/clibase/flagset.h"
#include "cli/internal/lifecycle/opener.h"
#include "core/base/context.h"
#include "core/base/path.h"
#include "core/retrieval/embeddings.h"
#include "core/store/layout/fts.h"
#include "core/store/layout/integrity.h"
#include "core/store/sqlite/committer.h"
#include "core/store/tables/chunks.h"

namespace strovia::cli {

namespace {

// Chunks embedded and stored at a time: a session may hold any number of
// chunks, and one batch's texts and vectors are all in memory at once.
constexpr int64_t kEmbedBatch = 256;

// One page of a session's chunks, embedded before the lock is taken and
// stored in a transaction of its own.
class EmbedPageUnit final : public sqlite::Unit {
 public:
  EmbedPageUnit(const base::Context& ctx, const llm::Embedder* embedder, std::string session_id,
                int64_t after)
      : ctx_(ctx), embedder_(embedder), session_id_(std::move(session_id)), after_(after) {}
  std::string_view What() const override { return "embed chunks"; }
  base::Status Prepare(sqlite::Reader read) override {
    auto page = sqlite::ListChunkPage(read, session_id_, after_, kEmbedBatch);
    if (!page) {
      return base::Fail(base::Wrapf(page.error(), "index failed: list chunks for {}", session_id_));
    }
    page_ = std::move(*page);
    auto rows = retrieval::EmbedChunks(ctx_, embedder_, page_.Chunks);
    if (!rows) return base::Fail(base::Wrapf(rows.error(), "index failed: embed {}", session_id_));
    rows_ = std::move(*rows);
    return base::Ok();
  }
  base::Status Write(sqlite::Tx& tx) override {
    if (rows_.empty()) return base::Ok();
    if (auto st = sqlite::UpsertChunkEmbeddings(tx, rows_); !st) {
      return base::Fail(base::Wrapf(st.error(), "index failed: embed {}", session_id_));
    }
    return base::Ok();
  }
  const sqlite::ChunkPage& page() const { return page_; }

 private:
  const base::Context& ctx_;
  const llm::Embedder* embedder_;
  std::string session_id_;
  int64_t after_;
  sqlite::ChunkPage page_;
  std::vector<sqlite::ChunkEmbedding> rows_;
};

// Embeds every chunk of every session, a batch at a time; each batch
// commits on its own, so what earlier batches stored stays when a later one
// fails. The count is of the chunks listed, blank ones included.
base::Result<int64_t> embedEveryChunk(sqlite::Store& store, const llm::Embedder* embedder) {
  auto sessions = store.ListSessions();
  if (!sessions) {
    return base::Fail(base::Wrap(sessions.error(), "index failed: list sessions"));
  }
  const base::Context ctx = base::Context::Background();
  int64_t embedded = 0;
  for (const schema::Session& session : *sessions) {
    for (int64_t after = 0;;) {
      EmbedPageUnit unit(ctx, embedder, session.ID, after);
      TRY(sqlite::Commit(store, unit));
      const sqlite::ChunkPage& page = unit.page();
      embedded += static_cast<int64_t>(page.Chunks.size());
      if (static_cast<int64_t>(page.Chunks.size()) < kEmbedBatch) break;
      after = page.Next;
    }
  }
  return embedded;
}

// Closes the archive once its check finds nothing that the rebuild was to
// mend or cannot mend: a rebuild that leaves damage behind (a damaged page
// of the messages, say) must not read as a repair.
base::Status checkMended(lifecycle::CLIStore& archive) {
  const std::string file = base::filepath::Join(archive.dataDir(), lifecycle::kArchiveFileName);
  auto checked = sqlite::QuickCheckArchive(file);
  if (!checked) {
    return base::Fail(
        base::Wrap(checked.error(), "index failed: check the archive after the rebuild"));
  }
  if (checked->Damaged()) {
    return base::Fail(base::NewError("index failed: damage remains that the rebuild cannot mend: " +
                                     sqlite::DamageText(file, *checked)));
  }
  auto still = [](std::string_view what, const std::vector<std::string>& findings) {
    std::string text = fmt::format("{} still damaged ({}", what, findings.front());
    if (findings.size() > 1) text += fmt::format(" (and {} more)", findings.size() - 1);
    return text + ")";
  };
  if (!checked->FullText.empty()) {
    return base::Fail(
        base::NewError("index failed: " + still("full-text index", checked->FullText)));
  }
  if (!checked->Embeddings.empty()) {
    return base::Fail(base::NewError("index failed: " + still("embeddings", checked->Embeddings)));
  }
  return archive.Close();
}

}  // namespace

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
  auto embedded = embedEveryChunk(archive->store(), embedder.get());
  if (!embedded) return base::Fail(embedded.error());
  out << fmt::format("embedded {} chunks with {} ({} dimensions)\n", *embedded, embedder->Version(),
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
  if (!*damaged) return checkMended(*archive);
  if (auto st = sqlite::ResetEmbeddings(store); !st) {
    return base::Fail(base::Wrap(st.error(), "index failed: reset embeddings"));
  }
  if (embedder == nullptr) {
    out << "removed the damaged embeddings; with an embedder configured, strovia index embed "
           "makes them again\n";
    return checkMended(*archive);
  }
  auto embedded = embedEveryChunk(store, embedder.get());
  if (!embedded) return base::Fail(embedded.error());
  out << fmt::format("rebuilt the embeddings: {} chunks with {}\n", *embedded, embedder->Version());
  return checkMended(*archive);
}

}  // namespace strovia::cli
