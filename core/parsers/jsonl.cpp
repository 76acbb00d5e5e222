// The JSON-lines reader. Lines are cut out of one reused buffer that grows
// only to the longest line seen, so a transcript of any size streams in
// bounded memory; each line is parsed into one reused Document.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "core/base/text.h"
#include "core/parsers/parser.h"
#include "core/parsers/path.h"

namespace strovia::parsers {
namespace {

constexpr size_t kReadChunk = size_t{64} << 10;

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// What became of one piece (a line with its newline, or the unterminated end
// of the file).
enum class PieceResult { kConsumed, kPartialTail };

class Reader {
 public:
  Reader(std::string_view path, std::string_view source, int64_t offset, int64_t max_line,
         const JSONLVisitor& visit)
      : path_(path), source_(source), max_line_(static_cast<size_t>(max_line)), visit_(visit) {
    progress_.Offset = offset;
  }

  base::Result<JSONLProgress> Run(int fd) {
    // Room for the longest line, its newline, and one byte to see it is longer.
    const size_t cap = max_line_ + 2;
    std::string buf(std::min(kReadChunk, cap), '\0');
    size_t begin = 0;  // start of the current piece
    size_t end = 0;    // end of the data read
    size_t scan = 0;   // where to look for the next newline
    bool eof = false;
    bool skipping = false;  // inside a line longer than the limit
    for (;;) {
      if (scan < end) {
        const void* nl = std::memchr(buf.data() + scan, '\n', end - scan);
        if (nl != nullptr) {
          size_t stop = static_cast<const char*>(nl) - buf.data() + 1;
          if (skipping || stop - 1 - begin > max_line_) {
            ++line_;
            return Fail(MalformedErrorf("parse {} {} line {}: {}", source_,
                                        parsers::PathBase(path_), line_,
                                        base::NewError("line too long")));
          }
          TRY(Piece(std::string_view(buf.data() + begin, stop - begin), true));
          begin = scan = stop;
          continue;
        }
        scan = end;
      }
      if (eof) break;
      if (skipping) {
        begin = scan = end = 0;
      } else if (begin > 0) {
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        scan -= begin;
        begin = 0;
      }
      if (end - begin > max_line_) {
        skipping = true;
        begin = scan = end = 0;
      }
      if (end == buf.size()) buf.resize(std::min(buf.size() * 2, cap));
      ssize_t n = ::read(fd, buf.data() + end, buf.size() - end);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(base::Wrapf(base::ErrnoError("read", path_, errno), "read {} file", source_));
      }
      if (n == 0) {
        eof = true;
      } else {
        end += static_cast<size_t>(n);
      }
    }
    if (skipping) {
      // An oversized line still being written: leave it for the next pass.
      progress_.PartialTail = true;
      return progress_;
    }
    if (begin < end) {
      PieceResult r = TRY(Piece(std::string_view(buf.data() + begin, end - begin), false));
      if (r == PieceResult::kPartialTail) progress_.PartialTail = true;
    }
    return progress_;
  }

 private:
  base::Result<PieceResult> Piece(std::string_view piece, bool has_newline) {
    ++line_;
    std::string_view text = base::TrimSpace(piece);
    if (!text.empty()) {
      base::Status parsed = doc_.Parse(text);
      if (!parsed.has_value()) {
        if (!has_newline && json::IsIncompleteJSON(parsed.error()))
          return PieceResult::kPartialTail;
        if (GluedObjects(text)) {
          for (std::string_view object : glued_) {
            TRY(doc_.Parse(object));
            TRY(Visit());
          }
        } else {
          return Fail(MalformedErrorf("parse {} {} line {}: {}", source_, parsers::PathBase(path_),
                                      line_, parsed.error()));
        }
      } else {
        json::Value root = doc_.root();
        if (!root.IsObject() && !root.IsNull()) {
          return Fail(MalformedErrorf(
              "parse {} {} line {}: {}", source_, parsers::PathBase(path_), line_,
              base::Errorf("json: cannot decode {} into a record", json::KindName(root.kind()))));
        }
        TRY(Visit());
      }
    }
    progress_.Offset += static_cast<int64_t>(piece.size());
    return PieceResult::kConsumed;
  }

  base::Status Visit() {
    TRY(visit_(doc_.root(), line_));
    ++progress_.Records;
    return base::Ok();
  }

  // Two appends that raced leave complete objects back to back on one line
  // ("{...}{...}"). Whether the line is two or more complete objects and
  // nothing else; their texts are then in glued_. Any other damage leaves the
  // line malformed as it was. Runs only on lines that failed to parse.
  bool GluedObjects(std::string_view text) {
    glued_.clear();
    while (!text.empty()) {
      base::Status whole = scratch_.Parse(text);
      if (whole.has_value()) {
        if (!scratch_.root().IsObject()) return false;
        glued_.push_back(text);
        break;
      }
      // A syntax error on the byte right after a complete object marks where
      // that object ends; white space between two objects is no race.
      std::optional<int64_t> at = json::SyntaxErrorOffset(whole.error());
      if (!at || *at <= 1 || static_cast<size_t>(*at) > text.size()) return false;
      const size_t end = static_cast<size_t>(*at - 1);
      if (text[end - 1] != '}') return false;
      std::string_view head = text.substr(0, end);
      if (!scratch_.Parse(head).has_value() || !scratch_.root().IsObject()) return false;
      glued_.push_back(head);
      text = text.substr(end);
    }
    return glued_.size() >= 2;
  }

  std::string_view path_;
  std::string_view source_;
  size_t max_line_;
  const JSONLVisitor& visit_;
  json::Document doc_;
  json::Document scratch_;               // for telling glued objects apart
  std::vector<std::string_view> glued_;  // views into the current piece
  JSONLProgress progress_;
  int64_t line_ = 0;
};

}  // namespace

base::Result<JSONLProgress> ForEachJSONLRecord(std::string_view path, std::string_view source,
                                               int64_t offset, const JSONLVisitor& visit) {
  return ForEachJSONLRecord(path, source, offset, kMaxJSONLLineBytes, visit);
}

base::Result<JSONLProgress> ForEachJSONLRecord(std::string_view path, std::string_view source,
                                               int64_t offset, int64_t max_line_bytes,
                                               const JSONLVisitor& visit) {
  if (offset < 0) {
    return base::Fail(
        base::Errorf("parse {} {}: negative offset {}", source, parsers::PathBase(path), offset));
  }
  std::string path_z(path);
  int fd = ::open(path_z.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::Fail(base::Wrapf(base::ErrnoError("open", path, errno), "open {} file", source));
  }
  FileCloser closer(fd);
  if (offset > 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return base::Fail(base::Wrapf(base::ErrnoError("seek", path, errno), "seek {} file", source));
  }
  Reader reader(path, source, offset, std::max<int64_t>(max_line_bytes, 1), visit);
  return reader.Run(fd);
}

base::Result<JSONLRecords> ReadJSONLRecords(std::string_view path, std::string_view source,
                                            int64_t offset) {
  JSONLRecords out;
  JSONLProgress progress = TRY(
      ForEachJSONLRecord(path, source, offset, [&](json::Value record, int64_t) -> base::Status {
        json::Document copy;
        TRY(copy.Parse(record.present() ? record.RawText() : std::string_view("null")));
        out.Records.push_back(std::move(copy));
        return base::Ok();
      }));
  out.Offset = progress.Offset;
  out.PartialTail = progress.PartialTail;
  return out;
}

}  // namespace strovia::parsers
