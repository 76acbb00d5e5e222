#pragma once
#include "tests/fakes/cloud.h"
