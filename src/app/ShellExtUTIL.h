#pragma once
// Moved; kept so existing includes build.
#include "system/ShellExtUTIL.h"
