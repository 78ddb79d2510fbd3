// The unit's tables are compile-time constants; this file keeps the unit whole.
#include "settings.h"
