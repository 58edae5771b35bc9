// The to-do state of the key repository: pending changes, notices, flags and
// their stored form. The parcels are in RegRepository_Parcels.cpp.

#include "RegServerCom/RegRepository.h"

#include "IniFile/XMLReader.h"
#include "RegServerCom/RegServer.h"
#include "cryptography/XmlStreamWriter.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "kernel/Logging.h"

namespace {

// loadToDo compares with these exact lowercase words, so writer and reader must change together.
QString regRepoBoolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The process-wide database lock, then the repository mutex; released in
// reverse order on every path.
class CRegRepoLocks
{
public:
    // Guards may nest on one thread: a method holding one calls saveToDo, which creates another.
    // The inner guard takes the database lock while the mutex is held, which keeps the lock order
    // only because the outer guard already owns both.
    explicit CRegRepoLocks(QRecursiveMutex &mutex)
        : m_Mutex(mutex)
    {
        CDBConnection::lockDatabase();
        m_Mutex.lock();
    }
    ~CRegRepoLocks() { release(); }
    void release()
    {
        // After an early release the destructor finds nothing held, so each lock is undone exactly
        // once.
        if (!m_Held)
            return;
        m_Held = false;
        m_Mutex.unlock();
        CDBConnection::unlockDatabase();
    }
    Q_DISABLE_COPY(CRegRepoLocks)

private:
    QRecursiveMutex &m_Mutex;
    bool m_Held = true;
};

} // namespace

// ---- the change map ---------------------------------------------------------

void CParcelChangeMap::setChange(const CParcelChange &change)
{
    insert(change.globalID, change);
}

// Meant for a copy taken earlier, such as the one from getParcelChanges. If a status update was
// copied and a delete was merged into the entry meanwhile, the actions differ and the delete stays
// recorded.
void CParcelChangeMap::removeChange(const CParcelChange &change)
{
    auto it = find(change.globalID);
    if (it != end() && it->action == change.action && it->status == change.status)
        erase(it);
}

QString CParcelChangeMap::toString() const
{
    QStringList parts;
    // The enum values go into storage as plain numbers, so renumbering ParcelAction or
    // ParcelStatus would change the meaning of rows already written. The separators are not
    // escaped: a global ID must hold neither a comma nor a colon.
    for (auto it = cbegin(); it != cend(); ++it)
        parts << QStringLiteral("%1:%2:%3").arg(it.key()).arg(int(it->action)).arg(int(it->status));
    return parts.join(QLatin1Char(','));
}

void CParcelChangeMap::fromString(const QString &text)
{
    clear();
    const QStringList parts = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        // "abc:2:1" gives the ID abc, action 2 and status 1. Empty fields are dropped before the
        // count, so ":2:1", which has no ID, leaves two fields and is skipped as well.
        const QStringList fields = part.split(QLatin1Char(':'), Qt::SkipEmptyParts);
        if (fields.size() < 3) {
            KM_WARNING << "Skipped stored parcel change without action or status. Entry:" << part;
            continue;
        }
        CParcelChange change;
        change.globalID = fields.at(0);
        change.action = ParcelAction(fields.at(1).toInt());
        change.status = ParcelStatus(fields.at(2).toInt());
        change.notify = true;
        setChange(change);
    }
}

// ---- the repository state ---------------------------------------------------

CRegRepository::CRegRepository(CRegServer *regServer)
    : m_RegServer(regServer)
{
}

CRegRepository::~CRegRepository() = default;

bool CRegRepository::isRegRepoEnabled() const
{
    const bool enabled = m_Enabled.load();
    return m_ToggleEnabled.load() ? !enabled : enabled;
}

