/*
 * Carries invitations and refusals from the user's action to the registration server. A message is
 * prepared, encrypted with the local crypter and stored as a row of a database queue; a sender
 * reads the rows in turn, sends them and deletes them when done. For an invitation, a document
 * with the space's data is built at the time of sending, with the key, URL and rights encrypted if
 * a password is set. A second, in-memory queue holds search values for the user lookup task,
 * guarded by its own mutex. Some file-level switches let tests force failures.
 */
#include "RegServerCom/RegServer.h"

#include <atomic>
#include <tuple>

#include <QMutexLocker>
#include <QRegularExpression>
#include <QXmlStreamWriter>

#include "RegServerCom/ChangeServerMessage.h"
#include "RegServerCom/Invitation.h"
#include "RegServerCom/InvitationMessage.h"
#include "RegServerCom/InviteMember.h"
#include "RegServerCom/InviteUserLookupTask.h"
#include "RegServerCom/RegLookupPhrase.h"
#include "RegServerCom/RegServerMessage.h"
#include "RegServerCom/Registration.h"
#include "RegServerCom/RejectMessage.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/Task.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "cryptography/EncryptedXMLReader.h"
#include "cryptography/EncryptedXMLWriter.h"
#include "cryptography/HashMd5.h"
#include "cryptography/LocalCrypter.h"
#include "cryptography/StaticKeyCrypter.h"
#include "cryptography/StaticPasswordCrypter.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/QDateTimeConverter.h"
#include "misc/ServerVersionNumber.h"

namespace {

// Test switches, set through the ForTesting methods below. They are atomic because the code that
// reads them may run on another thread than the test.
std::atomic<bool> g_RegServerReencryptFails {false};
std::atomic<bool> g_RegServerSendingEncryptFails {false};
std::atomic<void (*)()> g_RegServerSendingAfterPrepare {nullptr};

// A written-out line break: the four characters backslash, r, backslash, n
// (the receivers split on these, not on CR LF).
const QLatin1String s_RegServerSendingSep("\\r\\n");

// The go-on callback for encrypting invitation values. It answers false when the application is
// stopping, or when a test wants encryption to fail.
bool regServerSendingGoOn()
{
    return !g_RegServerSendingEncryptFails.load() && CTask::isApplicationRunning();
}

// Later than 3.6.4: only such servers store an invitation for a user
// whose devices are all inactive.
bool regServerSendingStoresForInactive(const QString &serverVersion)
{
    // A missing or unreadable version counts as too old, so the fallback that depends on it is not
    // used.
    if (serverVersion.isEmpty())
        return false;
    bool ok = false;
    int major = 0;
    int minor = 0;
    int patch = 0;
    std::tie(major, minor, patch) = serverVersionNumberFromString(serverVersion, &ok);
    if (!ok)
        return false;
    // For example 3.6.4 gives false, while 3.6.5, 3.7.0 and 4.0.0 give true.
    return major > 3 || (major == 3 && (minor > 6 || (minor == 6 && patch > 4)));
}

// Creates the empty object that fits the stored type; the caller fills it by deserializing. The
// type decides which class reads the text, so it has to be known first.
QSharedPointer<CRegServerMessage> regServerSendingMessageOfType(int type, quint32 spaceID, quint32 messageID)
{
    switch (type) {
    case CRegServerMessage::MT_ChangeServer:
        return QSharedPointer<CRegServerMessage>(new CChangeServerMessage(spaceID, messageID));
    case CRegServerMessage::MT_Reject:
        return QSharedPointer<CRegServerMessage>(new CRejectMessage(spaceID, messageID));
    case CRegServerMessage::MT_Invitation:
        // Its constructor connects doInvitationFailed to the hub.
        return QSharedPointer<CRegServerMessage>(new CInvitationMessage(spaceID, messageID));
    // An unknown type yields null, which regServerSendingReadRow passes on as a row that cannot be
    // read.
    default:
        return QSharedPointer<CRegServerMessage>();
    }
}

// The queue row as a message; null when it cannot be read.
QSharedPointer<CRegServerMessage> regServerSendingReadRow(const CDBQuery &row)
{
    const quint32 id = row.value(QStringLiteral("ID")).toUInt();
    const quint32 spaceID = row.value(QStringLiteral("SpaceID")).toUInt();
    const int type = row.value(QStringLiteral("MessageType")).toInt();
    CEncryptedXMLReader reader;
    CLocalCrypter crypter;
    // The counterpart of writeEncrypted in addInvitationJob: the same kind of local crypter must
    // be used on both sides.
    if (!reader.readEncrypted(&CTask::isApplicationRunning, row.value(QStringLiteral("MessageText")).toByteArray(),
            crypter, true)) {
        KM_CRITICAL << "Failed to read encrypted RegServerMessage. ID:" << id;
        return QSharedPointer<CRegServerMessage>();
    }
    QSharedPointer<CRegServerMessage> message = regServerSendingMessageOfType(type, spaceID, id);
    if (!message)
        return message;
    message->deserialize(reader);
    KM_TRACE << "Fetching RegServerMessage from DB. Space:" << spaceID << "Type:" << type << "ID:" << id;
    return message;
}

void regServerSendingWrite(QXmlStreamWriter &writer, const char *name, const QString &text)
{
    writer.writeTextElement(QLatin1String(name), text);
}

} // namespace

