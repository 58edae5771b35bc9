#pragma once

// CRegistration: the request object of the registration-server client. One
// object talks to one registration server and offers one method per server
// command: it builds the command's body, hands it to its own transport
// (CRegServerAccess: envelope, encryption, POST, decryption, parsing), reads
// the reply elements it needs and returns a CRegResult::Code (0 success,
// negative failure); further results come back through reference or
// pointer parameters.
//
//   caller --> command method (body) --> reply helper (request kind)
//     --> CRegServerAccess --> reply reader --> code + outputs
//
// Objects are short-lived, made on the caller's stack for one exchange or a
// few, used by that one thread and never copied. Every method blocks until
// the reply has arrived or the request failed (the transport waits in a
// local event loop that keeps serving the thread's timers and signals).
//
// Replies of these commands carry password hashes, shadow keys, super-PIN
// packages and recovery data: no log line ever holds a reply text, a
// credential or one of the built-in pass phrases.
//
// Implementation by concern: Registration.cpp (binding, tag writers, reply
// helpers), Registration_Account.cpp (server choice, login, registration,
// account), Registration_Devices.cpp (keys, device messages, mail),
// Registration_Users.cpp (users, public data, media).

#include <memory>

#include <QByteArray>
#include <QFlags>
#include <QList>
#include <QString>
#include <QStringList>

#include "core/Server.h"
#include "db/TransferUrl.h"
#include "misc/Path.h"
#include "misc/RegResult.h"

class CPhrase;
class CRegServerAccess;
class CRegServerData;
class CRegistrationData;
class CXMLReader;

// The invitation type that the invitation sender hands to sendEmail.
enum EInvitationType {
    IT_Invitation = 100,
    // Protected by an invitation password.
    IT_PasswordInvitation = 101,
};

class CRegistration
{
public:
    // Unbound (no name, no URL, no server key) when the name is empty.
    explicit CRegistration(const QString &regServerName);
    // Bound to the registration's own server, or to the record's server.
    explicit CRegistration(CRegistrationData *data);
    explicit CRegistration(CRegServerData *data);
    virtual ~CRegistration();
    CRegistration(const CRegistration &) = delete;
    CRegistration &operator=(const CRegistration &) = delete;

    // ---- Binding
    // Binds to a server. An invalid URL with a phrase holder sets "Unknown
    // Registration Server: %1." (or "Registration Server not specified."
    // for an empty name) and returns false, the previous binding kept;
    // without one it is only logged and the binding goes on.
    bool setName(const CTransferUrl &url, const QString &name, CPhrase *phrase);
    // The URL the current registration lists for the name.
    bool setName(const QString &name, CPhrase *phrase);
    // The registration's own server and its URL from that registration.
    bool setName(CRegistrationData *data, CPhrase *phrase);
    // The record's name and its next URL in turn.
    bool setName(CRegServerData *data, CPhrase *phrase);
    // Replaces the transport's URL only (the ping aims at the ping URL).
    void setURL(const CTransferUrl &url);
    CTransferUrl getURL() const;
    QString getName() const { return m_Name; }
    // The following exchanges check what a user typed: a plain refusal of
    // it reaches the caller (CRegServerAccess::setCredentialCheck), which
    // asks plainRefusal() before it changes stored state on the result.
    void setCredentialCheck(bool on);
    bool plainRefusal() const;

    // Key IDs: "regserver::<name>" (empty for an empty name) and
    // "<device>::<name>" ("17::Alpha").
    QString getRegServerHvpgID() const;
    QString getDeviceHvpgID(quint64 deviceId) const;

    // The element's text as a decimal integer (0 for text that is no
    // number) when present and not empty, else the default.
    static int getIntValueFromXML(CXMLReader *reader, const char *element, int defaultValue);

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

