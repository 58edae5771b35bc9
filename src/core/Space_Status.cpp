// The health of a Space: its two host-server status words, its error bits
// and its error message, how server results change them (setLastResult), and
// the one status text with icon and code derived from them and the phase.
//
//   ATransfer --setLastResult--> status words + error bits + message
//                                      |
//   phase + mode + rights -------------+--getStatusMessage--> text, icon, code

#include "core/Space.h"

#include <QBitArray>
#include <QCoreApplication>

#include "RegServerCom/RegServer.h"
#include "core/ScanJob.h"
#include "core/SoftLocks.h"
#include "core/SpacePrivate.h"
#include "core/SpaceUser.h"
#include "core/Task.h"
#include "db/DBAPI.h"
#include "db/DBLog.h"
#include "db/DBLogFlags.h"
#include "db/DBLogMeta.h"
#include "db/DBLogType.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/DateTimeHelper.h"
#include "misc/QDateTimeConverter.h"
#include "transfer/DownloaderTask.h"
#include "transfer/HostTransfer.h"

namespace {

// Qt looks translations up by context and source text. Changing this string would detach the texts
// below from their catalogue entries, and they would appear untranslated.
const char *const kSpaceStatusContext = "CSpace";

// Bits of the status words this file reads by value.
const ATransfer::HostServerStatus kSpaceStatusDepotFull(0x10);
const ATransfer::HostServerStatus kSpaceStatusReadOnly(0x80);
const ATransfer::HostServerStatus kSpaceStatusRestoreRequired(0x200);

// The disambiguation is part of Qt's lookup key, so the same English text with "SPACEFOLDER" and
// without it are two separate entries.
QString spaceStatusTr(const char *text, const char *disambiguation = nullptr)
{
    return QCoreApplication::translate(kSpaceStatusContext, text, disambiguation);
}

} // namespace

namespace {

// The GUI text of a point-in-time snapshot's time: the create time alone, or
// "create - modify" when the snapshot changed later. Local time.
QString spaceStatusPointInTimeText(const QDateTime &created, const QDateTime &modified)
{
    const QString createText = CDateTimeHelper::dateTimeToGuiString(created.toLocalTime());
    // The two times are compared as instants, before either is turned into local text. Created
    // 10:00 and modified 10:00 give one time; modified 10:05 gives "10:00 - 10:05" in the GUI
    // format.
    if (!modified.isValid() || modified == created)
        return createText;
    return QStringLiteral("%1 - %2").arg(createText, CDateTimeHelper::dateTimeToGuiString(modified.toLocalTime()));
}

// The message of a network error and whether the error still counts as one
// (so that the caller's offline bit is set). Empty for no message.
QString spaceStatusNetworkErrorMessage(QNetworkReply::NetworkError error, int httpStatus, bool &keepsError)
{
    // Text and flag are independent, which gives the cases below their groups: flag without text,
    // flag with text, text without flag, and neither.
    keepsError = false;
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ServiceUnavailableError:
        keepsError = true;
        // No text, but the flag is set: setLastResult then sets the caller's error bit and leaves
        // it to getStatusMessage to word the condition, for example as "Offline".
        return QString();
    case QNetworkReply::SslHandshakeFailedError:
        keepsError = true;
        return spaceStatusTr("Secure Connection Failed");
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::UnknownProxyError:
        keepsError = true;
        return spaceStatusTr("Unable to connect to Proxy");
    case QNetworkReply::ProxyAuthenticationRequiredError:
        keepsError = true;
        return spaceStatusTr("Proxy Authentication Failed");
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::AuthenticationRequiredError:
        // From here on the flag stays false for the cases with a text. The server did answer, so
        // setLastResult clears the caller's error bit and shows the problem through E_ErrorMessage
        // instead.
        return spaceStatusTr("Network error: Access to Content Denied");
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentReSendError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ContentGoneError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::UnknownServerError:
        return spaceStatusTr("Network error: Failed to Access Content");
    case QNetworkReply::ContentNotFoundError:
        return spaceStatusTr("Network error: Content Not Found");
    case QNetworkReply::ProtocolUnknownError:
        // 507 Insufficient Storage: the server's disk is full.
        if (httpStatus == 507)
            return CPhrase(202).toString();
        return spaceStatusTr("Communications Protocol Failure");
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolFailure:
        return spaceStatusTr("Communications Protocol Failure");
    // A cancelled request (OperationCanceledError) ends here too: no text and no flag, so it does
    // not make the Space look offline.
    default:
        return QString();
    }
}

} // namespace

