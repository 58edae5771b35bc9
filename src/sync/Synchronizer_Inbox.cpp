#include "sync/Synchronizer.h"

#include "RegServerCom/InvitationMessage.h"
#include "RegServerCom/InviteMember.h"
#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "core/SpaceUser.h"
#include "core/SwitchBoard.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBInbox.h"
#include "db/DBLog.h"
#include "db/DBLogFlags.h"
#include "db/DBLogType.h"
#include "db/DBTransactionGuard.h"
#include "db/RightMap.h"
#include "events/Event.h"
#include "fs/File.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/Path.h"
#include "sync/FileRecord.h"

// A folder inbox lets people outside the Space upload into one folder
// through the web; the uploads are made by the inbox user, a member of the
// Space. Here the inbox rows, their folders, the history and the inbox
// user's membership are kept in step.
//
//   ET_SetInboxData --> row (one active inbox per folder) --> folder (API)
//                   --> history --> event out + invitation (API) --> commit
//
// Of the inboxes created on one folder the newest creation stays live (its
// creation time, then its global ID, which every member sees alike), so
// members that receive the creations, changes and deletions in different
// orders keep the same one. Only a creation replaces; a change to an inbox
// that is deleted or replaced already changes nothing.
//   hourly check    --> inbox user's device: the folders
//                   '-> other devices: the invitation while one is active

namespace {

// Read/Write: what the inbox user needs to upload.
const int s_SynchronizerInboxRights = 1345;

} // namespace

// The folder entry of an inbox, not yet written.
static CDBFile synchronizerInboxDir(CSpace *space, const QString &inboxPath, const QDateTime &createTime, quint32 creatorID)
{
    const CPath path(inboxPath);
    CDBFile dir;
    dir.setSpaceID(space->getSpaceID());
    CDBFileFlag::Flags flags = CDBFileFlag::Flags(CDBFileFlag::Directory) | CDBFileFlag::Visible;
    if (space->getSpaceFlags().testFlag(CSpace::SF_OfflineAvailable)
        || space->getPhaseOptions().testFlag(CSpace::PF_Export))
        flags |= CDBFileFlag::OfflineAvailable;
    dir.setFlags(flags);
    dir.setAttributes(CFSInfo::Attributes());
    dir.setPermissions(CFileRecord::mapPermissions(CFile::defaultDirPermissions()));
    CFSDBOperations::checkAndCorrectPermissions(dir);
    dir.setPath(path.dbPath());
    dir.setName(path.dbName());
    dir.setCreateTime(createTime);
    dir.setCreatorID(creatorID);
    return dir;
}

// The folder at the inbox path; false when the lookup failed or found more
// than one.
static bool synchronizerInboxFindDir(quint32 spaceID, const QString &inboxPath, QList<CDBFile> &paths)
{
    const CPath path(inboxPath);
    bool ok = false;
    paths = CDBFile::getEntries(spaceID, path.dbPath(), path.dbName(), CDBFileFlag::VisibleDirectoriesNotTrashed, &ok);
    if (!ok || paths.size() > 1) {
        kmPrintAssert("(ok && paths.size() <= 1)", __FILE__, __LINE__, nullptr);
        return false;
    }
    return true;
}

// Whether `a` was created after `b`: the inbox a folder keeps.
static bool synchronizerInboxNewer(const CDBInbox &a, const CDBInbox &b)
{
    if (a.getCreateTimeDouble() != b.getCreateTimeDouble())
        return a.getCreateTimeDouble() > b.getCreateTimeDouble();
    return a.getGlobalID() > b.getGlobalID();
}

// What every history entry of an inbox names: the Space, the member, the
// folder and the inbox.
static void synchronizerInboxLogNames(CDBLog &entry, quint32 spaceID, unsigned int inboxID, const CMember &member,
    const CDBFile &inboxDir)
{
    entry.setSpaceID(spaceID);
    entry.setUserID(member.m_UserID);
    entry.setDeviceID(member.m_DeviceID);
    entry.setAddressID(member.m_AddressID);
    entry.addMeta(CDBLogMetaType::LMT_FileID, inboxDir.getID());
    entry.addMeta(CDBLogMetaType::LMT_InboxID, inboxID);
    entry.setDetailString(0, inboxDir.getPath());
    entry.setDetailString(1, inboxDir.getName());
}

