/*
 * Applies events to a Space one at a time: an event is checked, handed to the handler for its
 * type, and its outcome left in m_Status and the return value. The checks look at names and paths
 * first and then at the sender; a refused event is skipped without reaching a handler. The event
 * travels in m_Event, which is copied from the caller's event at the start and back at the end.
 * While m_FileSystemChanged is set, isRunnable() no longer lets the task or the Space stop the
 * work. Separately, an outgoing event can be built that announces a task lock.
 */
#include "sync/Synchronizer.h"

#include <QMutex>
#include <QMutexLocker>

#include "core/Space.h"
#include "core/SpaceUser.h"
#include "core/Task.h"
#include "core/UserManager.h"
#include "db/RightMap.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/PathComponentCheck.h"

namespace {

// The mutex and the hook are function-local statics, built on first use, so they do not depend on
// the order in which global objects are initialised.
QMutex &synchronizerHookMutex()
{
    static QMutex mutex;
    return mutex;
}

// Returns a reference to the shared hook, so callers hold synchronizerHookMutex() for as long as
// they use it.
CSynchronizer::StatusHook &synchronizerHook()
{
    static CSynchronizer::StatusHook hook;
    return hook;
}

// A folder path of an event: "/" first, no empty component but a trailing
// one, no "." or ".." and no NUL, so that it stays below the Space root.
bool synchronizerIsPlainPath(const QString &path)
{
    if (!path.startsWith(QLatin1Char('/')))
        return false;
    // The leading "/" is cut off before the split. "/a/b/" gives "a", "b" and an empty last part
    // and passes; "/a//b" has an empty part in the middle and is refused; "/" alone gives one
    // empty part, which is also the last, and passes.
    const QStringList parts = path.mid(1).split(QLatin1Char('/'));
    for (int i = 0; i < parts.size(); ++i) {
        const QString &part = parts.at(i);
        if (part.isEmpty()) {
            if (i == parts.size() - 1)
                continue;
            return false;
        }
        if (!CPathComponentCheck::isPlainName(part))
            return false;
    }
    return true;
}

} // namespace

CSynchronizer::CScopedStatusHook::CScopedStatusHook(StatusHook hook)
{
    QMutexLocker locker(&synchronizerHookMutex());
    synchronizerHook() = std::move(hook);
}

CSynchronizer::CScopedStatusHook::~CScopedStatusHook()
{
    QMutexLocker locker(&synchronizerHookMutex());
    // Clears the hook and does not bring back an earlier one, so after nested scopes none is
    // installed.
    synchronizerHook() = StatusHook();
}

CSynchronizer::CSynchronizer(CSpace *space, CTask *task)
    : CFSDBOperations(space, task)
    , m_SynchronizerSpace(space)
    , m_SynchronizerTask(task)
{
}

CSynchronizer::~CSynchronizer() = default;

bool CSynchronizer::isRunnable()
{
    // Once the file system has been changed, a stop request no longer counts, so an event is not
    // abandoned halfway with the disk already altered. process() clears the flag before and after
    // an event.
    if (m_FileSystemChanged)
        return true;
    // A task, when there is one, decides alone; the Space is asked only without a task.
    if (m_SynchronizerTask)
        return m_SynchronizerTask->isRunnable(false, true);
    if (m_SynchronizerSpace)
        return m_SynchronizerSpace->isSynchronizerRunnable();
    kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
    return false;
}