// ---- The invitation document ---------------------------------------------

//     -----BEGIN INVITATION DOCUMENT-----\r\n
//     Version: 1.0\r\n\r\n
//     3c436f6d6d616e643e3130333c2f436f6d6d616e643e\r\n
//     -----END INVITATION DOCUMENT-----\r\n
// (each "\r\n" four characters), for the body <Command>103</Command>.
void CRegServer::createInvitationDocument(QString body, QString &document) const
{
    // The body is hex of its UTF-8 bytes, so it holds only 0-9 and a-f. No backslash can occur in
    // it, and a receiver that splits on the separator cannot cut the body apart.
    document = QStringLiteral("-----BEGIN INVITATION DOCUMENT-----") + s_RegServerSendingSep
        + QStringLiteral("Version: 1.0") + s_RegServerSendingSep + s_RegServerSendingSep
        + QString::fromLatin1(body.toUtf8().toHex()) + s_RegServerSendingSep
        + QStringLiteral("-----END INVITATION DOCUMENT-----") + s_RegServerSendingSep;
}

// Protects one value of an invitation: with the user's shared secret, with the password, or not at
// all if neither is given. Encrypted values come back as hex, plain ones unchanged, so a reader
// has to know from elsewhere which form it has. Callers should look at ok, because a failure
// returns an empty string.
QString CRegServer::conditionalEncrypt(bool useSharedSecret, QString password, const QString &text, bool *ok) const
{
    if (ok)
        *ok = true;
    QByteArray encrypted;
    bool done = false;
    if (useSharedSecret) {
        if (!password.isEmpty())
            kmPrintAssert("password.isEmpty()", __FILE__, __LINE__, nullptr);
        const CKeyAES secret = getUserSharedSecret();
        if (secret.isEmpty())
            return QString();
        CStaticKeyCrypter crypter(secret);
        done = crypter.encrypt(&regServerSendingGoOn, text.toUtf8(), encrypted);
    } else if (!password.isEmpty()) {
        CStaticPasswordCrypter crypter(password);
        done = crypter.encrypt(&regServerSendingGoOn, text.toUtf8(), encrypted);
    } else {
        // Without a password the text is passed through as it is, and ok stays true.
        return text;
    }
    if (!done) {
        // An invitation must not go out with its URL or key missing.
        KM_CRITICAL << "Failed to encrypt invitation value";
        if (ok)
            *ok = false;
        return QString();
    }
    // The encrypted bytes are binary and could not stand in an XML text element; hex can.
    return QString::fromLatin1(encrypted.toHex());
}

// Joins the two parts with an underscore before hashing: the ID "abc" and the name "bob" give the
// MD5 of "abc_bob" as 32 hex digits. The name is a user name, or the e-mail address for an
// invitation without one. Sender and server calls rely on the same order of the parts.
void CRegServer::getSpaceHash(QString globalSpaceID, QString name, QString &hash)
{
    hash = QString::fromLatin1(CHashMd5::hash(globalSpaceID + QLatin1Char('_') + name).toHex());
}

