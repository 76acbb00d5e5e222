#include "tests/support/temp_dir.h"
#include "core/base/error.h"