QString CSynchronizer::nameAndPathRefusal(const CEvent &ev)
{
    using Key = CEventAttributeBase::EventAttributeKey;
    // Tells an absent attribute from one that is present but empty, which the checks below treat
    // differently. For an absent one value keeps its old content, so it may be read only after a
    // true result.
    const auto present = [&ev](Key key, QString &value) {
        bool ok = false;
        const QVariant v = ev.get(key, &ok);
        if (!ok)
            return false;
        value = ev.getString(key);
        return true;
    };
    QString path;
    QString name;
    const bool hasPath = present(Key::AK_FilePath, path);
    const bool hasName = present(Key::AK_FileName, name);
    // The one place an event names the root: emptying the trash, a
    // recursive deletion of "/".
    const bool rootForm = ev.getEventType() == CEventType::ET_DeleteDirectory && hasPath && path.isEmpty()
        && hasName && name == QLatin1String("/") && ev.getBool(Key::AK_IsRecursive);
    // The root form has an empty path, which does not start with "/" and would be refused below,
    // so it skips both checks. An empty path in another event is still refused as an invalid path.
    if (!rootForm) {
        if (hasPath && !synchronizerIsPlainPath(path))
            return QStringLiteral("invalid path");
        if (hasName && !CPathComponentCheck::isPlainName(name))
            return QStringLiteral("invalid name");
    }
    // Reused for the four optional attributes. Each condition asks present() first, so what an
    // earlier check left here is not read for an absent attribute.
    QString value;
    // Empty: the move keeps the source's path or name.
    if (present(Key::AK_FileNewPath, value) && !value.isEmpty() && !synchronizerIsPlainPath(value))
        return QStringLiteral("invalid new path");
    if (present(Key::AK_FileNewName, value) && !value.isEmpty() && !CPathComponentCheck::isPlainName(value))
        return QStringLiteral("invalid new name");
    // Empty: the move leaves no folder to remove; the inbox is deleted.
    if (present(Key::AK_FileDeletePath, value) && !value.isEmpty() && !synchronizerIsPlainPath(value))
        return QStringLiteral("invalid delete path");
    if (present(Key::AK_InboxPath, value) && !value.isEmpty() && !synchronizerIsPlainPath(value))
        return QStringLiteral("invalid inbox path");
    return QString();
}

QString CSynchronizer::senderRefusal(const CEvent &ev)
{
    const CEventType::EventType type = ev.getEventType();
    // The range test relies on the numeric order of the event types: a type added outside these
    // two bounds would pass without a look at its sender. Events that are not log events pass here
    // as well.
    if (!ev.m_Header.isLogEvent() || type < CEventType::ET_NewFileVersion
        || type > CEventType::ET_SetDefaultJoinMode)
        return QString();
    // Comes before the membership lookup, so an exempt author need not be an active member.
    if (CUserManager::isEventAuthorExempt(m_SynchronizerSpace, ev))
        return QString();
    CRightMap::ERightFlags rights;
    // Also fills rights, which the comparison after the switch needs.
    if (!CUserManager::getActiveEventAuthor(m_SynchronizerSpace, ev, rights))
        return QStringLiteral("the sender is no active member");
    CRightMap::ERightFlags needed;
    switch (type) {
    case CEventType::ET_NewFileVersion:
    case CEventType::ET_CreateFileVersion:
    case CEventType::ET_MoveFile:
    case CEventType::ET_SetCurrentFileVersion:
    case CEventType::ET_SetFileData:
    case CEventType::ET_CreateDirectory:
    case CEventType::ET_MoveDirectory:
    case CEventType::ET_SetCommentData:
    case CEventType::ET_SetFileLifeCycleData:
        needed = CRightMap::eFileChange;
        break;
    case CEventType::ET_DeleteFileVersion:
        needed = CRightMap::ERightFlags(CRightMap::eFileChange) | CRightMap::eFileDeleteFinally;
        break;
    case CEventType::ET_DeleteDirectory:
        needed = CRightMap::eFileDeleteFinally;
        break;
    // Publishing and its withdrawal share one event type, so the event's content decides which
    // rights apply. ev is const, and the question goes to a copy.
    case CEventType::ET_SetPublishData: {
        CEvent copy(ev);
        needed = copy.m_SetPublishDataEvent.isUnPublished()
            ? CRightMap::ERightFlags(CRightMap::eFilePublishVersion) | CRightMap::eFileDeleteFinally
            : CRightMap::ERightFlags(CRightMap::eFilePublishVersion);
        break;
    }
    // Setting and deleting an inbox likewise share one type and are told apart by isDeleted().
    case CEventType::ET_SetInboxData: {
        CEvent copy(ev);
        needed = copy.m_SetInboxDataEvent.isDeleted()
            ? CRightMap::ERightFlags(CRightMap::eFileChange) | CRightMap::eFileDeleteFinally
            : CRightMap::ERightFlags(CRightMap::eFileChange);
        break;
    }
    default:
        // An active member suffices.
        return QString();
    }
    if (!(rights & needed))
        return QStringLiteral("the sender lacks the right");
    return QString();
}