// Collects the space's data and writes the invitation document. It returns false, with document
// untouched, if the space is gone or one of the protected values could not be encrypted.
bool CRegServer::prepareInvitationMessages(unsigned int spaceID, QDateTime inviteTime, QString password,
    QString comment, QFlags<CRightMap::ERightFlag> rights, bool hideLocalName, QString &document)
{
    CSpaceManager *spaces = CKernel::sSpaceManager();
    // The space is fetched twice: first without a lock to refresh the totals, then with a read
    // lock for reading the fields. It may disappear in between, so the second fetch is checked as
    // well.
    QSharedPointer<CSpace> space = spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
    if (space.isNull()) {
        KM_CRITICAL << "unable to get SpaceEntry for space. Space:" << spaceID;
        return false;
    }
    // Stay 0 if the refresh fails. The invitation still goes out, with zero counts.
    quint64 fileCount = 0;
    quint64 size = 0;
    if (space->refreshTotalFileCountAndSize()) {
        fileCount = space->getTotalFileCount();
        size = space->getTotalSize();
    } else {
        KM_WARNING << "Unable to get total file count and size. Space:" << spaceID;
    }
    // Held for reading until the document is built.
    const CSpaceUnlockingPointer locked(KM_GET_SPACE(spaces, spaceID, CSpace::LK_Read));
    space = locked.get();
    if (space.isNull()) {
        KM_CRITICAL << "unable to get SpaceEntry for space. Space:" << spaceID;
        return false;
    }

    // If the owner is not among the space's users, this user stands in as the owner. A creator
    // that is not found leaves empty elements instead.
    QString ownerName = getRegUserName();
    QString ownerServer = getRegServerName();
    if (const QSharedPointer<CSpaceUser> owner = space->getUser(space->getSpaceOwner())) {
        ownerName = owner->getUserRegName();
        ownerServer = owner->getRegServerName();
    }
    QString creatorName;
    QString creatorServer;
    if (const QSharedPointer<CSpaceUser> creator = space->getUser(space->getSpaceCreator())) {
        creatorName = creator->getUserRegName();
        creatorServer = creator->getRegServerName();
    }

    // Three separate flags, because each call sets its flag to true at the start: a shared one
    // would lose an earlier failure.
    bool keyOk = false;
    bool urlOk = false;
    bool rightsOk = false;
    const QString key = conditionalEncrypt(false, password, space->getSpaceKeyAscii(), &keyOk);
    const QString url = conditionalEncrypt(false, password, space->getCompleteLogicalURL(), &urlOk);
    // The rights travel as the decimal number of the combined flags, so flags with the values 1
    // and 4 would be sent as "5".
    const QString rightsText = conditionalEncrypt(false, password, QString::number(quint32(rights)), &rightsOk);
    if (!keyOk || !urlOk || !rightsOk) {
        KM_CRITICAL << "Failed to protect invitation. Space:" << spaceID;
        return false;
    }

    QString body;
    // No document start and no root element are written: the body is a plain row of sibling
    // elements.
    QXmlStreamWriter writer(&body);
    // The command tells the two forms apart: 101 if the key, URL and rights are encrypted with a
    // password, 100 if they are plain. It must follow the same condition as conditionalEncrypt.
    regServerSendingWrite(writer, "Command", QString::number(password.isEmpty() ? 100 : 101));
    regServerSendingWrite(writer, "UserName", getRegUserName());
    regServerSendingWrite(writer, "UserDisplayName", getDisplayName(false));
    regServerSendingWrite(writer, "RegServerName", getRegServerName());
    regServerSendingWrite(writer, "GlobalSpaceID", QString::fromLatin1(space->getGlobalSpaceID()));
    // With hideLocalName the original name is sent in both elements, so the user's local name does
    // not leave the device.
    regServerSendingWrite(writer, "SpaceName", hideLocalName ? space->getOrignalName() : space->getLocalName());
    regServerSendingWrite(writer, "OriginalName", space->getOrignalName());
    regServerSendingWrite(writer, "Comment", comment);
    regServerSendingWrite(writer, "FileCount", QString::number(fileCount));
    regServerSendingWrite(writer, "FileSystemSize", QString::number(size));
    // The same two numbers as FileCount and FileSystemSize, repeated under a second pair of names.
    regServerSendingWrite(writer, "TotalFileCount", QString::number(fileCount));
    regServerSendingWrite(writer, "TotalSize", QString::number(size));
    regServerSendingWrite(
        writer, "InviteTime", QString::number(CQDateTimeConverter::convertQDateTimeToInt64(inviteTime)));
    regServerSendingWrite(writer, "SpaceURL", url);
    regServerSendingWrite(writer, "SpaceKey", key);
    regServerSendingWrite(writer, "SpaceRights", rightsText);
    regServerSendingWrite(writer, "VersionCount", QString::number(space->getServerVersionCount()));
    regServerSendingWrite(writer, "OwnerRegUserName", ownerName);
    regServerSendingWrite(writer, "OwnerRegServerName", ownerServer);
    regServerSendingWrite(writer, "LogPageSize", QString::number(space->getLogPageSize()));
    regServerSendingWrite(writer, "CreationTime",
        QString::number(CQDateTimeConverter::convertQDateTimeToInt64(space->getCreationTime())));
    regServerSendingWrite(writer, "GlobalServerID", QString::fromLatin1(space->getGlobalServerID()));
    regServerSendingWrite(writer, "CreatorUserName", creatorName);
    regServerSendingWrite(writer, "CreatorRegServer", creatorServer);
    regServerSendingWrite(writer, "ServerFlags", QString::number(quint32(space->getSpaceServerFlags())));
    createInvitationDocument(body, document);
    return true;
}

// ---- Completing and sending an invitation --------------------------------

