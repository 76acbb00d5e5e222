#pragma once
#include "core/e/e.h"
