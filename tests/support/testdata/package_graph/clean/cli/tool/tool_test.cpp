#include "cli/tool/tool.h"
#include "core/store/store_testing.h"