// ---- Reads ------------------------------------------------------------------------

QFlags<ATransfer::HostServerStatusFlag> CSpace::getSpaceStatus(SpaceStatusType type) const
{
    // The union of both words: 0x10 in one and 0x80 in the other read as 0x90. The caller cannot
    // tell from it which word a bit came from.
    if (type == SST_All)
        return d->m_SpaceStatus[SST_TransferOut] | d->m_SpaceStatus[SST_HostServer];
    // The type is used as an array index below, so values other than the two real words are turned
    // away with an empty result.
    if (type != SST_TransferOut && type != SST_HostServer)
        return {};
    return d->m_SpaceStatus[type];
}

CSpace::Errors CSpace::getSpaceErrors() const { return d->m_Errors; }

bool CSpace::hasSpaceError(Errors errors) const
{
    // An empty argument asks the opposite question: is the Space free of errors? Otherwise all
    // given bits must be set, so asking for two bits while one is set yields false.
    if (errors == Errors())
        return d->m_Errors.load() == Errors();
    return (d->m_Errors & errors) == errors;
}

bool CSpace::isOffline(Errors except) const
{
    // Bits in except are masked out before the test. If the one offline bit that is set is also in
    // except, the Space counts as online for this caller.
    return (int(d->m_Errors.load()) & s_OfflineErrors & ~int(except)) != 0;
}

QString CSpace::getSpaceErrorMessage() const
{
    // The message is a string and needs the Space lock while it is copied. The error bits are
    // atomic, which is why the reads above manage without a locker.
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_ErrorMessage;
}

bool CSpace::isReadOnlySpace() const { return d->m_ReadOnly; }

// ---- Error bits -------------------------------------------------------------------

bool CSpace::setSpaceError(Errors errors, bool emitModified)
{
    // Nothing new to set means no task toggling and no signal, even with emitModified. One missing
    // bit is enough to go on.
    if ((d->m_Errors & errors) == errors)
        return false;
    bool changed = false;
    {
        KM_SPACE_LOCKER(locker, this, LK_Write);
        // The test above ran without the lock, so another thread may have set the bits meanwhile.
        // The comparison under the lock decides the return value; the follow-up steps run either
        // way.
        const Errors before = d->m_Errors;
        d->m_Errors |= errors;
        changed = d->m_Errors.load() != before;
    }
    // The follow-up steps go by the bits passed in, not by those that really flipped. They come
    // after the locker's block, when the new bits are already in place for the runnability checks.
    if (errors.testFlag(E_MonitoringFailed))
        triggerScan(CScanJob(CScanJob::ST_Error, 0, false));
    if (errors & Errors(E_PathNotFound | E_DiskFull | E_DataVolumeFull))
        toggleFileSystemTasks(false);
    // The downloader is toggled by its own test in addition to the file-system tasks, since a full
    // data volume concerns it as well.
    if (errors.testFlag(E_DataVolumeFull))
        toggleTask(m_DownloaderTask.get(), isDownloaderRunnable());
    if (int(errors) & s_OfflineErrors)
        toggleTransferTasks();
    if (emitModified)
        emit doSpaceModified(m_SpaceID);
    return changed;
}

bool CSpace::unsetSpaceError(Errors errors, bool emitModified)
{
    // The mirror image of setSpaceError: this returns early when none of the given bits is set.
    // With two bits passed and one of them set, that one is cleared and the result is true.
    if ((d->m_Errors & errors) == Errors())
        return false;
    bool changed = false;
    {
        KM_SPACE_LOCKER(locker, this, LK_Write);
        const Errors before = d->m_Errors;
        d->m_Errors &= ~errors;
        changed = d->m_Errors.load() != before;
    }
    // Clearing the monitoring error asks for the same scan as setting it does.
    if (errors.testFlag(E_MonitoringFailed))
        triggerScan(CScanJob(CScanJob::ST_Error, 0, false));
    if (errors & Errors(E_PathNotFound | E_DiskFull | E_DataVolumeFull))
        toggleFileSystemTasks(false);
    if (errors.testFlag(E_DataVolumeFull))
        toggleTask(m_DownloaderTask.get(), isDownloaderRunnable());
    if (int(errors) & s_OfflineErrors)
        toggleTransferTasks();
    if (emitModified)
        emit doSpaceModified(m_SpaceID);
    return changed;
}

void CSpace::setUpgradeRequired() { setSpaceError(E_UpgradeRequired, true); }

