// Finds the HTTP transport of the local API (http_transport.h): linked into
// the program, or the module beside the executable.
#pragma once

#include <string>

#include "cli/internal/apiserve/http_transport.h"
#include "core/base/error.h"

namespace strovia::apiserve::internal {

// The module's file name, looked up in the directory of the running
// executable.
inline constexpr const char* kHttpModuleName = "strovia-api-http.so";

// The process's transport: the one linked into the program if any (test
// programs link it), else the module beside the executable, opened on the
// first call. Later calls return the same module or the same failure, "load
// local API server: <reason>". Safe from any thread.
base::Result<const StroviaHttpModule*> LoadHttpTransport();

// Opens the module at `path` and resolves its entry point, without caching;
// the module stays loaded. Errors: "load local API server: <reason>", the
// loader's own text or the missing entry point.
base::Result<const StroviaHttpModule*> OpenHttpTransportModule(const std::string& path);

}  // namespace strovia::apiserve::internal
