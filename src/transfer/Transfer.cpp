#include "transfer/Transfer.h"

#include "cryptography/KeyAES.h"
#include "cryptography/SAESWrapper.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

QByteArray ATransfer::CSpaceMetaData::decryptedData(std::function<bool()> check, const CKeyAES &key) const
{
    if (key.isEmpty() || mData.isEmpty()) {
        kmPrintAssert("!key.isEmpty() && !mData.isEmpty()", __FILE__, __LINE__, nullptr);
        return QByteArray();
    }
    QByteArray plain;
    if (CSAESWrapper::decryptWithKey(std::move(check), mData, key, &plain))
        return plain;
    // Only the first bytes: enough to tell records apart, nothing of the content.
    const QByteArray hex = mData.isEmpty() ? QByteArray("-") : mData.left(20).toHex();
    KM_CRITICAL << "Unable to decrypt meta data" << mGid << "size:" << mData.size()
                << "hex:" << hex.constData() << "time:" << mModified.toString(Qt::ISODate)
                << "type" << mType;
    return QByteArray();
}
