#include "transfer/MessageCrypter.h"

#include <atomic>

#include <QBuffer>
#include <QCryptographicHash>
#include <QDataStream>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#include "core/Space.h"
#include "core/Task.h"
#include "cryptography/KeyAES.h"
#include "cryptography/LocalCrypter.h"
#include "cryptography/UserDataCrypter.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "db/DBSpaceMetaType.h"
#include "db/DBTransactionGuard.h"
#include "events/Event.h"
#include "fs/File.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "transfer/TransferProtocol.h"

// Received messages: their status, their events stored as incoming events
// with the next log position, and the conversion of the former incoming
// transfer table.
//
// A message may stand in the log twice (its append was applied, the reply
// was lost and it was sent again). Each message a Space applies is noted in
// tbl_spacemeta (Type AppliedMessage, the name from the log kind and a hash
// of the message ID, the value the log position it was applied at), in the
// transaction that stores its events. The same ID met at another position
// is not applied again; met at the same position (the log is read again
// from an earlier point) it is, as on its first reading.

namespace {

// The ID as the log names it: its bytes up to the first zero byte, ASCII.
QString messageCrypterIdText(const QByteArray &messageId)
{
    const int zero = messageId.indexOf('\0');
    return QString::fromLatin1(zero < 0 ? messageId : messageId.left(zero));
}

QString messageCrypterAppliedName(CTransferTypes::Type type, const QString &idText)
{
    // Hashed: names compare without case and IDs from outside have any length.
    const QByteArray digest = QCryptographicHash::hash(idText.toLatin1(), QCryptographicHash::Sha256);
    return QStringLiteral("applied-message:%1:%2").arg(int(type)).arg(QString::fromLatin1(digest.toHex()));
}

// The position at which the message was applied; null when it was not.
bool messageCrypterAppliedAt(unsigned spaceId, const QString &name, QString &position)
{
    position = QString();
    bool ok = false;
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("SELECT SpaceMetaValue FROM tbl_spacemeta WHERE "
                                                         "SpaceID = ? AND Type = ? AND SpaceMetaName = ?"),
        &ok);
    if (!ok)
        return false;
    query.bindValue(0, QVariant(spaceId));
    query.bindValue(1, QVariant(int(CDBSpaceMetaType::AppliedMessage)));
    query.bindValue(2, QVariant(name));
    if (!query.execute())
        return false;
    if (query.next()) {
        position = query.value(0).toString();
        if (position.isNull())
            position = QLatin1String("");
    }
    return true;
}

bool messageCrypterNoteApplied(unsigned spaceId, const QString &name, const QString &position)
{
    bool ok = false;
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("INSERT INTO tbl_spacemeta (SpaceID, SpaceMetaName, "
                                                         "SpaceMetaValue, Type) VALUES (?, ?, ?, ?)"),
        &ok);
    if (!ok)
        return false;
    query.bindValue(0, QVariant(spaceId));
    query.bindValue(1, QVariant(name));
    query.bindValue(2, QVariant(position.isNull() ? QLatin1String("") : position));
    query.bindValue(3, QVariant(int(CDBSpaceMetaType::AppliedMessage)));
    int rows = 0;
    return query.execute(&rows) && rows == 1;
}

// The reading side's names: the enum shares its numbers with the uploads.
QString messageCrypterTypeKey(CTransferTypes::Type type)
{
    if (type == CTransferTypes::DB_TRANSFERIN_MESSAGE)
        return QStringLiteral("DB_TRANSFERIN_MESSAGE");
    if (type == CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE)
        return QStringLiteral("DB_TRANSFERIN_SNAPSHOTMESSAGE");
    return QString::number(int(type));
}

// The publish key and short-URL path arrive in plain (inside the Space-key
// encryption); stored, they are encrypted for the local user.
bool messageCrypterEncryptPublishData(CEvent &event)
{
    CSetPublishDataEvent &view = event.m_SetPublishDataEvent;
    const QByteArray key = view.getPublishEncryptionKey();
    const QByteArray shortUrlPath = view.getPublishShortUrlPath();
    if (key.isEmpty() && shortUrlPath.isEmpty())
        return true;
    CUserDataCrypter crypter(CLocalCrypter::registeredUserName());
    const auto goOn = [] { return true; };
    bool ok = true;
    if (!key.isEmpty()) {
        QByteArray encrypted;
        ok = crypter.encrypt(goOn, key, encrypted);
        if (ok)
            view.setPublishEncryptionKey(encrypted);
    }
    if (ok && !shortUrlPath.isEmpty()) {
        QByteArray encrypted;
        ok = crypter.encrypt(goOn, shortUrlPath, encrypted);
        if (ok)
            view.setPublishShortUrlPath(encrypted);
    }
    if (!ok)
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
    return ok;
}

