#pragma once

#include <QByteArray>
#include <QFlags>
#include <QMetaType>
#include <QPair>
#include <QString>
#include <QUrl>

#include "db/TransferPath.h"

class QDebug;

// The URL of every server, Space and service the agent talks to. The agent's
// own schemes (km2, km2s, kmp, kmps, dav, davs) never reach the wire: parsing
// records the logical scheme as a type and leaves http or https in the QUrl;
// rendering in logical form puts it back. The logical text is what is stored
// (locally encrypted) and compared.
//
//     "km2s://SPACE1:key@host:8080/x"  ->  type eKM2, "https://SPACE1:key@host:8080/x"
//
// In a Host Server Space URL (eKM2, eKMP) the user name is the Space's ID on
// the server and the password its access key: never log toString() or the
// logical text; log the URL itself (the debug form drops user information).
// A plain value, copied freely, used on any thread.
class CTransferUrl
{
public:
    enum TLogicalProtocolType : qint32 {
        eNoProtocol = -1,
        eKM1 = 0,
        eKM2 = 1,
        eDAV = 2,
        eKMP = 3,
    };

    enum UrlComponent {
        UserName = 0x01,
        Password = 0x02,
        Host = 0x04,
        Port = 0x08,
        Scheme = 0x10,
        Path = 0x20,
        Query = 0x40,
        Fragment = 0x80,
    };
    Q_DECLARE_FLAGS(UrlComponents, UrlComponent)

    enum IsEncoded {
        Encoded = 0,
        Unencoded = 1,
    };

    CTransferUrl() = default;
    // Takes both unchanged, without deriving anything.
    CTransferUrl(const QUrl &url, TLogicalProtocolType type);
    // Reads the text as setEncodedUrl() does, then forces the type.
    CTransferUrl(int logicalProtocol, const QString &url);
    CTransferUrl(const CTransferUrl &other) = default;
    // Copies only when the URLs differ (operator!=).
    CTransferUrl &operator=(const CTransferUrl &other);
    virtual ~CTransferUrl();

    // ---- The whole URL
    // Own parser, then the type from the scheme; QUrl's parser is never used.
    void setUrl(const QString &url);
    void setUrl(const QUrl &url);
    // Stored or transmitted bytes: QUrl in tolerant mode, the own parser when
    // QUrl finds the text invalid, then the type from the scheme.
    void setEncodedUrl(const QByteArray &url);
    // The encoded text with the type its scheme names.
    static CTransferUrl fromEncoded(const QByteArray &encoded);
    // Sets m_Url only: "scheme://[user[:password]@]host[:port][/path]"; the
    // password may hold ":" and "/", no part "@"; "?" and "#" stay in the path.
    void parseUrl(const QString &url);
    QUrl getUrl() const { return m_Url; }
    bool isEmpty() const { return m_Url.isEmpty(); }

    // ---- Scheme and type
    void setScheme(const QString &scheme);
    void setScheme(const QString &scheme, TLogicalProtocolType type);
    // The network scheme: "http", "https" or what an untyped URL holds.
    QString getScheme() const { return m_Url.scheme(); }
    TLogicalProtocolType logicalProtocol() const { return m_Type; }
    // "km2s", "dav", "http" ... (see the table in extractLogicalProtocol).
    QString getLogicalProtocol() const;
    // "dav", "davs", "km2", "kmp", "http" or "https", letter case ignored.
    static bool isSupportedProtocol(const QString &scheme);

    // ---- Components: setters take decoded text, getters return it
    void setHost(const QString &host);
    QString getHost() const;
    void setUserName(const QString &userName);
    QString getUserName() const;
    void setPassword(const QString &password);
    QString getPassword() const;
    void setAuthority(const QString &authority);
    QString getAuthority() const;
    void setUserInfo(const QString &userInfo);
    QString getUserInfo() const;
    void setPort(int port);
    // -1 when the URL names none.
    int getPort() const { return m_Url.port(); }
    void setPath(const CTransferPath &path);
    void setPath(const QString &path);
    CTransferPath getPath() const;