// ---- Status words -----------------------------------------------------------------

void CSpace::setSpaceStatus(bool kmpv3, QFlags<ATransfer::HostServerStatusFlag> flags, SpaceStatusType type,
    Error error, bool &changed, bool &fetchStatistics)
{
    // Both outputs are cleared first, so they are defined on the early returns too.
    changed = false;
    fetchStatistics = false;
    // A KMPv3 result goes to the host-server word, whatever type the caller named.
    const SpaceStatusType word = kmpv3 ? SST_HostServer : type;
    if (word != SST_TransferOut && word != SST_HostServer) {
        kmPrintAssert("word == SST_TransferOut || word == SST_HostServer", __FILE__, __LINE__, nullptr);
        return;
    }
    // setLastResult comes here with LK_DatabaseWrite already held, so this locker relies on the
    // same thread being able to enter again.
    KM_SPACE_LOCKER(locker, this, LK_Write);
    const ATransfer::HostServerStatus old = d->m_SpaceStatus[word];
    ATransfer::HostServerStatus next;
    // Statistics replace the whole word except the restore bit, which they must not wipe out. An
    // old word of 0x210 and new flags of 0x80 give 0x280: the depot-full bit goes, the restore bit
    // stays.
    if (error == E_StatisticsOffline) {
        next = flags | (old & kSpaceStatusRestoreRequired);
    } else {
        // Only statistics tell whether the depot is full.
        next = (flags & ~kSpaceStatusDepotFull) | (old & kSpaceStatusDepotFull);
        // Other results keep the stored depot-full bit and merely note a disagreement. With 0x10
        // stored and flags of 0 the word stays 0x10, but statistics may be requested to settle it.
        // This precedes the comparison below, so fetchStatistics can be true while changed is
        // false.
        if ((flags & kSpaceStatusDepotFull) != (old & kSpaceStatusDepotFull))
            fetchStatistics = shouldFetchSpaceStatistics();
    }
    if (next == old)
        return;
    d->m_SpaceStatus[word] = next;
    // Once the host-server word has changed, the transfer-out word is emptied, or its old bits
    // would live on in the SST_All union.
    if (kmpv3)
        d->m_SpaceStatus[SST_TransferOut] = ATransfer::HostServerStatus();
    changed = true;
}

void CSpace::setDiskLimitReachedStatus(bool kmpv3Word, bool reached)
{
    // This is the direct way to change the depot-full bit, which setSpaceStatus takes over from
    // statistics alone. The other bits of the chosen word are kept, and the other word is not
    // touched.
    bool changed = false;
    {
        KM_SPACE_LOCKER(locker, this, LK_Write);
        auto &stored = d->m_SpaceStatus[kmpv3Word ? SST_HostServer : SST_TransferOut];
        const ATransfer::HostServerStatus before = stored;
        ATransfer::HostServerStatus word = before;
        if (reached)
            word |= kSpaceStatusDepotFull;
        else
            word &= ~kSpaceStatusDepotFull;
        stored = word;
        changed = word != before;
    }
    if (!changed)
        return;
    // Reached on a real change only, and after the lock is released, so repeated reports of the
    // same limit cause no toggling and no signals.
    toggleTransferTasks();
    emit doSpaceModified(m_SpaceID);
}

// ---- Server results ---------------------------------------------------------------