// Merges the new change into the recorded one, so that a later pass sees a single net action per
// parcel. The state is stored before the task is scheduled, and both locks are released first so
// that scheduling runs without them.
void CRegRepository::setParcelChange(QString globalID, ParcelAction action, ParcelStatus status, bool notify)
{
    CRegRepoLocks locks(m_Mutex);
    if (m_Synchronize)
        return;
    auto it = m_ParcelsChanged.find(globalID);
    if (it == m_ParcelsChanged.end()) {
        m_ParcelsChanged.setChange(CParcelChange {globalID, action, status, notify});
    } else {
        CParcelChange &change = it.value();
        // PS_None means no new status, so the recorded one survives a change that only concerns
        // the action.
        if (status != PS_None)
            change.status = status;
        if (!change.notify)
            change.notify = notify;
        // The recorded action decides how the new one combines. A status update is the weakest and
        // gives way to whatever follows. An insert stays an insert through later updates, because
        // the parcel has yet to be written.
        switch (change.action) {
        case PA_UpdateStatus:
            change.action = action;
            break;
        case PA_Insert:
            // Never written to the server: nothing left to do.
            if (action == PA_Delete)
                m_ParcelsChanged.erase(it);
            // After the erase `change` refers to a removed entry, so nothing below the switch may
            // use it.
            break;
        case PA_Delete:
            // Updates to a parcel awaiting deletion leave the delete in place; only a new insert
            // revives it.
            if (action == PA_Insert)
                change.action = PA_Insert;
            break;
        case PA_UpdateContent:
            // A content update already outranks a status update, while an insert or a delete
            // replaces it.
            if (action != PA_UpdateStatus)
                change.action = action;
            break;
        }
    }
    saveToDo();
    locks.release();
    m_RegServer->scheduleRegRepoAsap();
}

// Accepts an entry only if it survives storage: the permitted characters exclude the comma that
// separates stored entries and a second colon. In "space-key:ab1" the colon is at index 9, and
// "ab1" is checked character by character.
bool CRegRepository::isChangedParcelEntry(const QString &entry)
{
    const int colon = entry.indexOf(QLatin1Char(':'));
    // Refuses a missing colon (-1), an empty type (0) and an empty ID. The limit of 256 covers the
    // whole entry, so "space-key:" leaves 246 characters for the ID.
    if (colon <= 0 || colon == entry.size() - 1 || entry.size() > 256)
        return false;
    const QStringRef type = entry.leftRef(colon);
    if (type != QLatin1String(CParcel::TypeSpaceKey) && type != QLatin1String(CParcel::TypeUserPublicKey)
        && type != QLatin1String(CParcel::TypeUserPrivateKey))
        return false;
    for (const QChar c : entry.midRef(colon + 1)) {
        // isLetterOrNumber also accepts letters outside ASCII, hence the additional bound of 128.
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('-') && c != QLatin1Char('_')
            && c != QLatin1Char('=') && c != QLatin1Char('+') && c != QLatin1Char('/') && c != QLatin1Char('.'))
            return false;
    }
    return true;
}

void CRegRepository::parcelsChanged(const CXMLReader &message)
{
    CDBConnection::lockDatabase();
    {
        QMutexLocker locker(&m_Mutex);
        if (m_Synchronize) {
            // The locks are taken by hand here, so this early exit must undo them itself, the
            // mutex first.
            locker.unlock();
            CDBConnection::unlockDatabase();
            return;
        }
        const QStringList entries = message.getStringValue(QStringLiteral("ParcelList"))
                                        .split(QLatin1Char(','), Qt::SkipEmptyParts);
        // Counts only entries newly added. With an empty list, a message of 70 different valid
        // entries has 64 taken and 6 refused; with 510 already pending, 2 are taken and 68
        // refused.
        int taken = 0;
        int refused = 0;
        for (const QString &entry : entries) {
            // Only "<known type>:<global ID>", and a bounded number per
            // message and in all: each costs a server request.
            if (!isChangedParcelEntry(entry) || taken >= MaxChangedParcelsPerMessage
                || (m_ChangedParcels.size() >= MaxChangedParcels && !m_ChangedParcels.contains(entry))) {
                ++refused;
                continue;
            }
            // A repeated entry uses up none of the message's allowance, and a full list does not
            // make it count as refused.
            if (!m_ChangedParcels.contains(entry)) {
                m_ChangedParcels.append(entry);
                ++taken;
            }
        }
        if (refused > 0)
            KM_WARNING << "Dropped parcel changes of a device message. Entries:" << entries.size()
                       << "Dropped:" << refused;
        saveToDo();
    }
    // The mutex is already free at this point, but the database lock is held until scheduling
    // returns.
    m_RegServer->scheduleRegRepoAsap();
    CDBConnection::unlockDatabase();
}

