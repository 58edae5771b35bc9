/*
 * Keeps the received Space invitations in a map ordered by id, backs them with database rows and
 * turns an accepted one into a Space. New invitations enter through addInvitation, which drops
 * repeats, may accept at once, and otherwise writes a row, fills the map and has the host of the
 * Space recorded. The map, the call log and the failure counters share m_InvitationMutex, which is
 * released before server requests and before signals go out. Later, checkAndUpdateSpaceSettings
 * reads the shared settings from the Space's server and marks the invitation as checked, or
 * removes it when the Space is gone.
 */
#include "RegServerCom/RegServer.h"

#include <atomic>
#include <functional>
#include <iterator>

#include <QDomDocument>
#include <QDomElement>
#include <QDomNodeList>

#include "RegServerCom/Invitation.h"
#include "RegServerCom/RegExchangeTurn.h"
#include "RegServerCom/Registration.h"
#include "core/CreateNewSpace.h"
#include "core/HostWork.h"
#include "core/KMPv3SpaceSetting.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "cryptography/KeyAES.h"
#include "db/DBAPI.h"
#include "db/DBHost.h"
#include "db/TransferUrl.h"
#include "kernel/Global.h"
#include "kernel/LockWatch.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "transfer/HostTransfer.h"
#include "transfer/KMID.h"
#include "transfer/Transfer.h"

namespace {

// The poller's exchange as a whole, reply included: a little more than the
// transport's own first wait and one wait for progress.
const int kRegInvitationsPollBoundMs = 150 * 1000;
// Atomic, so that a test can store a new bound while the poller loads it on another thread.
std::atomic<int> g_RegInvitationsPollBoundMs {kRegInvitationsPollBoundMs};

// The key of the host records: logical scheme, host and port, unencoded.
QString regInvitationsHostKey(const CTransferUrl &url)
{
    // The same string finds the host record, stores it and picks the host's line in addInvitation,
    // so the three must agree on it. Two invitations whose URLs agree in these parts share one
    // record.
    return url.asString(CTransferUrl::UrlComponents(0x1C), true, CTransferUrl::Unencoded);
}

// The host key and the settings request both start from this conversion, so they refer to the same
// address.
CTransferUrl regInvitationsSpaceUrl(const CInvitation &invitation)
{
    CTransferUrl url;
    url.setEncodedUrl(invitation.getSpaceUrlText().toUtf8());
    return url;
}

// Server status bits that mean the Space is gone for good.
const quint32 kRegInvitationsSpaceGone = quint32(ATransfer::SpaceDeletedOnServer) | quint32(ATransfer::SpaceHostMissing);

} // namespace

// Uses up one planned failure of the call and returns true while there was one left. It does not
// lock: both callers hold m_InvitationMutex. With a count of 2, the first two calls report a
// failure and the third does not.
bool CRegServer::takeInvitationFailure(const QString &call) const
{
    auto it = m_FailingCalls.find(call);
    // A name without a count, or one that has run down to 0, means no failure, so normal operation
    // passes through here without effect.
    if (it == m_FailingCalls.end() || it.value() <= 0)
        return false;
    --it.value();
    return true;
}

// Returns false when a test wants this call to fail; the caller then leaves with its own failure
// result. It takes the mutex itself, so callers come here before they lock.
bool CRegServer::recordInvitationCall(const QString &call, const QString &arguments) const
{
    QMutexLocker locker(&m_InvitationMutex);
    // Logged before the failure count is looked at, so a call that is made to fail shows up too.
    // Removing id 7 with flag true is logged as "removeInvitation 7 1".
    m_Calls.append(arguments.isEmpty() ? call : call + QLatin1Char(' ') + arguments);
    return !takeInvitationFailure(call);
}

// ---- Reading the store ------------------------------------------------------

int CRegServer::getInvitationCount() const
{
    QMutexLocker locker(&m_InvitationMutex);
    return m_Invitations.size();
}

