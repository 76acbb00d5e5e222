#include "core/store/store_testing.h"
#include "tests/fakes/cloud.h"
#include "tests/support/temp_dir.h"