bool CRegServer::prepareInvitation(CInvitationMessage *msg)
{
    if (!msg) {
        kmPrintAssert("invMsg", __FILE__, __LINE__, nullptr);
        return false;
    }
    CUserManager *users = CKernel::sUserManager();
    if (!users)
        return false;
    // Set here once and reused by sendInvitation, so the document carries the time of preparing,
    // not of sending.
    msg->invInviteTime = CClock::instance()->now().toUTC();
    msg->invFoundUsers = 0;
    // A given user name counts as one found user and needs no lookup. Its server comes from the
    // address kept for that user, if the message does not name one.
    if (!msg->invUserName.isEmpty()) {
        msg->invFoundUsers = 1;
        if (msg->invRegServerName.isEmpty())
            msg->invRegServerName = users->getAddress(msg->invUserName).getRegServerName();
    } else {
        if (!msg->invRegServerName.isEmpty())
            kmPrintAssert("invMsg->invRegServerName.isEmpty()", __FILE__, __LINE__, nullptr);
        // The question waits for the server: it was asked before the
        // queue's transaction began, never inside it.
        const CInviteeEmailLookup &lookup = msg->invEmailLookup;
        if (!lookup.asked) {
            KM_CRITICAL << "Refused an invitation by e-mail that was not looked up. Space:" << msg->getSpaceID();
            return false;
        }
        // Three outcomes: with 0 the name stays empty and the invitation goes by e-mail address,
        // with 1 the found user's name and server are taken over, and with 2 or more it is refused
        // because the invitee is ambiguous.
        msg->invFoundUsers = lookup.found;
        if (lookup.found == 1) {
            msg->invUserName = lookup.userName;
            msg->invRegServerName = lookup.regServerName;
        }
        if (msg->invFoundUsers > 1) {
            KM_CRITICAL << "internal invitation errror. User:" << msg->invUserName << "E-mail:" << msg->invUserEMail
                        << "Found:" << msg->invFoundUsers;
            return false;
        }
    }
    // Last resort for both branches: the inviter's own server, so that a registration can be set
    // up for the call.
    if (msg->invRegServerName.isEmpty())
        msg->invRegServerName = getRegServerName();
    if (msg->invUserName.isEmpty()) {
        if (msg->invUserEMail.isEmpty())
            kmPrintAssert("!invMsg->invUserEMail.isEmpty()", __FILE__, __LINE__, nullptr);
        else if (!msg->invUserEMail.contains(QLatin1Char('@')))
            kmPrintAssert("invMsg->invUserEMail.contains(\"@\")", __FILE__, __LINE__, nullptr);
        // An invitation to the user's own devices needs a user name; an e-mail address alone is
        // refused.
        if (msg->invOwnInvitation) {
            kmPrintAssert("!invMsg->invOwnInvitation", __FILE__, __LINE__, nullptr);
            return false;
        }
    }
    // First of two calls: false here while preparing, true in sendInvitation after the server took
    // the invitation. The ID of the created user is kept in the message.
    return users->inviteUser(msg, false, &msg->invCreatedUserID);
}