// The index counts in ascending id order: with ids 3, 8 and 12, index 1 gives id 8. An insert or
// removal shifts the positions, so an index taken from an earlier count can point elsewhere by
// now; one out of range gives a null pointer.
QSharedPointer<CInvitation> CRegServer::getInvitation(int index) const
{
    QMutexLocker locker(&m_InvitationMutex);
    if (index < 0 || index >= m_Invitations.size())
        return QSharedPointer<CInvitation>();
    return std::next(m_Invitations.constBegin(), index).value();
}

// A snapshot in ascending order. An id may be gone by the time the caller uses it, which
// getInvitationByID answers with a null pointer.
QList<quint32> CRegServer::getInvitationIds() const
{
    QMutexLocker locker(&m_InvitationMutex);
    return m_Invitations.keys();
}

// An invitation drops off this list once checkAndUpdateSpaceSettings has marked it as checked; a
// check that fails leaves it here for another try.
QList<quint32> CRegServer::getInvitationIdsNotCheckedForSettings() const
{
    QMutexLocker locker(&m_InvitationMutex);
    QList<quint32> ids;
    for (auto it = m_Invitations.constBegin(); it != m_Invitations.constEnd(); ++it) {
        if (it.value() && !it.value()->isSettingsChecked())
            ids.append(it.key());
    }
    return ids;
}

// value() gives a null pointer for an unknown id and adds no entry, as operator[] would. The
// shared pointer keeps the invitation alive for the caller even if it leaves the map meanwhile.
QSharedPointer<CInvitation> CRegServer::getInvitationByID(quint32 id) const
{
    QMutexLocker locker(&m_InvitationMutex);
    return m_Invitations.value(id);
}

// Without a match the caller's pointer stays as it was, so the return value has to be tested
// before the pointer is used.
bool CRegServer::getInvitationBySpaceID(const QByteArray &globalSpaceID, QSharedPointer<CInvitation> &invitation) const
{
    QMutexLocker locker(&m_InvitationMutex);
    return getInvitationBySpaceIDNoLock(globalSpaceID, invitation);
}

// Expects m_InvitationMutex to be held. The map is keyed by id, so this is a linear search; if
// several entries name the same Space, the lowest id wins.
bool CRegServer::getInvitationBySpaceIDNoLock(
    const QByteArray &globalSpaceID, QSharedPointer<CInvitation> &invitation) const
{
    // Qt shares the data of both maps until one is written to, so this copy is cheap, and being
    // const it is not detached by the range loop.
    const QMap<quint32, QSharedPointer<CInvitation>> invitations = m_Invitations;
    for (const QSharedPointer<CInvitation> &candidate : invitations) {
        if (!candidate) {
            kmPrintAssert("false", __FILE__, __LINE__, nullptr);
            continue;
        }
        if (candidate->getSpaceGlobalID() == globalSpaceID) {
            invitation = candidate;
            return true;
        }
    }
    return false;
}

// Takes the first element of that name in document order, at whatever depth. When there is none,
// item(0) is a null node and its element is null too, which ends in a null string.
QString CRegServer::getXMLValue(QDomDocument &doc, const QString &name)
{
    const QDomElement element = doc.elementsByTagName(name).item(0).toElement();
    if (element.isNull())
        return QString();
    return element.text();
}

void CRegServer::signalGotNewInvitation(bool received)
{
    emit doGotNewInvitation(received);
}

// ---- Changing the store -----------------------------------------------------

bool CRegServer::markInvitationAsRead(unsigned int id)
{
    const QSharedPointer<CInvitation> invitation = getInvitationByID(id);
    // An unknown id counts as success: there is nothing left to mark, for instance because the
    // invitation was accepted in the meantime.
    if (!invitation)
        return true;
    return invitation->setWasRead(true, true);
}

