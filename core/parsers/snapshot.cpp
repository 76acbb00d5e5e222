#include "core/parsers/snapshot.h"

namespace strovia::parsers {

base::Result<SourceSnapshot> EncodeSourceSnapshot(std::string_view, const ParsedSession&) {
  return base::Fail(base::Errorf("encode source snapshot: not implemented yet"));
}

base::Result<SourceSnapshotFile> DecodeSourceSnapshotFile(std::string_view) {
  return base::Fail(base::Errorf("open source snapshot: not implemented yet"));
}

}  // namespace strovia::parsers
