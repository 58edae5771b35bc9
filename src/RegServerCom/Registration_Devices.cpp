// CRegistration: device keys, parcels, messages between devices, store and
// forward, message polling, mail, notification and membership requests.

#include "RegServerCom/Registration.h"

#include "IniFile/XMLReader.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/RegServerAccess.h"
#include "RegServerCom/RegistrationData.h"
#include "core/Task.h"
#include "cryptography/HVPG.h"
#include "db/DBConnection.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"

namespace {

// Key fetches and parcel exchanges wait at most this long.
const int kDevicesShortTimeoutMs = 5000;

// The process-wide database lock for a scope; re-entrant on one thread.
// Never held while a key is fetched from the server.
class CRegistrationDevicesDatabaseLock
{
public:
    // The lock is taken at construction and given back at destruction, so an early return in a
    // method below cannot leave it held.
    CRegistrationDevicesDatabaseLock() { CDBConnection::lockDatabase(); }
    ~CRegistrationDevicesDatabaseLock() { CDBConnection::unlockDatabase(); }
    Q_DISABLE_COPY(CRegistrationDevicesDatabaseLock)
};

// Whether the key store holds a key under keyID, asked under the lock.
bool registrationDevicesHasKey(const QString &keyID)
{
    // The answer may be outdated as soon as this scope ends and the lock is released. That is why
    // installUserKey asks again under its own lock before it imports.
    CRegistrationDevicesDatabaseLock lock;
    HVPG hvpg;
    return hvpg.keyExist(keyID, 0);
}

// Go-on check handed to the key import and encryption calls. The lambda asks CTask afresh at each
// call, so it reports the state of that moment and not the state at the time it was made.
std::function<bool()> registrationDevicesGoOn()
{
    return [] { return CTask::isApplicationRunning(); };
}

// The place of this element differs between requests: inside enduser for getDeviceID, sendsf,
// sendNotification and revoke, inside device for sendToDevice, and at the top level for the others
// that use it. Keep the place when changing a body.
QByteArray devicesClientVersion()
{
    return CRegistration::versionTag(QStringLiteral("clientversion"));
}

// "emailoruser" and "username" with the user name when there is one, else
// "emailoruser" and "email" with the address.
void devicesUserOrEmail(QByteArray &body, const QString &username, const QString &email)
{
    // The user name wins when both are given: with "anna" and an address, both elements carry
    // "anna" and the address is not sent at all.
    if (!username.isEmpty()) {
        CRegistration::dataTag(body, QStringLiteral("emailoruser"), username);
        CRegistration::dataTag(body, QStringLiteral("username"), username);
    } else {
        CRegistration::dataTag(body, QStringLiteral("emailoruser"), email);
        CRegistration::dataTag(body, QStringLiteral("email"), email);
    }
}

} // namespace

// Fetches the public key of a device and stores it under the device's key ID. A failed request
// passes its own code on, and a first block that cannot be imported gives ServerKeyImport. Success
// also covers the case that the key was already there when the lock was taken.
CRegResult::Code CRegistration::installUserKey(quint64 deviceId)
{
    const QString keyID = getDeviceHvpgID(deviceId);
    // The fetch waits for the server (up to its time-out, in a nested event
    // loop) without the database lock: every other thread's SQL would wait
    // with it.
    QByteArray body = "<device><id>" + QByteArray::number(deviceId) + "</id></device>";
    CXMLReader reader;
    const CRegResult::Code code
        = m_Access->sendAuthorizedRequest("getkey", body, nullptr, &reader, kDevicesShortTimeoutMs, nullptr);
    if (code != CRegResult::Success)
        return code;
    const QString publicKey = reader.getStringValue(QStringLiteral("publickey"));
    const QString publicKey2 = reader.getStringValue(QStringLiteral("publickey2"));

    // Both blocks go in under one hold of the lock, so that no other thread
    // finds the key half-imported; a key another thread installed during
    // the fetch stays as it is.
    CRegistrationDevicesDatabaseLock lock;
    HVPG hvpg;
    if (hvpg.keyExist(keyID, 0))
        return CRegResult::Success;
    if (!hvpg.importKey(registrationDevicesGoOn(), keyID, publicKey.toUtf8())) {
        KM_CRITICAL << "ERROR" << hvpg.getError()->getCode() << ":" << hvpg.getError()->getMessage();
        return CRegResult::ServerKeyImport;
    }
    // The second block is optional. An empty one is skipped, and a failed import is only logged,
    // because the first block is already stored and the device can be addressed with it.
    if (!publicKey2.isEmpty() && !hvpg.importKey(registrationDevicesGoOn(), keyID, publicKey2.toUtf8()))
        KM_WARNING << "ERROR (key2)" << hvpg.getError()->getCode() << ":" << hvpg.getError()->getMessage();
    if (!hvpg.keyExist(keyID, 0))
        kmPrintAssert("hvpg.keyExist(keyID, 0)", __FILE__, __LINE__, nullptr);
    return CRegResult::Success;
}