QString CSynchronizer::refusalOf(const CEvent &ev)
{
    const CEventType::EventType type = ev.getEventType();
    // These two types are accepted only with a GUI or API header; the same type from another
    // source is refused before its paths are looked at.
    if ((type == CEventType::ET_ImportFileVersion || type == CEventType::ET_ExportFileVersion)
        && !ev.m_Header.isGuiEvent() && !ev.m_Header.isApiEvent())
        return QStringLiteral("import and export only from this device");
    // The first reason found is the one reported. Names and paths need nothing but the event
    // itself, so they come before the lookup of the author.
    const QString names = nameAndPathRefusal(ev);
    if (!names.isEmpty())
        return names;
    return senderRefusal(ev);
}

bool CSynchronizer::process(CEvent &ev)
{
    if (!m_SynchronizerSpace) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        m_Status = Error;
        return false;
    }
    // State left by the previous event is reset before the checks, because one object can process
    // several events in turn. An m_FileSystemChanged left set would make isRunnable() answer true
    // from the start.
    m_Status = Success;
    m_Event = ev;
    m_FileSystemChanged = false;
    m_EventGroupGlobalID.clear();
    KM_TRACE << "processing:" << ev.toString();

    const CEventType::EventType type = ev.getEventType();
    const QString refusal = refusalOf(ev);
    if (!refusal.isEmpty()) {
        KM_WARNING << "Event refused:" << refusal << "sender" << ev.getUserGlobalID()
                   << "type" << CEventType::eventTypeToString(type);
        // A refusal returns true with the status Skip, so the caller can tell it from an error.
        // The caller's event is left as it came, since m_Event is not copied back here.
        m_Status = Skip;
        return true;
    }

    // The hook is copied under the mutex and called outside it, so a hook may install or clear a
    // hook itself without a deadlock, and a change made meanwhile does not affect this call.
    StatusHook hook;
    {
        QMutexLocker locker(&synchronizerHookMutex());
        hook = synchronizerHook();
    }
    Status hooked = Success;
    bool result = false;
    // A hook that returns true replaces the handler, and its status goes through exitProcessing().
    // With false the normal dispatch follows and the status it wrote is dropped. Refused events do
    // not get this far.
    if (hook && hook(*this, hooked)) {
        const CContext context(__FILE__, __func__, __LINE__);
        result = exitProcessing(hooked, context);
    } else {
        const quint32 spaceID = m_SynchronizerSpace->getSpaceID();
        CUserManager *users = CUserManager::instance();
        // The user manager reports success only as a bool, so a false is turned into the status
        // Error here. On true m_Status stays Success as set above.
        const auto member = [&](bool handled) {
            if (!handled) {
                const CContext context(__FILE__, __func__, __LINE__);
                exitProcessing(Error, context);
            }
            return handled;
        };
        switch (type) {
        case CEventType::ET_JoinSpace:
            // The user manager gets a temporary copy, so changes it makes to the event do not
            // reach m_Event. If there is no user manager the result is false and ends as Error, as
            // for the other four membership types.
            result = member(users && users->handleJoinSpace(spaceID, CEvent(m_Event)));
            break;
        case CEventType::ET_LeaveSpace:
            result = member(users && users->handleLeaveSpace(spaceID, CEvent(m_Event)));
            break;
        case CEventType::ET_KickUser:
            result = member(users && users->handleKickUser(spaceID, CEvent(m_Event)));
            break;
        case CEventType::ET_InviteUser:
            result = member(users && users->handleInviteUser(spaceID, CEvent(m_Event)));
            break;
        case CEventType::ET_SetUserData:
            result = member(users && users->handleSetUserData(spaceID, CEvent(m_Event)));
            break;
        // Both types share one handler, which can still read the type from m_Event.
        case CEventType::ET_NewFileVersion:
        case CEventType::ET_CreateFileVersion:
            result = processCreateFileVersion();
            break;
        case CEventType::ET_MoveFile:
            result = processMoveFile();
            break;
        case CEventType::ET_DeleteFileVersion:
            result = processDeleteFileVersion();
            break;
        case CEventType::ET_SetCurrentFileVersion:
            result = processSetCurrentFileVersion();
            break;
        case CEventType::ET_SetFileData:
            result = processSetFileData();
            break;
        case CEventType::ET_CreateDirectory:
            result = processCreateDirectory();
            break;
        case CEventType::ET_MoveDirectory:
            result = processMoveDirectory();
            break;
        case CEventType::ET_DeleteDirectory:
            result = processDeleteDirectory();
            break;
        case CEventType::ET_SetPublishData:
            result = processSetPublishData();
            break;
        case CEventType::ET_SetCommentData:
            result = processSetCommentData();
            break;
        case CEventType::ET_SetServerVersionCount:
            result = processSetServerVersionCount();
            break;
        case CEventType::ET_SetSpaceMetaData:
            result = processSetSpaceMetaData();
            break;
        case CEventType::ET_SetInboxData:
            result = processSetInboxData();
            break;
        case CEventType::ET_SetWebAccess:
            result = processSetWebAccess();
            break;
        case CEventType::ET_SetReadConfirmation:
            result = processSetReadConfirmation();
            break;
        case CEventType::ET_SetDataRetention:
            result = processSetDataRetention();
            break;
        case CEventType::ET_SetAutomaticTrashCleanup:
            result = processSetAutomaticTrashCleanup();
            break;
        case CEventType::ET_SetFileLifeCycleData:
            result = processSetFileLifeCycle();
            break;
        case CEventType::ET_SetDefaultJoinMode:
            result = processSetDefaultJoinMode();
            break;
        case CEventType::ET_ImportFileVersion:
            result = processImportFileVersion();
            break;
        case CEventType::ET_ExportFileVersion:
            result = processExportFileVersion();
            break;
        // An unknown type leaves at once with Error, without the copy back to the caller's event.
        default:
            kmPrintAssert("false", __FILE__, __LINE__, nullptr);
            m_Status = Error;
            return false;
        }
    }
    // The handlers take no argument and work on m_Event, so this hands their changes to the
    // caller, also when the result is false.
    ev = m_Event;
    // From here on isRunnable() asks the task or the Space again.
    m_FileSystemChanged = false;
    return result;
}