// Sends a prepared invitation, directly to the user's devices or by store and forward. On failure
// code holds the reason. When entered is true, the sending itself succeeded and only the final
// inviteUser decides the result, so false together with entered means that the invitation is
// already out. An own invitation succeeds with entered false.
bool CRegServer::sendInvitation(CInvitationMessage *msg, CRegResult::Code &code, bool &entered)
{
    entered = false;
    if (!msg) {
        kmPrintAssert("invMsg", __FILE__, __LINE__, nullptr);
        return false;
    }
    code = CRegResult::Success;
    const quint32 spaceID = msg->getSpaceID();
    CSpaceManager *spaces = CKernel::sSpaceManager();
    CUserManager *users = CKernel::sUserManager();
    CSettings *settings = CKernel::sSettings();
    CSpace::Phase phase = CSpace::P_ACTIVE;
    // -2002 stands for data that could not be obtained, here and below; -2001 is kept for a space
    // that exists but is in the wrong phase.
    if (!spaces || !users || !settings || !spaces->getPhaseForSpace(spaceID, phase)) {
        code = CRegResult::Code(-2002);
        return false;
    }
    // A space that is still importing from the file system counts as active.
    if (phase != CSpace::P_ACTIVE && phase != CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS) {
        KM_WARNING << "Invited user to non-active space. Space:" << spaceID << "Phase:" << int(phase);
        code = CRegResult::Code(-2001);
        return false;
    }
    QString globalID;
    if (!spaces->getGlobalIDForSpace(spaceID, globalID)) {
        code = CRegResult::Code(-2002);
        return false;
    }
    bool exists = false;
    const QString spaceName = spaces->getSpaceNameForSpace(spaceID, &exists);

    QString document;
    // Built now and not when the message was queued, so the document shows the space's current
    // key, URL and totals.
    if (!prepareInvitationMessages(spaceID, msg->invInviteTime, msg->invPassword, msg->invMessage,
            msg->invUserRights, msg->invHideLocalSpaceName, document)) {
        code = CRegResult::Code(-2002);
        return false;
    }
    if (document.isEmpty())
        kmPrintAssert("!invitation_message.isEmpty()", __FILE__, __LINE__, nullptr);

    // Bound to the invitee's server, which may differ from the inviter's.
    CRegistration registration(msg->invRegServerName);
    const EInvitationType type = msg->invPassword.isEmpty() ? IT_Invitation : IT_PasswordInvitation;
    const bool storeAndForward = settings->getSettingAsBool(CSetting::ALLOW_STORE_FORWARD_INVITATIONS);
    // The registration server can read what it stores and forwards: only an
    // invitation whose key is protected by a password may go that way.
    const bool mayStoreAndForward = storeAndForward && !msg->invPassword.isEmpty();
    bool failed = false;

    if (!msg->invUserName.isEmpty()) {
        QString hash;
        getSpaceHash(globalID, msg->invUserName, hash);
        // Without registered devices nothing is sent to them. The code is still Success from
        // above, so the flow goes on to the e-mail and the user entry.
        if (msg->invRegisteredDevices) {
            // A new space takes precedence over an own invitation: if both flags are set, the type
            // is "auto-invite-self".
            const QString messageType = msg->invIsNewSpace
                ? QStringLiteral("auto-invite-self")
                : (msg->invOwnInvitation ? QStringLiteral("invite-self") : QStringLiteral("invite-user"));
            KM_INFO << "send invite. Space:" << spaceID << "User:" << msg->invUserName << "Type:" << messageType;
            QString serverVersion;
            code = registration.invite(msg->invUserName, document, hash, messageType, serverVersion);
            // -10 qualifies with every server version, -12 only with a server later than 3.6.4.
            // The version is filled in by the invite call just made.
            const bool fallback = code == CRegResult::Code(-10)
                || (code == CRegResult::Code(-12) && regServerSendingStoresForInactive(serverVersion));
            if (code != CRegResult::Success && storeAndForward && fallback) {
                if (mayStoreAndForward) {
                    // The e-mail address is the first argument and the user name the second; the
                    // one not used is empty. A failure here is reported as -10, even if the direct
                    // attempt gave -12.
                    code = registration.sendsf(QString(), msg->invUserName, document, hash);
                    if (code != CRegResult::Success)
                        code = CRegResult::Code(-10);
                } else {
                    // The code of the direct attempt is left as it is, so the invitation counts as
                    // failed below.
                    KM_INFO << "Kept invitation from store and forward: it has no password. Space:" << spaceID
                            << "User:" << msg->invUserName;
                }
            }
        }
        failed = code != CRegResult::Success;
        if (!failed) {
            // The user's own devices need no e-mail and no second inviteUser call.
            if (msg->invOwnInvitation)
                return true;
            if (msg->invSendEmail) {
                const CRegResult::Code mailCode = registration.sendEmail(
                    msg->invUserName, msg->invUserEMail, msg->invMessage, spaceName, getDistributor(), type);
                // A failed e-mail is only logged here, because the invitation itself has already
                // been accepted.
                if (mailCode != CRegResult::Success) {
                    KM_WARNING << "Unable to send e-mail for invitation. User:" << msg->invUserName
                               << "E-mail:" << msg->invUserEMail << "result" << int(mailCode);
                }
            }
        }
    } else {
        if (msg->invUserEMail.isEmpty())
            kmPrintAssert("!invMsg->invUserEMail.isEmpty()", __FILE__, __LINE__, nullptr);
        else if (!msg->invUserEMail.contains(QLatin1Char('@')))
            kmPrintAssert("invMsg->invUserEMail.contains(\"@\")", __FILE__, __LINE__, nullptr);
        if (msg->invOwnInvitation) {
            kmPrintAssert("!invMsg->invOwnInvitation", __FILE__, __LINE__, nullptr);
            code = CRegResult::Code(-2002);
            return false;
        }
        // With only an e-mail address there is no device to send to, so store and forward is the
        // one way left. If it is switched off or the password is missing, the result is -10.
        if (!storeAndForward) {
            code = CRegResult::Code(-10);
            return false;
        }
        if (!mayStoreAndForward) {
            KM_INFO << "Kept invitation from store and forward: it has no password. Space:" << spaceID;
            code = CRegResult::Code(-10);
            return false;
        }
        QString hash;
        // The address takes the place of the user name in the hash.
        getSpaceHash(globalID, msg->invUserEMail, hash);
        code = registration.sendsf(msg->invUserEMail, QString(), document, hash);
        failed = code != CRegResult::Success;
        if (!failed && msg->invSendEmail) {
            code = registration.sendEmail(
                QString(), msg->invUserEMail, msg->invMessage, spaceName, getDistributor(), type);
            // Unlike the branch for a known user, a failed e-mail fails this invitation, although
            // the server has stored it.
            if (code != CRegResult::Success) {
                KM_WARNING << "Unable to send email for invitation. E-mail:" << msg->invUserEMail;
                failed = true;
            }
        }
    }

    if (failed) {
        KM_CRITICAL << "Failed to send invitation. User:" << msg->invUserName << "Server:" << msg->invRegServerName
                    << "E-mail:" << msg->invUserEMail << "foundUsers:" << msg->invFoundUsers << "result"
                    << int(code);
        return false;
    }
    // Set before the last call, so the caller can tell a failure to send from a failure to record
    // the user.
    entered = true;
    return users->inviteUser(msg, true, nullptr);
}

void CRegServer::setInvitationEncryptionFailsForTesting(bool fails)
{
    g_RegServerSendingEncryptFails.store(fails);
}

