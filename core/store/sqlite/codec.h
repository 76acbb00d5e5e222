// How values are written into the archive's columns and read back. These
// layouts are part of the file format: other processes and older versions
// read what they write.
//
// Reading never fails: text that does not decode reads as the zero value
// (the zero time, an empty map, an empty list).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/error.h"
#include "core/base/sql/sql.h"
#include "core/base/time.h"
#include "core/schema/columns.h"
#include "core/schema/schema.h"

namespace strovia::sqlite::internal {

// Times: UTC with exactly nine fraction digits, so comparing the texts
// compares the times ("2026-01-02T10:00:00.500000000Z"). Reading accepts any
// RFC 3339 text, with or without a fraction.
std::string EncodeTime(const base::Time& t);
// For columns where a zero time means unset: the empty text.
std::string EncodeOptionalTime(const base::Time& t);
base::Time DecodeTime(std::string_view text);

// String maps: compact JSON, keys in byte order, every value a string, with
// <, >, &, U+2028 and U+2029 escaped and invalid UTF-8 written as U+FFFD. An
// empty map is "{}". Reading: anything but one JSON object of string values
// is an empty map; a later duplicate key wins.
std::string EncodeStringMap(const schema::StringMap& m);
schema::StringMap DecodeStringMap(std::string_view text);

// String lists: a compact JSON array of strings, escaped the same way; an
// empty list is "[]". Reading: anything but one JSON array of strings is an
// empty list.
std::string EncodeStringList(const schema::TextList& list);
schema::TextList DecodeStringList(std::string_view text);

// Booleans as 1 and 0; any non-zero value reads as true.
inline int64_t EncodeBool(bool b) { return b ? 1 : 0; }
inline bool DecodeBool(int64_t v) { return v != 0; }

// Unsigned 64-bit values are stored in signed columns; values from 2^63 on
// are refused rather than wrapped: "<what> %d exceeds int64".
base::Result<int64_t> EncodeUint64(uint64_t v, std::string_view what);

// Embedding vectors: each float's IEEE-754 single-precision bits,
// little-endian, no header. Encoding an empty vector fails with "vector is
// required"; decoding a length that is 0 or not a multiple of 4 with
// "invalid vector byte length %d".
base::Result<std::string> EncodeFloat32Vector(const std::vector<float>& v);
base::Result<std::vector<float>> DecodeFloat32Vector(std::string_view bytes);

// A row read into a record through its table: `at` holds each column's
// position in the row, as schema::SelectColumns gives it for the statement,
// so the positions follow the SELECT list and are checked against it when
// the build runs. Words that must parse (a source type, a status) come back
// as stored; the caller parses them.
template <typename Table>
void ReadColumns(const sql::Statement& st, const std::array<int, schema::kColumnCount<Table>>& at,
                 schema::RecordOf<Table>& record) {
  schema::ForEachColumn<Table>(record, [&](size_t column, std::string_view, auto& value) {
    using M = std::remove_cvref_t<decltype(value)>;
    const int col = at[column];
    if constexpr (std::is_same_v<M, std::string>) {
      value = st.ColumnText(col);
    } else if constexpr (std::is_same_v<M, bool>) {
      value = DecodeBool(st.ColumnInt64(col));
    } else if constexpr (std::is_same_v<M, int64_t>) {
      value = st.ColumnInt64(col);
    } else if constexpr (std::is_same_v<M, base::Time>) {
      value = DecodeTime(st.ColumnText(col));
    } else if constexpr (std::is_same_v<M, schema::TextList>) {
      value = DecodeStringList(st.ColumnText(col));
    } else {
      static_assert(std::is_same_v<M, schema::StringMap>,
                    "no column decoding for this member type");
      value = DecodeStringMap(st.ColumnText(col));
    }
  });
}

}  // namespace strovia::sqlite::internal
