// The login kept as "credentials.json" in the data directory: JSON indented
// by two spaces with a final newline, mode 0600, written to a temporary
// sibling of its own and renamed into place, so that a reader sees the
// old or the new file and a failed save leaves the old one intact.
#pragma once

#include <string>
#include <string_view>

#include "cli/internal/credentials/credentials.h"

namespace strovia::credentials {

inline constexpr std::string_view kCredentialsFileName = "credentials.json";

class FileStore final : public Store {
 public:
  explicit FileStore(std::string dir) : Dir(std::move(dir)) {}

  // The data directory; created (mode 0700, with parents) by Save.
  std::string Dir;

  // Dir joined with "credentials.json".
  std::string Path() const;

  // Errors: "remove credentials: ..." (a missing file is no error). A
  // temporary file left by a crashed save is not touched.
  base::Status Clear() override;
  // "file " and Path().
  std::string Description() const override;
  // Errors: ErrNotLoggedIn for a missing file or a blank token; "read
  // credentials: ..."; "parse credentials: ...".
  base::Result<Credentials> Load() override;
  // Errors: "create data dir: ..."; "encode credentials: ..." (a time whose
  // year is outside 0..9999); "write credentials: ..."; "commit credentials:
  // ...". A failed save removes its temporary file.
  base::Status Save(const Credentials& credentials) override;
};

}  // namespace strovia::credentials
