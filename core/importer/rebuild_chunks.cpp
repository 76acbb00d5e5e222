// The repair of a session whose chunks a write left missing: its chunks cut
// again from its stored messages, as a unit of the committer.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/importer/importer.h"
#include "core/importer/internal.h"
#include "core/retrieval/embeddings.h"
#include "core/schema/json_schema.h"
#include "core/store/sqlite/committer.h"
#include "core/store/tables/chunks.h"
#include "core/store/tables/embeddings.h"

namespace strovia::importer {
namespace {

// Cut, scanned and embedded before the lock is taken, from the rows as read
// then; written only while the rows are still so.
class RebuildUnit final : public sqlite::Unit {
 public:
  RebuildUnit(const base::Context& ctx, std::string session_id,
              std::shared_ptr<const importer::Embedder> embedder)
      : ctx_(ctx), session_id_(std::move(session_id)), embedder_(std::move(embedder)) {}

  std::string_view What() const override { return "rebuild chunks"; }

  base::Status Prepare(sqlite::Reader read) override {
    session_ = TRY(sqlite::GetSession(read, session_id_));
    messages_ = TRY(sqlite::ListMessages(read, session_id_));
    cut_ = internal::CutChunks(session_, messages_);
    cut_.Embeddings.reset();
    if (embedder_)
      cut_.Embeddings = TRY(retrieval::EmbedChunks(ctx_, embedder_.get(), cut_.Chunks));
    return base::Ok();
  }

  base::Result<bool> Holds(sqlite::Tx& tx) override {
    if (!schema::SameRecord(TRY(sqlite::GetSession(tx, session_id_)), session_)) return false;
    const std::vector<schema::Message> now = TRY(sqlite::ListMessages(tx, session_id_));
    if (now.size() != messages_.size()) return false;
    for (size_t i = 0; i < now.size(); ++i) {
      if (!schema::SameRecord(now[i], messages_[i])) return false;
    }
    return true;
  }

  base::Status Write(sqlite::Tx& tx) override {
    TRY(sqlite::UpsertChunks(tx, cut_.Chunks, cut_.Secrets, &cut_.Encoded));
    if (!cut_.Embeddings || cut_.Embeddings->empty()) return base::Ok();
    return sqlite::UpsertChunkEmbeddings(tx, *cut_.Embeddings);
  }

  int64_t Chunks() const { return static_cast<int64_t>(cut_.Chunks.size()); }

 private:
  const base::Context& ctx_;
  std::string session_id_;
  std::shared_ptr<const importer::Embedder> embedder_;
  schema::Session session_;
  std::vector<schema::Message> messages_;
  internal::PreparedChunks cut_;
};

}  // namespace

base::Result<int64_t> RebuildChunks(const base::Context& ctx, sqlite::Store* store,
                                    const std::string& session_id,
                                    std::shared_ptr<const importer::Embedder> embedder) {
  if (store == nullptr) return base::Fail(base::NewError("store is required"));
  RebuildUnit unit(ctx, session_id, std::move(embedder));
  TRY(sqlite::Commit(*store, unit));
  return unit.Chunks();
}

}  // namespace strovia::importer
