#pragma once

#include <QByteArray>
#include <QPair>
#include <QString>

#include <openssl/types.h>

// Verifies texts signed by the maker, above all the DISTRIBUTOR file, whose
// result decides whether the agent boots. A signed text is the data, a blank
// line (the last "\n\n" or "\r\n\r\n") and the Base64 of an RSA PKCS #1 v1.5
// signature over the SHA-256 of the data. The system only verifies; it never
// signs. Stateless and re-entrant; runs on the caller's thread.
class CSignature
{
public:
    // Result codes.
    enum Result {
        NotVerified = 0, // signature wrong, or the key unreadable
        Verified = 1,
        NoSignature = 2, // no acceptable signature, or not an RSA key
    };

    // The maker's public key, embedded by the build.
    static const QString MakerKeyPath;

    // (data, decoded signature); the whole text and an empty signature when
    // there is no acceptable one.
    static QPair<QByteArray, QByteArray> splitDataFromSignature(const QByteArray &text);
    static int verify(const QByteArray &data, const QByteArray &signature, const QString &keyPath);
    static int verifySplit(const QByteArray &text, const QString &keyPath);
    static int verifyWithKMSystems(const QByteArray &text);
};

// Reads a PEM public key (SubjectPublicKeyInfo) from a file or resource; null
// when it cannot. The caller frees the key with EVP_PKEY_free.
EVP_PKEY *publicFromPEM(const QString &path);
