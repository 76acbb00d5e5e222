#include "cli/g/g.h"
