#include "core/store/tables/vector_blocks.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace strovia::sqlite::internal {

namespace {

constexpr char kFormat1 = 1;
constexpr size_t kFixedBytesPerVector = 1 + 4 + 4;

// The newest first: a fresh import's blocks are rebuilt in its own write.
constexpr char kStale[] =
    "SELECT block, version FROM chunk_vector_stale ORDER BY block DESC, version LIMIT ?";
// The embeddings of the block's chunks, chunk by chunk in row id order: of
// one version, or of every version for the version "".
constexpr char kBlockEmbeddings[] =
    "SELECT c.rowid, ce.version, ce.dimensions, ce.vector FROM chunks AS c "
    "CROSS JOIN chunk_embeddings AS ce WHERE c.rowid BETWEEN ?1 AND ?2 AND ce.chunk_id = c.id "
    "AND (?3 = '' OR ce.version = ?3)";
constexpr char kDeleteBlock[] =
    "DELETE FROM chunk_vector_blocks WHERE block = ?1 AND (?2 = '' OR version = ?2)";
constexpr char kInsertBlock[] =
    "INSERT INTO chunk_vector_blocks(version, dimensions, block, data) VALUES(?, ?, ?, ?)";
constexpr char kClearStale[] =
    "DELETE FROM chunk_vector_stale WHERE block = ?1 AND (?2 = '' OR version = ?2)";

template <typename T>
void Append(std::string& out, T v) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  out.append(bytes, sizeof(T));
}

// The smallest float at least v.
float FloatAtLeast(double v) {
  float f = static_cast<float>(v);
  if (static_cast<double>(f) < v) f = std::nextafter(f, INFINITY);
  return f;
}

base::Status Write(Conn& conn, const std::string& version, int64_t dimensions, int64_t block,
                   const std::string& data) {
  auto st = TRY(conn.Prepare(kInsertBlock));
  st->BindTextRef(1, version)
      .BindInt64(2, dimensions)
      .BindInt64(3, block)
      .BindBlobRef(4, sql::Blob{data});
  auto done = st->Step();
  if (!done) return base::Fail(done.error());
  return base::Ok();
}

// Rebuilds one version's rows of the block, or every version's for "".
base::Status Rebuild(Conn& conn, int64_t block, const std::string& version_or_all) {
  // Keyed by version, then dimension; dimension 0 marks a version whose
  // embeddings here must be read one by one.
  std::map<std::pair<std::string, int64_t>, std::vector<QuantizedVector>> builders;
  {
    auto st = TRY(conn.Prepare(kBlockEmbeddings));
    st->BindInt64(1, block << kVectorBlockShift)
        .BindInt64(2, (block << kVectorBlockShift) | ((int64_t{1} << kVectorBlockShift) - 1))
        .BindTextRef(3, version_or_all);
    while (TRY(st->Step())) {
      const int64_t rowid = st->ColumnInt64(0);
      std::string version(st->ColumnText(1));
      const int64_t dimensions = st->ColumnInt64(2);
      auto decoded = DecodeFloat32Vector(st->ColumnBlob(3));
      QuantizedVector q;
      if (!decoded || static_cast<int64_t>(decoded->size()) != dimensions) {
        builders[{version, 0}];
        continue;
      }
      const Quantized kind = QuantizeVector(*decoded, q);
      if (kind == Quantized::kNotFinite) builders[{version, 0}];
      if (kind != Quantized::kVector) continue;
      q.offset = static_cast<uint8_t>(rowid & ((int64_t{1} << kVectorBlockShift) - 1));
      builders[{std::move(version), dimensions}].push_back(std::move(q));
    }
  }
  {
    auto st = TRY(conn.Prepare(kDeleteBlock));
    st->BindInt64(1, block).BindTextRef(2, version_or_all);
    TRY(st->Step());
  }
  for (const auto& [key, vectors] : builders) {
    const auto& [version, dimensions] = key;
    if (dimensions != 0 && builders.contains({version, 0})) continue;
    TRY(Write(conn, version, dimensions, block,
              dimensions == 0 ? std::string(1, '\0') : EncodeVectorBlock(dimensions, vectors)));
  }
  auto st = TRY(conn.Prepare(kClearStale));
  st->BindInt64(1, block).BindTextRef(2, version_or_all);
  TRY(st->Step());
  return base::Ok();
}

}  // namespace

