#pragma once

// Moved; kept so existing includes build.
#include "db/RightMap.h"
