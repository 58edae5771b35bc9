#pragma once

#include <QAuthenticator>
#include <QBuffer>
#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QMutex>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QSslError>
#include <QString>
#include <QTimer>
#include <QVariant>

#include "IniFile/IniFileSettings.h"
#include "db/TransferUrl.h"
#include "transfer/KM2Session.h"

class CHttpBlobPut;
class CMultipartFormData;
class CNAMPool;
class QDebug;
class QIODevice;
class QNetworkAccessManager;
class QNetworkProxyFactory;
class QSslCertificate;

// The one HTTP client of the agent. Every request to a storage server, the
// registration server, the log upload service or a proxy test goes through
// an object of this class: it runs one request at a time over the network
// access manager of its thread (CNAMPool) or one of its own (setProxy), adds
// the headers the servers expect, enforces its own time-out, applies the SSL
// and server-authentication policy, writes the body into a device or its own
// buffer, and reports the outcome through requestFinished(bool) and
// getLastStatus(). It never retries: that is left to the request layers.
//
//   caller --setRequestURL, get/put/...--> manager --reply--> onReadyRead
//       --> device or m_Buffer;  reply finished --> requestFinished(error)
//
// Used only on the thread that created it; exactly one receiver listens to
// requestFinished. Texts that may hold a URL pass removeCredentials(), so no
// user name, password or access key reaches a log line or a user message.
//
// Certificates: with "ignore-ssl-errors" false an SSL error fails the request
// unless the server's certificate is one whose SHA-256 digest was confirmed
// for that host and port (group "SslPins" of the settings file).
//
// Large bodies: a PUT of a device holding CHttpBlobPut::kMinimumBodySize
// bytes or more goes over a connection of the engine's own (CHttpBlobPut)
// instead of the manager, unless a proxy applies to its URL. It carries the
// same head and follows the same certificate, time-out and abort rules; its
// outcome is read through the same accessors. Credentials go along only in
// the scheme the server chose itself: Basic, once a challenge of that
// server to such a PUT (of any engine of the process) offered Basic and
// nothing Qt's client would prefer; that first Basic challenge is answered
// by sending the request again with them. (Qt's manager does not tell
// which scheme its challenges named.) A challenge it cannot answer (no
// credentials, another scheme) sends the request once more through the
// manager, which handles every scheme.
class CHTTPImpl : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CHTTPImpl)

