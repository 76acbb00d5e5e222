#include "core/base/error.h"
#include "tests/support/temp_dir.h"