// Deletes the stored key of a device. There is no result to return, so a failure shows up only in
// the log. After a deletion, the next sendToDevice to this device finds no key and fetches it from
// the server again.
void CRegistration::removeMyKey(quint64 deviceId)
{
    CRegistrationDevicesDatabaseLock lock;
    HVPG hvpg;
    if (!hvpg.deleteKey(getDeviceHvpgID(deviceId)))
        KM_WARNING << "ERROR - deleteKey()" << hvpg.getError()->getCode() << ":" << hvpg.getError()->getMessage();
}

// Puts the client version in front of the caller's body and sends both as one request. The body
// must already be finished markup, since it is appended without escaping. The reply stays in the
// caller's reader for the caller to parse.
CRegResult::Code CRegistration::getParcels(const QByteArray &body, CXMLReader *reader)
{
    QByteArray request = devicesClientVersion() + body;
    return sendAuthorizedRequest("getparcels", request, nullptr, reader, kDevicesShortTimeoutMs, nullptr);
}

// Built like getParcels, with the same demand on the body; only the command differs.
CRegResult::Code CRegistration::setParcels(const QByteArray &body, CXMLReader *reader)
{
    QByteArray request = devicesClientVersion() + body;
    return sendAuthorizedRequest("setparcels", request, nullptr, reader, kDevicesShortTimeoutMs, nullptr);
}

// Asks the server for the first device of a user. The id in the reply has two meanings: zero or
// more is a device ID, a negative number is an error code. The rver text is stored before the id
// is examined, so the caller has it even when the id then leads to an error; after a failed
// request it is untouched.
CRegResult::Code CRegistration::getDeviceID(
    const QString &username, const QString &mtype, quint64 *deviceId, QString &rver)
{
    QByteArray body;
    openTag(body, QStringLiteral("enduser"));
    dataTag(body, QStringLiteral("username"), username);
    body += devicesClientVersion();
    closeTag(body, QStringLiteral("enduser"));
    dataTag(body, QStringLiteral("mtype"), mtype);
    CXMLReader reader;
    const CRegResult::Code code = m_Access->sendAuthorizedRequest("getdeviceid", body, nullptr, &reader, 0, nullptr);
    if (code != CRegResult::Success)
        return code;
    rver = reader.getStringValue(QStringLiteral("rver"));
    const QString id = reader.getStringValue(QStringLiteral("id"));
    // An empty id has to be caught before the conversion, which would turn it into 0 and make it
    // look like a user without a device.
    if (id.isEmpty()) {
        KM_CRITICAL << "ERROR in XML. Expected <id>-value is missing:" << "getdeviceid";
        return CRegResult::ConnectionFailed;
    }
    bool ok = false;
    // Parsed as a signed number so that error codes keep their sign: " 42 " gives 42 and "-5"
    // gives -5. Text that is no number counts as 0.
    qint64 value = id.trimmed().toLongLong(&ok, 10);
    if (!ok)
        value = 0;
    // A negative id is handed on as the result code, so -5 becomes the code with the value -5.
    // Anything below INT_MIN does not fit an int and is reported as Failed; cut down to 32 bits,
    // -4294967296 would become 0 and lose its meaning as an error.
    if (value < 0)
        return value < qint64(INT_MIN) ? CRegResult::Failed : CRegResult::Code(int(value));
    // The pointer may be null when the caller wants only rver and the code. An ID of 0 also
    // arrives here and is passed on with Success; send takes it as the end of the device chain.
    if (deviceId)
        *deviceId = quint64(value);
    return CRegResult::Success;
}

