/*
 * Keeps profile data in step with the registration servers: the local user's edits and language go
 * up first, then changed profiles of other users come down. performTask() goes on to the download
 * only when uploadChanges() has nothing left to send. A download pass can span many runs: marked
 * addresses are read in batches and handled server by server, until none is left and the next pass
 * gets its time. m_Download is true while a pass is under way. m_NextDownload, guarded by
 * m_NextMutex, is invalid from the start of a timed pass to its end.
 */
#include "RegServerCom/SetUserInfoTask.h"

#include <QMutexLocker>
#include <QSet>
#include <QStringList>

#include "RegServerCom/LoginData.h"
#include "RegServerCom/PublicUserData.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/Registration.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/RegResult.h"
#include "misc/TransactionGuard.h"

namespace {

// Waits before the next run, in milliseconds unless the name ends in Secs: ten minutes without a
// public data secret, an hour if the server does not support the upload, a second after an edit
// made during the upload, five minutes after a failed exchange and five seconds between batches.
constexpr qint64 kSetUserInfoNoSecretMs = 600000;
constexpr qint64 kSetUserInfoUnsupportedMs = 3600000;
constexpr qint64 kSetUserInfoRetryMs = 60000;
constexpr qint64 kSetUserInfoEditedMs = 1000;
constexpr qint64 kSetUserInfoExchangeFailedMs = 300000;
constexpr qint64 kSetUserInfoNextBatchMs = 5000;
constexpr qint64 kSetUserInfoFirstDownloadSecs = 60;
constexpr qint64 kSetUserInfoMinRefreshSecs = 300;
// The most addresses one run reads: 450 marked addresses need at least three runs, and a further
// one that finds none left and ends the pass.
constexpr int kSetUserInfoBatchSize = 200;
const char kSetUserInfoChangeListError[] = "Error occurred when geting user data change list";

// A present value: an empty text still goes out as an empty element.
QString setUserInfoPresent(const QString &value)
{
    // QStringLiteral("") is empty but not null. The upload relies on that difference: null means
    // "not part of this upload", empty means "cleared by the user".
    return value.isNull() ? QStringLiteral("") : value;
}

QDateTime setUserInfoNowUtc()
{
    return QDateTime::fromMSecsSinceEpoch(CClock::instance()->currentMSecsSinceEpoch(), Qt::UTC);
}

} // namespace

// The first timed download is due a minute after construction; downloadNow() can bring it forward.
CSetUserInfoTask::CSetUserInfoTask(CRegServer *owner)
    : CRegServerTask(TaskSetUserInfo, QStringLiteral("CSetUserInfoTask"), owner)
    , m_NextDownload(setUserInfoNowUtc().addSecs(kSetUserInfoFirstDownloadSecs))
{
}

CSetUserInfoTask::~CSetUserInfoTask() = default;

bool CSetUserInfoTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    if (!CTask::isRunnable(checkExpiry, calledFromPerform))
        return false;
    if (!getOwner()) {
        kmPrintAssert("m_RegServer", __FILE__, __LINE__, nullptr);
        return false;
    }
    return getOwner()->isSetUserInfoRunnable();
}

void CSetUserInfoTask::downloadNow()
{
    m_DownloadRequests.fetch_add(1);
    // With the flag up, the next download step skips the time check and marks no addresses itself;
    // it works on those already marked.
    m_Download.store(true);
}

QDateTime CSetUserInfoTask::nextDownloadForTesting() const
{
    QMutexLocker locker(&m_NextMutex);
    return m_NextDownload;
}

void CSetUserInfoTask::setNextDownloadForTesting(const QDateTime &when)
{
    QMutexLocker locker(&m_NextMutex);
    m_NextDownload = when;
}

void CSetUserInfoTask::scheduleNextRun(qint64 delayMs)
{
    m_LastDelayMs.store(delayMs);
    schedule(quint64(delayMs));
}

void CSetUserInfoTask::performTask()
{
    if (!isRunnable(false, true))
        return;
    // False means the upload has already scheduled the next run, so a download now would only
    // replace that delay with its own.
    if (!uploadChanges())
        return;
    downloadChanges();
}

