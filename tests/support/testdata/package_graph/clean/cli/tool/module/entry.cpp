#include "cli/tool/tool.h"
