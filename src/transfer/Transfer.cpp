/*
 * Builds the results of server operations, judges them and turns them into user messages. The
 * factories all end in the nine-argument constructor, which overrides the protocol error of a
 * redirect. hasError() weighs code, flags, protocol error and network error differently for each
 * job, so the job must be set before it is asked; isNetworkError() builds on its verdict. Messages
 * do not depend on that verdict: toPhraseID() takes flags before code before network text, and
 * toString() resolves what it picked.
 */
#include "transfer/Transfer.h"

#include "fs/StringHelper.h"
#include "kernel/Phrase.h"
#include "misc/EnumToString.h"

namespace {

// By name, so that results and status sets travel through queued signals
// (doRequestFinished(ATransfer)).
const int s_TransferMetaTypeIds[] = {qRegisterMetaType<ATransfer>("ATransfer"),
    qRegisterMetaType<ATransfer::HostServerStatus>("ATransfer::HostServerStatus")};

} // namespace

// ---- Results ----------------------------------------------------------------------

ATransfer::ATransfer(bool kmpv3, Job job, bool hasStatusFlags, HostServerStatus statusFlags,
    HostServerErrorCode code, const QString &text, ProtocolError protocolError, const CHTTPImpl::CStatus &status,
    const CRestoreStatus &restoreStatus)
    : m_IsKMPv3Result(kmpv3)
    , m_ErrorCode(code)
    , m_Text(text)
    , m_ProtocolError(protocolError)
    , m_Status(status)
    , m_Job(job)
    , m_RestoreStatus(restoreStatus)
{
    // Left unset when the reply had no flags, so hasStatusFlags() can tell that from a reply with
    // an empty set; getStatusFlags() is empty in both cases.
    if (hasStatusFlags)
        m_StatusFlags.reset(statusFlags);
    // A redirect is never a Host Server reply, whatever the layer made of it.
    if (status.getHttpStatusCode() >= 300 && status.getHttpStatusCode() <= 399)
        m_ProtocolError = eProtocolRedirected;
}

ATransfer::ATransfer(bool kmpv3, Job job, bool hasStatusFlags, HostServerStatus statusFlags,
    HostServerErrorCode code, const QString &text, ProtocolError protocolError, const CHTTPImpl::CStatus &status)
    : ATransfer(kmpv3, job, hasStatusFlags, statusFlags, code, text, protocolError, status, CRestoreStatus())
{
}

ATransfer ATransfer::makeNoError(bool kmpv3, Job job, int httpStatus)
{
    // The HTTP status still passes the constructor's redirect check: 204 gives a result without
    // error, 302 gives one with eProtocolRedirected, which hasError() reports.
    return makeNetworkError(kmpv3, job, CHTTPImpl::CStatus(QNetworkReply::NoError, httpStatus));
}

ATransfer ATransfer::makeNetworkError(bool kmpv3, Job job, const CHTTPImpl::CStatus &status)
{
    return makeProtocolError(kmpv3, job, eProtocolNoError, status);
}

ATransfer ATransfer::makeProtocolError(bool kmpv3, Job job, ProtocolError error, const CHTTPImpl::CStatus &status)
{
    return ATransfer(kmpv3, job, false, HostServerStatus(), eHostServerErrorNoError, QString(), error, status);
}

ATransfer ATransfer::makeHostServerError(
    bool kmpv3, Job job, HostServerErrorCode code, const QString &text, const CHTTPImpl::CStatus &status)
{
    return ATransfer(kmpv3, job, false, HostServerStatus(), code, text, eProtocolNoError, status);
}

