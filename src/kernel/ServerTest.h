#pragma once
// Moved; kept so existing includes build.
#include "transfer/ServerTest.h"
