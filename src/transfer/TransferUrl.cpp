#include "transfer/TransferUrl.h"

#include "core/Task.h"
#include "cryptography/LocalCrypter.h"
#include "kernel/Global.h"

CTransferUrl CTransferUrl::fromEncoded(const QByteArray &encoded)
{
    const QString text = QString::fromUtf8(encoded);
    const QString scheme = text.section(QLatin1Char(':'), 0, 0).toLower();
    int protocol = -1;
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        protocol = 0;
    else if (scheme == QLatin1String("km2") || scheme == QLatin1String("km2s"))
        protocol = 1;
    else if (scheme == QLatin1String("dav") || scheme == QLatin1String("davs"))
        protocol = 2;
    else if (scheme == QLatin1String("kmp") || scheme == QLatin1String("kmps"))
        protocol = 3;
    return CTransferUrl(protocol, text);
}

QByteArray CTransferUrl::toLocalEncrypted(const CTransferUrl &url, const QString &key)
{
    if (url.isEmpty() || key.isEmpty()) {
        kmPrintAssert("!url.isEmpty() && !key.isEmpty()", __FILE__, __LINE__, nullptr);
        return QByteArray();
    }
    QByteArray encrypted;
    CLocalCrypter crypter(key);
    const bool ok = crypter.encrypt(&CTask::isApplicationRunning, url.toString().toUtf8(), encrypted);
    if (!ok || encrypted.isEmpty()) {
        kmPrintAssert("ok && !encrypted.isEmpty()", __FILE__, __LINE__, nullptr);
        return QByteArray();
    }
    return encrypted;
}

CTransferUrl CTransferUrl::fromLocalEncrypted(const QByteArray &data, const QString &key)
{
    if (data.isEmpty() || key.isEmpty()) {
        kmPrintAssert("!data.isEmpty() && !key.isEmpty()", __FILE__, __LINE__, nullptr);
        return CTransferUrl();
    }
    QByteArray plain;
    CLocalCrypter crypter(key);
    const bool ok = crypter.decrypt(&CTask::isApplicationRunning, data, plain);
    const CTransferUrl url = ok ? fromEncoded(plain) : CTransferUrl();
    if (!ok || url.isEmpty()) {
        kmPrintAssert("ok && !url.isEmpty()", __FILE__, __LINE__, nullptr);
        return CTransferUrl();
    }
    return url;
}
