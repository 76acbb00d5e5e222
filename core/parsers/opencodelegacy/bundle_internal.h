// The failure bundle's document and checks, open to the package's tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace strovia::parsers::opencodelegacy::internal {

struct failureBundleFile {
  std::string relativePath;  // relative to the storage root, clean, "/"-separated
  std::string data;          // the file's bytes (base64 in the document)
};

struct failureBundle {
  std::string format;
  std::string sourceType;
  std::string parserVersion;
  std::string originalSourcePath;
  std::string storageLayout;
  std::string sourceSessionID;
  std::string sourceProjectID;
  std::vector<failureBundleFile> files;
};

// Strict: unknown members refused, "data" standard base64 (decoded here),
// nothing but white space after the object. Malformed errors naming the
// bundle file.
base::Result<failureBundle> decodeFailureBundle(std::string_view path, std::string_view text);
// The first rule the bundle breaks, in order: source type, layout, ids, no
// files, each file's path (valid, unique, part of the session), the
// session-info file present, every part's message present.
base::Status validateFailureBundle(const failureBundle& bundle);
bool isBundleMessagePath(std::string_view layout, std::string_view session_id,
                         const std::vector<std::string_view>& segments);
bool isBundlePartPath(std::string_view layout, std::string_view session_id,
                      const std::vector<std::string_view>& segments);

}  // namespace strovia::parsers::opencodelegacy::internal
