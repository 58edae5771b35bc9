#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

// A self-signed server certificate made at run time (P-256 key), valid for
// 127.0.0.1 and localhost from an hour ago until tomorrow. Nothing is
// committed: every test makes its own, and two made one after the other
// differ.
class CTestCertificate
{
public:
    // An invalid certificate when OpenSSL fails (isValid() tells).
    static CTestCertificate make(const QString &commonName);

    bool isValid() const { return !m_Certificate.isNull() && !m_Key.isNull(); }
    QSslCertificate certificate() const { return m_Certificate; }
    QSslKey key() const { return m_Key; }
    // SHA-256 of the DER form: what a confirmed certificate is kept as.
    QByteArray sha256() const;

    // A self-signed RSA key and certificate for 127.0.0.1 written as PEM
    // files by the openssl program: the form the HTTP API's TLS settings
    // load.
    static bool writeRsaPemFiles(const QString &keyPath, const QString &certificatePath);

private:
    QSslCertificate m_Certificate;
    QSslKey m_Key;
};