// Encrypts the message with the key of one device and sends it with the given command. The number
// in the server's reply is the ID of the next device, which lets send walk through the devices of
// a user. The pointer nextDeviceId may be null and is written only on Success.
CRegResult::Code CRegistration::sendToDevice(quint64 deviceId, const QString &message, const char *command,
    const QString &spacehash, const QString &mtype, quint64 *nextDeviceId)
{
    const QString keyID = getDeviceHvpgID(deviceId);
    // A missing key is fetched with no lock held; installUserKey looks again
    // before it stores what it fetched.
    if (!registrationDevicesHasKey(keyID)) {
        // Without a key nothing can be encrypted, so a failed fetch ends the call here and its
        // code reaches the caller unchanged.
        const CRegResult::Code installed = installUserKey(deviceId);
        if (installed != CRegResult::Success)
            return installed;
    }
    HVPG hvpg;
    const QByteArray encrypted
        = hvpg.encrypt(registrationDevicesGoOn(), message.toUtf8(), keyID, HVPG::defaultKeyPassPhrase());
    // An empty result is how a failed encryption shows. Stopping here keeps a request with an
    // empty message element from going out.
    if (encrypted.isEmpty()) {
        KM_CRITICAL << "ERROR" << hvpg.getError()->getCode() << ":" << hvpg.getError()->getMessage();
        return CRegResult::EncryptForServer;
    }
    // The ID consists of digits only, so it can go into the markup without escaping.
    QByteArray body = "<device><id>" + QByteArray::number(deviceId) + "</id>";
    body += devicesClientVersion();
    body += "</device>";
    // Caller texts are escaped; plain hashes and message types give the
    // same bytes as raw markup would.
    dataTag(body, QStringLiteral("spacehash"), spacehash);
    dataTag(body, QStringLiteral("mtype"), mtype);
    body += "<message>" + encrypted + "</message>";
    quint64 next = 0;
    const CRegResult::Code code = sendAuthorizedRequest(command, body, &next, nullptr, 0, nullptr);
    if (code == CRegResult::Success && nextDeviceId)
        *nextDeviceId = next;
    return code;
}

// Sends one message to the devices of a user, one after the other, encrypting it anew for each
// because each has its own key. The first failure ends the walk. Devices served before it have
// already been sent the message, and a repeated call starts again at the first device.
CRegResult::Code CRegistration::send(const QString &username, const QString &message, const char *command,
    const QString &spacehash, const QString &mtype, QString &rver)
{
    quint64 device = 0;
    CRegResult::Code code = getDeviceID(username, mtype, &device, rver);
    if (code != CRegResult::Success) {
        KM_INFO << "CRegistration::send ERROR" << int(code);
        return code;
    }
    // A device ID of 0 ends the chain. If getDeviceID gives 7 and the replies then name 9 and 0,
    // the message goes to 7 and 9. If the first ID is already 0, nothing is sent and the result is
    // still Success.
    while (device != 0) {
        KM_INFO << "Sending message to" << m_Name << "Device:" << device;
        quint64 next = 0;
        code = sendToDevice(device, message, command, spacehash, mtype, &next);
        if (code != CRegResult::Success) {
            KM_INFO << "CRegistration::send ERROR" << int(code);
            return code;
        }
        device = next;
    }
    return CRegResult::Success;
}

// The rver text comes from the device lookup inside send, so it can be filled even when sending to
// a device fails afterwards.
CRegResult::Code CRegistration::invite(const QString &username, const QString &message, const QString &spacehash,
    const QString &mtype, QString &rver)
{
    return send(username, message, "send", spacehash, mtype, rver);
}

// Takes the same way through the devices as invite, but with the notify command and an empty
// spacehash. The rver text is received only because send requires it, and is dropped.
CRegResult::Code CRegistration::notifyEMailChange(
    const QString &username, const QString &message, const QString &mtype)
{
    QString rver;
    return send(username, message, "notify", QString(), mtype, rver);
}

// Encrypts the message with the key of the registration server instead of a device key. No device
// is looked up and a single request is enough; the receiver is named by address, user name or
// both.
CRegResult::Code CRegistration::sendsf(
    const QString &email, const QString &username, const QString &message, const QString &spacehash)
{
    // The server's own key is installed by the transport only when it
    // encrypts a request: without it nothing is sent.
    HVPG hvpg;
    const QByteArray encrypted = hvpg.encrypt(
        registrationDevicesGoOn(), message.toUtf8(), getRegServerHvpgID(), HVPG::defaultKeyPassPhrase());
    if (encrypted.isEmpty()) {
        KM_CRITICAL << "ERROR" << hvpg.getError()->getCode() << ":" << hvpg.getError()->getMessage();
        return CRegResult::EncryptForServer;
    }
    CRegServer *regServer = CKernel::sRegServer();
    // Without a CRegServer object the origin is sent as 0.
    const quint64 ownDevice = regServer ? regServer->getRegServerDeviceID() : 0;
    QByteArray body = "<enduser>";
    body += devicesClientVersion();
    body += "<origin>" + QByteArray::number(ownDevice) + "</origin>";
    // Unlike in devicesUserOrEmail, address and user name do not exclude each other here. The
    // element of an empty one is left out.
    if (!email.isEmpty())
        dataTag(body, QStringLiteral("email"), email);
    if (!username.isEmpty())
        dataTag(body, QStringLiteral("username"), username);
    body += "</enduser>";
    dataTag(body, QStringLiteral("spacehash"), spacehash);
    body += "<message>" + encrypted + "</message>";
    return sendAuthorizedRequestIntResult("sendsf", body, 0, nullptr);
}

