// Slash-separated path names the way Go's path/filepath treats them on Unix:
// lexical only (no file system access) except Abs and the home directory.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace strovia::base::filepath {

// The shortest equivalent name: repeated slashes and "." elements removed,
// "dir/.." pairs folded, ".." at the root dropped; "" becomes ".".
std::string Clean(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string JoinList(std::initializer_list<std::string_view> elems);
std::string JoinList(const std::vector<std::string>& elems);
template <typename... Parts>
std::string Join(const Parts&... parts) {
  return JoinList({std::string_view(parts)...});
}

// The last element, trailing slashes removed: "" gives ".", "///" gives "/".
std::string Base(std::string_view path);
// All but the last element, cleaned: "a/b" gives "a", "b" gives ".".
std::string Dir(std::string_view path);
// The suffix from the last dot of the last element ("" when none).
std::string Ext(std::string_view path);
// Splits after the last slash: dir keeps its trailing slash.
std::pair<std::string, std::string> Split(std::string_view path);

bool IsAbs(std::string_view path);
// Joined to the current directory when relative, then cleaned.
Result<std::string> Abs(std::string_view path);

// A relative name that, joined to base, names the same as target (lexically).
// Fails with "Rel: can't make <target> relative to <base>" when one is
// absolute and the other not, or when base needs knowledge of the current
// directory ("..").
Result<std::string> Rel(std::string_view base, std::string_view target);

// Whether `path` (after cleaning) is `dir` itself or lies below it; both are
// compared lexically, so callers pass names of one kind (both absolute).
bool IsWithin(std::string_view dir, std::string_view path);

// "~" and "~/..." expanded with `home`, or with $HOME when `home` is empty;
// other names are returned unchanged. Fails with "$HOME is not defined" when
// expansion is needed and no home directory is known.
Result<std::string> ExpandHome(std::string_view path, std::string_view home = {});
// $HOME, or "$HOME is not defined".
Result<std::string> HomeDir();

// `text` as a glob pattern that matches only itself: "*", "?", "[" and "\"
// escaped with a backslash, so that a home or root holding them is a name.
std::string EscapeGlob(std::string_view text);

}  // namespace strovia::base::filepath
