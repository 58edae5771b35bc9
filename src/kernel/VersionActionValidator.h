#pragma once
// Moved; kept so existing includes build.
#include "core/VersionActionValidator.h"
