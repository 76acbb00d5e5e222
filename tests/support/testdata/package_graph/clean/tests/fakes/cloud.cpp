#include "tests/fakes/cloud.h"
#include "core/base/error.h"
