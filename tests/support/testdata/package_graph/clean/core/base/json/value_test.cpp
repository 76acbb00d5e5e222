#include "core/base/json/value.h"
#include "core/store/store.h"
#include "tests/support/temp_dir.h"
