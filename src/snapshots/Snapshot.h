#pragma once
// Moved; kept so existing includes build.
#include "sync/Snapshot.h"