bool CSetUserInfoTask::uploadChanges()
{
    CRegServer *rs = getOwner();
    const QString language = CKernel::sSettings()->getSettingAsString(CSetting::LANGUAGE);
    const QString serverLanguage = rs->getServerlanguge();
    const qint32 changed = rs->getDataChanged();
    // Without the secret neither direction is tried: the false result also holds back the
    // download.
    if (rs->getPubDataSecret().isEmpty()) {
        scheduleNextRun(kSetUserInfoNoSecretMs);
        return false;
    }
    // A null text here means the server already has the current language. If no profile field has
    // changed either, there is nothing to send and the download may start.
    const QString languageToSend = language != serverLanguage ? language : QString();
    if (languageToSend.isEmpty() && changed == 0)
        return true;

    CPublicUserData data;
    // One changed field puts all six into the request; which of them are settled afterwards is
    // decided by the bits of `changed`.
    if (changed != 0) {
        data.setInitials(setUserInfoPresent(rs->getInitials()));
        data.setProfilePic(setUserInfoPresent(rs->getProfilePicureID()));
        data.setFullName(setUserInfoPresent(rs->getFullName()));
        data.setProfileEmail(setUserInfoPresent(rs->getProfileEmail()));
        data.setPhone(setUserInfoPresent(rs->getPhone()));
        data.setMobile(setUserInfoPresent(rs->getMobile()));
    }
    // Keeps a value only if its bit was set when the run began. If just the phone was changed, and
    // cleared, phone is "" and the other five are null, so setInfoChanged() looks at the phone
    // alone.
    const auto uploaded
        = [changed](int bit, const QString &value) { return (changed & bit) ? value : QString(); };
    const QString initials = uploaded(CLoginData::CH_Initials, data.getInitials());
    const QString pictureID = uploaded(CLoginData::CH_ProfilePictureID, data.getProfilePic());
    const QString fullName = uploaded(CLoginData::CH_FullName, data.getFullName());
    const QString profileEmail = uploaded(CLoginData::CH_ProfileEmail, data.getProfileEmail());
    const QString phone = uploaded(CLoginData::CH_Phone, data.getPhone());
    const QString mobile = uploaded(CLoginData::CH_Mobile, data.getMobile());

    // Read before the request; after a success the local count is set to this value plus one.
    const quint64 modCount = rs->getPubModCount();
    const CRegResult::Code code
        = rs->setRegistrationInfo(languageToSend, !pictureID.isEmpty(), data);
    if (code != CRegResult::Success) {
        KM_WARNING << "CSetUserInfoTask, setRegistrationInfo() failed!" << int(code);
        scheduleNextRun(code == CRegResult::SuperPinNotSupported ? kSetUserInfoUnsupportedMs
                                                                 : kSetUserInfoRetryMs);
        return false;
    }
    if (m_AfterUploadHook)
        m_AfterUploadHook();
    // Must start as true: setInfoChanged() only ever lowers it. Its return value tells whether the
    // result was stored, this flag whether all that was sent is still current.
    bool allApplied = true;
    if (!setInfoChanged(modCount + 1, languageToSend, initials, pictureID, fullName, profileEmail,
            phone, mobile, allApplied)) {
        scheduleNextRun(kSetUserInfoRetryMs);
        return false;
    }
    if (!allApplied) {
        scheduleNextRun(kSetUserInfoEditedMs);
        return false;
    }
    return true;
}

