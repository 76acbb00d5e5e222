#include "tests/fakes/cloud.h"
#include "cli/tool/tool.h"
