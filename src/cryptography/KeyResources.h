#pragma once

// Registers the key resources built into the engine library (the maker's
// public key). A static library's resources are not registered by
// themselves; every reader of a key resource calls this first. Thread-safe,
// cheap after the first call.
void kmInitKeyResources();
