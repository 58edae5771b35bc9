#pragma once
// Moved; kept so existing includes build.
#include "misc/ReadWriteLock.h"
