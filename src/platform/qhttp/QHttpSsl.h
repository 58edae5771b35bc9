#pragma once

// TLS configuration of the HTTP server kit and the loaders of its PEM files.

#include <QList>
#include <QSsl>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

namespace qhttp {
namespace ssl {

struct Config
{
    QSslKey key;
    QSslCertificate certificate;
    // Intermediate certificates sent with the server certificate.
    QList<QSslCertificate> localCertificateChain;
    QList<QSslCertificate> caCertificates;

    bool hasKeyAndCertificate() const { return !key.isNull() && !certificate.isNull(); }
};

// A private key from a file; null when the file is missing or unreadable or
// holds no such key.
QSslKey loadKey(const QString &path, QSsl::KeyAlgorithm algorithm = QSsl::Rsa,
                QSsl::EncodingFormat format = QSsl::Pem);
// The first certificate of a file; null when the file is missing or
// unreadable or holds none.
QSslCertificate loadCertificate(const QString &path, QSsl::EncodingFormat format = QSsl::Pem);

} // namespace ssl
} // namespace qhttp