// Polls for a message and returns its text. The text means something only when code is Success; on
// a failed request an empty string comes back. The caller chooses the time-out, unlike in the key
// and parcel requests.
QString CRegistration::recieve(const QString &distributor, const QString &media, const QString &platform,
    int lastmessageid, CRegResult::Code &code, int timeoutMs)
{
    QByteArray body = devicesClientVersion();
    dataTag(body, QStringLiteral("distributor"), distributor);
    // An empty media leaves the element out of the request, while distributor and platform are
    // sent in either case.
    if (!media.isEmpty())
        dataTag(body, QStringLiteral("media"), media);
    dataTag(body, QStringLiteral("platform"), platform);
    body += "<lastmessageid>" + QByteArray::number(lastmessageid) + "</lastmessageid><offset>0</offset>";
    QString text;
    code = m_Access->sendAuthorizedRequest("getMessage", body, &text, nullptr, timeoutMs, nullptr);
    if (code != CRegResult::Success)
        return QString();
    // A reply without text counts as a failure, so that Success always comes with a text that is
    // not empty.
    if (text.isEmpty())
        code = CRegResult::ConnectionFailed;
    return text;
}

CRegResult::Code CRegistration::deleteMessage(uint messageid)
{
    QByteArray body = devicesClientVersion();
    body += "<messageid>" + QByteArray::number(messageid) + "</messageid>";
    return sendAuthorizedRequestIntResult("deleteMessage", body, 0, nullptr);
}

// The receiver is named through devicesUserOrEmail, so an address given together with a user name
// is not sent. The sender's name and address are not parameters: they come from CRegServer and are
// empty when there is none.
CRegResult::Code CRegistration::sendEmail(const QString &username, const QString &email, const QString &text,
    const QString &space, const QString &distributor, EInvitationType invitationtype)
{
    CRegServer *regServer = CKernel::sRegServer();
    QByteArray body = devicesClientVersion();
    devicesUserOrEmail(body, username, email);
    dataTag(body, QStringLiteral("text"), text);
    dataTag(body, QStringLiteral("space"), space);
    dataTag(body, QStringLiteral("distributor"), distributor);
    dataTag(body, QStringLiteral("sender"), regServer ? regServer->getRegUserName() : QString());
    dataTag(body, QStringLiteral("senderemail"), regServer ? regServer->getRegEmail() : QString());
    intTag(body, QStringLiteral("invitationtype"), int(invitationtype));
    return sendAuthorizedRequestIntResult("sendEmail", body, 0, nullptr);
}

// Success is decided in two steps: first the code of the request, then the integer result inside
// the reply. The failurelist is filled between the two, so the caller can read it even when the
// second step reports an error. A failed request leaves it as it was.
CRegResult::Code CRegistration::sendNotification(const QString &distributor, uint type,
    const QStringList &receivers, const QString &subject, const QString &text, QString &failurelist)
{
    QByteArray body;
    openTag(body, QStringLiteral("enduser"));
    body += devicesClientVersion();
    dataTag(body, QStringLiteral("distributor"), distributor);
    closeTag(body, QStringLiteral("enduser"));
    openTag(body, QStringLiteral("message"));
    uintTag(body, QStringLiteral("type"), type);
    // Spelled so on the wire.
    openTag(body, QStringLiteral("recievers"));
    // One element is written per entry, in the order of the list and with duplicates kept. An
    // empty list leaves the surrounding element without children.
    for (const QString &receiver : receivers)
        dataTag(body, QStringLiteral("username"), receiver);
    closeTag(body, QStringLiteral("recievers"));
    dataTag(body, QStringLiteral("subject"), subject);
    dataTag(body, QStringLiteral("text"), text);
    closeTag(body, QStringLiteral("message"));

    CXMLReader reader;
    const CRegResult::Code code
        = m_Access->sendAuthorizedRequest("sendNotification", body, nullptr, &reader, 0, nullptr);
    if (code != CRegResult::Success)
        return code;
    failurelist = reader.getStringValue(QStringLiteral("failurelist"));
    quint64 value = 0;
    // Only the code matters to the caller; the number that intResult stores in value is not used.
    return intResult("sendNotification", reader, &value);
}

// Here enduser carries only the client version. The user concerned is named next to it, by user
// name if there is one and otherwise by address.
CRegResult::Code CRegistration::revoke(
    const QString &username, const QString &email, const QString &spacehash, bool ownspace)
{
    QByteArray body;
    openTag(body, QStringLiteral("enduser"));
    body += devicesClientVersion();
    closeTag(body, QStringLiteral("enduser"));
    devicesUserOrEmail(body, username, email);
    dataTag(body, QStringLiteral("regservername"), m_Name);
    dataTag(body, QStringLiteral("spacehash"), spacehash);
    booleanTag(body, QStringLiteral("ownspace"), ownspace);
    return sendAuthorizedRequestIntResult("revoke", body, 0, nullptr);
}