public:
    // A phrase id with its text: id 0 and a text, or an id of the phrase
    // table and no text.
    using TPhrase = QPair<int, QString>;

    // The outcome of one request: the network error, the SSL errors, the
    // HTTP status (0 when there was none), the request method, the error
    // text and the phrase of the outcome. A plain value, registered as
    // "CHTTPImpl::CStatus" for queued signals.
    class CStatus
    {
    public:
        CStatus() = default;
        CStatus(QNetworkReply::NetworkError error, int httpStatusCode, const QString &method = QString(),
            const QList<QSslError> &sslErrors = QList<QSslError>(), const QString &text = QString())
            : m_Error(error)
            , m_SslErrors(sslErrors)
            , m_HttpStatusCode(httpStatusCode)
            , m_Method(method)
            , m_ErrorText(text)
        {
        }

        QNetworkReply::NetworkError error() const { return m_Error; }
        QList<QSslError> getSslErrors() const { return m_SslErrors; }
        int getHttpStatusCode() const { return m_HttpStatusCode; }
        QString getMethod() const { return m_Method; }
        QString errorString() const { return m_ErrorText; }
        // The engine always leaves id 0 and an empty text.
        int getPhraseID() const { return m_PhraseID; }
        QString getPhraseText() const { return m_PhraseText; }

    private:
        QNetworkReply::NetworkError m_Error = QNetworkReply::NoError;
        QList<QSslError> m_SslErrors;
        int m_HttpStatusCode = 0;
        QString m_Method;
        QString m_ErrorText;
        int m_PhraseID = 0;
        QString m_PhraseText;
    };

    // A byte range of a resource; length 0 means to the end.
    class CDownloadRange
    {
    public:
        CDownloadRange(quint64 start = 0, quint64 length = 0)
            : m_Start(start)
            , m_Length(length)
        {
        }
        quint64 start() const { return m_Start; }
        quint64 length() const { return m_Length; }

        // The whole resource.
        static const CDownloadRange ALL;

    private:
        quint64 m_Start;
        quint64 m_Length;
    };

    enum CPropfindQuery {
        eAllProperties = 0, // display name, length, content type, resource type
        eDisplayNameOnly = 1,
    };

    enum TimeoutValue {
        eInitialTimeout = 0, // a quarter of the HTTP time-out: until the first progress
        eProgressTimeout = 1, // the whole HTTP time-out: after each progress report
    };

    explicit CHTTPImpl(QObject *parent = nullptr);
    ~CHTTPImpl() override;

    void setRequestURL(const CTransferUrl &url);
    CTransferUrl getUrl() const { return m_RequestURL; }
    // Server credentials offered to a challenge; two empty values change
    // nothing. They answer only a challenge from the scheme, host and port
    // of the request URL set when they were added.
    void addAuthorization(const QString &user, const QString &password);
    // For protocols whose URL carries a key as user and password (KM2):
    // credentials are never offered to a challenge.
    void refuseCredentials() { m_RefuseCredentials = true; }
    // The request's URL carries a signature (KMPv3): a redirect may not move
    // it to another server or from https to http.
    void setSignedRequests(bool isSigned) { m_SignedRequests = isSigned; }
    // 0 means timeoutValue(eInitialTimeout). Ends an overall time-out.
    void setTimeout(int ms);
    // A time-out of `ms` (> 0) from now for everything the engine sends
    // until the next setTimeout: progress does not extend it, and a later
    // request gets only what is left of it.
    void setOverallTimeout(int ms);
    // The device that receives data arriving from now on; every request
    // clears it first.
    void setTargetDevice(QIODevice *device);
    // Keep the bodies of replies whose status is not 2xx readable through
    // getData(); a caller's target device still receives only 2xx bodies.
    void setAlsoDownloadErrors(bool alsoDownloadErrors) { m_AlsoDownloadErrors = alsoDownloadErrors; }

    // A manager of the engine's own for one proxy configuration. Every call
    // makes a new one; earlier ones stay children of the engine.
    void setProxy(const CIniFileSettings::proxyConfig &config);
    // The same for a proxy auto-config script already read: the new
    // manager takes `factory` (and owns it).
    void setProxyFactory(QNetworkProxyFactory *factory);
    // The manager requests go through: null while the application is not
    // running; else the own one; else the thread's pooled one.
    QNetworkAccessManager *manager() const;
    // Releases the pool for good (stop sequence).
    static void releaseNAMPool();
    // Releases the calling thread's pooled manager.
    static void releaseThreadNAM();

    bool isRunning() const;
    QNetworkReply::NetworkError error() const;
    TPhrase phraseID() const;
    QString errorString() const;
    CStatus getLastStatus() const;
    int getLastStatusCode() const;
    // The raw header decoded as UTF-8: null when the reply lacks it, empty
    // without a reply.
    QString getLastStatusHeader(const QByteArray &name) const;
    QVariant getLastStatusHeader(QNetworkRequest::KnownHeaders header) const;
    QVariant getLastAttribute(QNetworkRequest::Attribute attribute) const;

    // The body received: from the target device, else from the reply (moved
    // into the engine's buffer); empty after the engine's own time-out.
    QByteArray getData();
    qint64 getActualDownloadedBytes() const { return m_ActualDownloadedBytes; }
    // True when the target device of the last request took fewer bytes than
    // it was given (a full disk): the request was aborted.
    bool hasWriteFailed() const { return m_WriteFailed; }
    // A seam for the full-disk case: while set, a write into a caller's
    // device for which it returns true counts as a short write.
    static void setWriteFaultForTesting(bool (*fault)(qint64 bytes));
    // The whole size of the resource: "Content-Range" after its "/", else
    // "P1Length", else "Content-Length"; 0 and ok false when none is given.
    qint64 getCompleteSizeFromHeaders(bool *ok = nullptr) const;

    // Takes the redirect target of the last reply as the request URL. With
    // checkPath a target of another depth must end in the same name. A
    // request with credentials or a signature is not moved to another
    // scheme, host or port, nor from https to http.
    bool followRedirect(bool checkPath);
    // "scheme://host:port" with the scheme's default port filled in.
    static QString originOf(const QUrl &url);
    bool hasValidKM2Session() const;

    static int timeoutValue(TimeoutValue kind);
    // Replaces the base of every time-out (the "http-timeout" rule) by `ms`;
    // 0 puts the rule back. Returns the previous override.
    static int setTimeoutBaseForTesting(int ms);

    // The factory that the network settings hand out for a proxy
    // auto-config location; registered by them so the engine does not
    // depend on them at build time. Null (before they exist) gives no factory.
    using PacFactoryProvider = QNetworkProxyFactory *(*)(const QString &pacLocation);
    static void setPacFactoryProvider(PacFactoryProvider provider);

    // Certificates confirmed for a host and port: SHA-256 digests of the
    // DER form, kept in the settings file.
    static void addPinnedCertificate(const QString &host, int port, const QByteArray &sha256);
    static QList<QByteArray> pinnedCertificates(const QString &host, int port);

