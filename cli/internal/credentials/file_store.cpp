/*
 * Keeps one login as a JSON file under Dir. Save makes the directory, encodes the record and
 * replaces the file in one step; Load reads it back and Clear removes it. Nothing is cached
 * between calls, so a Load sees what is on disk at that moment.
 */
#include "cli/internal/credentials/file_store.h"

#include "core/base/files.h"
#include "core/base/json/json.h"
#include "core/base/path.h"
#include "core/base/text.h"

namespace strovia::credentials {

namespace {

// WriteFileAtomic reports one error for the whole write; the failures after
// the temporary file is complete (the rename, the directory flush) are the
// commit step.
base::Error WriteError(const base::Error& err) {
  if (base::IsAtomicCommitFailure(err)) return base::Wrap(err, "commit credentials");
  return base::Wrap(err, "write credentials");
}

}  // namespace

std::string FileStore::Path() const { return base::filepath::Join(Dir, kCredentialsFileName); }

std::string FileStore::Description() const { return "file " + Path(); }

base::Result<Credentials> FileStore::Load() {
  auto text = base::ReadFile(Path());
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return base::Fail(ErrNotLoggedIn);
    return base::Fail(base::Wrap(text.error(), "read credentials"));
  }
  Credentials credentials;
  if (auto st = json::Unmarshal(*text, credentials); !st) {
    return base::Fail(base::Wrap(st.error(), "parse credentials"));
  }
  // JSON such as null or {} parses without error and leaves the token empty, which counts as no
  // login. Trimming is for this check only: a token stored as " x " is returned with its spaces.
  if (base::TrimSpace(credentials.Token).empty()) return base::Fail(ErrNotLoggedIn);
  return credentials;
}

base::Status FileStore::Save(const Credentials& credentials) {
  if (auto st = base::MkdirAll(Dir, base::kPrivateDirMode); !st) {
    return base::Fail(base::Wrap(st.error(), "create data dir"));
  }
  // Encoding comes before the write, so a record that cannot be encoded leaves the old file
  // untouched.
  auto text = json::MarshalIndent(credentials);
  if (!text) return base::Fail(base::Wrap(text.error(), "encode credentials"));
  text->push_back('\n');
  const std::string path = Path();
  if (auto st = base::WriteFileAtomic(path, *text); !st) {
    return base::Fail(WriteError(st.error()));
  }
  return base::Ok();
}

base::Status FileStore::Clear() {
  if (auto st = base::Remove(Path()); !st) {
    // Makes Clear repeatable: a second call finds no file and still succeeds.
    if (base::Is(st.error(), base::ErrNotExist)) return base::Ok();
    return base::Fail(base::Wrap(st.error(), "remove credentials"));
  }
  return base::Ok();
}

}  // namespace strovia::credentials