void CSpace::setLastResult(const ATransfer &result, bool &changed, SpaceStatusType type, Error error)
{
    // For the caller, changed means that a new restore ID or log position was adopted from the
    // server. Changes of status, error bits or message are not reported through it; they lead to
    // doSpaceModified at the end.
    changed = false;
    bool modified = false;
    bool fetchStatistics = false;
    bool refreshSnapshots = false;
    QBitArray oldRunnability;
    QBitArray newRunnability;
    bool messageChanged = false;
    {
        // One lock spans the database updates and the members that mirror them, so other holders
        // of the Space lock do not see a half-applied result.
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        // Runnability is taken before and after all changes. The tasks are toggled from the
        // difference once the lock is gone.
        oldRunnability = getTaskRunnability(transferRunnabilityMask());
        const Errors oldErrors = d->m_Errors;
        const QString oldMessage = d->m_ErrorMessage;

        const ATransfer::HostServerStatus flags = result.getStatusFlags();
        const bool kmpv3 = result.isKMPv3Result();

        // The status word the result speaks for.
        bool statusSet = false;
        bool statusKMPv3 = false;
        if (kmpv3) {
            // A KMPv3 result that carries no status flags leaves both words as they are, instead
            // of being read as "all clear".
            if (result.hasStatusFlags()) {
                statusSet = true;
                statusKMPv3 = true;
            }
        } else if (type != SST_TransferOut || result.getJob() == ATransfer::ePutBlob) {
            // An older-protocol result for the transfer-out word counts only if it comes from a
            // blob upload; for other types each result counts.
            statusSet = true;
        }
        if (statusSet)
            setSpaceStatus(statusKMPv3, flags, type, error, modified, fetchStatistics);

        // The server's own error code supplies the first message. The recovery steps below may
        // replace it, or clear it when they succeed.
        QString message = ATransfer::hostServerErrorCodeToString(result.getErrorCode());

        // Recovery after a restore of the server.
        bool recoveryFailed = false;
        QDateTime pitCreated;
        QDateTime pitModified;
        // Either sign is enough: the status bit or the error code. Without one of them,
        // recoveryFailed stays false and the times stay invalid.
        if ((flags & kSpaceStatusRestoreRequired)
            || result.getErrorCode() == ATransfer::eHostServerErrorClientRecoveryRequired) {
            const ATransfer::CRestoreStatus &restore = result.getRestoreStatus();
            KM_LOG << "RestoreRequired" << m_SpaceID << d->m_LogPosition << d->m_RestoreID << restore.mLogPosition
                   << restore.mRestoreID;
            // The snapshot times are kept beyond this block because the log entry written further
            // down stores them as well.
            if (kmpv3 && restore.mHasSnapshot) {
                pitCreated = restore.mSnapshot.mCreated;
                pitModified = restore.mSnapshot.mModified;
                const QString timeText = spaceStatusPointInTimeText(pitCreated, pitModified);
                const QString format = QStringLiteral("dd.MM.yyyy hh:mm:ss:zzz");
                KM_LOG << "space rolled back to pit" << restore.mSnapshot.mSnapshotID << pitCreated.toString(format)
                       << pitModified.toString(format);
                message = spaceStatusTr("Please restore the Space. Space permanently rolled back to %1", "SPACEFOLDER")
                              .arg(timeText);
            }
            CDBAPI api;
            int rows = 0;
            // If the server's log position is not before ours, we have missed nothing by its
            // restore, and adopting its restore ID is enough to go on.
            if (!CHostTransfer::isLogPosBefore(restore.mLogPosition, d->m_LogPosition)) {
                // A new restore ID must change the row; the same one changes none.
                if (api.updateRestoreID(m_SpaceID, restore.mRestoreID, &rows)
                    && rows == (restore.mRestoreID != d->m_RestoreID ? 1 : 0)) {
                    // The member follows the database row, so a failed update leaves the old ID in
                    // memory and is treated as a failed recovery.
                    d->m_RestoreID = restore.mRestoreID;
                    changed = true;
                    message.clear();
                } else {
                    recoveryFailed = true;
                }
            } else {
                // The server went back only from a log page being written
                // ("1_n") to the same page as finished ("0_n").
                const QString ours = d->m_LogPosition;
                const QString theirs = restore.mLogPosition;
                // With an equal restore ID, ours "1_42" and theirs "0_42" match from the third
                // character on and are accepted; "0_41" is refused. The string tests stand before
                // the update in the condition, so the database is not written unless they pass.
                if (restore.mRestoreID == d->m_RestoreID && ours.startsWith(QLatin1String("1_"))
                    && theirs.startsWith(QLatin1String("0_")) && ours.mid(2) == theirs.mid(2)
                    && api.updateLogPosition(m_SpaceID, theirs, CTransferTypes::DB_TRANSFERIN_MESSAGE, &rows)
                    && rows == 1) {
                    d->m_LogPosition = theirs;
                    changed = true;
                    message.clear();
                } else {
                    recoveryFailed = true;
                }
            }
        }

        // The first setSpaceStatus call may have stored the restore bit before recovery succeeded.
        // The word is therefore set again without it: outside statistics, 0x280 becomes 0x80. Both
        // pairs of outputs are merged so that a change seen by the first call is not lost.
        if (statusSet && changed) {
            bool modifiedAgain = false;
            bool fetchAgain = false;
            setSpaceStatus(statusKMPv3, flags & ~kSpaceStatusRestoreRequired, type, error, modifiedAgain, fetchAgain);
            modified = modified || modifiedAgain;
            fetchStatistics = fetchStatistics || fetchAgain;
        }

        // Statistics and results without KMPv3 status flags can neither raise nor clear the
        // recovery error.
        if (kmpv3 && result.hasStatusFlags() && result.getJob() != ATransfer::eStatistic) {
            if (!recoveryFailed || changed) {
                // Reached when no recovery was asked for or when it succeeded.
                d->m_Errors &= ~Errors(E_RecoveryRequired);
            } else if (!d->m_Errors.testFlag(E_RecoveryRequired)) {
                d->m_Errors |= E_RecoveryRequired;
                // Written only when the bit goes from clear to set, so a server that repeats its
                // demand does not fill the log with equal entries.
                insertRecoveryRequiredEntry(pitCreated, pitModified);
                refreshSnapshots = true;
            }
        }

        // hasError decides about the caller's error bit, not about the message. If the server sent
        // an error code with a text, it stays false: the server was reached, so the caller's bit
        // is cleared while the text is shown.
        bool hasError = false;
        bool storeMessage = true;
        if (message.isEmpty()) {
            // After a successful adoption the result's own error is ignored, and the empty message
            // clears the old one.
            if (!changed) {
                hasError = result.hasError();
                if (hasError) {
                    // The call overwrites hasError. A refused connection gives no text and true;
                    // content not found gives a text and false.
                    message = spaceStatusNetworkErrorMessage(
                        result.getStatus().error(), result.getStatus().getHttpStatusCode(), hasError);
                    // A redirect gets this general text only if the network error supplied none;
                    // hasError keeps the value it was given above.
                    if (message.isEmpty() && result.getProtocolError() == ATransfer::eProtocolRedirected)
                        message = spaceStatusTr("Unknown network error");
                }
            }
            // A statistics result says nothing about a pending recovery's message.
            if (message.isEmpty() && result.getJob() == ATransfer::eStatistic
                && d->m_Errors.testFlag(E_RecoveryRequired))
                storeMessage = false;
        }
        if (storeMessage) {
            // Text and bit are written together, so that E_ErrorMessage is set exactly when there
            // is something to show.
            d->m_ErrorMessage = message;
            if (message.isEmpty())
                d->m_Errors &= ~Errors(E_ErrorMessage);
            else
                d->m_Errors |= E_ErrorMessage;
        }

        // The caller passes the bit that belongs to its kind of connection. Each result settles it
        // anew, so the next good one clears it without a separate call.
        if (hasError)
            d->m_Errors |= error;
        else
            d->m_Errors &= ~Errors(error);

        // Compared with the state at the start, so a bit that was set and cleared again within
        // this method raises no signal.
        messageChanged = d->m_Errors.load() != oldErrors || d->m_ErrorMessage != oldMessage;
        newRunnability = getTaskRunnability(transferRunnabilityMask());
    }
    // From here on the lock is released. Tasks, snapshots and statistics are started first, and
    // listeners then get one signal for everything that changed.
    toggleTasksByRunnability(oldRunnability, newRunnability, false);
    if (refreshSnapshots)
        refreshPointInTimeRecoverySnapshots();
    if (fetchStatistics)
        refreshSpaceStatistics();
    if (modified || messageChanged)
        emit doSpaceModified(m_SpaceID);
}