bool CSetUserInfoTask::setInfoChanged(quint64 modCount, const QString &language,
    const QString &initials, const QString &pictureID, const QString &fullName,
    const QString &profileEmail, const QString &phone, const QString &mobile, bool &allApplied)
{
    CRegServer *rs = getOwner();
    KM_ASSERT_RETURN(rs, false);
    // The count, the language, the field states and the saved registration data belong to one
    // transaction; each failure returns before commit().
    CTransactionGuard guard(static_cast<CLoginData *>(rs));
    if (!guard.begin())
        return false;
    rs->setPubModCount(modCount);
    if (!language.isEmpty()) {
        // The setting is read again because the user may have switched the language during the
        // request. The new one then still differs from the server's and goes out with the next
        // run.
        if (language == CKernel::sSettings()->getSettingAsString(CSetting::LANGUAGE))
            rs->setServerLanguage(language);
        else
            allApplied = false;
    }
    // Ties each sent text to its change bit and to the getter of the present value. The texts are
    // held by reference, which is enough because the table does not outlive the call.
    struct Field
    {
        const QString &sent;
        CLoginData::Changed part;
        QString (CLoginData::*current)() const;
    };
    const Field fields[] = {
        {initials, CLoginData::CH_Initials, &CLoginData::getInitials},
        {pictureID, CLoginData::CH_ProfilePictureID, &CLoginData::getProfilePicureID},
        {fullName, CLoginData::CH_FullName, &CLoginData::getFullName},
        {profileEmail, CLoginData::CH_ProfileEmail, &CLoginData::getProfileEmail},
        {phone, CLoginData::CH_Phone, &CLoginData::getPhone},
        {mobile, CLoginData::CH_Mobile, &CLoginData::getMobile},
    };
    for (const Field &field : fields) {
        if (field.sent.isNull())
            continue;
        // An edit made during the request must not be taken as uploaded. If "Ann" was sent and the
        // name is now "Anna", the field is left alone and allApplied turns false, so the caller
        // runs again after a second.
        if (setUserInfoPresent((rs->*field.current)()) == field.sent)
            rs->setChanged(field.part, field.sent, true);
        else
            allApplied = false;
    }
    if (!rs->saveRegistrationData(false))
        return false;
    return guard.commit();
}

void CSetUserInfoTask::downloadChanges()
{
    // Checked again because the upload may have taken time, and the service's state can have
    // changed since performTask() asked.
    if (!isRunnable(false, true))
        return;
    CRegServer *rs = getOwner();
    // Starts a timed pass once its time has come; before that, it only looks again in a minute.
    // The lock is released before scheduling and before the user manager is called, so neither
    // runs under m_NextMutex.
    if (!m_Download.load()) {
        QMutexLocker locker(&m_NextMutex);
        if (m_NextDownload.isValid() && setUserInfoNowUtc() < m_NextDownload) {
            locker.unlock();
            scheduleNextRun(kSetUserInfoRetryMs);
            return;
        }
        m_Download.store(true);
        m_NextDownload = QDateTime();
        locker.unlock();
        CKernel::sUserManager()->setAddressFlagsToCheck();
    }

    QList<QPair<QString, unsigned int>> entries;
    {
        // The rows are copied out and the query closed before any profile is loaded or any mark
        // changed.
        CDBQuery query
            = CDBAPI().getAllAddressesToCheck(rs->getRegistrationID(), kSetUserInfoBatchSize);
        while (query.next())
            entries.append(qMakePair(query.value(QStringLiteral("RegServerName")).toString(),
                query.value(QStringLiteral("ID")).toUInt()));
    }
    // No marked address left ends the pass. A pass begun by downloadNow() can find a valid time
    // still set, which is then kept.
    if (entries.isEmpty()) {
        m_Download.store(false);
        {
            QMutexLocker locker(&m_NextMutex);
            if (!m_NextDownload.isValid()) {
                // The setting counts in seconds and has a floor: 60 becomes 300, while 3600 stays
                // as it is.
                const qint64 refresh = qMax(kSetUserInfoMinRefreshSecs,
                    CKernel::sSettings()->getSettingAsInt(CSetting::USER_PROFILE_REFRESH_FREQ));
                m_NextDownload = setUserInfoNowUtc().addSecs(refresh);
            }
        }
        scheduleNextRun(kSetUserInfoRetryMs);
        return;
    }

    QString groupServer = entries.first().first;
    QList<unsigned int> group;
    // Goes one step past the end to send the last group too. For servers A, A, B, the step at
    // index 2 sends the two A addresses and index 3 sends B. Only neighbours are grouped, so rows
    // in mixed order would cost more requests but lose none.
    for (int i = 0; i <= entries.size(); ++i) {
        const bool last = i == entries.size();
        if (last || entries.at(i).first != groupServer) {
            if (!downloadUpdatedProfiles(groupServer, group)) {
                scheduleNextRun(kSetUserInfoExchangeFailedMs);
                // Groups not reached keep their marks and are read again by the next run.
                return;
            }
            group.clear();
            if (last)
                break;
            groupServer = entries.at(i).first;
        }
        group.append(entries.at(i).second);
    }
    scheduleNextRun(kSetUserInfoNextBatchMs);
}