// The history entry of an inbox that a newer one of its folder replaced.
static bool synchronizerInboxLogReplaced(quint32 spaceID, const CDBInbox &replaced, const CDBInbox &newer,
    const CMember &member, const CDBFile &inboxDir)
{
    CDBLog entry;
    entry.setTimestamp(newer.getCreateTime());
    entry.setType(CDBLogType::LT_InboxDeleted);
    entry.setFlags(CDBLogFlags::LF_Synchronized);
    synchronizerInboxLogNames(entry, spaceID, replaced.getID(), member, inboxDir);
    if (!entry.insert()) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    return true;
}

bool CSynchronizer::processSetInboxData()
{
    if (!enterHandler())
        return false;
    CSetInboxDataEvent &view = m_Event.m_SetInboxDataEvent;
    if (!view.isValid(&m_Event))
        KM_FSDB_RETURN(Skip);
    const quint32 spaceID = m_SynchronizerSpace->getSpaceID();

    CDBTransactionGuard transaction;
    bool ok = false;
    CDBInbox inbox = CDBInbox::getEntryByGlobalID(view.getGlobalID(), &ok);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    const quint32 senderID = m_SynchronizerSpace->getDeviceIDByDeviceGlobalID(
        QString::fromLatin1(m_Event.getUserGlobalID()), m_Event.m_Header.getUserName());
    const QDateTime eventTime = m_Event.getEventTimeStamp();

    const bool deleting = view.isDeleted();
    bool creating = false;
    CDBLogType::LogType logType;
    if (deleting) {
        if (inbox.isEmpty())
            KM_FSDB_RETURN(Skip);
        inbox.setDeleteTime(eventTime);
        inbox.setDeleterID(senderID);
        inbox.setFlag(CDBInboxFlag::Deleted, true);
        logType = CDBLogType::LT_InboxDeleted;
    } else {
        if (inbox.isEmpty()) {
            inbox.setGlobalID(view.getGlobalID());
            inbox.setCreateTime(eventTime);
            inbox.setCreatorID(senderID);
            logType = CDBLogType::LT_InboxCreated;
            creating = true;
        } else {
            // The read-back of a change made before the inbox was replaced,
            // or a change that crossed its deletion: the inbox stays as it
            // was left, and so does the folder's live one.
            if (inbox.isDeleted())
                KM_FSDB_RETURN(Skip);
            logType = CDBLogType::LT_InboxChanged;
        }
        inbox.setSpaceID(spaceID);
        inbox.setPath(view.getPath());
        if (view.hasExpiryTime())
            inbox.setExpiryTime(view.getExpiryTime());
        if (view.hasPassword())
            inbox.setPasswordHash(view.getPasswordHash());
        if (view.hasDescription())
            inbox.setDescription(view.getDescription());
        if (view.hasMaxFileCount())
            inbox.setMaxFileCount(view.getMaxFileCount());
        if (view.hasMaxFileCountInterval())
            inbox.setMaxFileCountInterval(CDateTimeHelper::DateInterval(view.getMaxFileCountInterval()));
        if (view.hasMaxFileSize())
            inbox.setMaxFileSize(view.getMaxFileSize());
        if (view.hasMaxSize())
            inbox.setMaxSize(view.getMaxSize());
    }
    if (!inbox.isValid(logType != CDBLogType::LT_InboxCreated)) {
        kmPrintAssert("inbox.isValid(logType != CDBLogType::LT_InboxCreated)", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    CMember member;
    if (!m_SynchronizerSpace->getMemberByDeviceID(senderID, member)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    QList<CDBInbox> others;
    if (creating) {
        others = CDBInbox::getEntriesByPath(spaceID, inbox.getPath(), CDBInboxFlag::InboxesNotDeleted, &ok);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
    }
    QList<CDBFile> paths;
    if (!synchronizerInboxFindDir(spaceID, inbox.getPath(), paths))
        KM_FSDB_RETURN(Error);

    const bool fromHere
        = m_Event.m_Header.isGuiOrApiEvent() && CEventType::isGlobalEventType(m_Event.getEventType());
    CDBFile inboxDir = paths.value(0);
    if (fromHere && paths.isEmpty() && !deleting) {
        inboxDir = synchronizerInboxDir(m_SynchronizerSpace, inbox.getPath(), eventTime, senderID);
        checkAndCorrectPathInvalid(inboxDir);
        if (!CDBFileFlag().isValid(inboxDir.getFlags())) {
            kmPrintAssert("CDBFileFlag().isValid(inboxDir.getFlags())", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        if (!transaction.begin())
            KM_FSDB_RETURN(Error);
        if (!forcePath(inboxDir, false, true))
            return false;
        // The row as written, with its ID, for the history and the signals.
        if (!synchronizerInboxFindDir(spaceID, inbox.getPath(), paths))
            KM_FSDB_RETURN(Error);
        inboxDir = paths.value(0);
    } else if (!transaction.begin()) {
        KM_FSDB_RETURN(Error);
    }

    // One active inbox per folder: the newest creation replaces the
    // others, also when it is the one already there.
    CDBInbox newest = inbox;
    for (const CDBInbox &other : qAsConst(others)) {
        if (other.getSpaceID() != inbox.getSpaceID()) {
            kmPrintAssert("i->getSpaceID() == inbox.getSpaceID()", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        if (other.getPath() != inbox.getPath()) {
            kmPrintAssert("i->getPath() == inbox.getPath()", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        if (other.isDeleted()) {
            kmPrintAssert("!i->isDeleted()", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        if (synchronizerInboxNewer(other, newest))
            newest = other;
    }
    const bool replacedAtOnce = newest.getGlobalID() != inbox.getGlobalID();
    // The replacement is the newest one's creator's, as on the members that
    // received the creations the other way round.
    CMember replacer = member;
    if (replacedAtOnce && !m_SynchronizerSpace->getMemberByDeviceID(newest.getCreatorID(), replacer))
        replacer = member;
    QList<CDBInbox> replaced;
    for (CDBInbox other : qAsConst(others)) {
        if (other.getGlobalID() == inbox.getGlobalID() || other.getGlobalID() == newest.getGlobalID())
            continue;
        other.setDeleterID(newest.getCreatorID());
        other.setDeleteTime(newest.getCreateTime());
        other.setFlag(CDBInboxFlag::Deleted, true);
        if (!other.commitDB(CDBInbox::CommitAuto))
            KM_FSDB_RETURN(Error);
        if (!synchronizerInboxLogReplaced(spaceID, other, newest, replacer, inboxDir))
            KM_FSDB_RETURN(Error);
        replaced.append(other);
    }
    // A creation that reaches this device after a newer inbox of its folder
    // is kept as replaced by that one.
    if (replacedAtOnce) {
        inbox.setDeleterID(newest.getCreatorID());
        inbox.setDeleteTime(newest.getCreateTime());
        inbox.setFlag(CDBInboxFlag::Deleted, true);
    }

    if (!inbox.commitDB(CDBInbox::CommitAuto))
        KM_FSDB_RETURN(Error);

    if (!m_Event.m_Header.isOwnReadBackEvent(spaceID)) {
        CDBLog entry;
        entry.setTimestamp(eventTime);
        entry.setType(logType);
        entry.setFlags(m_Event.m_Header.isLogEvent() ? QFlags<CDBLogFlags::LogFlag>(CDBLogFlags::LF_Synchronized)
                                                     : QFlags<CDBLogFlags::LogFlag>(CDBLogFlags::LF_None));
        synchronizerInboxLogNames(entry, spaceID, inbox.getID(), member, inboxDir);
        if (logType != CDBLogType::LT_InboxDeleted)
            entry.setDetailString(2, inbox.getDescription());
        if (!entry.insert()) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        // The read-back finds the entry by the ID the sent event names.
        if (m_Event.m_Header.isGuiOrApiEvent())
            m_Event.m_Header.setLogID(entry.getID());
    }
    if (replacedAtOnce && !synchronizerInboxLogReplaced(spaceID, inbox, newest, replacer, inboxDir))
        KM_FSDB_RETURN(Error);

    if (fromHere) {
        if (!insertEventOut(m_Event))
            return false;
        // A failed invitation takes the whole change back with the transaction.
        if (!deleting && !inviteInboxUser())
            return false;
    }
    if (!transaction.commit())
        KM_FSDB_RETURN(Error);

    // The item cache knows inboxes by their folder: without one here (the
    // inbox user's device makes it) there is nothing to tell.
    if (inboxDir.getID() != 0) {
        for (const CDBInbox &other : qAsConst(replaced))
            signalInboxChanged(other, inboxDir, Invalidate);
        signalInboxChanged(inbox, inboxDir, deleting || replacedAtOnce ? Invalidate : Store);
    }
    KM_FSDB_RETURN(Success);
}

bool CSynchronizer::processInboxCheck()
{
    if (!m_SynchronizerSpace) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!(m_SynchronizerSpace->getLocalUserRights(true) & CRightMap::eFileChange))
        KM_FSDB_RETURN(Success);
    KM_TRACE << "checking ...";
    m_Status = Success;
    m_EventGroupGlobalID.clear();
    const quint32 spaceID = m_SynchronizerSpace->getSpaceID();

    bool ok = false;
    const QList<CDBInbox> inboxes = CDBInbox::getEntriesBySpaceID(spaceID, CDBInboxFlag::InboxesNotDeleted, &ok);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(CClock::instance()->currentMSecsSinceEpoch(), Qt::UTC);
    const CUserManager *users = sUserManager();
    const bool inboxUserHere = users && users->iAmInboxUser();
    bool active = false;
    for (const CDBInbox &inbox : inboxes) {
        if (!isRunnable())
            KM_FSDB_RETURN(Abort);
        if (!inbox.isValid(true))
            kmPrintAssert("inbox.isValid()", __FILE__, __LINE__, nullptr);
        const QDateTime expiry = inbox.getExpiryTime();
        if (expiry.isValid()) {
            if (expiry <= now)
                continue;
            active = true;
        }
        if (!inboxUserHere)
            continue;
        QList<CDBFile> paths;
        if (!synchronizerInboxFindDir(spaceID, inbox.getPath(), paths))
            KM_FSDB_RETURN(Error);
        if (!paths.isEmpty())
            continue;
        CDBFile inboxDir
            = synchronizerInboxDir(m_SynchronizerSpace, inbox.getPath(), now, m_SynchronizerSpace->getLocalDeviceID());
        checkAndCorrectPathInvalid(inboxDir);
        if (!CDBFileFlag().isValid(inboxDir.getFlags())) {
            kmPrintAssert("CDBFileFlag().isValid(inboxDir.getFlags())", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        if (!forcePath(inboxDir, false, true))
            return false;
    }
    if (!inboxUserHere && active && !inviteInboxUser())
        return false;
    m_SynchronizerSpace->setLastInboxCheckTime(now.toMSecsSinceEpoch());
    KM_FSDB_RETURN(Success);
}

bool CSynchronizer::inviteInboxUser()
{
    if (!m_SynchronizerSpace) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    const CSettings *settings = sSettings();
    const QString inboxUserName = settings ? settings->getSettingAsString(CSetting::INBOX_USER) : QString();
    if (inboxUserName.isEmpty()) {
        kmPrintAssert("!inboxUserName.isEmpty()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    CUserManager *users = sUserManager();
    CRegServer *regServer = sRegServer();
    if (!users || !regServer)
        KM_FSDB_RETURN(Error);

    CUserAddress address;
    const QSharedPointer<CSpaceUser> user = m_SynchronizerSpace->getUserByUserName(inboxUserName);
    if (user) {
        if (user->getStatus() == CSpaceUser::U_ACTIVE || user->getStatus() == CSpaceUser::U_INVITED)
            KM_FSDB_RETURN(Skip);
        address = users->getAddress(user->getAddressID());
    } else {
        quint32 addressID = 0;
        if (!users->lookUpInboxUser(addressID))
            KM_FSDB_RETURN(Error);
        address = users->getAddress(addressID);
    }
    if (!address.getAddressID()) {
        kmPrintAssert("address.getAddressID()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (address.getUserRegName() != inboxUserName) {
        kmPrintAssert("(address.getRegUserName() == inboxUserName)", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }

    const CInviteMember invitee
        = CInviteMember::fromUserAddress(address, CRightMap::ERightFlags(s_SynchronizerInboxRights));
    QSharedPointer<CInvitationMessage> message(new CInvitationMessage(m_SynchronizerSpace->getSpaceID(), 0));
    message->invUserEMail = invitee.memberEMail;
    message->invUserName = address.getUserRegName();
    message->invRegServerName = invitee.memberRegServerName;
    message->invUserRights = CRightMap::ERightFlags(s_SynchronizerInboxRights);
    message->invOwnInvitation = false;
    message->invIsNewSpace = false;
    message->invRegisteredDevices = true;
    message->invFutureDevices = false;
    message->invHideLocalSpaceName = true;
    message->invSendEmail = true;
    message->invMessage.clear();
    message->invPassword.clear();
    if (!regServer->addInvitationJob(message, true))
        KM_FSDB_RETURN(Error);
    KM_FSDB_RETURN(Success);
}
