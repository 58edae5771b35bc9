#pragma once

// Moved; kept so existing includes build.
#include "transfer/UploadResourceData.h"