bool ATransfer::hasError() const
{
    const QNetworkReply::NetworkError network = m_Status.error();
    const bool flagsSet = getStatusFlags() != HostServerStatus();
    // Flags alone never fail a KMPv3 result. One that carries just OutOfDiskSpace is no error
    // here, though isDepotLimitExceeded() is true for it. The job plays no part either, so the
    // exceptions below hold for legacy results only.
    if (m_IsKMPv3Result)
        return m_ErrorCode != 0 || m_ProtocolError != eProtocolNoError || network != QNetworkReply::NoError;

    // The leniency is for GET only; a log request with another method falls through to the general
    // rule at the end, where "not found" is a failure.
    if (m_Job == eGetLog && m_Status.getMethod() == QLatin1String("GET")) {
        // A missing log page or no data ends a log fetch without error.
        if (m_ErrorCode != 0 || flagsSet)
            return true;
        if (m_ProtocolError != eProtocolNoError && m_ProtocolError != eProtocolNoData)
            return true;
        return network != QNetworkReply::NoError && network != QNetworkReply::ContentNotFoundError;
    }
    // Deleting a Space succeeds when the Space is gone, however the server says so. The two flags
    // are tested first and outweigh any code, protocol or network error. Other flags are not
    // looked at, so SpaceDisabled alone does not make the delete fail.
    if (m_Job == eDeleteSpace) {
        if (getStatusFlags() & HostServerStatus(SpaceDeletedOnServer | SpaceHostMissing))
            return false;
        if (m_ErrorCode == eHostServerErrorSpaceDoesNotExist)
            return false;
        if (m_ErrorCode != 0 || m_ProtocolError != eProtocolNoError)
            return true;
        // These three network errors are tolerated once code and protocol error are clear; a
        // refused connection, for example, still counts as a failure.
        return network != QNetworkReply::NoError && network != QNetworkReply::ContentNotFoundError
            && network != QNetworkReply::UnknownContentError && network != QNetworkReply::ProtocolUnknownError;
    }
    // Unlike the Space delete above, any status flag fails these jobs, even when the server
    // reports the file as missing.
    if (m_Job == eDeleteBlob || m_Job == eDeletePublic) {
        if (flagsSet || m_ProtocolError != eProtocolNoError)
            return true;
        if (network == QNetworkReply::NoError || network == QNetworkReply::ContentNotFoundError) {
            // Done, or nothing left to delete. Any other code (a wrong
            // password, access denied) keeps the delete queued.
            return m_ErrorCode != eHostServerErrorNoError && m_ErrorCode != eHostServerErrorFileOrDirNotFound
                && m_ErrorCode != eHostServerErrorS3AccessFailed && m_ErrorCode != eHostServerErrorFileNotFound;
        }
        // Reached only with a network error other than "not found". Just the failed S3 access
        // still counts as nothing left to delete: access denied with code -4 is no error, while
        // the same network error with code 0 is one.
        return m_ErrorCode != eHostServerErrorS3AccessFailed;
    }
    if (m_ErrorCode != 0 || flagsSet)
        return true;
    // A reply without data is no failure by itself, but a network error that comes with it still
    // is, "not found" included.
    if (m_ProtocolError != eProtocolNoError && m_ProtocolError != eProtocolNoData)
        return true;
    return network != QNetworkReply::NoError;
}

bool ATransfer::isNetworkError() const
{
    // An outcome the job tolerates is not a network error either, so hasError() has to be asked
    // first.
    if (!hasError())
        return false;
    // An HTTP status proves that a server answered: a refused connection has status 0 and counts,
    // a 404 does not. HTML pages and redirects count whatever their status, since the answer did
    // not come from the Host Server.
    return (m_Status.getHttpStatusCode() == 0 && m_Status.error() != QNetworkReply::NoError)
        || m_ProtocolError == eProtocolUnexpectedHTMLPage || m_ProtocolError == eProtocolRedirected;
}

bool ATransfer::isResourceNotFound() const
{
    // Reads the raw outcome without asking hasError(): for a log page answered with 404 this is
    // true while hasError() is false.
    return m_Status.error() == QNetworkReply::ContentNotFoundError || m_ErrorCode == eHostServerErrorS3AccessFailed
        || m_ErrorCode == eHostServerErrorFileNotFound;
}

bool ATransfer::isWrongMd5() const
{
    return m_ErrorCode == eHostServerErrorChecksumFailedOnMD5 || m_ErrorCode == eHostServerErrorChecksumFailedOnPost;
}

bool ATransfer::isDepotLimitExceeded() const
{
    // For a legacy result the flag counts only on a blob upload without code or protocol error; a
    // network error is not considered. hasError() is true for the same result, because a set flag
    // fails a legacy upload.
    const bool cleanUpload
        = m_Job == ePutBlob && m_ErrorCode == eHostServerErrorNoError && m_ProtocolError == eProtocolNoError;
    return (m_IsKMPv3Result || cleanUpload) && getStatusFlags().testFlag(OutOfDiskSpace);
}

bool ATransfer::operator==(const ATransfer &other) const
{
    // The KMPv3 mark and the verify details are not compared either. Two equal results can
    // therefore differ in hasError(): with only a flag set, a legacy statistics result fails and a
    // KMPv3 one does not.
    return hasStatusFlags() == other.hasStatusFlags() && getStatusFlags() == other.getStatusFlags()
        && m_ErrorCode == other.m_ErrorCode && m_Text == other.m_Text && m_ProtocolError == other.m_ProtocolError
        && m_Status.error() == other.m_Status.error()
        && m_Status.getHttpStatusCode() == other.m_Status.getHttpStatusCode()
        && m_Status.getMethod() == other.m_Status.getMethod() && m_Job == other.m_Job;
}

// ---- Messages ---------------------------------------------------------------------