// One LT_SpaceRecoveryRequired entry of the local member, with the
// point-in-time snapshot's times when the server named one. Called under
// LK_DatabaseWrite.
void CSpace::insertRecoveryRequiredEntry(const QDateTime &created, const QDateTime &modified)
{
    CDBLog entry;
    entry.setType(CDBLogType::LT_SpaceRecoveryRequired);
    entry.setFlags(CDBLogFlags::LF_Local);
    entry.setSpaceID(m_SpaceID);
    // Stored in UTC, unlike the GUI texts, which are converted to local time.
    entry.setTimestamp(CClock::instance()->now().toUTC());
    CMember member;
    getLocalMember(member);
    entry.setUserID(member.m_UserID);
    entry.setDeviceID(member.m_DeviceID);
    entry.setAddressID(member.m_AddressID);
    // The times are invalid when the server named no snapshot. The entry then goes without these
    // values rather than with a meaningless number.
    if (created.isValid())
        entry.addMeta(CDBLogMetaType::LMT_PointInTimeSnapshotCreateTime,
            quint64(CQDateTimeConverter::convertQDateTimeToInt64(created)));
    if (modified.isValid())
        entry.addMeta(CDBLogMetaType::LMT_PointInTimeSnapshotModifyTime,
            quint64(CQDateTimeConverter::convertQDateTimeToInt64(modified)));
    // A failed insert is reported but does not stop the caller; the recovery error bit it has set
    // remains.
    if (!entry.insert())
        kmPrintAssert("entry.insert()", __FILE__, __LINE__, "LT_SpaceRecoveryRequired");
}

