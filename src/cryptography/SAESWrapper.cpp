#include "cryptography/SAESWrapper.h"

#include <QByteArray>
#include <QDataStream>
#include <QString>

#include "cryptography/EVPCrypter.h"
#include "cryptography/HashMd5.h"
#include "cryptography/KeyAES.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

namespace {

std::function<bool()> saesWrapperContinue(std::function<bool()> cont)
{
    return cont ? cont : [] { return true; };
}

QString saesWrapperError(CSAES &engine)
{
    int code = 0;
    char *message = nullptr;
    engine.aes_get_error(&code, &message);
    return QStringLiteral("Code: %1 Error: \"%2\"")
        .arg(code)
        .arg(QString::fromUtf8(message ? message : ""));
}

CKeyAES saesWrapperPasswordKey(const QString &password)
{
    return CKeyAES::fromByteArray(CHashMd5::hash(password.toUtf8()));
}

} // namespace

CSAES::CryptType CSAESWrapper::getCryptType(const QByteArray &blob)
{
    if (blob.size() < 2)
        return CSAES::CT_Default;
    if (blob.startsWith(QByteArray("\x00\x00\x00\x10", 4)))
        return CSAES::CT_Legacy;
    return CSAES::CryptType(quint8(blob.at(1)));
}

bool CSAESWrapper::encryptWithKey(std::function<bool()> cont, int version, CSAES::CryptType type,
    const QByteArray &source, const CKeyAES &key, QByteArray *dest)
{
    if (!dest) {
        kmPrintAssert("dest", __FILE__, __LINE__, nullptr);
        return false;
    }
    dest->clear();
    CSAESBuffer engine;
    const int capacity = engine.aes_encrypt_dest_len(version, source.size());
    if (capacity <= 0) {
        KM_CRITICAL << "Failed to encrypt data." << qUtf8Printable(saesWrapperError(engine));
        return false;
    }
    dest->resize(capacity);
    if (!engine.aes_encrypt_data(saesWrapperContinue(cont), version, type, key.getData(),
            key.getSize(), reinterpret_cast<const unsigned char *>(source.constData()),
            source.size(), reinterpret_cast<unsigned char *>(dest->data()), dest->size())) {
        KM_CRITICAL << "Failed to encrypt data." << qUtf8Printable(saesWrapperError(engine));
        dest->clear();
        return false;
    }
    dest->truncate(engine.outputLength());
    return true;
}

bool CSAESWrapper::decryptWithKey(
    std::function<bool()> cont, const QByteArray &source, const CKeyAES &key, QByteArray *dest)
{
    if (!dest) {
        kmPrintAssert("dest", __FILE__, __LINE__, nullptr);
        return false;
    }
    dest->clear();
    if (getCryptType(source) == CSAES::CT_Legacy)
        return decryptLegacy(source, key, dest);
    if (source.isEmpty())
        return true;
    CSAESBuffer engine;
    // Too short or of an unknown version: the engine names the error.
    dest->resize(qMax(0, source.size() - CSAES::Overhead));
    if (!engine.aes_decrypt_data(saesWrapperContinue(cont), key.getData(), key.getSize(),
            reinterpret_cast<const unsigned char *>(source.constData()), source.size(),
            reinterpret_cast<unsigned char *>(dest->data()), dest->size())) {
        KM_CRITICAL << "Failed to decrypt data." << qUtf8Printable(saesWrapperError(engine));
        dest->clear();
        return false;
    }
    dest->truncate(engine.outputLength());
    return true;
}

bool CSAESWrapper::decryptLegacy(const QByteArray &source, const CKeyAES &key, QByteArray *dest)
{
    if (key.getSize() != 32)
        return false;
    QDataStream stream(source);
    stream.setVersion(QDataStream::Qt_5_15);
    QByteArray iv;
    QByteArray cipherText;
    stream >> iv >> cipherText;
    // The format has no check of its content: at least its framing must
    // hold, whole cipher blocks and nothing after them.
    if (stream.status() != QDataStream::Ok || iv.size() != 16 || !stream.atEnd() || cipherText.isEmpty()
        || cipherText.size() % 16 != 0)
        return false;
    CEVPCrypter crypter(key, iv, false);
    QByteArray body;
    QByteArray tail;
    if (!crypter.update(cipherText, &body) || !crypter.final(&tail))
        return false;
    *dest = body + tail;
    return true;
}

bool CSAESWrapper::encryptForKMPS(
    std::function<bool()> cont, const QByteArray &data, const QString &password, QByteArray *dest)
{
    return encryptWithKey(
        std::move(cont), 1, CSAES::CT_Default, data, saesWrapperPasswordKey(password), dest);
}

bool CSAESWrapper::decryptFromKMPS(
    std::function<bool()> cont, const QByteArray &blob, const QString &password, QByteArray *dest)
{
    return decryptWithKey(std::move(cont), blob, saesWrapperPasswordKey(password), dest);
}
