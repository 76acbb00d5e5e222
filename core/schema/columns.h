// A record's table columns, taken from its field table (json_schema.h, any
// json::Record or JsonFields declaration, or a table of its own): one column
// per field, named in snake case ("SourceSessionID" is source_session_id),
// and a nested record's fields one column each, prefixed by its field's name
// ("Span" gives span_start and span_end). Binds walk the columns in table
// order, so the column lists of SQL statements are the one thing kept by
// hand; the checks below compare them with the table at compile time:
//
//   using Spans = schema::FieldsOf<schema::TextSpan>;
//   constexpr char kInsert[] = "INSERT INTO spans (start, end) VALUES (?, ?)";
//   static_assert(schema::InsertNamesEveryColumn<Spans>(kInsert));
//   constexpr auto kParams = schema::InsertParams<Spans>(kInsert);
//   schema::ForEachColumn<Spans>(span, [&](size_t column, std::string_view key, const auto& value)
//   {
//     if (kParams[column] != 0) Bind(kParams[column], value);
//   });
//
// A check that fails stops the build at the throw inside it, which names the
// fault ("a column of the record is missing from the INSERT").
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/base/json/record.h"

namespace strovia::schema {

// A column name in a fixed buffer, so that the names can be worked out at
// compile time.
struct ColumnName {
  std::array<char, 64> text{};
  size_t size = 0;
  constexpr std::string_view view() const { return {text.data(), size}; }
};

namespace columns_internal {

template <typename T>
concept HasRecordSpec = requires {
  json::Record<T>::fields();
};
template <typename T>
concept HasAdlFields = requires(const T* p) {
  JsonFields(p);
};
// A member that is itself a declared record spreads over several columns.
template <typename T>
concept Nested = HasRecordSpec<T> || HasAdlFields<T>;

template <typename T>
constexpr auto TableOf() {
  if constexpr (HasRecordSpec<T>) {
    return json::Record<T>::fields();
  } else {
    return JsonFields(static_cast<const T*>(nullptr));
  }
}

template <typename T, typename M>
M MemberTypeOf(const json::Field<T, M>*);
template <typename T, typename M>
T RecordTypeOf(const json::Field<T, M>*);
template <typename F>
using MemberType = decltype(MemberTypeOf(static_cast<const std::remove_cvref_t<F>*>(nullptr)));

template <typename Fields>
constexpr size_t CountColumns(const Fields& fields);

template <typename M>
constexpr size_t ColumnsOfMember() {
  if constexpr (Nested<M>) {
    return CountColumns(TableOf<M>());
  } else {
    return 1;
  }
}

template <typename Fields>
constexpr size_t CountColumns(const Fields& fields) {
  return std::apply(
      [](const auto&... f) {
        return (size_t{0} + ... + ColumnsOfMember<MemberType<decltype(f)>>());
      },
      fields);
}

constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsLower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

constexpr void Append(ColumnName& name, char c) {
  if (name.size == name.text.size()) throw "column name too long";
  name.text[name.size++] = c;
}

// "SourceSessionID" -> "source_session_id", after "<prefix>_" when nested.
constexpr ColumnName SnakeCase(const ColumnName& prefix, std::string_view key) {
  ColumnName name = prefix;
  if (name.size > 0) Append(name, '_');
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (IsUpper(c)) {
      if (i > 0 && IsLower(key[i - 1])) Append(name, '_');
      Append(name, static_cast<char>(c - 'A' + 'a'));
    } else {
      Append(name, c);
    }
  }
  return name;
}

template <typename Fields, size_t N>
constexpr void AddNames(const Fields& fields, std::array<ColumnName, N>& names, size_t& next,
                        const ColumnName& prefix) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using Member = MemberType<decltype(f)>;
              const ColumnName name = SnakeCase(prefix, f.key);
              if constexpr (Nested<Member>) {
                AddNames(TableOf<Member>(), names, next, name);
              } else {
                names[next++] = name;
              }
            }(),
            ...);
      },
      fields);
}

// T and M may be const: the walks read and write alike.
template <typename Fields, typename T, typename Fn>
void Walk(const Fields& fields, T& record, Fn& fn, size_t& column);

