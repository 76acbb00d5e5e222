/*
 * Matches names against wildcard patterns and lists the paths that fit one. A pattern is cut at
 * its stars into chunks: matchChunk compares one chunk at a fixed place in the name, and
 * MatchPattern slides it to the right when a star stands before it. Glob checks the whole pattern
 * first, then splits off the last path element, works out the directories before it and filters
 * their entries through MatchPattern. A malformed pattern travels up through TRY as ErrBadPattern.
 */
#include "core/capture/glob.h"

#include <dirent.h>

#include <algorithm>

#include "core/base/files.h"
#include "core/base/path.h"
#include "core/base/text.h"

namespace strovia::capture::internal {

const base::Error ErrBadPattern = base::NewSentinel("syntax error in pattern");

namespace {

struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

// Takes off the leading stars and then the text up to the next free star: "a*b*c" gives "a" with
// rest "*b*c", then a star and "b" with rest "*c". An escaped star, or one inside brackets, stays
// in the chunk.
Chunk scanChunk(std::string_view pattern) {
  Chunk out;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    out.star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  out.chunk = pattern.substr(0, i);
  out.rest = pattern.substr(i);
  return out;
}

// One class bound, possibly escaped.
base::Result<char32_t> getEsc(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return base::Fail(ErrBadPattern);
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return base::Fail(ErrBadPattern);
  }
  base::Rune r = base::DecodeRune(chunk, 0);
  bool invalid = r.value == 0xFFFD && r.width == 1;
  chunk.remove_prefix(static_cast<size_t>(r.width));
  // A class still needs its "]" after a bound, so running out here is an error. The caller relies
  // on this when it reads chunk[0] unchecked.
  if (invalid || chunk.empty()) return base::Fail(ErrBadPattern);
  return r.value;
}

struct ChunkMatch {
  bool ok = false;
  std::string_view rest;
};

// Matches one chunk (no "*") at the start of s. After a mismatch the chunk
// is still read to the end so that a malformed pattern is always reported.
base::Result<ChunkMatch> matchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    // Once this is set, s is no longer read, so the s[0] and the decoding below never meet an
    // empty view.
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          base::Rune rune = base::DecodeRune(s, 0);
          r = rune.value;
          s.remove_prefix(static_cast<size_t>(rune.width));
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        while (true) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = TRY(getEsc(chunk));
          char32_t hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            hi = TRY(getEsc(chunk));
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        // With "[^a-c]" and "b" both flags are true, so the chunk fails; with "[a-c]" only match
        // is true and it goes on.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(static_cast<size_t>(base::DecodeRune(s, 0).width));
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return base::Fail(ErrBadPattern);
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkMatch{};
  return ChunkMatch{true, s};
}

// Whether the pattern holds a pattern character that is not escaped.
bool hasMeta(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (c == '*' || c == '?' || c == '[') {
      return true;
    }
  }
  return false;
}

// The name a pattern without pattern characters stands for.
std::string unescape(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
    out.push_back(pattern[i]);
  }
  return out;
}

base::Status globDir(const std::string& dir, std::string_view pattern,
                     std::vector<std::string>& matches) {
  auto info = base::Stat(dir);
  if (!info || !info->IsDir()) return base::Ok();  // unreadable places hold no matches
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Ok();
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  // The handle is closed before any matching, so an early return by TRY below cannot leak it.
  // Sorting makes the result independent of the order readdir gives.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (TRY(MatchPattern(pattern, n))) matches.push_back(base::filepath::Join(dir, n));
  }
  return base::Ok();
}

}  // namespace

base::Result<bool> MatchPattern(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = scanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) return name.find('/') == std::string_view::npos;
    ChunkMatch m = TRY(matchChunk(c.chunk, name));
    // The last chunk must also use up the name; an earlier one may leave text for the chunks after
    // it.
    if (m.ok && (m.rest.empty() || !pattern.empty())) {
      name = m.rest;
      continue;
    }
    bool advanced = false;
    if (c.star) {
      // The star swallows one more byte per step and stops at a slash. The first fit is kept,
      // since a later star can take up what follows it.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        ChunkMatch t = TRY(matchChunk(c.chunk, name.substr(i + 1)));
        if (t.ok) {
          // With "opencode*.db" and "opencode.db.db" the first ".db" leaves text over, so the
          // search goes on to the second.
          if (pattern.empty() && !t.rest.empty()) continue;
          name = t.rest;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    // The name has already failed, but the chunks not yet reached are read against an empty name
    // so that a syntax error in them still surfaces.
    while (!pattern.empty()) {
      Chunk rest = scanChunk(pattern);
      pattern = rest.rest;
      TRY(matchChunk(rest.chunk, ""));
    }
    return false;
  }
  return name.empty();
}

std::string EscapePattern(std::string_view text) { return base::filepath::EscapeGlob(text); }

base::Result<std::vector<std::string>> Glob(std::string_view pattern) {
  TRY(MatchPattern(pattern, ""));
  std::vector<std::string> matches;
  if (!hasMeta(pattern)) {
    std::string name = unescape(pattern);
    if (base::Lstat(name)) matches.push_back(std::move(name));
    return matches;
  }
  auto [dir_part, file] = base::filepath::Split(pattern);
  std::string dir = dir_part;
  if (dir.empty()) {
    dir = ".";
  } else if (dir.size() > 1) {
    dir.pop_back();  // the separator Split leaves on
  }
  if (!hasMeta(dir)) {
    // globDir opens its directory as a plain path, so the escapes must go first; the results of
    // the recursion below are plain already.
    TRY(globDir(unescape(dir), file, matches));
    return matches;
  }
  if (file == dir) return base::Fail(ErrBadPattern);
  std::vector<std::string> dirs = TRY(Glob(dir));
  for (const std::string& d : dirs) TRY(globDir(d, file, matches));
  return matches;
}

}  // namespace strovia::capture::internal