// Reads of damaged messages so far, by Space, log and position. Only
// damaged messages reach it, so the lock is off the normal path.
QMutex g_MessageCrypterDamagedMutex;
QHash<QString, int> g_MessageCrypterDamagedReads;
std::atomic<int> g_MessageCrypterDamagedCount {0};

QString messageCrypterDamagedKey(unsigned spaceId, CTransferTypes::Type type, const QString &logPosition,
    const QByteArray &messageId)
{
    return QStringLiteral("%1/%2/%3/%4")
        .arg(spaceId)
        .arg(int(type))
        .arg(logPosition, QString::fromLatin1(messageId.toHex()));
}

// Counts one more read of a damaged message; true once it has been read
// MaxDamagedReads times (the count is then dropped).
bool messageCrypterDamagedGivenUp(const QString &key, int *reads)
{
    QMutexLocker lock(&g_MessageCrypterDamagedMutex);
    const int count = ++g_MessageCrypterDamagedReads[key];
    *reads = count;
    if (count < CMessageCrypter::MaxDamagedReads) {
        g_MessageCrypterDamagedCount = g_MessageCrypterDamagedReads.size();
        return false;
    }
    g_MessageCrypterDamagedReads.remove(key);
    g_MessageCrypterDamagedCount = g_MessageCrypterDamagedReads.size();
    return true;
}

// A message that read drops its count; nothing to do while none is damaged.
void messageCrypterDamagedForget(
    unsigned spaceId, CTransferTypes::Type type, const QString &logPosition, const QByteArray &messageId)
{
    if (g_MessageCrypterDamagedCount.load() == 0)
        return;
    const QString key = messageCrypterDamagedKey(spaceId, type, logPosition, messageId);
    QMutexLocker lock(&g_MessageCrypterDamagedMutex);
    g_MessageCrypterDamagedReads.remove(key);
    g_MessageCrypterDamagedCount = g_MessageCrypterDamagedReads.size();
}

} // namespace

void CMessageCrypter::resetDamagedReadsForTesting()
{
    QMutexLocker lock(&g_MessageCrypterDamagedMutex);
    g_MessageCrypterDamagedReads.clear();
    g_MessageCrypterDamagedCount = 0;
}

