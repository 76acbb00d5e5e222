// For tests: two records compared field by field, walking the record's field
// table (json::Record<T>, or JsonFields beside the type; the shared records'
// tables are in core/schema/json_schema.h), so that a field added to a record
// is compared without an edit here. Each difference fails naming its field.
//
//   testsupport::ExpectSameFields(got.Session, want.Session);
//   testsupport::ExpectSameFields(got.Session, want.Session, {"ContentHash"});  // all but that
#pragma once

#include <algorithm>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/json/record.h"

namespace strovia::testsupport {

template <typename T>
constexpr auto FieldTableOf() {
  if constexpr (requires { json::Record<T>::fields(); }) {
    return json::Record<T>::fields();
  } else {
    return JsonFields(static_cast<const T*>(nullptr));
  }
}

// Every field but those named in `except`, each of which must name a field.
template <typename T>
void ExpectSameFields(const T& got, const T& want,
                      const std::vector<std::string_view>& except = {}) {
  constexpr auto table = FieldTableOf<T>();
  for (std::string_view name : except) {
    const bool known =
        std::apply([&](const auto&... f) { return (false || ... || (f.key == name)); }, table);
    EXPECT_TRUE(known) << "no field " << name << " to leave out";
  }
  std::apply(
      [&](const auto&... field) {
        auto compare = [&](const auto& f) {
          if (std::find(except.begin(), except.end(), f.key) != except.end()) return;
          EXPECT_EQ(got.*(f.member), want.*(f.member)) << "field " << f.key;
        };
        (compare(field), ...);
      },
      table);
}

}  // namespace strovia::testsupport