ATransfer::PhraseIDAndText ATransfer::hostServerErrorCodeToPhraseID(HostServerErrorCode code)
{
    // Stays in force for numbers without an enumerator, since the switch has no default branch;
    // they share the phrase of eHostServerErrorUnknownError.
    int id = 191;
    switch (code) {
    case eHostServerErrorNoError:
    case eHostServerErrorPutVerifyTimeout:
    case eHostServerErrorRedirectedToS3:
        // 0 means "no message", not "no error": hasError() still counts the two other codes as
        // failures of an upload, but toString() is empty for them.
        id = 0;
        break;
    case eHostServerErrorFileOrDirNotFound: id = 171; break;
    case eHostServerErrorChecksumFailedOnMD5: id = 161; break;
    case eHostServerErrorChecksumFailedOnPost: id = 162; break;
    case eHostServerErrorS3AccessFailed: id = 184; break;
    case eHostServerErrorServerPanic: id = 186; break;
    case eHostServerErrorNetworkError: id = 175; break;
    case eHostServerErrorUnknownHTTPMethod: id = 192; break;
    case eHostServerErrorBadHTTPHeader:
    case eHostServerErrorBadHTTPHeader2:
        id = 160;
        break;
    case eHostServerErrorReceiveTimeout: id = 181; break;
    case eHostServerErrorCommServiceNotAvailable: id = 165; break;
    case eHostServerErrorRepositoryNotFound: id = 182; break;
    case eHostServerErrorPasswordIncorrect: id = 180; break;
    case eHostServerErrorNoHostAvailable: id = 176; break;
    case eHostServerErrorDeviceNotFound: id = 168; break;
    case eHostServerErrorClientUpgradeRequired: id = 164; break;
    case eHostServerErrorUnknownUser: id = 193; break;
    case eHostServerErrorInsifficientPrivileges: id = 172; break;
    case eHostServerErrorRepositoryDisabled: id = 173; break;
    case eHostServerErrorSpaceDoesNotExist: id = 189; break;
    case eHostServerErrorNoSpaceSpecified: id = 177; break;
    case eHostServerErrorAccessDenied: id = 159; break;
    case eHostServerErrorSpaceDisabled: id = 188; break;
    case eHostServerErrorRequestURLIncorrect: id = 183; break;
    case eHostServerErrorFileNotFound: id = 170; break;
    case eHostServerErrorSizeLimitExceeeded: id = 187; break;
    case eHostServerErrorClientRecoveryRequired: id = 163; break;
    case eHostServerErrorTimeLapse: id = 194; break;
    case eHostServerErrorFeatureDisabled: id = 195; break;
    case eHostServerErrorDecFailedDueToUnknownVer: id = 167; break;
    case eHostServerErrorEncryptedMessageTooShort: id = 169; break;
    case eHostServerErrorTooFewBytesWritten: id = 190; break;
    case eHostServerErrorAESDecryptionFailed: id = 157; break;
    case eHostServerErrorAESKeyLengthIncorrect: id = 158; break;
    case eHostServerErrorOutOfMemoryDuringCryption: id = 178; break;
    case eHostServerErrorOutOfMemoryWhileParsingXML: id = 179; break;
    case eHostServerErrorInvalidUtf8: id = 174; break;
    case eHostServerErrorUnknownError: id = 191; break;
    }
    return PhraseIDAndText(id, QString());
}

ATransfer::PhraseIDAndText ATransfer::hostServerStatusToPhraseID(HostServerStatus flags, bool *disabled)
{
    if (disabled)
        *disabled = false;
    // Pairs in order of importance; the first bit of a pair wins.
    struct Pair {
        HostServerStatusFlag first;
        int firstPhrase;
        HostServerStatusFlag second;
        int secondPhrase;
        bool disables;
    };
    // The row order decides the phrase: OutOfDiskSpace with SpaceDisabledByOwner gives 202, as the
    // third row is met before the fifth. OutOfPhysicalDiskSpace has no partner and fills both
    // halves of its row. A new row needs nonzero phrases, because the loop reads 0 as "no match".
    static const Pair pairs[] = {
        {SpaceDeletedOnServer, 206, RestoreRequired, 205, false},
        {OutOfPhysicalDiskSpace, 201, OutOfPhysicalDiskSpace, 201, false},
        {OutOfDiskSpace, 202, TrafficLimitReached, 203, false},
        {SpaceHostMissing, 200, RestoreInProgress, 204, false},
        {SpaceDisabledByOwner, 196, SpaceDisabledByProvider, 197, true},
        {SpaceDisabledForMaintenance, 198, SpaceDisabled, 199, true},
    };
    for (const Pair &pair : pairs) {
        int phrase = 0;
        if (flags.testFlag(pair.first))
            phrase = pair.firstPhrase;
        else if (flags.testFlag(pair.second))
            phrase = pair.secondPhrase;
        if (phrase != 0) {
            // Tells about the row that supplied the phrase, not about the whole set:
            // SpaceDisabledByOwner alone gives 196 and true, together with OutOfDiskSpace 202 and
            // false.
            if (disabled)
                *disabled = pair.disables;
            return PhraseIDAndText(phrase, QString());
        }
    }
    // Reached for an empty set and for bits without a row, such as 0x80 alone. An empty set thus
    // gets phrase 191 too, which is why toPhraseID() checks for flags before it calls this.
    return PhraseIDAndText(191, QString());
}

