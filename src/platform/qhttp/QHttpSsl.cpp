/*
 * Turns key and certificate files into Qt's TLS objects. Both loaders take their bytes from one
 * size-limited read, and a failed read yields a null object, which Config::hasKeyAndCertificate()
 * then reports as not configured.
 */
#include "platform/qhttp/QHttpSsl.h"

#include <QFile>

namespace qhttp {
namespace ssl {

namespace {

// PEM files are small; anything larger is not one.
constexpr qint64 kQHttpSslMaxFileBytes = 1024 * 1024;

bool qhttpSslReadFile(const QString &path, QByteArray *bytes)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return false;
    *bytes = file.read(kQHttpSslMaxFileBytes);
    return !bytes->isEmpty();
}

} // namespace

QSslKey loadKey(const QString &path, QSsl::KeyAlgorithm algorithm, QSsl::EncodingFormat format)
{
    QByteArray bytes;
    if (!qhttpSslReadFile(path, &bytes))
        return QSslKey();
    return QSslKey(bytes, algorithm, format, QSsl::PrivateKey);
}

QSslCertificate loadCertificate(const QString &path, QSsl::EncodingFormat format)
{
    QByteArray bytes;
    if (!qhttpSslReadFile(path, &bytes))
        return QSslCertificate();
    // A file may hold several certificates; the first one wins, so the server's own must precede
    // its intermediates.
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(bytes, format);
    return certificates.isEmpty() ? QSslCertificate() : certificates.first();
}

} // namespace ssl
} // namespace qhttp
