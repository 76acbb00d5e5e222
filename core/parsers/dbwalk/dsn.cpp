/*
 * Builds the read-only data-source name of a database, measures the database together with its
 * write-ahead log, and normalises paths. The name is put together from two escapers with different
 * rules, one for the path and one for query values. AbsPath prefixes a relative path with the
 * working directory and leaves the tidying to CleanPath, which works on the text alone and never
 * follows symbolic links.
 */
#include "core/parsers/dbwalk/dsn.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace strovia::parsers::dbwalk {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Takes an unsigned char so that bytes from 0x80 up index kHex correctly: 0xC3 splits into 12 and
// 3 and gives "%C3".
void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

std::string EscapePath(std::string_view path) {
  // The slash stays so that the path keeps its structure. "?", "#" and "%" are absent because they
  // would start a query, a fragment or an escape.
  static constexpr std::string_view kKept = "-_.~$&+,/:;=@";
  std::string out;
  out.reserve(path.size() + 16);
  for (unsigned char c : path) {
    if (IsAlnum(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EscapeQueryComponent(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

std::string ReadOnlyDSN(std::string_view absolute_path) {
  std::string path(absolute_path);
  bool drive_letter = path.size() >= 3 && path[1] == ':' && path[2] == '/' &&
                      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
  if (drive_letter) path.insert(0, "/");
  // Query keys in byte order ("_pragma" before "mode"), values of one key in
  // the order given.
  std::string query;
  for (std::string_view pragma : {"query_only(1)", "busy_timeout(5000)"}) {
    query += EscapeQueryComponent("_pragma") + "=" + EscapeQueryComponent(pragma) + "&";
  }
  query += "mode=ro";
  return "file://" + EscapePath(path) + "?" + query;
}

int64_t DatabaseSize(const std::string& path) { return FileSize(path) + FileSize(path + "-wal"); }

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound is inclusive so that the element after the last slash is handled as well; for a path
  // ending in "/" it is empty and dropped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // nothing
    } else if (elem == "..") {
      // A ".." cancels the named element before it. With none left it is kept in a relative path
      // and dropped at the root: "a/b/../../.." gives "..", and "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

base::Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return base::Fail(base::SyscallError("getwd", errno));
  std::string joined(buf);
  // An empty path adds nothing, so the result is the working directory itself.
  if (!path.empty()) joined += "/" + std::string(path);
  return CleanPath(joined);
}

}  // namespace strovia::parsers::dbwalk
