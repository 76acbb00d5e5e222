/*
 * Works on slash-separated names as plain text, with Clean as the common ground. Joining, Dir,
 * Abs, Rel and IsWithin pass names through it, so their results and comparisons can count on
 * single slashes, no "." elements among names and ".." only at the front. Abs asks the system for
 * the working directory, and HomeDir, which ExpandHome falls back on, reads $HOME; the rest depend
 * on their arguments alone.
 */
#include "core/base/path.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace strovia::base::filepath {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where ".." may no longer backtrack
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // Reading path[r + 1] in the test above is in range, because a single dot at the very end
      // was already taken by the branch before.
      r += 2;
      if (out.size() > dotdot) {
        // For "a/b/../c", out holds "a/b" here: w walks back from 2 to the slash at 1 and the
        // resize leaves "a". The next element brings its own slash.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Raises the floor past the kept "..", so that a second ".." is added after it instead of
        // cancelling it.
        dotdot = out.size();
      }
    } else {
      // A rooted result that is still just "/" already ends in the separator.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

namespace {
template <typename List>
std::string JoinAny(const List& elems) {
  std::string joined;
  bool any = false;
  for (const auto& e : elems) {
    // Skipping empty elements keeps Join("", "a") relative; a slash after the empty one would make
    // it "/a".
    if (std::string_view(e).empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  return any ? Clean(joined) : std::string();
}
}  // namespace

std::string JoinList(std::initializer_list<std::string_view> elems) { return JoinAny(elems); }
std::string JoinList(const std::vector<std::string>& elems) { return JoinAny(elems); }

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  // Keeping the slash in the cut lets "/a" give "/". A trailing slash ends an empty last element,
  // so "/a/b/" gives "/a/b".
  return Clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

std::pair<std::string, std::string> Split(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut))};
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  std::string cwd(256, '\0');
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    // ERANGE means the buffer is too small, so it doubles, 256 to 512 and on; any other error ends
    // the attempt.
    if (errno != ERANGE) return Fail(SyscallError("getwd", errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return Join(cwd, path);
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  const std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  // "." has no element to climb out of; left as it is, "a/b" would come out as "../a/b".
  if (base == ".") base.clear();
  auto cannot = [&] {
    return Fail(Errorf("Rel: can't make {} relative to {}", targpath, basepath));
  };
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return cannot();
  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (bi >= bl && ti >= tl) break;
  }
  // Nothing lexical tells which directory a ".." in the base came from, so there is no way back
  // down. Clean leaves ".." only at the front, which makes checking this one element enough.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    // Base elements left: go up before going down.
    std::string out = "..";
    // The first ".." covers one leftover element and each slash adds another: base "a/b/c" with
    // target "a" leaves "b/c", giving "../..".
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') out += "/..";
    }
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

bool IsWithin(std::string_view dir, std::string_view path) {
  const std::string d = Clean(dir);
  const std::string p = Clean(path);
  if (p == d) return true;
  // Root needs its own case, as the test at the end would look for a slash at index 1 of "/etc".
  if (d == "/") return IsAbs(p);
  if (d == ".") return !IsAbs(p) && p != ".." && !p.starts_with("../");
  // The slash after the prefix is what keeps "/database" out of "/data".
  return p.size() > d.size() && p.starts_with(d) && p[d.size()] == '/';
}

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail(NewError("$HOME is not defined"));
  return std::string(home);
}

Result<std::string> ExpandHome(std::string_view path, std::string_view home) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  std::string dir(home);
  if (dir.empty()) dir = TRY(HomeDir());
  // A bare "~" returns the directory as given, while "~/x" goes through Join and comes out
  // cleaned.
  if (path == "~") return dir;
  return Join(dir, path.substr(2));
}

std::string EscapeGlob(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace strovia::base::filepath