bool CRegRepository::enabledRegRepo(bool enable)
{
    CRegRepoLocks locks(m_Mutex);
    // The request is kept as a difference from the current flag, so asking for the present state
    // cancels a pending toggle. While enabled, a disable sets the toggle; a following enable
    // compares equal and clears it.
    m_ToggleEnabled.store(enable != m_Enabled.load());
    saveToDo();
    locks.release();
    m_RegServer->scheduleRegRepoAsap();
    return true;
}

void CRegRepository::repoNotEnabled()
{
    CRegRepoLocks locks(m_Mutex);
    m_Enabled.store(false);
    // While this is set, setParcelChange and parcelsChanged record nothing, so the two change
    // lists emptied below stay empty until the synchronisation is cleared.
    m_Synchronize = true;
    m_NotifyParcels.clear();
    m_ChangedParcels.clear();
    m_ParcelsChanged.clear();
    saveToDo();
}

void CRegRepository::syncRepoData()
{
    // The database lock first: saveToDo writes, and the lock order forbids
    // waiting for the database lock under the mutex.
    CRegRepoLocks locks(m_Mutex);
    // With the flag already set the stored form would gain nothing, so the database write is
    // spared.
    if (m_Synchronize)
        return;
    m_Synchronize = true;
    saveToDo();
}

void CRegRepository::createNotifications(const CParcelList &list, const CParcelChangeMap *changes)
{
    QMutexLocker locker(&m_Mutex);
    for (const CParcel &parcel : list) {
        if (parcel.foundInRepo())
            continue;
        if (changes) {
            auto it = changes->constFind(parcel.getGlobalID());
            // Only an entry that explicitly declines the notice is passed over; a parcel without
            // an entry in `changes` still gets one.
            if (it != changes->cend() && !it->notify)
                continue;
        }
        appendOnce(m_NotifyParcels, QStringLiteral("%1:%2").arg(parcel.getType(), parcel.getGlobalID()));
    }
}

void CRegRepository::createAndSaveNotifications(const CParcelList &list)
{
    CRegRepoLocks locks(m_Mutex);
    // This takes the mutex a second time, which works because it is recursive.
    createNotifications(list, nullptr);
    saveToDo();
}

QByteArray CRegRepository::getRegReposData() const
{
    QMutexLocker locker(&m_Mutex);
    QString text;
    {
        CXmlStreamWriter writer(&text);
        writer.writeStartDocument();
        writer.writeStartElement(QStringLiteral("Repository"));
        writer.writeTextElement(QStringLiteral("Enabled"), regRepoBoolText(m_Enabled.load()));
        writer.writeTextElement(QStringLiteral("ToggleEnabled"), regRepoBoolText(m_ToggleEnabled.load()));
        writer.writeTextElement(QStringLiteral("Synchronize"), regRepoBoolText(m_Synchronize));
        // The notify flags are absent from this text, so after a reload each restored change asks
        // for a notice.
        writer.writeTextElement(QStringLiteral("ParcelsChanged"), m_ParcelsChanged.toString());
        writer.writeTextElement(QStringLiteral("NotifyParcels"), m_NotifyParcels.join(QLatin1Char(',')));
        writer.writeTextElement(QStringLiteral("ChangedParcels"), m_ChangedParcels.join(QLatin1Char(',')));
        writer.writeEndElement();
        writer.writeEndDocument();
    }
    return text.toUtf8();
}

