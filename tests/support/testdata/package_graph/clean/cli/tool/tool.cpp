#include "cli/tool/tool.h"
#include "core/base/error.h"
