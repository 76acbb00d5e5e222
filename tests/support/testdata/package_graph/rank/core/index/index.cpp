#include "cli/tool/tool.h"
#include "core/index/index.h"
namespace strovia::index {}