// With flag false the removal stays silent, which addInvitation and acceptInvitation use when the
// invitation is replaced or has become a Space.
bool CRegServer::removeInvitation(unsigned int id, bool flag)
{
    if (!recordInvitationCall(QStringLiteral("removeInvitation"), QStringLiteral("%1 %2").arg(id).arg(flag)))
        return false;
    bool removed = false;
    {
        QMutexLocker locker(&m_InvitationMutex);
        removed = removeInvitationNoLock(id);
    }
    // Emitted after the locked block, so that a slot can call the getters here without meeting a
    // mutex this thread still holds.
    if (removed && flag)
        emit doInvitationDeleted();
    return removed;
}

// Expects m_InvitationMutex to be held. The row goes first: if the delete fails, the map entry
// stays, so memory does not lose an invitation the database still has.
bool CRegServer::removeInvitationNoLock(unsigned int id)
{
    // Ids placed by setInvitationsForTesting have no row. Taking the id out of that set stands in
    // for the delete, and the && then skips the database.
    if (!m_InvitationsWithoutRowForTesting.remove(id) && !CDBAPI().deleteInvitation(id))
        return false;
    m_Invitations.remove(id);
    return true;
}

// True does not mean stored: it is also the answer for a Space that exists already, a repeated
// message and an immediate acceptance. isNew becomes true just when the invitation enters the map.
// False means a null pointer or a failed insert.
bool CRegServer::addInvitation(QSharedPointer<CInvitation> invitation, bool &isNew)
{
    isNew = false;
    if (invitation.isNull()) {
        kmPrintAssert("!inv.isNull()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const QByteArray globalSpaceID = invitation->getSpaceGlobalID();
    // Without a manager the test for an existing Space is skipped and the invitation is handled as
    // one to a new Space.
    CSpaceManager *manager = CSpaceManager::exists() ? CSpaceManager::instance() : nullptr;
    quint32 localSpaceID = 0;
    if (manager && manager->getSpaceIDByGlobalID(QString::fromLatin1(globalSpaceID), localSpaceID)) {
        KM_WARNING << "Space already exists. Space:" << invitation->getSpaceName()
                   << "GlobalSpaceID:" << QString::fromLatin1(globalSpaceID);
        return true;
    }

    QSharedPointer<CInvitation> earlier;
    const bool hasEarlier = getInvitationBySpaceID(globalSpaceID, earlier);
    const quint32 earlierID = hasEarlier ? earlier->getID() : 0;
    // The same message delivered again. The number counts only together with the server name, so
    // message 41 from another server goes on and replaces the earlier invitation. Invitations with
    // message id 0 are not taken for repeats.
    if (hasEarlier && invitation->getServerMessageID() != 0
        && invitation->getServerMessageID() == earlier->getServerMessageID()
        && invitation->getRegServerName() == earlier->getRegServerName())
        return true;

    // The acceptance and the host's version ping wait for the host. The main
    // thread never waits for a server while it serves (a login through the
    // API boots the registration there, which loads the stored invitations
    // through here): both then go to the line of the invitation's host, and
    // the invitation is stored meanwhile as a failed acceptance leaves it.
    const bool serving = CLockWatch::isDispatchingOnMainThread();
    bool acceptLater = false;
    if (invitation->getType() == CInvitation::INV_TYPE_INVITE) {
        const CSettings *settings = CKernel::sSettings();
        // An inbox user accepts whatever the setting says. Others need AUTO_ACCEPT_INVITATION, and
        // a web portal agent needs mode 0 as well.
        bool accept = iAmInboxUser();
        if (!accept && settings && settings->getSettingAsBool(CSetting::AUTO_ACCEPT_INVITATION))
            accept = !settings->isWebportalAgent() || settings->getSettingAsInt(CSetting::AUTO_ACCEPT_INVITATION_MODE) == 0;
        acceptLater = accept && serving;
        // Runs before anything is stored: a new invitation still has id 0, so acceptInvitation
        // finds nothing to remove, and isNew stays false. After a failure the code goes on and
        // stores it like one that waits for the user.
        if (accept && !serving) {
            quint32 spaceID = 0;
            QString error;
            if (acceptInvitation(invitation, QString(), CPath(), CPath(), COptional<bool>(), COptional<bool>(), spaceID,
                    error)) {
                // The earlier invitation leads to the Space that now exists, so it goes too.
                if (hasEarlier)
                    removeInvitation(earlierID, false);
                return true;
            }
            KM_WARNING << "auto accept invitation failed:" << error;
        }
    }

    bool inserted = false;
    // Id 0 means there is no row yet. An invitation loaded from the database brings its id and
    // skips the insert, which would otherwise give it a second row.
    if (invitation->getID() == 0) {
        unsigned int newID = 0;
        bool failed = false;
        {
            QMutexLocker locker(&m_InvitationMutex);
            failed = takeInvitationFailure(QStringLiteral("insertInvitation"));
        }
        // The key of the Space stays off the disk in clear, as in tbl_space.
        const QString stored = CInvitation::toStoredText(invitation->getInvitationText());
        // Without a row the invitation must not enter the map either, since a later removal would
        // find nothing to delete and keep the entry.
        if (failed || stored.isEmpty()
            || !CDBAPI().insertInvitation(getRegistrationID(), invitation->getServerMessageID(), stored,
                earlierID, newID)) {
            KM_CRITICAL << "Failed to store an invitation. Space:" << invitation->getSpaceName();
            return false;
        }
        // The row's id becomes the map key and is what the job on the host's line looks up, so it
        // has to be set before both.
        invitation->setID(newID);
        inserted = true;
    }
    if (hasEarlier && inserted) {
        // Its row went with the insert; a delete would find nothing and
        // keep the entry, so only the map entry goes.
        QMutexLocker locker(&m_InvitationMutex);
        m_Invitations.remove(earlierID);
    } else if (hasEarlier) {
        // No insert took place here, so the earlier invitation still has its own row, and row and
        // entry both have to go.
        removeInvitation(earlierID, false);
    }
    {
        QMutexLocker locker(&m_InvitationMutex);
        m_Invitations.insert(invitation->getID(), invitation);
        isNew = true;
    }
    // Invitations of other types are finished once stored: neither an acceptance nor a host record
    // follows.
    if (invitation->getType() != CInvitation::INV_TYPE_INVITE)
        return true;
    if (!serving) {
        registerInvitationHost(invitation);
        return true;
    }
    // The job below captures the shared pointer, so the invitation outlives its removal from the
    // map until the job has run.
    const QString hostKey = regInvitationsHostKey(regInvitationsSpaceUrl(*invitation));
    KM_INFO << "Handed an invitation's host work to its host's line. Space:" << invitation->getSpaceName()
            << "Accept:" << acceptLater;
    // Runs to its end whoever waits; the service outlives the lines (the
    // stop ends them first).
    runOnHostLine<bool>(hostKey, nullptr,
        [this, invitation, acceptLater] {
            // Accepted or refused meanwhile: nothing left to do for it.
            if (!getInvitationByID(invitation->getID()))
                return false;
            if (acceptLater) {
                quint32 spaceID = 0;
                QString error;
                if (acceptInvitation(invitation, QString(), CPath(), CPath(), COptional<bool>(), COptional<bool>(),
                        spaceID, error))
                    return true;
                // A failed acceptance keeps the invitation in the store, so its host is still
                // registered below, as on the direct path.
                KM_WARNING << "auto accept invitation failed:" << error;
            }
            registerInvitationHost(invitation);
            return true;
        },
        [](const bool &) {})
        .runCont1([](bool) {});
    // Means stored, not accepted: the outcome of the job on the host's line does not come back to
    // this caller.
    return true;
}

// Sees to it that the Space manager has a record for the invitation's host. An unknown host is
// asked for its version, which can wait for the network, so addInvitation keeps this off a serving
// main thread. A failure is not reported back, and the invitation stays stored.
void CRegServer::registerInvitationHost(const QSharedPointer<CInvitation> &invitation)
{
    CSpaceManager *manager = CSpaceManager::exists() ? CSpaceManager::instance() : nullptr;
    if (!manager)
        return;
    const CTransferUrl url = regInvitationsSpaceUrl(*invitation);
    const QString key = regInvitationsHostKey(url);
    // A host on record is not asked again; just the phase task is brought forward.
    if (!manager->getHostInfo(key).isEmpty()) {
        manager->schedulePhaseTaskAsap();
        return;
    }
    CDBHost host;
    host.setRegistrationID(getRegistrationID());
    host.setUrl(url, getRegUserName());
    const CSettings *settings = CKernel::sSettings();
    // The setting times 1000, so 60 becomes 60000. It is widened to 64 bits before the
    // multiplication, as 3000000 times 1000 would overflow an int.
    host.setPollFrequency(settings ? qint64(settings->getSettingAsInt(CSetting::POLL_INTERVAL)) * 1000 : 0);
    bool changed = false;
    // The version goes into the record before the record is stored. If it cannot be read, the &&
    // skips setHostInfo and no incomplete host is kept.
    const bool ok = manager->updateServerVersionNumber(host, changed)
        && manager->setHostInfo(key, QList<quint32>(), host, changed, false);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return;
    }
    if (changed) {
        manager->scheduleStatisticsPollerAsap();
        manager->schedulePhaseTaskAsap();
        emit hostInfoChanged();
    }
}

// Creates the Space and then removes the invitation. On success spaceID holds the new local id; on
// failure it is 0. errorText stays empty after a null invitation or one of the wrong type. It may
// wait for the host.
bool CRegServer::acceptInvitation(QSharedPointer<CInvitation> invitation, QString name, CPath path,
    CPath backupPath, COptional<bool> offlineAvailable, COptional<bool> mountVirtual, quint32 &spaceID,
    QString &errorText)
{
    spaceID = 0;
    errorText.clear();
    // Worked out before the null test, so that a call with a null invitation is logged as well.
    const QString id = invitation ? QString::number(invitation->getID()) : QStringLiteral("null");
    if (!recordInvitationCall(QStringLiteral("acceptInvitation"), id)) {
        errorText = QStringLiteral("The invitation could not be accepted.");
        return false;
    }
    if (invitation.isNull()) {
        kmPrintAssert("!inv.isNull()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (invitation->getType() != CInvitation::INV_TYPE_INVITE) {
        kmPrintAssert("(inv->getType() == INV_TYPE_INVITE)", __FILE__, __LINE__, nullptr);
        return false;
    }
    CCreateNewSpace creator;
    unsigned int newSpaceID = 0;
    if (!creator.acceptInvitationToSpace(invitation, name, path, backupPath, offlineAvailable, mountVirtual, newSpaceID)) {
        errorText = creator.getErrorText();
        return false;
    }
    spaceID = newSpaceID;
    // Id 0 marks an invitation that was not stored yet, as when addInvitation accepts at once. The
    // result of the removal is not looked at: the Space exists by now, so the acceptance stands.
    if (invitation->getID() != 0)
        removeInvitation(invitation->getID(), false);
    return true;
}

// True means the matter is settled: settings taken over, none to be had, or the invitation removed
// with its Space. False leaves the checked mark unset, so getInvitationIdsNotCheckedForSettings
// can offer the invitation again.
bool CRegServer::checkAndUpdateSpaceSettings(quint32 id)
{
    if (!recordInvitationCall(QStringLiteral("checkAndUpdateSpaceSettings"), QString::number(id)))
        return false;
    const QSharedPointer<CInvitation> invitation = getInvitationByID(id);
    if (!invitation)
        return false;
    // A status kept from an earlier run is enough; either of the two bits removes the invitation
    // without a request.
    if ((invitation->getServerStatusFlags() & kRegInvitationsSpaceGone) != 0)
        return removeInvitation(id, true);

    const CTransferUrl url = regInvitationsSpaceUrl(*invitation);
    if (url.logicalProtocol() != CTransferUrl::eKM2) {
        // Only Host Servers keep shared settings.
        invitation->setSettingsChecked(true);
        return true;
    }
    KM_TRACE << "Reading the shared settings of an invitation. ID:" << id << "Space:" << invitation->getSpaceName()
             << "URL:" << url.toLogString();
    const QString key = regInvitationsHostKey(url);
    CSpaceManager *manager = CSpaceManager::exists() ? CSpaceManager::instance() : nullptr;
    // The flags recorded for this host under the same key; without a manager the transfer starts
    // with none.
    const QFlags<CDBHostFlag::Flag> hostFlags = manager ? manager->getHostInfo(key).getFlags() : QFlags<CDBHostFlag::Flag>();
    CHostTransfer transfer(QFlags<CHostTransfer::ProgressFlag>(3));
    QList<ATransfer::CSpaceMetaData> records;
    if (!transfer.getMeta(KMID(KMID::Invitation, id), url, QString(), hostFlags, 0, CKMPv3SpaceMeta::SpaceSettings,
            records, COptional<qint64>(), COptional<qint64>())) {
        const ATransfer result = transfer.getResult();
        KM_CRITICAL << "Failed to read the shared settings of an invitation. ID:" << id << "Result:" << result;
        // Just the answer that the Space is disabled is looked at further. Other failures say
        // nothing about the Space, so the check is left for another run.
        if (result.getErrorCode() != ATransfer::eHostServerErrorSpaceDisabled)
            return false;
        // Without status flags the reply cannot tell whether the Space is gone, so the invitation
        // is kept and counts as checked.
        if (!result.isKMPv3Result() || !result.hasStatusFlags()) {
            invitation->setSettingsChecked(true);
            return true;
        }
        const quint32 status = quint32(int(result.getStatusFlags()));
        // Stored before it is tested: if the removal fails, the next check ends at the test near
        // the top without a request.
        invitation->setServerStatusFlags(status);
        if ((status & kRegInvitationsSpaceGone) != 0)
            return removeInvitation(id, true);
        invitation->setSettingsChecked(true);
        return true;
    }
    if (records.isEmpty()) {
        invitation->setSettingsChecked(true);
        return true;
    }

    // Two separate results: one setting may be taken over while another fails. Then the signal
    // goes out and the invitation still stays unchecked.
    bool ok = true;
    bool changed = false;
    // A setting of one number: taken over when it differs; a value that is
    // no number or a write that fails leaves the invitation unchecked.
    const auto takeNumber = [&](const CKMPv3SpaceSetting &setting, int current, const std::function<bool(int)> &set) {
        bool converts = false;
        // With a current value of 1, a received 1 does nothing, a 0 is written and sets changed,
        // and the text "abc" clears ok.
        const int value = setting.getValue().toInt(&converts);
        if (!converts)
            ok = false;
        else if (value != current && set(value))
            changed = true;
        else if (value != current)
            ok = false;
    };
    // The key is kept as Base64 text; it is decoded once here and serves for the records in the
    // loop.
    const CKeyAES spaceKey = CKeyAES::fromByteArray(QByteArray::fromBase64(invitation->getSpaceKeyText().toLatin1()));
    for (const ATransfer::CSpaceMetaData &record : qAsConst(records)) {
        if (record.mType != CKMPv3SpaceMeta::SpaceSettings)
            continue;
        CKMPv3SpaceSetting setting;
        // A record this key cannot read is passed over without clearing ok, so it does not keep
        // the invitation unchecked.
        if (!setting.fromEncryptedTransferData(record, spaceKey, &CTask::isApplicationRunning))
            continue;
        if (!CKMPv3SpaceSetting::isKnownSetting(setting.getID()))
            continue;
        switch (setting.type()) {
        case CKMPv3SpaceSetting::WebAccessEnabled:
            takeNumber(setting, invitation->getWebAccess(), [&](int value) { return invitation->setWebAccess(value, true); });
            break;
        case CKMPv3SpaceSetting::DataRetentionEnabled: {
            const QVariantMap map = setting.getValue().toMap();
            // A value of another type converts to an empty map, so this catches it together with a
            // map that has no entries.
            if (map.isEmpty()) {
                ok = false;
                break;
            }
            bool typeConverts = false;
            bool periodConverts = false;
            // Both numbers must convert before either is written; a missing key fails the
            // conversion. One difference rewrites the pair: stored 1 and 30 against received 1 and
            // 60 writes 1 and 60.
            const uint type = map.value(QStringLiteral("type")).toUInt(&typeConverts);
            const uint period = map.value(QStringLiteral("period")).toUInt(&periodConverts);
            if (!typeConverts || !periodConverts)
                ok = false;
            else if (qint32(type) != invitation->getDataRetentionType() || period != invitation->getDataRetentionPeriod()) {
                if (invitation->setDataRetention(qint32(type), period, true))
                    changed = true;
                else
                    ok = false;
            }
            break;
        }
        case CKMPv3SpaceSetting::DefaultJoinMode:
            takeNumber(setting, invitation->getDefaultJoinMode(),
                [&](int value) { return invitation->setDefaultJoinMode(value, true); });
            break;
        default:
            // Read confirmations and trash clean-up are not kept with invitations.
            break;
        }
    }
    // Decided after the loop, so one failed setting withholds the mark wherever it stood. On the
    // next run, settings already taken over compare equal and are not written again.
    if (ok)
        invitation->setSettingsChecked(true);
    if (changed)
        emit spaceSettingsChanged();
    return ok;
}

// ---- The poller's exchange ---------------------------------------------------

QString CRegServer::pollRegServer(const QString &distributor, const QString &media, const QString &platform,
    int lastMessageID, CRegResult::Code &code)
{
    // Never alongside a login, password check or change, or registration;
    // and never waiting for one: the poller tries again on its next run.
    CRegExchangeTurn::CScope turn;
    if (!turn.ok()) {
        code = CRegResult::Busy;
        return QString();
    }
    CRegistration registration(getRegServerName());
    // The bound covers the whole exchange, 150 seconds unless a test changed it, so a stalled
    // server cannot keep the turn from logins for longer.
    return registration.recieve(distributor, media, platform, lastMessageID, code, pollBound());
}

int CRegServer::pollBound()
{
    return g_RegInvitationsPollBoundMs.load();
}

// Zero or a negative number brings the default of 150000 ms back, so a test can undo its change.
void CRegServer::setPollBoundForTesting(int ms)
{
    g_RegInvitationsPollBoundMs.store(ms > 0 ? ms : kRegInvitationsPollBoundMs);
}

// ---- Test seams -------------------------------------------------------------

void CRegServer::setInvitationsForTesting(const QList<QSharedPointer<CInvitation>> &invitations)
{
    // Replaces the whole store under one lock. The ids also go into the second set, which tells
    // removeInvitationNoLock that there is no row. Pointers must not be null; of two with the same
    // id the later one stays.
    QMutexLocker locker(&m_InvitationMutex);
    m_Invitations.clear();
    m_InvitationsWithoutRowForTesting.clear();
    for (const QSharedPointer<CInvitation> &invitation : invitations) {
        m_Invitations.insert(invitation->getID(), invitation);
        m_InvitationsWithoutRowForTesting.insert(invitation->getID());
    }
}

// A count of 2 makes the next two calls fail; a new count replaces the old one and 0 ends it. The
// name must be the text the method passes, such as "acceptInvitation" or "insertInvitation".
void CRegServer::setCallFailsForTesting(const QString &call, int times)
{
    QMutexLocker locker(&m_InvitationMutex);
    m_FailingCalls.insert(call, times);
}

// The swap hands the log over and empties it in one locked step, so a call recorded at the same
// time lands either in this result or in the next.
QStringList CRegServer::takeCallsForTesting()
{
    QMutexLocker locker(&m_InvitationMutex);
    QStringList calls;
    calls.swap(m_Calls);
    return calls;
}
