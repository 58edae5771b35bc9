#pragma once

#include <memory>

#include <QByteArray>

#include "cryptography/SMd5.h"

class QString;

// MD5 over byte arrays: fingerprints of file contents and messages, and the
// hash form of events. One object serves one computation; digest() uses it
// up. An empty result means the crypto library failed (logged).
class CHashMd5
{
public:
    CHashMd5() = default;

    // Starts a new computation on the same library state.
    void reset();
    void addData(const char *data, int length);
    void addData(const QByteArray &data) { addData(data.constData(), data.size()); }
    QByteArray digest();
    QByteArray digest(const QByteArray &data);
    // Over the text's UTF-8 bytes.
    QByteArray digest(const QString &text);

    static QByteArray hash(const QByteArray &data);
    static QByteArray hash(const QString &text);

private:
    Q_DISABLE_COPY(CHashMd5)

    CSMd5 m_Md5;
};

// The calling thread's CHashMd5, borrowed for one computation: a stream of
// files or blobs then allocates no library state each. A computation nested
// in another on the same thread gets a state of its own. A lease is used
// only on the thread that made it.
class CHashMd5Lease
{
public:
    CHashMd5Lease();
    ~CHashMd5Lease();

    CHashMd5 &md5() { return *m_Md5; }

private:
    Q_DISABLE_COPY(CHashMd5Lease)

    std::unique_ptr<CHashMd5> m_Own;
    CHashMd5 *m_Md5;
    bool m_Borrowed;
};
