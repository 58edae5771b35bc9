#pragma once
// Moved; kept so existing includes build.
#include "kernel/DistributorData.h"