bool CMessageCrypter::processPlainMessageData(DecryptionStatus status, const QByteArray &plain,
    const QSharedPointer<CSpace> &space, const QByteArray &messageId, QString logPosition,
    std::function<bool()> keepGoing, CTransferTypes::Type type, unsigned spaceId,
    const COptional<QString> &nextLogPosition)
{
    if (status != OK) {
        KM_INFO << spaceId << int(status) << logPosition << messageCrypterTypeKey(type)
                << (nextLogPosition.isSet() ? "true" : "false");
        switch (status) {
        case UpgradeRequired:
            if (space)
                space->setUpgradeRequired();
            return false;
        case ReadError:
            return false;
        case DecryptionFailed:
            if (space)
                space->setSpaceError(CSpace::E_DecryptFailed, true);
            return true;
        case Damaged: {
            // A cut message keeps the log position: its events would be lost
            // for good. Given up only after a few reads, as an undecryptable one.
            int reads = 0;
            if (!messageCrypterDamagedGivenUp(
                    messageCrypterDamagedKey(spaceId, type, logPosition, messageId), &reads)) {
                KM_WARNING << "Kept the log position at a damaged message. Space:" << spaceId
                           << "LogPosition:" << logPosition << "Reads:" << reads;
                return false;
            }
            KM_CRITICAL << "Discarding damaged message. Space:" << spaceId << "LogPosition:" << logPosition
                        << "Reads:" << reads;
            if (space)
                space->setSpaceError(CSpace::E_DecryptFailed, true);
            return true;
        }
        default:
            return true;
        }
    }
    messageCrypterDamagedForget(spaceId, type, logPosition, messageId);
    if (space)
        space->unsetSpaceError(CSpace::E_DecryptFailed, true);

    QBuffer input;
    input.setData(plain);
    input.open(QIODevice::ReadOnly);
    QDataStream stream(&input);
    CDBTransactionGuard transaction;
    if (!transaction.begin())
        return false;
    CDBAPI api;

    const QString idText = messageCrypterIdText(messageId);
    const QString appliedName = messageCrypterAppliedName(type, idText);
    QString appliedAt;
    if (!idText.isEmpty() && !messageCrypterAppliedAt(spaceId, appliedName, appliedAt))
        return false;
    const bool duplicate = !appliedAt.isNull() && appliedAt != logPosition;
    if (duplicate) {
        KM_INFO << "Skipped message applied before. Space:" << spaceId << "MessageID:" << idText
                << "LogPosition:" << logPosition << "AppliedAt:" << appliedAt;
    }

    bool ended = duplicate;
    while (!ended) {
        if (!keepGoing())
            return false;
        CEvent event;
        const qint64 before = input.pos();
        readRecord(stream, event);
        if (event.isValid()) {
            event.m_Header.setEventOrigin(CEventType::EO_Log);
            event.m_Header.setLogPosition(logPosition.toUtf8());
            if (event.getEventType() == CEventType::ET_SetPublishData && !messageCrypterEncryptPublishData(event))
                return false;
            if (!api.insertEventIn(spaceId, event.storeForDB(), type))
                return false;
            continue;
        }
        const CEventType::EventType eventType = event.getEventType();
        if (eventType == CEventType::ET_EndOfStream) {
            ended = true;
            continue;
        }
        if (eventType == CEventType::ET_Upgrade) {
            KM_WARNING << "Upgrade required" << spaceId << idText;
            if (space)
                space->setUpgradeRequired();
            return false;
        }
        // A reader that did not move (or whose stream failed) would report
        // the same record for ever: the rest of the data is one corrupted
        // record, and the message ends as at the end of its data.
        if (stream.status() != QDataStream::Ok || input.pos() == before) {
            KM_WARNING << "Ignoring corrupted event" << spaceId << idText;
            ended = true;
            continue;
        }
        if (eventType == CEventType::ET_Ignore)
            KM_WARNING << "Ignoring optional event in message" << spaceId << idText;
        else if (eventType == CEventType::ET_Corrupted)
            KM_WARNING << "Ignoring corrupted event" << spaceId << idText;
        else
            KM_WARNING << "Ignoring unknown event type" << spaceId << int(eventType) << idText;
    }

    if (nextLogPosition.isSet() && !api.updateLogPosition(spaceId, nextLogPosition.get(), type))
        return false;
    if (!duplicate && !idText.isEmpty() && appliedAt.isNull()
        && !messageCrypterNoteApplied(spaceId, appliedName, logPosition))
        return false;
    if (!transaction.commit())
        return false;
    if (space && !duplicate) {
        if (type == CTransferTypes::DB_TRANSFERIN_MESSAGE)
            space->scheduleSynchronizerAsap();
        else if (type == CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE)
            space->scheduleSnapshotAsap();
    }
    return true;
}

bool CMessageCrypter::processMessageData(std::function<bool()> keepGoingDecrypt, QIODevice *device,
    QByteArray messageId, QString logPosition, QSharedPointer<CSpace> &space, std::function<bool()> keepGoing,
    CTransferTypes::Type type, const COptional<QString> &nextLogPosition)
{
    const QString idText = messageCrypterIdText(messageId);
    const CKeyAES key = space ? space->getSpaceKeyBytes() : CKeyAES();
    QByteArray plain;
    const DecryptionStatus status = decryptAndReadMessage(keepGoingDecrypt, key, device, plain, idText);
    return processPlainMessageData(status, plain, space, messageId, logPosition, keepGoing, type,
        space ? space->getSpaceID() : 0u, nextLogPosition);
}

bool CMessageCrypter::processMessage(std::function<bool()> keepGoingDecrypt, QByteArray messageId,
    QString logPosition, QSharedPointer<CSpace> &space, std::function<bool()> keepGoing, CTransferTypes::Type type,
    const COptional<QString> &nextLogPosition)
{
    if (!space) {
        kmPrintAssert("space", __FILE__, __LINE__, nullptr);
        return processPlainMessageData(
            Invalid, QByteArray(), space, messageId, logPosition, keepGoing, type, 0, nextLogPosition);
    }
    const unsigned spaceId = space->getSpaceID();
    const QString idText = messageCrypterIdText(messageId);
    // The ID comes from the server or another member and becomes a file
    // name: only a global ID stays inside the transfer-in folder.
    if (!ATransferProtocol::isValidBlobName(idText)) {
        KM_WARNING << "Discarding message with unusable ID. Space:" << spaceId << "MessageID:" << idText;
        return processPlainMessageData(
            Invalid, QByteArray(), space, messageId, logPosition, keepGoing, type, spaceId, nextLogPosition);
    }
    const CPath path = space->getTransferInPath(idText);
    CFile file;
    CMessageCrypter crypter(file);
    QByteArray plain;
    const DecryptionStatus status
        = crypter.decryptAndReadMessageFile(keepGoingDecrypt, space->getSpaceKeyBytes(), path, plain);
    if (file.isOpen())
        file.close();
    if (!processPlainMessageData(
            status, plain, space, messageId, logPosition, keepGoing, type, spaceId, nextLogPosition))
        return false;
    if (file.exists())
        file.remove();
    return true;
}