template <typename M, typename Fn>
void Visit(M& value, std::string_view key, Fn& fn, size_t& column) {
  if constexpr (Nested<std::remove_const_t<M>>) {
    static constexpr auto fields = TableOf<std::remove_const_t<M>>();
    Walk(fields, value, fn, column);
  } else {
    fn(column++, key, value);
  }
}

template <typename Fields, typename T, typename Fn>
void Walk(const Fields& fields, T& record, Fn& fn, size_t& column) {
  std::apply([&](const auto&... f) { (Visit(record.*(f.member), f.key, fn, column), ...); },
             fields);
}

constexpr bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\t'; }

constexpr std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The text between the first "(" after `from` and its ")".
constexpr std::string_view Parenthesised(std::string_view sql, size_t from, size_t* end) {
  const size_t open = sql.find('(', from);
  if (open == std::string_view::npos) throw "statement without a column list";
  const size_t close = sql.find(')', open);
  if (close == std::string_view::npos) throw "statement with an unclosed column list";
  *end = close + 1;
  return sql.substr(open + 1, close - open - 1);
}

// The comma-separated items of a list, trimmed.
constexpr size_t CountItems(std::string_view list) {
  size_t n = 1;
  for (char c : list) n += c == ',' ? 1 : 0;
  return n;
}

constexpr std::string_view ItemAt(std::string_view list, size_t index) {
  for (size_t i = 0; i < index; ++i) list.remove_prefix(list.find(',') + 1);
  return Trim(list.substr(0, list.find(',')));
}

}  // namespace columns_internal

// A table: a type with `static constexpr auto fields()` returning the tuple
// of json::Field of one record, as json::Record<T> has.
template <typename Table>
using RecordOf = decltype(columns_internal::RecordTypeOf(
    static_cast<const std::remove_cvref_t<std::tuple_element_t<0, decltype(Table::fields())>>*>(
        nullptr)));

// Whether the table lists as many fields as its record has members: a
// member added to the record and not to its table stops the build where this
// is asserted.
template <typename Table>
constexpr bool ListsEveryMember() {
  return std::tuple_size_v<decltype(Table::fields())> == json::MemberCount<RecordOf<Table>>();
}

// The table of a record declared for JSON.
template <typename T>
struct FieldsOf {
  static constexpr auto fields() { return columns_internal::TableOf<T>(); }
};

// The number of columns of the table.
template <typename Table>
inline constexpr size_t kColumnCount = columns_internal::CountColumns(Table::fields());

// The table's column names, in table order.
template <typename Table>
constexpr std::array<ColumnName, kColumnCount<Table>> ColumnNames() {
  std::array<ColumnName, kColumnCount<Table>> names{};
  size_t next = 0;
  columns_internal::AddNames(Table::fields(), names, next, ColumnName{});
  return names;
}

// Calls fn(column, key, value) for each column of the record in table order;
// `column` counts from 0, `key` is the field's name in the table.
template <typename Table, typename Fn>
void ForEachColumn(const RecordOf<Table>& record, Fn&& fn) {
  static constexpr auto fields = Table::fields();
  size_t column = 0;
  columns_internal::Walk(fields, record, fn, column);
}

// The same for filling a record: fn(column, key, value) gets each member as
// a reference it may assign, as a read of a row does.
template <typename Table, typename Fn>
void ForEachColumn(RecordOf<Table>& record, Fn&& fn) {
  static constexpr auto fields = Table::fields();
  size_t column = 0;
  columns_internal::Walk(fields, record, fn, column);
}