QString ATransfer::hostServerErrorCodeToString(HostServerErrorCode code)
{
    const int id = hostServerErrorCodeToPhraseID(code).first;
    return id == 0 ? QString() : CPhrase(quint32(id)).toString();
}

QString ATransfer::hostServerStatusToString(HostServerStatus flags, bool *disabled)
{
    // Needs no test for 0, unlike the error code variant, because the flag lookup always yields a
    // phrase.
    return CPhrase(quint32(hostServerStatusToPhraseID(flags, disabled).first)).toString();
}

ATransfer::PhraseIDAndText ATransfer::toPhraseID() const
{
    // Flags win over the code: OutOfDiskSpace with code -25012 gives 202, not 159. A result that
    // is no failure can have a message too, as a Space delete answered with SpaceDeletedOnServer
    // gives 206.
    if (getStatusFlags() != HostServerStatus())
        return hostServerStatusToPhraseID(getStatusFlags());
    // A nonzero code ends the search even when its phrase ID is 0, so the network text below is
    // not used for eHostServerErrorPutVerifyTimeout.
    if (m_ErrorCode != eHostServerErrorNoError)
        return hostServerErrorCodeToPhraseID(m_ErrorCode);
    // The engine leaves a status's own phrase empty, which would leave a
    // network failure without any message; its error text is credential-free.
    if (!m_Status.errorString().isEmpty())
        return PhraseIDAndText(0, m_Status.errorString());
    // Also the end for a result with nothing but a protocol error; callers that want to report one
    // must look at getProtocolError().
    return PhraseIDAndText(0, QString());
}

QString ATransfer::toString() const
{
    const PhraseIDAndText phrase = toPhraseID();
    if (!phrase.second.isEmpty())
        return phrase.second;
    return phrase.first == 0 ? QString() : CPhrase(quint32(phrase.first)).toString();
}

QDebug operator<<(QDebug debug, const ATransfer &result)
{
    // Restores the caller's spacing and quoting on return, so the settings made next do not leak
    // into the rest of the log line.
    QDebugStateSaver saver(debug);
    debug.nospace().noquote();
    const CHTTPImpl::CStatus &status = result.getStatus();
    debug << "(" << status.getMethod() << "," << status.getHttpStatusCode();
    // A missing resource is an answer, not a failure of the network.
    if (status.error() != QNetworkReply::NoError && status.error() != QNetworkReply::ContentNotFoundError)
        debug << "," << enumToString<QNetworkReply>(status.error(), "NetworkError", false, false);
    if (result.hasStatusFlags()) {
        const ATransfer::HostServerStatus flags = result.getStatusFlags();
        // The restore details stand in for the whole set; other bits set beside RestoreRequired
        // are not printed.
        if (flags.testFlag(ATransfer::RestoreRequired)) {
            debug << ",Restore:" << result.getRestoreStatus().mRestoreID << "/"
                  << result.getRestoreStatus().mLogPosition;
        } else if (flags != ATransfer::HostServerStatus()) {
            // Not reflected: the set prints by its number.
            debug << "," << enumToString<ATransfer>(int(flags), "HostServerStatus", true, false);
        }
    }
    if (result.getErrorCode() != ATransfer::eHostServerErrorNoError)
        debug << "," << enumToString<ATransfer>(result.getErrorCode(), "HostServerErrorCode", false, false);
    if (result.getProtocolError() != ATransfer::eProtocolNoError)
        debug << "," << enumToString<ATransfer>(result.getProtocolError(), "ProtocolError", false, false);
    // With any other code the verify details keep their -1 defaults unless someone set them, so
    // they are printed for this one only.
    if (result.getErrorCode() == ATransfer::eHostServerErrorPutVerifyTimeout) {
        const ATransfer::CVerifyStatus &verify = result.getVerifyStatus();
        debug << ",CVerifyStatus(" << CStringHelper::bytesToTextRepresentation(verify.mFileLength, 0, 'f', 1) << ","
              << CStringHelper::bytesToTextRepresentation(verify.mMD5Offset, 0, 'f', 1) << ")";
    }
    debug << ")";
    return debug;
}
