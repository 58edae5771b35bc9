/*
 * Builds a new CLocalCrypter per call, owned by the caller.
 */
#include "snapshots/SnapshotCrypter.h"

#include "cryptography/LocalCrypter.h"

std::unique_ptr<CBasicCrypter> createSnapshotSecretCrypter()
{
    return std::unique_ptr<CBasicCrypter>(new CLocalCrypter());
}