// The two failures leave different statuses. A stopped task gives Abort; a runnable task without a
// Space gives Error. With neither task nor Space isRunnable() already answers false, so that case
// ends as Abort.
bool CSynchronizer::enterHandler()
{
    if (!isRunnable()) {
        const CContext context(__FILE__, __func__, __LINE__);
        exitProcessing(Abort, context);
        return false;
    }
    if (!m_SynchronizerSpace) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        const CContext context(__FILE__, __func__, __LINE__);
        exitProcessing(Error, context);
        return false;
    }
    return true;
}

bool CSynchronizer::createTaskSynchronizationEvent(const QString &taskName, const CSoftLock &lock)
{
    if (!m_SynchronizerSpace) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // Older servers hand out no task locks, so there is nothing to announce.
    if (!m_SynchronizerSpace->isServer375orLater()) {
        kmPrintAssert("m_Space->isServer375orLater()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // Status and group ID may still come from an event processed before. The group ID is cleared
    // ahead of getEventGroupGlobalID() below, so the announcement does not join that older group.
    m_Status = Success;
    m_EventGroupGlobalID.clear();
    CEvent event(CEventType::ET_TaskSynchronization);
    event.m_Header.initHeader(m_SynchronizerSpace->getSpaceID());
    event.m_Header.setEventGroupGlobalID(getEventGroupGlobalID());
    event.m_Header.setEventOrigin(CEventType::EO_Internal);
    // The task's name serves as the lock ID, and the meta ID of the lock as its remote ID, so the
    // lock must already carry its meta ID when this is called.
    event.m_TaskSynchronizationEvent.setTaskLockID(taskName);
    event.m_TaskSynchronizationEvent.setTaskLockRemoteID(lock.getMetaID());
    // The event is only put among the outgoing ones, and the result tells whether that worked.
    return insertEventOut(event);
}
