#pragma once
// Moved; kept so existing includes build.
#include "system/Translations.h"