QByteArray CRegRepository::getInitRegRepoData()
{
    QMutexLocker locker(&m_Mutex);
    // Sets the flag in the live state too, not just in the returned form. Nothing is stored here;
    // the caller puts the bytes into the new row.
    m_Synchronize = true;
    return getRegReposData();
}

void CRegRepository::loadToDo(const QByteArray &data)
{
    QMutexLocker locker(&m_Mutex);
    CXMLReader reader;
    if (!reader.loadInXMLByByteArray(data)) {
        // The stored form holds global ids and flags only, never key material.
        KM_CRITICAL << "Invalid Reg Server repository data" << data;
        return;
    }
    // The defaults differ on purpose of the comparison: an empty value reads as no toggle and no
    // synchronisation, but as enabled, since only the word "false" disables.
    m_ToggleEnabled.store(reader.getValueDefNull(QStringLiteral("ToggleEnabled")) == QLatin1String("true"));
    m_Enabled.store(reader.getValueDefNull(QStringLiteral("Enabled")) != QLatin1String("false"));
    m_Synchronize = reader.getValueDefNull(QStringLiteral("Synchronize")) == QLatin1String("true");
    m_ParcelsChanged.fromString(reader.getValueDefNull(QStringLiteral("ParcelsChanged")));
    m_NotifyParcels
        = reader.getValueDefNull(QStringLiteral("NotifyParcels")).split(QLatin1Char(','), Qt::SkipEmptyParts);
    m_ChangedParcels
        = reader.getValueDefNull(QStringLiteral("ChangedParcels")).split(QLatin1Char(','), Qt::SkipEmptyParts);
}

void CRegRepository::regDataLoaded(const QByteArray &data)
{
    if (!data.isEmpty()) {
        loadToDo(data);
        return;
    }
    // Only the synchronisation flag changes here, in memory; the other fields keep their values
    // and nothing is written.
    QMutexLocker locker(&m_Mutex);
    m_Synchronize = true;
}

bool CRegRepository::saveToDo()
{
    // The writer may take the database lock again; a caller holding only the
    // mutex would break the lock order.
    CRegRepoLocks locks(m_Mutex);
    // The form is built while both locks are held, so a concurrent change cannot slip in between
    // reading the state and writing it.
    if (!CDBAPI().updateRegRepoData(m_RegServer->getRegistrationID(), getRegReposData())) {
        KM_CRITICAL << "Unable to store Reg Server repository data";
        return false;
    }
    return true;
}

CParcelChangeMap CRegRepository::getParcelChanges() const
{
    QMutexLocker locker(&m_Mutex);
    // Returns a copy, so the caller can walk it without the lock while new changes are being
    // merged.
    return m_ParcelsChanged;
}

QStringList CRegRepository::getNotifyParcels() const
{
    QMutexLocker locker(&m_Mutex);
    return m_NotifyParcels;
}

QStringList CRegRepository::getChangedParcels() const
{
    QMutexLocker locker(&m_Mutex);
    return m_ChangedParcels;
}

bool CRegRepository::isSynchronizePending() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Synchronize;
}

bool CRegRepository::isToggleEnabledPending() const
{
    return m_ToggleEnabled.load();
}

void CRegRepository::setSynchronizePending(bool pending)
{
    CRegRepoLocks locks(m_Mutex);
    // Clearing the flag lets setParcelChange and parcelsChanged record again. Unlike a recorded
    // change, this does not schedule the task.
    m_Synchronize = pending;
    saveToDo();
}

void CRegRepository::appendOnce(QStringList &list, const QString &entry)
{
    if (!list.contains(entry, Qt::CaseSensitive))
        list.append(entry);
}