void CSpace::printDebugResult(const ATransfer &result)
{
    KM_SPACE_LOCKER(locker, this, LK_Write);
    // The last two results are remembered, so a Space that alternates between the same two does
    // not repeat itself in the log.
    if (result == d->m_OlderResult || result == d->m_NewerResult)
        return;
    // Read before the results are shifted. It makes the first success after an error visible:
    // success A is silent, error B is logged, success C is logged because B failed, and a further
    // success D is silent.
    const bool previousWasError = d->m_NewerResult.hasError();
    d->m_OlderResult = d->m_NewerResult;
    d->m_NewerResult = result;
    if (result.hasError() || previousWasError) {
        KM_LOG << m_SpaceID << d->m_OlderResult << d->m_NewerResult;
    }
}

// ---- Read-only state --------------------------------------------------------------

void CSpace::setIsReadOnlySpace(bool readOnly, bool decorate)
{
    // There is no check for a change, so a repeated call with true goes through the lock removal
    // again.
    d->m_ReadOnly = readOnly;
    if (decorate)
        decorateSpaceFolder();
    if (!d->m_ReadOnly)
        return;
    // A read-only member may not keep files locked for others.
    const QString userName = sRegServer() ? sRegServer()->getRegUserName() : QString();
    // The string argument selects the removal by user name. It passes the phase check for
    // deletions, so in a Space that is not active yet the locks stay, and the ignored result does
    // not tell.
    if (!userName.isEmpty())
        deleteAllSoftLocks(userName);
}

// ---- Status text ------------------------------------------------------------------

QString CSpace::iconToString(Icon icon)
{
    switch (icon) {
    case I_DELETED: return QStringLiteral("delete");
    case I_ARCHIVED: return QStringLiteral("archived");
    case I_DISABLED: return QStringLiteral("disable");
    case I_ERROR: return QStringLiteral("error");
    case I_NO_SYNC: return QStringLiteral("sync_off");
    case I_READONLY: return QStringLiteral("read_only");
    case I_META_ONLY: return QStringLiteral("meta");
    case I_OFFLINE: return QStringLiteral("offline");
    // Values without a case of their own share the plain Space icon.
    case I_OK:
    default:
        return QStringLiteral("space");
    }
}

QString CSpace::getStatusMessage(Icon &icon) const
{
    StatusCode code = SC_OK;
    return getStatusMessage(icon, code);
}

QPair<CSpace::Icon, QString> CSpace::getStatusMessage() const
{
    Icon icon = I_OK;
    const QString text = getStatusMessage(icon);
    return qMakePair(icon, text);
}

