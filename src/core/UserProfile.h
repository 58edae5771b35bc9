#pragma once
// Moved; kept so existing includes build.
#include "misc/UserProfile.h"
