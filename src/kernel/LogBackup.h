#pragma once
// Moved; kept so existing includes build.
#include "fs/LogBackup.h"