// For each column of the table, its position (from 0) in the result of the
// statement `sql` ("SELECT a, b FROM t ..."), for reads that take the row's
// columns by position. Every item of the list must be a column of the table
// ("t.a" counts as "a"), each named once, and every column of the table must
// be there; otherwise the build stops.
template <typename Table>
constexpr std::array<int, kColumnCount<Table>> SelectColumns(std::string_view sql) {
  using namespace columns_internal;
  constexpr std::string_view kSelect = "SELECT ";
  if (!sql.starts_with(kSelect)) throw "not a SELECT statement";
  const size_t from = sql.find(" FROM ");
  if (from == std::string_view::npos) throw "SELECT without FROM";
  const std::string_view list = sql.substr(kSelect.size(), from - kSelect.size());
  constexpr std::array<ColumnName, kColumnCount<Table>> names = ColumnNames<Table>();
  std::array<int, kColumnCount<Table>> at{};
  for (int& a : at) a = -1;
  for (size_t i = 0; i < CountItems(list); ++i) {
    std::string_view item = ItemAt(list, i);
    if (const size_t dot = item.find('.'); dot != std::string_view::npos)
      item.remove_prefix(dot + 1);
    bool known = false;
    for (size_t c = 0; c < names.size(); ++c) {
      if (names[c].view() != item) continue;
      if (at[c] != -1) throw "SELECT names a column twice";
      at[c] = static_cast<int>(i);
      known = true;
    }
    if (!known) throw "SELECT names a column that the table does not have";
  }
  for (int a : at) {
    if (a == -1) throw "a column of the record is missing from the SELECT";
  }
  return at;
}

// For each column of the table, the number of its parameter in the INSERT statement
// `sql` ("INSERT INTO t (a, b) VALUES (?, ?)"), or 0 when the statement
// leaves it out. A statement column that T lacks, a column named twice or a
// parameter count unlike the column count stops the build.
template <typename Table>
constexpr std::array<int, kColumnCount<Table>> InsertParams(std::string_view sql) {
  using namespace columns_internal;
  const size_t into = sql.find("INSERT INTO");
  if (into == std::string_view::npos) throw "not an INSERT statement";
  size_t end = 0;
  const std::string_view list = Parenthesised(sql, into, &end);
  const size_t values_at = sql.find("VALUES", end);
  if (values_at == std::string_view::npos) throw "INSERT without VALUES";
  const std::string_view values = Parenthesised(sql, values_at, &end);
  const size_t count = CountItems(list);
  if (CountItems(values) != count) throw "INSERT with more or fewer parameters than columns";
  for (size_t i = 0; i < CountItems(values); ++i) {
    if (ItemAt(values, i) != "?") throw "INSERT with a value that is not a parameter";
  }

  constexpr std::array<ColumnName, kColumnCount<Table>> names = ColumnNames<Table>();
  std::array<int, kColumnCount<Table>> params{};
  for (size_t i = 0; i < count; ++i) {
    const std::string_view column = ItemAt(list, i);
    bool known = false;
    for (size_t c = 0; c < names.size(); ++c) {
      if (names[c].view() != column) continue;
      if (params[c] != 0) throw "INSERT names a column twice";
      params[c] = static_cast<int>(i + 1);
      known = true;
    }
    if (!known) throw "INSERT names a column that the table does not have";
  }
  return params;
}

// Whether the INSERT statement names every column of the table.
template <typename Table>
constexpr bool InsertNamesEveryColumn(std::string_view sql) {
  for (int param : InsertParams<Table>(sql)) {
    if (param == 0) throw "a column of the record is missing from the INSERT";
  }
  return true;
}

// Whether the upsert's "DO UPDATE SET" sets every column but id from
// `excluded`, and nothing else.
template <typename Table>
constexpr bool UpsertUpdatesEveryColumn(std::string_view sql) {
  const size_t set_at = sql.find("DO UPDATE SET ");
  if (set_at == std::string_view::npos) throw "not an upsert";
  const std::string_view set = sql.substr(set_at + std::string_view("DO UPDATE SET ").size());
  size_t updated = 0;
  for (const ColumnName& name : ColumnNames<Table>()) {
    if (name.view() == "id") continue;
    bool found = false;
    for (size_t i = 0; i < columns_internal::CountItems(set); ++i) {
      const std::string_view item = columns_internal::ItemAt(set, i);
      constexpr std::string_view kFromExcluded = " = excluded.";
      if (item.size() != 2 * name.size + kFromExcluded.size()) continue;
      if (item.substr(0, name.size) == name.view() &&
          item.substr(name.size, kFromExcluded.size()) == kFromExcluded &&
          item.substr(name.size + kFromExcluded.size()) == name.view()) {
        found = true;
      }
    }
    if (!found) throw "a column of the record is missing from the upsert's update";
    ++updated;
  }
  if (columns_internal::CountItems(set) != updated)
    throw "the upsert updates a column the table does not have";
  return true;
}

}  // namespace strovia::schema
