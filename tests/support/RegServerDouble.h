#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "support/DoubleProcess.h"

// The registration-server double (tests/doubles/regserver, Python) as a child
// process serving its pages on a loopback port, plus the calls of its control
// route.
//
// The double has its own key pair (a Diffie-Hellman and an RSA form; kept in
// a cache file in the build folder so that a run need not make an RSA key),
// users, devices with their public keys under "<id>::<server>", message
// queues, recorders of e-mails and notifications, scripted replies, a fault
// table by command and a journal of the requests with their decrypted
// documents. Its pages lie below a base path ("/reg/"): "serverkey.htm",
// "service.htm" and the base path itself (the ping). A second object started
// on 127.0.0.2 plays the other registration server of a -13 redirect.
//
// One thread uses an object. Control calls block; they run no event loop.
class CRegServerDouble
{
public:
    CRegServerDouble() = default;
    ~CRegServerDouble();
    CRegServerDouble(const CRegServerDouble &) = delete;
    CRegServerDouble &operator=(const CRegServerDouble &) = delete;

    // Set before start(): the base path (default "/reg/") and, for HTTPS,
    // PEM files of the certificate and key.
    void setBasePath(const QString &path) { m_BasePath = path; }
    void setTls(const QString &certificateFile, const QString &keyFile);

    // Starts the double named `name` on `host`; false (see lastError()) when
    // it did not come up within the deadline.
    bool start(const QString &name = QStringLiteral("Alpha"), const QString &host = QStringLiteral("127.0.0.1"),
        int timeoutMs = 120000);
    void stop();
    bool isRunning() const { return m_Process.isRunning(); }
    qint64 processId() const { return m_Process.processId(); }
    quint16 port() const { return m_Port; }
    QString lastError() const { return m_LastError; }

    // "http://127.0.0.1:<port>/reg/" ("https" with TLS).
    QString baseUrl() const;
    // The double's own public key blocks (`publickey`, `publickey2`).
    QString publicKey();
    QString publicKey2();

    // State. Every call returns false (or an empty value) when the double
    // refused it; lastError() says why.
    bool reset();
    // Settings: "name", "url", "other" ({name, url}), "preloginRedirect",
    // "plainReplies", "armouredRefusals" (a refused authorization answered
    // armoured, not in plain), "distributors", "clientsettings", "regserverlist",
    // "replyDistributor", "balance", "depot", "capabilities", "servercap",
    // "media", "changelist", "userdata", "authtokens", "failurelist",
    // "notificationResult" (the result of "sendNotification"), "aliases"
    // (further base paths served like the base path, default
    // ["/notification/"]). A fault may carry "base" and "skip".
    // A "regserverlist" that names servers ("reg-server-url") is handed out
    // signed with the development maker key, as the real server's is.
    bool setSettings(const QVariantMap &settings);
    // A list handed out as it is, without a signature.
    bool setUnsignedServerList(const QString &list);
    // A user: "name" and any of "password" (hashed with the shared salt) or
    // "md5password", "email", "shadowkey", "active", "capability",
    // "pubdatasecret", "pubuserdata", "tmppassword", "home" (a user of
    // another server), ...
    bool addUser(const QVariantMap &user);
    bool addUser(const QString &name, const QString &password, const QString &email = QString());
    // A device: "id", "user", "name", "publickey", "publickey2", and for a
    // device of another server "home" and "authcode".
    bool addDevice(const QVariantMap &device);
    bool addDevice(quint64 id, const QString &user, const QString &publicKey = QString(),
        const QString &publicKey2 = QString());
    // A blob (a profile picture) of an existing user under its global ID,
    // stored as the server keeps it; "getUserBlob" hands it out only for
    // that user's public data secret.
    bool addUserBlob(const QString &user, const QString &globalID, const QByteArray &content);
    bool queueMessage(quint64 deviceId, const QString &message, const QString &mtype,
        const QString &spacehash = QString(), const QString &sender = QString());

    // Faults by command ("serverkey" and "ping" for the requests without
    // one); each returns the fault's number, or -1. failNext answers with the
    // exception of that primary code (-12555: the retry code).
    int addFault(const QVariantMap &fault);
    int failNext(const QString &command, int primaryCode, int count = 1);
    bool clearFaults();
    // The next answer of a command replaced: `elements` is a list of
    // [tag, value] pairs, written after `intresult`.
    bool setReply(const QString &command, const QVariantList &elements, int intresult = 0, int count = 1);

    // The journal: maps with "page", "command", "encrypted", "decrypted",
    // "authKind", "identity", "credentials", "request" (the decrypted
    // document), "code", "fault" and "layout".
    QVariantList journal();
    bool clearJournal();
    QVariantMap state();

    QVariantMap control(const QString &route, const QVariantMap &args = QVariantMap(), bool *ok = nullptr);

private:
    CDoubleProcess m_Process;
    QString m_Host;
    QString m_BasePath = QStringLiteral("/reg/");
    QString m_CertificateFile;
    QString m_KeyFile;
    quint16 m_Port = 0;
    quint16 m_ControlPort = 0;
    QString m_LastError;
};