bool CSetUserInfoTask::downloadUpdatedProfiles(
    const QString &regServerName, const QList<unsigned int> &addressIDs)
{
    CRegServer *rs = getOwner();
    KM_ASSERT_RETURN(rs, false);
    CUserManager *users = CKernel::sUserManager();
    // User ID 0 is skipped below in any case, so for a foreign server this value excludes nobody
    // else.
    const quint64 ownUserID
        = regServerName == rs->getRegServerName() ? rs->getRegServerUserID() : 0;

    QStringList entries;
    QStringList names;
    QList<quint64> remembered;
    for (unsigned int addressID : addressIDs) {
        const CUserAddress address = users->getAddress(quint32(addressID));
        const quint64 userID = address.getUserID();
        // These addresses are left out of the request but still lose their marks at the end;
        // otherwise they would fill the following batches again.
        if (userID == 0 || userID == ownUserID || address.getUserPublicDataSecret().isEmpty())
            continue;
        // One entry is the known modification count and the user ID: count 4 for user 17 gives
        // "4:17", and entries are joined with commas.
        entries.append(QStringLiteral("%1:%2").arg(address.getPubModCount()).arg(userID));
        // These users have their profile loaded even if the server does not report them as
        // changed.
        if (address.hasToFetchMinimumClientVersionNumber())
            remembered.append(userID);
        names.append(address.getUserRegName());
    }

    QSet<unsigned int> updated;
    if (!entries.isEmpty()) {
        CRegistration registration(regServerName);
        QString reply;
        const CRegResult::Code code
            = registration.getUserDataChangeList(entries.join(QLatin1Char(',')), reply);
        if (code != CRegResult::Success) {
            const QString who
                = QStringLiteral("(Usernames: %1)").arg(names.join(QStringLiteral(", ")));
            if (code == CRegResult::SuperPinNotSupported || code == CRegResult::ConnectionFailed)
                KM_WARNING << kSetUserInfoChangeListError << int(code) << who;
            else
                KM_CRITICAL << kSetUserInfoChangeListError << int(code) << who;
            // A server that cannot report changes counts as reporting none:
            // its entries lose their marks below and the next pass marks
            // them again, instead of the same batch being asked for ever.
            if (code != CRegResult::SuperPinNotSupported)
                return false;
        } else {
            QList<quint64> userIDs;
            // Parts that are not numbers, and zeros, are ignored: "17,x,0,23" gives 17 and 23.
            for (const QString &part : reply.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                bool ok = false;
                const quint64 userID = part.toULongLong(&ok);
                if (ok && userID != 0)
                    userIDs.append(userID);
            }
            userIDs.append(remembered);
            // A user can be both reported and remembered; the set makes sure the profile is loaded
            // once.
            QSet<quint64> seen;
            for (quint64 userID : qAsConst(userIDs)) {
                if (seen.contains(userID))
                    continue;
                seen.insert(userID);
                const quint32 addressID = users->getAddressID(userID);
                if (addressID != 0 && users->loadAddressUserProfile(addressID))
                    updated.insert(addressID);
            }
        }
    }
    // Clears the mark of each address that was skipped, unchanged or could not be loaded, so the
    // pass moves on. Those just loaded are left out here.
    for (unsigned int addressID : addressIDs) {
        if (!updated.contains(addressID))
            users->updateAddressFlag(
                quint32(addressID), CUserAddress::A_CheckForModification, false);
    }
    return true;
}
