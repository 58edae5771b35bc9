#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>

// The URL of a storage server with its logical protocol (the kind of server
// it speaks to, independent of the scheme on the wire). A value type.
// PENDING(transfer): URL parsing, components and rendering
class CTransferUrl
{
public:
    CTransferUrl() = default;
    CTransferUrl(int logicalProtocol, const QString &url)
        : m_LogicalProtocol(logicalProtocol)
        , m_Url(url)
    {
    }

    bool isEmpty() const { return m_Url.isEmpty(); }
    // -1 while unset.
    int logicalProtocol() const { return m_LogicalProtocol; }
    // The full text in the logical scheme.
    QString toString() const { return m_Url; }

    // The encoded text with the logical protocol its scheme names (km2/km2s
    // 1, dav/davs 2, kmp/kmps 3, http/https 0, anything else -1).
    static CTransferUrl fromEncoded(const QByteArray &encoded);

    // The full logical-scheme text as UTF-8, encrypted with the local crypter
    // of the registered user `key`; empty (and asserted) for an empty URL or
    // key or when the encryption fails. Abandoned when the agent stops.
    static QByteArray toLocalEncrypted(const CTransferUrl &url, const QString &key);
    // The reverse; an empty URL (asserted) for empty input or a failed
    // decryption.
    static CTransferUrl fromLocalEncrypted(const QByteArray &data, const QString &key);

    // Two empty URLs are equal; otherwise protocol and full text must match.
    bool operator==(const CTransferUrl &other) const
    {
        if (isEmpty() || other.isEmpty())
            return isEmpty() == other.isEmpty();
        return m_LogicalProtocol == other.m_LogicalProtocol && m_Url == other.m_Url;
    }
    bool operator!=(const CTransferUrl &other) const { return !(*this == other); }

private:
    int m_LogicalProtocol = -1;
    QString m_Url;
};
Q_DECLARE_METATYPE(CTransferUrl)
