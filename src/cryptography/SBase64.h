#pragma once
// Moved; kept so existing includes build.
#include "misc/SBase64.h"
