#pragma once

#include <QByteArray>
#include <QFlags>
#include <QMetaType>
#include <QString>
#include <QUrl>

// The URL of a storage server with its logical protocol (the kind of server
// it speaks to, independent of the scheme on the wire). A value type.
// Logical types: -1 unset, 0 "http"/"https", 1 "km2"/"km2s", 2 "dav"/"davs",
// 3 "kmp"/"kmps".
// PENDING(transfer): server URL derivation, validity rules and component comparison
class CTransferUrl
{
public:
    enum UrlComponent {
        UC_User = 0x1,
        UC_Password = 0x2,
        UC_Host = 0x4,
        UC_Port = 0x8,
        UC_Scheme = 0x10,
        UC_Path = 0x20,
        UC_Query = 0x40,
        UC_Fragment = 0x80,
    };
    Q_DECLARE_FLAGS(UrlComponents, UrlComponent)

    enum IsEncoded {
        NotEncoded = 0,
        Encoded = 1,
    };

    CTransferUrl() = default;
    CTransferUrl(int logicalProtocol, const QString &url)
        : m_LogicalProtocol(logicalProtocol)
        , m_Url(url)
    {
    }

    bool isEmpty() const { return m_Url.isEmpty(); }
    // -1 while unset.
    int logicalProtocol() const { return m_LogicalProtocol; }
    void setLogicalProtocol(int type) { m_LogicalProtocol = type; }
    // The full text in the logical scheme. It may carry a user, password or
    // access key: never log it, use toLogString().
    QString toString() const { return m_Url; }
    // The form for log lines and the activity log: logical scheme, host,
    // port and path only, never user, password, query or fragment (which
    // carry access keys).
    QString toLogString() const;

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

    // Parses the text; the logical type follows from its scheme (-1 for an
    // unknown one).
    void setEncodedUrl(const QByteArray &url);
    // The URL with its logical scheme and the chosen components.
    QString toLogicalProtocolString(UrlComponents components) const;
    // The URL from the chosen components; `logicalScheme` false gives the
    // scheme on the wire (http or https).
    QString asString(UrlComponents components, bool logicalScheme, IsEncoded encoded) const;
    QString getUserName() const;
    // The scheme as written ("km2", "davs" ...); empty for an empty URL.
    QString getScheme() const;
    QString getHost() const;
    // -1 when the URL names none.
    int getPort() const;
    void setHost(const QString &host);
    void setPort(int port);
    // The restore generation of a Space goes into the URL's query.
    void setRestoreID(qint64 restoreID);

    // Two empty URLs are equal; otherwise protocol and full text must match.
    bool operator==(const CTransferUrl &other) const
    {
        if (isEmpty() || other.isEmpty())
            return isEmpty() == other.isEmpty();
        return m_LogicalProtocol == other.m_LogicalProtocol && m_Url == other.m_Url;
    }
    bool operator!=(const CTransferUrl &other) const { return !(*this == other); }

    static int logicalProtocolOfScheme(const QString &scheme);
    // The network scheme is one this agent speaks: dav, davs, km2, kmp, http
    // or https (letter case ignored).
    // PENDING(transfer): the protocol registry the list will come from
    static bool isSupportedProtocol(const QString &scheme);

    // Whether the chosen components of both URLs (logical scheme) agree.
    bool equals(const CTransferUrl &other, UrlComponents components) const;
    // A Space's URL once its server moved to `serverUrl`: on a WebDAV server
    // the server's URL with the Space's folder (the last path component)
    // appended, on a Host Server the Space URL with the server's scheme,
    // host and port. An empty URL for an empty argument.
    // PENDING(transfer): the derivation rules of the other server kinds
    static CTransferUrl setSpaceUrlFromServerUrl(const CTransferUrl &spaceUrl, const CTransferUrl &serverUrl);

private:
    int m_LogicalProtocol = -1;
    QString m_Url;
};
Q_DECLARE_METATYPE(CTransferUrl)
Q_DECLARE_OPERATORS_FOR_FLAGS(CTransferUrl::UrlComponents)
