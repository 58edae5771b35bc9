#pragma once

// The registration-server transport: one XML request document posted, one
// XML reply document read, for a registration server or a hosting server.
//
//   builder body --> buildMessage (envelope: version, command, request time)
//     --> [authorization element in front of the body]
//     --> encryptForServer (server key from the key store; fetched from
//         "serverkey.htm" and installed when missing, if it can be trusted)
//     --> sendAndReceive (POST, nested event loop: 42 success, 43 failure)
//     --> sendClearRequest (decrypt an armoured reply, parse, exception,
//         root check) --> CRegResult::Code and the reply for the caller
//
// Each CRegistration owns one object for its server; the hosting requests
// make a short-lived one per request. An object belongs to the thread that
// created it (its HTTP engine delivers completion there) and carries one
// exchange at a time; the caller waits in the object's event loop. The key
// store is reached only under the process-wide database lock, and that lock
// is never held across an exchange: the server-key fetch (a POST of at most
// 5000 ms) runs without it, and the fetched key is stored in one short
// transaction unless another request installed it meanwhile. Callers hold
// no database lock when they send.
//
// Secrets (password hash, shadow key, authentication code, the fixed client
// code, pass phrases) go only into encrypted request documents and never
// into a log line.

#include <QByteArray>
#include <QEventLoop>
#include <QObject>
#include <QString>

#include "db/TransferUrl.h"
#include "misc/Optional.h"
#include "misc/RegResult.h"
#include "transfer/Transfer.h"

class CHttpProtocol;
class CLoginData;
class CRegistrationData;
class CXMLReader;

class CRegServerAccess : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CRegServerAccess)

