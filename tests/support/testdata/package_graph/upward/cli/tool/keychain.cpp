#include "tests/fakes/cloud.h"
