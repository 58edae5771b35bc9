#pragma once

// The one crypter of the publication secrets (key and short URL path of a
// published version) between the database and a snapshot: the writer
// decrypts them from the rows, the loader encrypts them again for its own
// rows, and every other reader of those rows uses the same kind. It is the
// local crypter: type 0 under the user's default key while the installation
// is not locally encrypted, type 1 under the local key while it is.

#include <memory>

class CBasicCrypter;

std::unique_ptr<CBasicCrypter> createSnapshotSecretCrypter();
