// Records compared from their tables: two records are the same when every
// field of the table is equal, but the fields the record names as not
// counting. A member added to the record is compared as soon as it is in the
// table, and the table must list every member (ListsEveryMember), so no
// member can be left out of a comparison unseen:
//
//   // beside the record's table, the one list of fields that do not count:
//   template <>
//   struct NotCompared<Artifact> {
//     static constexpr auto members() { return std::tuple{&Artifact::CreatedAt}; }
//   };
//   bool unchanged = schema::SameRecord(want, stored);
#pragma once

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>

#include "core/schema/columns.h"

namespace strovia::schema {

// The members that two copies of T may differ in and still be the same
// record; none unless declared beside T's table.
template <typename T>
struct NotCompared {
  static constexpr auto members() { return std::tuple{}; }
};

namespace compare_internal {

template <typename P, typename Q>
constexpr bool SameMember(P p, Q q) {
  if constexpr (std::is_same_v<P, Q>) {
    return p == q;
  } else {
    return false;
  }
}

template <typename P, typename Skipped>
constexpr bool Skips(P member, const Skipped& skipped) {
  return std::apply([&](const auto&... m) { return (SameMember(m, member) || ... || false); },
                    skipped);
}

// Whether each field of T's table counts in the comparison; a member named
// as not counting that the table does not list stops the build.
template <typename T>
constexpr auto CountedFields() {
  constexpr auto fields = FieldsOf<T>::fields();
  constexpr auto skipped = NotCompared<T>::members();
  auto counted = std::apply(
      [&](const auto&... f) {
        return std::array<bool, sizeof...(f)>{!Skips(f.member, skipped)...};
      },
      fields);
  size_t named = 0;
  for (bool c : counted) named += c ? 0 : 1;
  if (named != std::tuple_size_v<decltype(skipped)>) {
    throw "a member named as not compared is not in the record's table";
  }
  return counted;
}

}  // namespace compare_internal

template <typename T>
bool SameRecord(const T& a, const T& b);

namespace compare_internal {

template <typename M>
bool SameValue(const M& a, const M& b) {
  if constexpr (columns_internal::Nested<M>) {
    return SameRecord(a, b);
  } else {
    return a == b;
  }
}

}  // namespace compare_internal

// Whether a and b agree in every field of T's table that counts.
template <typename T>
bool SameRecord(const T& a, const T& b) {
  static_assert(ListsEveryMember<FieldsOf<T>>(),
                "a member of the record is missing from its table, so from its comparison");
  static constexpr auto fields = FieldsOf<T>::fields();
  static constexpr auto counted = compare_internal::CountedFields<T>();
  bool same = true;
  std::apply(
      [&](const auto&... f) {
        size_t i = 0;
        ((same = same && (!counted[i] || compare_internal::SameValue(a.*(f.member), b.*(f.member))),
          ++i),
         ...);
      },
      fields);
  return same;
}

}  // namespace strovia::schema