    // ---- Reply helpers
    // An authorized request (for `data`, null: the current registration)
    // under the intresult rule: a negative `intresult` is the result, zero
    // or more goes to *value; with a value pointer the element is required
    // (-2000 when missing). Uses a reader of its own when none is given.
    CRegResult::Code sendAuthorizedRequest(const char *command, QByteArray &body, quint64 *value,
        CXMLReader *reader, int timeout, CRegistrationData *data);
    CRegResult::Code sendAuthorizedRequestIntResult(
        const char *command, QByteArray &body, int timeout, CRegistrationData *data);
    // The reply text up to and including the first "</kavrimond>"; -2000
    // and an empty text for an empty reply.
    QString sendAuthorizedRequestGetString(
        const char *command, const QByteArray &body, CRegResult::Code &code, int timeout);
    // Server-encrypted, no authorization: a negative `intresult` is the
    // result and the reply's `url` and `servername` replace the outputs.
    CRegResult::Code sendRequest(
        const char *command, QByteArray &body, QString &url, QString &servername, int timeout);

    // ---- Server choice and reachability
    QString getBalanceServer(CRegResult::Code &code);
    QString getRegServerList(CRegResult::Code &code);
    // The depot's bytes; the flags only gain bits.
    QByteArray getDepot(CRegResult::Code &code, QFlags<CServer::FlagsEnum> &flags);
    // A plain request to the set URL, 5000 ms: every transport failure and
    // a missing `intresult` give -2000, a negative one is the result.
    CRegResult::Code pingRegServer();

    // ---- Pre-login, login, registration and activation
    CRegResult::Code getPreLoginSettings(QString &distributor, QString &clientsettings, QString &servername,
        QByteArray &regserverlist, QString &url);
    CRegResult::Code tryConnect(const QString &username, const QString &md5password, const QString &password,
        const QString &tmppassword, const QString &devicename, const QString &distributor,
        const QString &clientdist, const QString &hardwareid, const QString &platform, bool removedevice,
        const QString &superpinpackage, CXMLReader &reader);
    CRegResult::Code tryRegistration(const QString &devicename, const QString &distributor,
        const QString &username, const QString &md5password, const QString &password, const QString &email,
        bool emailsearchable, const QString &language, const QString &session, const QString &clientdist,
        const QString &hardwareid, const QString &platform, const QString &canvass, int capability,
        CXMLReader &reader);
    CRegResult::Code authenticate(const QString &authtoken, const QString &distributor, int capability,
        QString &username, QString &md5password, QString &shadowkey, QString &url);
    CRegResult::Code relogin(CXMLReader *reader);
    QString getinfo(CRegResult::Code &code, CRegistrationData *data);
    CRegResult::Code removeDevice(CRegistrationData *data);
    // -1000 while the account is not activated (the outputs filled all the
    // same).
    CRegResult::Code isActivatedbyLink(QString &shadowkey, quint64 &capability, QString &superpinpackage,
        QString &recoverydata, CRegistrationData *data);
    CRegResult::Code getActivationMail();

    // ---- Account, password, super PIN and capabilities
    CRegResult::Code changeEmail(const QString &email);
    // `superpinpackage` is sent and then replaced.
    CRegResult::Code changePassword(const QString &newmd5password, const QString &newpassword,
        QString &shadowkey, quint64 &capability, QString &superpinpackage, CRegistrationData *data);
    CRegResult::Code changePasswordByTmpPassword(const QString &username, const QString &newmd5password,
        const QString &newpassword, const QString &tmppassword, QString &shadowkey);
    // -13 names the user's own server in `url` and `servername`.
    CRegResult::Code sendPassword(
        const QString &username, const QString &distributor, QString &url, QString &servername);
    CRegResult::Code testSuperPin(
        const QString &username, const QString &distributor, QString &url, QString &servername);
    // Stores `package` (empty: fetches the stored one) and registers
    // `hash`; `package` is sent and then replaced.
    CRegResult::Code superpinexchange(const QString &hash, QString &package, quint64 &capability,
        QString &recoverydata, CRegistrationData *data);
    // Either pointer may be null.
    CRegResult::Code queryCapability(
        const QString &action, uint capability, quint64 *value, quint64 *servercap);
    // Test seam: the bound of the login, activation, password and super-PIN
    // exchanges (5 s), for tests that hold such an exchange at the double
    // while they look at the agent; 0 or less puts the default back.
    static void setAccountTimeoutForTesting(int ms);

    // ---- Keys and parcels
    // Fetches a device's public key into the key store: the fetch holds no
    // lock, the store takes the database lock and keeps a key another
    // thread installed meanwhile.
    CRegResult::Code installUserKey(quint64 deviceId);
    void removeMyKey(quint64 deviceId);
    CRegResult::Code getParcels(const QByteArray &body, CXMLReader *reader);
    CRegResult::Code setParcels(const QByteArray &body, CXMLReader *reader);

