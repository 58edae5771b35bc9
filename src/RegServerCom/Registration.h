#pragma once

// CRegistration: one request object for a named registration server. The
// super-PIN service exchanges its server package through it.
//
// PENDING(RegServerCom): the request transport (XML request builders, HTTPS, authorisation); the
// two requests below forward to a handler that tests install, and fail with -1001 without one

#include <QByteArray>
#include <QList>
#include <QString>

#include "RegServerCom/RegResult.h"
#include "transfer/TransferUrl.h"

class CLoginData;
class CRegistrationData;

class CRegistration
{
public:
    // What answers the requests while the transport does not exist.
    class Handler
    {
    public:
        virtual ~Handler() = default;
        // `auth` is the login data that authorises the request: the
        // device's own registration, or the temporary one of a credential.
        virtual int superpinexchange(const QString &regServerName, const CLoginData &auth,
            const QString &hash, QString &package, unsigned long long &capability,
            QString &recoveryData)
            = 0;
        virtual int queryCapability(const QString &regServerName, const CLoginData &auth,
            const QString &action, unsigned capability, unsigned long long *accountCaps,
            unsigned long long *serverCaps)
            = 0;
    };

    explicit CRegistration(const QString &regServerName);

    // ---- Tag writers of the request documents (names and values in UTF-8,
    // no whitespace written). Used by the request builders, the hosting
    // requests and the transport.
    // "<tag>"
    static void openTag(QByteArray &out, const QString &tag);
    // "</tag>"
    static void closeTag(QByteArray &out, const QString &tag);
    // The value unchanged; with any of " & ' < > inside a CDATA section, or,
    // when it also holds "]]>", with those five characters as entities.
    static void dataTag(QByteArray &out, const QString &tag, const QString &value);
    // Standard Base64 with padding.
    static void dataTagBase64(QByteArray &out, const QString &tag, const QByteArray &data);
    static void booleanTag(QByteArray &out, const QString &tag, bool value);
    static void intTag(QByteArray &out, const QString &tag, qint64 value);
    static void uintTag(QByteArray &out, const QString &tag, quint64 value);
    // "<tag>major.minor.patch.build</tag>" of the running program.
    static QByteArray versionTag(const QString &tag);

    // "superpinexchange": stores `package` (empty: fetches the stored one)
    // and registers `hash` (when not empty). With `data` the request is
    // authorised by that registration data instead of the device's own. On
    // 0 the reply's capability, package and recovery data are handed back.
    int superpinexchange(const QString &hash, QString &package, unsigned long long &capability,
        QString &recoveryData, CRegistrationData *data);
    // "querycapability" with the action and capability bits.
    int queryCapability(const QString &action, unsigned capability, unsigned long long *accountCaps,
        unsigned long long *serverCaps);

    // Null puts the "no transport" answer back.
    static void setHandlerForTesting(Handler *handler);

    // ---- Public user data
    // PENDING(RegServerCom): the "getPublicUserData" request with the decoding of its answer; until then the answer a test sets, -1001 without one
    // A person's public data: 0 with the data decoded into plain XML; -1004
    // when the data could not be decoded (counter and e-mail are filled);
    // any other value is the failed request's code. The secret travels with
    // the request.
    int getPublicUserData(quint64 userID, const QString &secret, quint64 &profileCounter,
        QString &email, QString &publicData, QString &serverVersion, QString &minimumClientVersion);

    struct PublicUserDataAnswer {
        int code = -1001;
        quint64 profileCounter = 0;
        QString email;
        QString publicData;
        QString serverVersion;
        QString minimumClientVersion;
    };
    struct PublicUserDataCall {
        QString regServerName;
        quint64 userID = 0;
        QString secret;
    };
    // What every later request answers; the recorded calls are cleared.
    static void setPublicUserDataForTesting(const PublicUserDataAnswer &answer);
    static QList<PublicUserDataCall> publicUserDataCallsForTesting();

    // ---- Ping
    // The address the requests of this object go to.
    void setURL(const CTransferUrl &url) { m_Url = url; }
    CTransferUrl getURL() const { return m_Url; }
    // A plain request to the set address, waiting at most 5000 ms: -2000 on
    // a network failure or a reply without its result element, the server's
    // negative result code on an error, else 0.
    // PENDING(RegServerCom): the ping request itself; until then the result a test sets (-2000, no network, without one), counted, and held while a test holds it
    int pingRegServer();

    // What every later ping answers; resets the count and the recorded URLs.
    static void setPingResultForTesting(int result);
    static int pingCountForTesting();
    static QList<CTransferUrl> pingUrlsForTesting();
    // While held, a ping waits (without answering) until released.
    static void holdPingsForTesting(bool hold);
    // Pings now waiting in a hold.
    static int heldPingsForTesting();

private:
    QString m_RegServerName;
    CTransferUrl m_Url;
};
