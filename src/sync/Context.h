#pragma once
// Moved; kept so existing includes build.
#include "kernel/Context.h"