    // ---- Messages between devices
    CRegResult::Code getDeviceID(const QString &username, const QString &mtype, quint64 *deviceId, QString &rver);
    // The message encrypted for that device's key (fetched first when
    // missing); the server names the next device of the user, 0 for none.
    CRegResult::Code sendToDevice(quint64 deviceId, const QString &message, const char *command,
        const QString &spacehash, const QString &mtype, quint64 *nextDeviceId);
    // One message to every device of a user, one device after the other.
    CRegResult::Code send(const QString &username, const QString &message, const char *command,
        const QString &spacehash, const QString &mtype, QString &rver);
    CRegResult::Code invite(const QString &username, const QString &message, const QString &spacehash,
        const QString &mtype, QString &rver);
    CRegResult::Code notifyEMailChange(const QString &username, const QString &message, const QString &mtype);
    // Store and forward: encrypted for the registration server's own key.
    CRegResult::Code sendsf(
        const QString &email, const QString &username, const QString &message, const QString &spacehash);
    // `timeoutMs` > 0 bounds the whole exchange, reply included.
    QString recieve(const QString &distributor, const QString &media, const QString &platform, int lastmessageid,
        CRegResult::Code &code, int timeoutMs = 0);
    CRegResult::Code deleteMessage(uint messageid);
    CRegResult::Code sendEmail(const QString &username, const QString &email, const QString &text,
        const QString &space, const QString &distributor, EInvitationType invitationtype);
    // `failurelist` is read whenever a reply was parsed, also on a negative
    // result.
    CRegResult::Code sendNotification(const QString &distributor, uint type, const QStringList &receivers,
        const QString &subject, const QString &text, QString &failurelist);
    CRegResult::Code revoke(const QString &username, const QString &email, const QString &spacehash, bool ownspace);

    // ---- Users
    CRegResult::Code searchByPhrase(bool byEmail, const QString &searchphrase, bool askNameService,
        const QString &distributor, CXMLReader *reader);
    // A person's public data: 0 with the profile decoded; -1004 when it
    // could not be decrypted; a reply for another user changes nothing.
    CRegResult::Code getPublicUserData(quint64 userid, const QString &pubdatasecret, quint64 &pubmod,
        QString &email, QString &pubuserdata, QString &rver, QString &minver);
    CRegResult::Code getUserDataChangeList(const QString &changelist, QString &newChangelist);
    // -2005 for an empty `type`, -1006 without one.
    CRegResult::Code getUserBlob(const QString &pubdatasecret, const QString &globalid, QByteArray &content);
    CRegResult::Code setinfo(const QString &language, const QString &pubuserdata, const QString &type,
        const QString &globalid, const QByteArray &content);
    QByteArray getUserData(
        CRegResult::Code &code, const QString &dataglobalid, const QString &datatype, quint64 deviceId);

    // ---- Media
    // Writes the `main` and `wizard` files of the reply, each with its
    // page, into the folder; names that are no plain file name are skipped.
    CRegResult::Code requestMediaUpdate(
        quint64 deviceId, const CPath &folder, const QString &distrib, const QString &language);
    // Writes the decoded bytes when their MD5 matches the expected one.
    void writeFileToDisk(QByteArray &base64Data, const CPath &path, const QByteArray &expectedMd5);

    // The two built-in pass phrases of public user data and user blobs
    // (settings; never logged).
    static QString publicUserDataPassPhrase();
    static QString userBlobPassPhrase();

private:
    // `intresult` of a parsed reply under the intresult rule.
    static CRegResult::Code intResult(const char *command, CXMLReader &reader, quint64 *value);
    CRegResult::Code doRegister(const QString &devicename, const QString &distributor, const QString &username,
        const QString &md5password, const QString &password, const QString &email, bool emailsearchable,
        const QString &language, const QString &session, const QString &clientdist, const QString &hardwareid,
        const QString &platform, const QString &canvass, int capability, CXMLReader &reader);

    QString m_Name;
    std::unique_ptr<CRegServerAccess> m_Access;
};