signals:
    void requestFinished(bool error);
    void downloadProgress(qint64 bytes, qint64 total);
    void uploadProgress(qint64 bytes, qint64 total);
    void metaDataChanged();

public slots:
    void head();
    void get(const CHTTPImpl::CDownloadRange &range = CHTTPImpl::CDownloadRange::ALL, QIODevice *dest = nullptr);
    void get(quint64 seekpos, quint64 blocksize, QIODevice *dest = nullptr);
    void put(const QByteArray &content, bool overwrite = true);
    void put(QIODevice *content, bool overwrite = true);
    void post(const QByteArray &content);
    void post(QIODevice *content);
    void post(const CMultipartFormData &multipart);
    void move(const CTransferUrl &url, bool overwrite = false);
    void propfind(CHTTPImpl::CPropfindQuery content = eAllProperties, int depth = 0);
    void del();
    void mkcol();
    void hostServerPost(const QByteArray &content);
    void hostServerGet(const CHTTPImpl::CDownloadRange &range = CHTTPImpl::CDownloadRange::ALL);
    void hostServerPut(const QByteArray &content, const QByteArray &hash, qint64 specialBlobSeekPos);
    void hostServerPut(QIODevice *device, const QByteArray &hash, qint64 specialBlobSeekPos);
    void abort();

private slots:
    void onDownloadProgress(qint64 received, qint64 total);
    void onUploadProgress(qint64 sent, qint64 total);
    void onRequestFinished();
    void onError(QNetworkReply::NetworkError error);
    void onSSLErrors(const QList<QSslError> &errors);
    void onReadyRead();
    void onReplyDestroyed();
    void onTimeout();
    void onAuthenticationRequired(QNetworkReply *reply, QAuthenticator *authenticator);
    void onBlobPutFinished();
    void onBlobPutSslErrors(const QList<QSslError> &errors);
    void onBlobPutResponseProgress();

