#pragma once

#include <QByteArray>

#include "cryptography/SSha256.h"

class QString;

// SHA-256 over byte arrays: signature digests and integrity checks. One
// object serves one computation; digest() uses it up. An empty result
// means the crypto library failed (logged).
class CHashSha256
{
public:
    CHashSha256() = default;

    void addData(const char *data, int length);
    void addData(const QByteArray &data) { addData(data.constData(), data.size()); }
    QByteArray digest();
    QByteArray digest(const QByteArray &data);
    // Over the text's UTF-8 bytes.
    QByteArray digest(const QString &text);

    static QByteArray hash(const QByteArray &data);
    static QByteArray hash(const QString &text);

private:
    Q_DISABLE_COPY(CHashSha256)

    CSSha256 m_Sha;
};