Quantized QuantizeVector(const std::vector<float>& v, QuantizedVector& out) {
  double norm2 = 0, max_abs = 0;
  for (float x : v) {
    if (!std::isfinite(x)) return Quantized::kNotFinite;
    norm2 += static_cast<double>(x) * x;
    max_abs = std::max(max_abs, std::fabs(static_cast<double>(x)));
  }
  if (norm2 == 0) return Quantized::kZero;
  if (!std::isfinite(norm2)) return Quantized::kNotFinite;
  const double norm = std::sqrt(norm2);
  // The codes span the largest value; in units of the norm, so the bounds
  // need no norm of their own.
  out.scale = static_cast<float>(max_abs / norm / 127);
  if (!(out.scale > 0)) return Quantized::kNotFinite;
  out.codes.resize(v.size());
  const double scale = out.scale;
  double residual2 = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const double x = v[i] / norm;
    const double q = std::clamp(std::nearbyint(x / scale), -127.0, 127.0);
    out.codes[i] = static_cast<int8_t>(q);
    const double e = x - scale * q;
    residual2 += e * e;
  }
  // The divisions and sums round at the last bits; the margin covers them
  // many times over.
  out.residual = FloatAtLeast(std::sqrt(residual2) * (1 + 1e-6) + 1e-12);
  return Quantized::kVector;
}

std::string EncodeVectorBlock(int64_t dimensions, const std::vector<QuantizedVector>& vectors) {
  std::string out;
  out.reserve(1 + vectors.size() * (kFixedBytesPerVector + static_cast<size_t>(dimensions)));
  out.push_back(kFormat1);
  for (const QuantizedVector& q : vectors) out.push_back(static_cast<char>(q.offset));
  for (const QuantizedVector& q : vectors) Append(out, q.scale);
  for (const QuantizedVector& q : vectors) Append(out, q.residual);
  for (const QuantizedVector& q : vectors) {
    out.append(reinterpret_cast<const char*>(q.codes.data()), q.codes.size());
  }
  return out;
}

bool VectorBlockView::Parse(std::string_view data, int64_t dimensions) {
  if (data.empty() || data[0] != kFormat1 || dimensions <= 0) return false;
  const size_t per = kFixedBytesPerVector + static_cast<size_t>(dimensions);
  const size_t body = data.size() - 1;
  if (body % per != 0) return false;
  n_ = body / per;
  d_ = dimensions;
  offsets_ = data.data() + 1;
  scales_ = offsets_ + n_;
  residuals_ = scales_ + 4 * n_;
  codes_ = residuals_ + 4 * n_;
  return true;
}

base::Status RefreshVectorBlocks(Conn& conn, int max_blocks) {
  auto wrap = [](const base::Error& e) {
    return base::Fail(base::Wrap(e, "refresh vector blocks"));
  };
  std::vector<std::pair<int64_t, std::string>> stale;
  {
    auto st = conn.Prepare(kStale);
    if (!st) return wrap(st.error());
    (*st)->BindInt64(1, max_blocks);
    while (true) {
      auto row = (*st)->Step();
      if (!row) return wrap(row.error());
      if (!*row) break;
      stale.emplace_back((*st)->ColumnInt64(0), std::string((*st)->ColumnText(1)));
    }
  }
  // "" sorts first within its block and rebuilds every version of it.
  int64_t whole = -1;
  for (const auto& [block, version] : stale) {
    if (version.empty()) whole = block;
    if (whole == block && !version.empty()) continue;
    base::Status st = Rebuild(conn, block, version);
    if (!st) return wrap(st.error());
  }
  return base::Ok();
}

}  // namespace strovia::sqlite::internal
