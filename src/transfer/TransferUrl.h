#pragma once

#include <QMetaType>
#include <QString>

// The URL of a storage server with its logical protocol (the kind of server
// it speaks to, independent of the scheme on the wire). A value type.
// PENDING(transfer): URL parsing, components, rendering and the local encryption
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