// ---- Refusals -------------------------------------------------------------

namespace {

// The declined Space as a deleted row, so that it is not offered again.
bool regServerSendingStoreDeclinedSpace(quint32 registrationID, const QString &spaceName, const QByteArray &globalID)
{
    CDBAPI db;
    unsigned int id = 0;
    // A row of the same global ID is updated instead.
    bool exists = true;
    return db.insertSpace(id, exists, registrationID, 0, CSpace::P_DELETED, QFlags<CSpace::PhaseOption>(),
        CSpace::Mode(0), QFlags<CSpace::SpaceFlag>(), spaceName, QByteArray("-"), globalID, QString(), QString(),
        QByteArray("-"), 0, QByteArray(), 0, CClock::instance()->now().toUTC());
}

} // namespace

// Declines an invitation in one of two ways, depending on whether it came with a server message.
// The invitation is removed last, so it stays in the list if the declined space could not be
// stored.
bool CRegServer::rejectInvitation(unsigned int id)
{
    const QSharedPointer<CInvitation> invitation = getInvitationByID(id);
    if (!invitation)
        return false;
    if (invitation->getServerMessageID() != 0) {
        // Space ID 0 is fine for a refusal, since the user has no such space; addInvitationJob
        // insists on an ID for invitations only. The message ID is 0 because the row does not
        // exist yet.
        QSharedPointer<CRejectMessage> message(new CRejectMessage(0, 0));
        message->rejectUserName = invitation->getInvitor();
        message->rejectRegServerName = invitation->getRegServerName();
        message->rejectSpaceName = invitation->getSpaceName();
        message->rejectGlobalSpaceID = invitation->getSpaceGlobalID();
        addInvitationJob(message, true);
    } else {
        // No refusal is queued here, so the deleted row must be written at once. On the other path
        // sendRefuseInvitation writes it.
        if (!regServerSendingStoreDeclinedSpace(
                getRegistrationID(), invitation->getSpaceName(), invitation->getSpaceGlobalID())) {
            KM_CRITICAL << "Unable to add dummy entry to tbl_space. Space:" << invitation->getSpaceGlobalID();
            return false;
        }
        setParcelChange(QString::fromLatin1(invitation->getSpaceGlobalID()), PA_UpdateStatus, PS_Removed, false);
    }
    return removeInvitation(id, false);
}

// Tells which codes count as delivered for a refusal: 0, -2, -10, -12 and the range from -24999 to
// -24901 with both ends. So -24950 gives true, while -3, -24900 and -25000 give false.
bool CRegServer::isDeliveredResult(CRegResult::Code code)
{
    const int value = int(code);
    return value == 0 || value == -2 || value == -10 || value == -12 || (value >= -24999 && value <= -24901);
}

bool CRegServer::sendRefuseInvitation(
    QString userName, QString regServerName, QString spaceName, QByteArray globalSpaceID)
{
    CRegistration registration(regServerName);
    // Stored before the refusal is sent, so the space is marked as declined even if the server
    // cannot be reached. A failed write is logged and does not stop the sending.
    if (!regServerSendingStoreDeclinedSpace(getRegistrationID(), spaceName, globalSpaceID))
        KM_CRITICAL << "Unabled to add dummy entry to tbl_space. Space:" << globalSpaceID;
    QString document;
    createRefuseMessage(spaceName, QString::fromLatin1(globalSpaceID), document);
    QString hash;
    // The user name is the recipient of the refusal, the one who sent the invitation.
    getSpaceHash(QString::fromLatin1(globalSpaceID), userName, hash);
    KM_INFO << "send reject. Space:" << spaceName << "Global ID:" << globalSpaceID << "User:" << userName;
    QString reply;
    const CRegResult::Code code
        = registration.invite(userName, document, hash, QStringLiteral("reject-invitation"), reply);
    return isDeliveredResult(code);
}

// ---- The message queue ------------------------------------------------------