public:
    // The key ID of the one temporary key pair of an installation, which a
    // device without a registered key of its own presents.
    static const char s_TemporaryKeyID[]; // "$temporary-key$"

    explicit CRegServerAccess(QObject *parent = nullptr);
    ~CRegServerAccess() override;

    // Binds the object to one server; the required server key version is 2
    // for a registration server (non-empty name), else 0.
    void setup(const QString &name, const QString &serverKeyID, const CTransferUrl &url,
        const QString &passPhrase);
    void setURL(const CTransferUrl &url);
    void abort();

    QString getName() const { return m_Name; }
    QString getServerKeyID() const { return m_ServerKeyID; }
    CTransferUrl getURL() const { return m_Url; }
    int getRequiredServerKeyVersion() const { return m_RequiredServerKeyVersion; }
    // The outcome of the last failed POST; a successful result after setup.
    ATransfer getLastTransfer() const { return m_LastTransfer; }

    // Local time "yyyy-MM-dd hh:mm:ss.zz" (hundredths cut, not rounded),
    // from the clock seam.
    static QString timeNow();
    // Appends the envelope around the body; a null command writes no
    // `command` element.
    void buildMessage(const char *command, const QByteArray &body, QByteArray &message) const;

    // True when the reply carries the server's exception (a non-empty
    // `primarycode`), with the result code it stands for.
    static bool hasException(CXMLReader *reply, CRegResult::Code &code);
    // The result code of a server's primary code.
    static CRegResult::Code mapServerCode(int primaryCode);

    // Public key elements of a stored key pair ("<publickey>",
    // "<publickey2>"), made first when missing and `generate` is set.
    static CRegResult::Code getPublicAsTag(
        const QString &keyID, QByteArray &out, bool generate, bool omitFirstKey);
    // The same for the device key "<device ID>::<server>", the server being
    // the given one or the logged-in registration's.
    static CRegResult::Code getPublicAsTagByDeviceID(quint64 deviceID, QByteArray &out,
        bool generate, COptional<QString> regServerName = COptional<QString>());
    static CRegResult::Code getTemporaryPublicAsTag(QByteArray &out, bool omitFirstKey);

    // One POST to the page below the URL; false with the code set on failure.
    bool sendAndReceive(const QString &page, const char *command, int timeout,
        const QByteArray &request, QByteArray &reply, CRegResult::Code &code);
    // One POST of a built request, with the checks of the reply.
    CRegResult::Code sendClearRequest(const QString &page, const char *command,
        const QByteArray &request, QString *replyText, CXMLReader *reader, int timeout,
        bool encryptedRequest = false);
    // The checks of a received reply (decryption of an armoured one, XML,
    // the root element, the exception); the reply text up to its first zero
    // byte on success. To an encrypted request only an armoured reply that
    // decrypts counts: a plain one is InvalidReply, unless it is a server
    // exception whose code changes nothing (isHarmlessPlainCode). A plain
    // reply to a plain request is read as it is.
    CRegResult::Code checkReply(const char *command, QByteArray reply, QString *replyText, CXMLReader *reader,
        bool encryptedRequest = false);
    // The codes a plain reply to an encrypted request may hand on: busy,
    // unreadable request, unknown code. Every other code is acted on only
    // from an armoured reply, apart from the refusals of a credential check.
    static bool isHarmlessPlainCode(CRegResult::Code code);
    // The refusals of what a user typed that a server may send in plain (it
    // decrypts a reply only when it starts armoured): wrong password,
    // unknown user, not activated, account disabled, version or login
    // expired, a device unknown or removed.
    static bool isCredentialRefusalCode(CRegResult::Code code);
    // The exchanges of this object check what a user typed (a login, an
    // app registration, a temporary password, a super PIN or recovery code):
    // a plain reply to an encrypted request that refuses it
    // (isCredentialRefusalCode), as a server exception or as the reply's
    // "status", is handed to the caller, which reports it but changes
    // nothing stored on its word; wasPlainRefusal() tells the two apart.
    // Kept across setup().
    void setCredentialCheck(bool on) { m_CredentialCheck = on; }
    // The last exchange ended in such a plain refusal.
    bool wasPlainRefusal() const { return m_PlainRefusal; }
    // Envelope, no encryption.
    CRegResult::Code sendPlainRequest(const QString &page, const char *command,
        const QByteArray &body, QString *replyText, CXMLReader *reader, int timeout);
    // Fetches the server's public key and stores it, when it can be trusted.
    CRegResult::Code installServerKey();
    bool encryptForServer(const QByteArray &plain, QByteArray &encrypted, CRegResult::Code &code);
    // Envelope, encrypted to the server key, to "service.htm"; three
    // attempts while the server answers -1007. With armouredReply (the
    // request carries an authorization element, so the server has a key to
    // answer to) a plain reply counts as described at checkReply; without,
    // the server cannot encrypt its answer and a plain one is read.
    CRegResult::Code sendRequest(const char *command, const QByteArray &body, QString *replyText,
        CXMLReader *reader, int timeout, bool armouredReply = false);
    // As sendRequest, with the authorization element of `data` (null: the
    // logged-in registration) in front of the body.
    CRegResult::Code sendAuthorizedRequest(const char *command, const QByteArray &body,
        QString *replyText, CXMLReader *reader, int timeout, CRegistrationData *data);
    // As sendRequest, with an authorization element of the temporary key only.
    CRegResult::Code sendRequestWithTempKey(const char *command, const QByteArray &body,
        QString *replyText, CXMLReader *reader, int timeout);

    // The authorization element sendAuthorizedRequest puts in front of the
    // body, appended to `out`; *deviceKeySent tells whether the device key
    // went with it. Sends nothing; tests read the element through it.
    CRegResult::Code buildAuthorization(const char *command, CRegistrationData &data,
        QByteArray &out, bool *deviceKeySent) const;

private slots:
    void onRequestFinished(bool error);

private:
    // Whether a fetched server key may be installed: fetched over HTTPS with
    // certificate checks in force, or matching the DISTRIBUTOR file's pin.
    bool isServerKeyTrusted(const QString &publicKey, const QString &publicKey2) const;
    void askRestoreUrl(const char *command) const;

    QString m_Name;
    QString m_ServerKeyID;
    CTransferUrl m_Url;
    QString m_PassPhrase;
    qint32 m_Version = 1000;
    qint32 m_RequiredServerKeyVersion = 0;
    CHttpProtocol *m_Http;
    QByteArray m_ReceivedContent;
    QEventLoop m_EventLoop;
    ATransfer m_LastTransfer;
    bool m_CredentialCheck = false;
    bool m_PlainRefusal = false;
};