private:
    QNetworkRequest initRequest(const QString &method);
    QNetworkRequest initHostServerPutRequest(const QByteArray &hash, qint64 specialBlobSeekPos);
    // Hands the request to the manager; false (nothing sent) without one.
    bool send(const QNetworkRequest &request, const QByteArray &verb, QIODevice *body);
    bool sendBytes(const QNetworkRequest &request, const QByteArray &verb, const QByteArray &body);
    // Sends a large PUT over the engine's own connection; false (nothing
    // sent) when the manager's path must take it: no manager, another
    // scheme, or a proxy applies.
    bool sendBlobPut(const QNetworkRequest &request, QIODevice *body);
    // Credentials are given, not refused, and belong to the server of `url`.
    bool credentialsBelongTo(const QUrl &url) const;
    // The kept body back at its start for a second try.
    bool rewindBlobPutBody();
    // True when requests of `manager` to `url` go without a proxy.
    static bool reachesDirectly(QNetworkAccessManager *manager, const QUrl &url);
    // What a server's challenge to a large PUT says about its scheme, kept
    // per origin for the process: whether Basic is the one Qt's client would
    // answer with.
    static void rememberChallenge(const QString &origin, const QList<QByteArray> &challenges);
    static bool originChoseBasic(const QString &origin);
    void connectToReply();
    void connectToManager();
    void deleteReply();
    void resetTimeout(int ms);
    // What is left of the overall time-out, at least 1 ms.
    int overallTimeLeft() const;
    void finishRequest();
    bool hasOneReceiver() const;
    enum class ESslDecision { eIgnoreAll, eIgnoreListed, eFail };
    // The policy for SSL errors of a handshake with `url`'s server: ignored
    // all ("ignore-ssl-errors"), ignored as a confirmed certificate, or a
    // failure (recorded and logged).
    ESslDecision decideSslErrors(const QList<QSslError> &errors, const QSslCertificate &peer, const QUrl &url);
    bool isCertificatePinned(const QList<QSslError> &errors, const QSslCertificate &peer, const QUrl &url) const;
    void logSslErrors(const QList<QSslError> &errors) const;
    static void setProxyOn(QNetworkAccessManager *manager, const CIniFileSettings::proxyConfig &config);

    QAuthenticator m_Authenticator;
    // Scheme, host and port the credentials belong to.
    QString m_AuthenticatorOrigin;
    bool m_RefuseCredentials = false;
    bool m_SignedRequests = false;
    CTransferUrl m_RequestURL;
    QTimer m_Timeout;
    QNetworkReply *m_Reply = nullptr;
    QIODevice *m_DownloadBuffer = nullptr;
    QBuffer m_Buffer;
    QList<QSslError> m_SslErrors;
    QString m_Method;
    bool m_TimedOut = false;
    bool m_AlsoDownloadErrors = false;
    bool m_WriteFailed = false;
    CKM2SessionManager m_SessionManager;
    qint64 m_ActualDownloadedBytes = 0;
    QNetworkAccessManager *m_OwnManager = nullptr;
    // The byte array m_Buffer works on; allocated here, deleted at destruction.
    QByteArray *m_BufferBytes = nullptr;
    // The manager wired at construction, for the disconnection at the end.
    QPointer<QNetworkAccessManager> m_WiredManager;
    // Set from the send until the request finished: a reply or manager that
    // goes away ends only a request in flight, once.
    bool m_InFlight = false;
    // The overall time-out (setOverallTimeout): its length, 0 when none, and
    // when it started on CClock's monotonic count.
    int m_OverallTimeoutMs = 0;
    qint64 m_OverallStartMs = 0;
    // The own connection of large PUTs: made on first use, a child. While
    // m_ViaBlobPut is set the last request went through it and the
    // accessors read its outcome; the request, body and body start are kept
    // for a second try through the manager.
    CHttpBlobPut *m_BlobPut = nullptr;
    bool m_ViaBlobPut = false;
    bool m_BlobPutSentCredentials = false;
    QNetworkRequest m_BlobPutRequest;
    QIODevice *m_BlobPutBody = nullptr;
    qint64 m_BlobPutBodyStart = 0;

    static CNAMPool s_NAMPool;
    static QMutex s_Mutex;
    // Guarded by s_Mutex: MD5 digests of the certificates whose full text
    // was logged already.
    static QSet<QByteArray> s_LoggedCerts;
};

Q_DECLARE_METATYPE(CHTTPImpl::CStatus)

// "Status(<error key>, <HTTP status>)".
QDebug operator<<(QDebug debug, const CHTTPImpl::CStatus &status);

// The text with every word that is a URL reduced to scheme, host, port, path
// and query: no user name, password or fragment. Words are split at single
// spaces, which the result keeps.
QString removeCredentials(const QString &text);
