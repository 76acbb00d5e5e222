#include "core/store/store.h"
namespace strovia::parsers::codex {}