QPair<bool, QSet<unsigned int>> CMessageCrypter::convertFromOldTransferIn()
{
    QSet<unsigned int> failed;
    bool made = false;
    // Databases from before the table never had one to convert.
    CDBQuery table = CDBQuery::mkQuery(
        QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'tbl_transferin'"), &made);
    if (!made || !table.execute())
        return qMakePair(false, failed);
    if (!table.next())
        return qMakePair(true, failed);

    CDBQuery spaces = CDBQuery::mkQuery(
        QStringLiteral("SELECT r.UserRegName, s.ID, s.SpaceKey FROM tbl_space s INNER JOIN tbl_registration r "
                       "ON r.ID = s.RegistrationID WHERE length(s.SpaceKey) > 1 AND length(r.UserRegName) > 0"),
        &made);
    if (!made || !spaces.execute())
        return qMakePair(false, failed);
    QHash<unsigned int, QByteArray> keys;
    while (spaces.next()) {
        const QString userName = spaces.value(0).toString();
        const unsigned int spaceId = spaces.value(1).toUInt();
        QByteArray plain;
        CLocalCrypter crypter(userName);
        if (!crypter.decrypt(&CTask::isApplicationRunning, spaces.value(2).toByteArray(), plain))
            return qMakePair(false, failed);
        keys.insert(spaceId, QByteArray::fromBase64(plain));
    }

    CDBQuery rows = CDBQuery::mkQuery(QStringLiteral("SELECT * FROM tbl_transferin"), &made);
    if (!made || !rows.execute())
        return qMakePair(false, failed);
    CSettings *settings = CKernel::sSettings();
    CDBAPI api;
    while (rows.next()) {
        const unsigned int id = rows.value(QStringLiteral("ID")).toUInt();
        const unsigned int spaceId = rows.value(QStringLiteral("SpaceID")).toUInt();
        const auto type = CTransferTypes::Type(rows.value(QStringLiteral("Type")).toInt());
        const QByteArray globalId = rows.value(QStringLiteral("GlobalID")).toByteArray();
        const QString logPosition = rows.value(QStringLiteral("LogPosition")).toString();
        const QString name = messageCrypterIdText(globalId);
        // The name becomes a file name: anything but a global ID is left as
        // it is, row and files, and its Space is reported for repair.
        if (!ATransferProtocol::isValidBlobName(name) || !settings) {
            KM_WARNING << "Left old incoming message with unusable ID. ID:" << id << "Space:" << spaceId
                       << "MessageID:" << name;
            failed.insert(spaceId);
            continue;
        }
        const CPath path = settings->getLocalTransferInFolder(spaceId).append(CPath(name));
        const QByteArray keyBytes = keys.value(spaceId);
        const CKeyAES key(keyBytes.constData(), keyBytes.size());
        CFile file;
        CMessageCrypter crypter(file);
        QByteArray plain;
        const DecryptionStatus status
            = crypter.decryptAndReadMessageFile(&CTask::isApplicationRunning, key, path, plain);
        if (file.isOpen())
            file.close();
        if (status != OK) {
            KM_WARNING << int(status) << id << spaceId << messageCrypterTypeKey(type) << name << logPosition;
            if (file.exists())
                file.remove();
            failed.insert(spaceId);
            continue;
        }
        if (!processPlainMessageData(OK, plain, QSharedPointer<CSpace>(), globalId, logPosition,
                [] { return true; }, type, spaceId, COptional<QString>()))
            return qMakePair(false, failed);
        if (!api.deleteRowsByID(QStringLiteral("tbl_transferin"), QStringLiteral("ID"), id, QString()))
            return qMakePair(false, failed);
        if (file.exists())
            file.remove();
    }
    return qMakePair(true, failed);
}