    // ---- Query items
    // (key, first value) when present, else a pair of null strings.
    QPair<QString, QString> getQueryItem(const QString &key) const;
    // Replaces every item of the key by one item at the end of the query.
    void setQueryItem(const QString &key, const QString &value);
    void addQueryArg(const QString &key, const QString &value) { setQueryItem(key, value); }
    void resetQueryItems();
    // "P1RID": eKM2 and eKMP only.
    void setRestoreID(long long restoreID);
    long long getRestoreID() const;
    void removeRestoreID();
    // "SeekPos" and "MaximumLength": eKM1, eKM2 and eKMP.
    void setSeekPos(unsigned long long seekPos);
    unsigned long long getSeekPos() const;
    void removeSeekPos();
    void setMaximumLength(unsigned long long length);
    unsigned long long getMaximumLength() const;
    // "hv-id": the id, or "tt" and a fresh cookie when it is empty.
    void setHVID(const QString &id);
    QString getHVID() const;
    // Time plus a random number, then the process's first time: at most 30
    // characters.
    QString getRandomCookie() const { return mkRandomCookie(); }
    static QString mkRandomCookie();

    // ---- Rendering
    QString asString(UrlComponents components, bool logicalProtocol, IsEncoded isEncoded) const;
    // asString(components, true, Encoded): the stored and compared form.
    QString toLogicalProtocolString(UrlComponents components) const;
    // QUrl::toString with the options, "//" cut when the scheme is removed.
    static QString toString(const QUrl &url, QUrl::FormattingOptions options);
    QString toString(QUrl::FormattingOptions options = QUrl::FormattingOptions(QUrl::PrettyDecoded)) const;
    // Logical scheme, host, port and path only: the form the activity log
    // stores in clear.
    QString toLogString() const;

    // ---- Comparison and validity
    bool isValid() const;
    // Valid, and each chosen component present.
    bool isValid(UrlComponents components) const;
    // Logs why a non-empty URL is invalid.
    static bool isValid(const QUrl &url);
    // The chosen components agree; the type is not compared.
    bool equals(const CTransferUrl &other, UrlComponents components) const;
    // Same type and same logical text; two empty URLs are equal.
    bool operator==(const CTransferUrl &other) const;
    bool operator!=(const CTransferUrl &other) const { return !(*this == other); }
    bool operator<(const CTransferUrl &other) const;

    // ---- Space and server URLs
    // eDAV: the parent folder; eKM2, eKMP: scheme, type, host and port only.
    static CTransferUrl getServerUrlFromSpaceUrl(const CTransferUrl &spaceUrl);
    // eDAV: the server URL with the Space's folder appended; any other type:
    // the Space URL with the server's host and port.
    static CTransferUrl setSpaceUrlFromServerUrl(const CTransferUrl &spaceUrl, const CTransferUrl &serverUrl);

    // ---- Stored form
    // The logical text as UTF-8, encrypted with the local crypter of the
    // registered user `key`; empty (and asserted) for an empty URL or key or
    // when the encryption fails. Abandoned when the agent stops.
    static QByteArray toLocalEncrypted(const CTransferUrl &url, const QString &key);
    // The reverse; an empty URL (asserted) for empty input or a failed
    // decryption.
    static CTransferUrl fromLocalEncrypted(const QByteArray &data, const QString &key);

    // ---- Service URLs from the registration data
    static CTransferUrl mkUpdateUrl(const QString &versionNumber, const QString &language, const QString &platform,
        const QString &distributor, unsigned int number);
    static CTransferUrl mkLogFilesUrl();

private:
    void extractLogicalProtocol();

    TLogicalProtocolType m_Type = eNoProtocol;
    QUrl m_Url;
};
Q_DECLARE_METATYPE(CTransferUrl)
Q_DECLARE_OPERATORS_FOR_FLAGS(CTransferUrl::UrlComponents)

// "CTransferUrl("<URL without user information>" , <type>)".
QDebug operator<<(QDebug debug, const CTransferUrl &url);