bool CRegServer::addInvitationJob(QSharedPointer<CRegServerMessage> job, bool scheduleNow)
{
    if (job.isNull()) {
        kmPrintAssert("!invJob.isNull()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // The row belongs to a registration and is later fetched by its ID, so a message cannot be
    // queued without one.
    const quint32 registrationID = getRegistrationID();
    if (registrationID == 0) {
        kmPrintAssert("getRegistrationID()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const quint32 spaceID = job->getSpaceID();
    const int type = int(job->getMessageType());
    KM_TRACE << "Adding RegServerMessage to DB. Space:" << spaceID << "Type:" << type;
    // Refusals that need no write come before the transaction: a caller's
    // own transaction (Space creation queues inside one) survives them.
    if (job->getMessageType() == CRegServerMessage::MT_Invitation) {
        if (spaceID == 0) {
            KM_CRITICAL << "Missing SpaceID in invitation message. Space:" << spaceID << "Type:" << type;
            return false;
        }
        const auto *invitation = dynamic_cast<const CInvitationMessage *>(job.data());
        // The lock ends with this block: it guards the list of refused names and is not held
        // during the database work.
        QMutexLocker locker(&m_QueueMutex);
        if (invitation && m_RefusedInvitees.contains(invitation->invUserName)) {
            KM_CRITICAL << "Failed to insert RegServerMessage. Space:" << spaceID << "Type:" << type;
            return false;
        }
    }
    // Whatever prepare writes and the queue row belong to one transaction. Leaving before the
    // commit must not keep a prepared user without the message that invites them.
    CDBTransactionGuard guard;
    if (!guard.begin())
        return false;
    if (!job->prepare()) {
        KM_CRITICAL << "Failed to prepare RegServerMessage. Space:" << spaceID << "Type:" << type;
        return false;
    }
    if (void (*hook)() = g_RegServerSendingAfterPrepare.load())
        hook();
    CEncryptedXMLWriter writer;
    // After prepare, because prepare fills in fields of the message, such as the found user and
    // the invite time, that have to be in the stored text.
    job->serialize(writer);
    QByteArray bytes;
    CLocalCrypter crypter;
    if (!writer.writeEncrypted(&CTask::isApplicationRunning, bytes, crypter)) {
        KM_CRITICAL << "Failed to write encrypted RegServerMessage. Space:" << spaceID << "Type:" << type;
        return false;
    }
    CDBAPI db;
    // The commit is tried only if the insert succeeded.
    if (!db.insertRegServerMessage(registrationID, spaceID, job->getMessageType(), bytes) || !guard.commit())
        return false;
    // After the commit, so that the sending task does not look for the row before it is there.
    if (scheduleNow)
        scheduleSendInvitationAsap();
    return true;
}

QSharedPointer<CRegServerMessage> CRegServer::getCurrentInvitationJob(unsigned int lastID)
{
    unsigned int unreadableID = 0;
    return getCurrentInvitationJob(lastID, unreadableID);
}

// Fetches the message that follows lastID in this registration's queue. Null has two meanings:
// with unreadableID 0 the queue has no further row, otherwise that row exists but cannot be read,
// and the caller can use its ID to get past it.
QSharedPointer<CRegServerMessage> CRegServer::getCurrentInvitationJob(unsigned int lastID, unsigned int &unreadableID)
{
    unreadableID = 0;
    CDBAPI db;
    CDBQuery row = db.getNextRegServerMessage(getRegistrationID(), lastID);
    if (!row.next())
        return QSharedPointer<CRegServerMessage>();
    QSharedPointer<CRegServerMessage> message = regServerSendingReadRow(row);
    if (!message)
        unreadableID = row.value(QStringLiteral("ID")).toUInt();
    return message;
}

// Takes a handled message off the queue. If the delete fails, the row stays and can be fetched
// again.
void CRegServer::invitationJobDone(unsigned int id)
{
    if (id == 0) {
        kmPrintAssert("messageID", __FILE__, __LINE__, nullptr);
        return;
    }
    KM_TRACE << "Removing RegServerMessage from DB. ID:" << id;
    CDBAPI db;
    if (!db.deleteRegServerMessageByID(id))
        KM_CRITICAL << "Failed to delete RegServerMessage. ID:" << id;
}

// Rewrites the queued texts by decrypting and encrypting them again with the local crypter. The
// result is false if a row could not be written back.
bool CRegServer::reencryptInvitations()
{
    if (g_RegServerReencryptFails.load())
        return false;
    // Not limited to the current registration: no registration ID is passed, unlike in the other
    // queue queries.
    CDBQuery rows = CDBAPI::getAllRegServerMessages();
    CDBAPI db;
    bool written = true;
    while (rows.next()) {
        const quint32 id = rows.value(QStringLiteral("ID")).toUInt();
        CLocalCrypter crypter;
        QByteArray plain;
        QByteArray encrypted;
        if (!crypter.decrypt(&CTask::isApplicationRunning, rows.value(QStringLiteral("MessageText")).toByteArray(),
                plain)
            || !crypter.encrypt(&CTask::isApplicationRunning, plain, encrypted)) {
            KM_CRITICAL << "Failed to encrypt/decrypt when encrypting all invitations. ID:" << id;
            // A row that cannot be decrypted or encrypted keeps its old text and does not change
            // the result; the remaining rows are still handled.
            continue;
        }
        if (!db.updateRegServerMessage(id, encrypted)) {
            KM_CRITICAL << "Failed to write re-encrypted RegServerMessage. ID:" << id;
            written = false;
        }
    }
    return written;
}

void CRegServer::setReencryptInvitationsFailsForTesting(bool fails)
{
    g_RegServerReencryptFails.store(fails);
}

QList<QSharedPointer<CRegServerMessage>> CRegServer::queuedMessagesForTesting() const
{
    QList<QSharedPointer<CRegServerMessage>> messages;
    CDBAPI db;
    CDBQuery rows = db.getNextRegServerMessage(getRegistrationID(), 0);
    unsigned int last = 0;
    while (rows.next()) {
        // Moved on before the row is read, so an unreadable row is skipped instead of being
        // fetched again without end.
        last = rows.value(QStringLiteral("ID")).toUInt();
        if (const QSharedPointer<CRegServerMessage> message = regServerSendingReadRow(rows))
            messages.append(message);
        rows = db.getNextRegServerMessage(getRegistrationID(), last);
    }
    return messages;
}

void CRegServer::clearQueuedMessagesForTesting()
{
    CDBAPI db;
    CDBQuery rows = db.getNextRegServerMessage(getRegistrationID(), 0);
    while (rows.next()) {
        // The next query starts after this ID, so the loop advances even if the delete fails.
        const unsigned int id = rows.value(QStringLiteral("ID")).toUInt();
        db.deleteRegServerMessageByID(id);
        rows = db.getNextRegServerMessage(getRegistrationID(), id);
    }
    // Taken only now: the mutex guards the list of refused names, not the rows.
    QMutexLocker locker(&m_QueueMutex);
    m_RefusedInvitees.clear();
}

void CRegServer::setRefusedInvitationsForTesting(const QStringList &userNames)
{
    // Replaces the earlier list. addInvitationJob turns down invitations to these names before it
    // opens its transaction.
    QMutexLocker locker(&m_QueueMutex);
    m_RefusedInvitees = userNames;
}

// The hook runs inside the open transaction of addInvitationJob, between preparing and
// serializing. Null switches it off.
void CRegServer::setAfterPrepareHookForTesting(void (*hook)())
{
    g_RegServerSendingAfterPrepare.store(hook);
}

// ---- Looking up users ---------------------------------------------------------

CRegResult::Code CRegServer::getUserList(
    CRegResult::Code code, const QString &text, CPhrase &phrase, QStringList *names)
{
    static const QRegularExpression emailPattern(
        QStringLiteral("^.+@.+\\..+$"), QRegularExpression::CaseInsensitiveOption);
    // Text that does not look like an e-mail address gives back the caller's code unchanged. The
    // pattern asks for something before the @, and after it a dot with characters on both sides.
    if (!emailPattern.match(text).hasMatch())
        return code;
    CRegLookupPhrase lookup;
    CInviteMemberList candidates;
    const int result = lookup.lookupPhrase(true, text, candidates, phrase);
    // Names are appended to the caller's list, which is not cleared first, and only when the
    // lookup returned 0.
    if (result == 0 && names) {
        for (const CInviteMember &candidate : candidates)
            names->append(candidate.memberUserName);
    }
    return CRegResult::Code(result);
}

// Adds a value for the lookup task. The task reads the head with getSearchValue, then removes it
// with searchValueComplete or sets it aside with searchValueRetry; searchValueScheduleRetries
// brings the set-aside values back.
void CRegServer::addSearchValue(QString value)
{
    QMutexLocker locker(&m_LookupMutex);
    LookupEntry entry;
    entry.value = value;
    m_LookupQueue.append(entry);
    // Scheduled while the lock is held, so the task cannot miss the entry.
    if (m_InviteUserLookupTask)
        m_InviteUserLookupTask->scheduleAsap(false);
}

// Only looks at the head and leaves it in the queue until it is completed or retried. With an
// empty queue value is untouched.
bool CRegServer::getSearchValue(QString &value)
{
    QMutexLocker locker(&m_LookupMutex);
    if (m_LookupQueue.isEmpty())
        return false;
    value = m_LookupQueue.first().value;
    return true;
}

void CRegServer::searchValueComplete()
{
    QMutexLocker locker(&m_LookupMutex);
    // An empty queue is tolerated, since removeFirst requires an element.
    if (!m_LookupQueue.isEmpty())
        m_LookupQueue.removeFirst();
}

// True means that the head was moved to the retry list, false that the queue is empty or the
// attempts are used up. Starting from 0, the first and second failure move the entry; the third
// makes the count 3 and leaves it at the head for searchValueComplete.
bool CRegServer::searchValueRetry()
{
    QMutexLocker locker(&m_LookupMutex);
    if (m_LookupQueue.isEmpty())
        return false;
    LookupEntry &head = m_LookupQueue.first();
    ++head.failures;
    // Three attempts at most; the lookup task completes the head then.
    if (head.failures > 2)
        return false;
    // Copied before the removal, because head is a reference into the queue and is no longer valid
    // after removeFirst.
    m_LookupRetryList.append(head);
    m_LookupQueue.removeFirst();
    return true;
}

// Puts the set-aside values behind those already waiting; their failure counts go with them. It
// does not schedule the task itself: true tells the caller that there is work again.
bool CRegServer::searchValueScheduleRetries()
{
    QMutexLocker locker(&m_LookupMutex);
    if (m_LookupRetryList.isEmpty())
        return false;
    m_LookupQueue.append(m_LookupRetryList);
    m_LookupRetryList.clear();
    return true;
}