QString CSpace::getStatusMessage(Icon &icon, StatusCode &code) const
{
    // The result is built in two steps. The phase gives text, icon and code; for synchronizing
    // phases and a recovered snapshot, the errors below may then replace all three.
    QString text = QStringLiteral("OK");
    icon = I_OK;
    code = SC_Error;

    // Held to the end, so phase, mode, status words and error message belong to the same moment.
    KM_SPACE_LOCKER(locker, this, LK_Read);
    const Phase phase = d->m_Phase;
    const Mode mode = d->m_Mode;
    const bool exporting = d->m_PhaseOptions.testFlag(PF_Export);
    QString timeText;
    // An empty timeText also serves as a flag: the recovery and restore phases below use it to
    // tell an ordinary run from a point-in-time snapshot.
    if (mode == M_PointInTimeRecovery && getPointInTimeSnapshotID() != 0)
        timeText = spaceStatusPointInTimeText(d->m_PointInTimeSnapshotCreateTime, getPointInTimeSnapshotModifyTime());

    switch (phase) {
    case P_INIT_JOIN:
    case P_JOINING:
    case P_JOINING_FROM_SNAPSHOT:
        text = spaceStatusTr("Joining Space", "SPACEFOLDER");
        icon = I_DISABLED;
        code = SC_Joining;
        break;
    case P_INIT_RECOVER:
    case P_RECOVERING:
    case P_RECOVER_DELINFS:
    case P_RECOVER_BACKUPFS:
    case P_RECOVERING_FROM_SNAPSHOT:
        // The time is tested first, so the export option has no effect on the text of an ordinary
        // recovery.
        if (timeText.isEmpty())
            text = spaceStatusTr("Recovering Space", "SPACEFOLDER");
        else if (exporting)
            text = spaceStatusTr("Loading server snapshot from %1 for export", "SPACEFOLDER").arg(timeText);
        else
            text = spaceStatusTr("Loading server snapshot preview from %1", "SPACEFOLDER").arg(timeText);
        icon = I_DISABLED;
        code = SC_Recovering;
        break;
    case P_UNPURGE_SPACE_IN_FS:
    case P_UNPURGING_SPACE_IN_FS:
    case P_UNPURGING_SPACE_FROM_BACKUP:
        if (timeText.isEmpty())
            text = spaceStatusTr("Restoring local files");
        else if (exporting)
            text = spaceStatusTr("Exporting server snapshot from %1", "SPACEFOLDER").arg(timeText);
        else
            text = spaceStatusTr("Restoring local files of server snapshot preview from %1", "SPACEFOLDER")
                       .arg(timeText);
        icon = I_DISABLED;
        code = SC_Restoring;
        break;
    case P_ACTIVE:
    case P_ACTIVE_IMPORT_SPACE_FROM_FS:
    case P_CLEANUP_BLOBS:
        if (getLocalUserRights(true) & 0x400) {
            text = spaceStatusTr("OK");
            // A mode other than M_Normal takes over the icon in both branches. Whether the Space
            // is read-only can then be told from text and code, not from the icon.
            icon = mode == M_Normal ? I_OK : I_META_ONLY;
            code = SC_OK;
        } else {
            text = spaceStatusTr("Space is Read Only", "SPACEFOLDER");
            icon = mode == M_Normal ? I_READONLY : I_META_ONLY;
            code = SC_ReadOnly;
        }
        break;
    case P_USER_LEAVING_ARC:
    case P_USER_LEAVING_ARC_DELINFS:
        text = spaceStatusTr("Leaving Space", "SPACEFOLDER");
        icon = I_ARCHIVED;
        code = SC_Archived;
        break;
    case P_USER_LEFT_ARCHIVE:
    case P_USER_LEFT_ARCHIVE_DELINFS:
    case P_ARCHIVED:
    case P_USER_LEFT_ARCHIVE_KEEPCACHE_BACKUPFS:
        text = spaceStatusTr("Space Archived", "SPACEFOLDER");
        icon = I_ARCHIVED;
        code = SC_Archived;
        break;
    case P_USER_LEAVING_DEL:
    case P_USER_LEAVING_DEL_DELINFS:
        text = spaceStatusTr("Leaving Space", "SPACEFOLDER");
        icon = I_DELETED;
        code = SC_Archived;
        break;
    case P_USER_LEFT_DELETE:
    case P_USER_LEFT_DELETE_DELINFS:
    case P_KICKED_DELETE_DELINFS:
    case P_SERVER_DELETED:
    case P_SERVER_DELETED_DELINFS:
    case P_DELETED:
        text = spaceStatusTr("Space Deleted", "SPACEFOLDER");
        icon = I_DELETED;
        code = SC_Deleted;
        break;
    case P_DELETE_SERVER:
    case P_DELETE_SERVER_DELINFS:
        text = spaceStatusTr("Deleting Space on Server", "SPACEFOLDER");
        icon = I_DELETED;
        code = SC_DeletedOnServer;
        break;
    // Text and icon equal those of a deleted Space; the code alone tells the two apart.
    case P_SERVER_GONE:
        text = spaceStatusTr("Space Deleted", "SPACEFOLDER");
        icon = I_DELETED;
        code = SC_DeletedOnServer;
        break;
    case P_CANCEL_JOINING:
        text = spaceStatusTr("Archiving Space", "SPACEFOLDER");
        icon = I_ARCHIVED;
        code = SC_Archived;
        break;
    case P_PIT_RECOVERED:
        // An export is reported as finished even if a rollback was requested too, because it is
        // tested first.
        if (exporting)
            text = spaceStatusTr("Server snapshot from %1 exported!", "SPACEFOLDER").arg(timeText);
        else if (isRecoverPointInTimeSnapshotRequested())
            text = spaceStatusTr("Rollback in progress");
        else
            text = spaceStatusTr("Preview of server snapshot from %1", "SPACEFOLDER").arg(timeText);
        icon = I_READONLY;
        code = SC_ReadOnly;
        break;
    default:
        break;
    }

    // In all other phases, such as joining, archived or deleted, the phase text is final and
    // pending errors are not shown.
    if (!SYNC_PHASE(phase) && phase != P_PIT_RECOVERED)
        return text;

    // The order of the tests below is the order of importance, and the first match wins: with a
    // full disk and a lost connection, the user reads about the disk. A new error bit needs a
    // place in this chain to get its own text.
    const Errors errors = d->m_Errors;
    const ATransfer::HostServerStatus status = getSpaceStatus(SST_All);
    if (errors.testFlag(E_KeyUnreadable)) {
        text = spaceStatusTr("Cannot read Space key, wrong user?", "SPACEFOLDER");
        icon = I_ERROR;
        code = SC_KeyUnreadable;
    } else if (errors.testFlag(E_LoginFailed)) {
        text = spaceStatusTr("Incorrect Login Parameters");
        icon = I_ERROR;
        code = SC_LoginFailed;
    } else if (errors.testFlag(E_UpgradeRequired)) {
        text = spaceStatusTr("Upgrade Required");
        icon = I_ERROR;
        code = SC_UpgradeRequired;
    } else if (errors.testFlag(E_DataVolumeFull)) {
        text = spaceStatusTr("Kavrimond Data Volume Full");
        icon = I_ERROR;
        code = SC_DataVolumeFull;
    } else if (errors.testFlag(E_PathNotFound)) {
        // Missing settings count as being unable to mount, so a virtual Space then reports the
        // unmounted file system rather than a lost path.
        if (isVirtualSpace() && !(sSettings() && sSettings()->canMountFileSystem()))
            text = spaceStatusTr("Virtual File System Not Mounted");
        else
            text = spaceStatusTr("Space Path Not Found", "SPACEFOLDER");
        icon = I_ERROR;
        code = SC_PathNotFound;
    } else if (errors.testFlag(E_DiskFull)) {
        text = spaceStatusTr("No Free Disk Space", "OTHER");
        icon = I_ERROR;
        code = SC_DiskFull;
    } else if (status & ~kSpaceStatusReadOnly) {
        // The read-only bit alone does not lead here: 0x80 falls through to the last test, while
        // 0x90 is handled as an error. The conversion also tells whether the state is a disabled
        // one, which selects the icon.
        bool disabled = false;
        text = ATransfer::hostServerStatusToString(status, &disabled);
        // For a required restore the stored message is used, since setLastResult puts the time of
        // the rollback into it.
        if (status & kSpaceStatusRestoreRequired)
            text = d->m_ErrorMessage;
        icon = disabled ? I_DISABLED : I_ERROR;
        code = SC_Error;
    } else if (errors.testFlag(E_DecryptFailed)) {
        text = spaceStatusTr("Error while decrypting Space data", "SPACEFOLDER");
        icon = I_ERROR;
        code = SC_Error;
    } else if (errors.testFlag(E_ErrorMessage)) {
        text = d->m_ErrorMessage;
        icon = I_ERROR;
        code = SC_Error;
    } else if (errors.testFlag(E_ExportFailed)) {
        text = spaceStatusTr("Exporting server snapshot failed");
        icon = I_ERROR;
        code = SC_Error;
    } else if (sSettings() && sSettings()->getSettingAsInt(CSetting::SYNC_NETWORK_CONNECTION) == 0) {
        // Tested before the offline state, so a connection switched off in the settings is not
        // presented as a network problem.
        text = spaceStatusTr("Synchronization Off");
        icon = I_NO_SYNC;
        code = SC_SyncOff;
    } else if (isOffline(Errors())) {
        text = spaceStatusTr("Offline");
        icon = I_OFFLINE;
        code = SC_Offline;
    } else if (errors.testFlag(E_MonitoringFailed)) {
        text = spaceStatusTr("Error monitoring Space in file system", "SPACEFOLDER");
        icon = I_ERROR;
        code = SC_Error;
    } else if (errors != Errors()) {
        // Catches bits without a branch of their own. E_RecoveryRequired is one of them and ends
        // here when nothing above matched.
        text = spaceStatusTr("Error caused synchronization stop");
        icon = I_ERROR;
        code = SC_Error;
    } else if (status & kSpaceStatusReadOnly) {
        // Read-only as reported by the server comes last, so it hides no error. It does replace
        // the phase's result, including the icon of a mode other than M_Normal.
        text = spaceStatusTr("Space is Read Only", "SPACEFOLDER");
        icon = I_READONLY;
        code = SC_ReadOnly;
    }
    return text;
}
