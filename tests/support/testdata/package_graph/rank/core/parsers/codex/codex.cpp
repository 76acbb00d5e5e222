#include "core/parsers/parsers.h"
namespace strovia::parsers::codex {}
