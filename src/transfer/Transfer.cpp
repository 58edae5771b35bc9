#include "transfer/Transfer.h"

#include <QMetaEnum>

#include "cryptography/KeyAES.h"
#include "cryptography/SAESWrapper.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Phrase.h"

QByteArray ATransfer::CSpaceMetaData::decryptedData(std::function<bool()> check, const CKeyAES &key) const
{
    if (key.isEmpty() || mData.isEmpty()) {
        kmPrintAssert("!key.isEmpty() && !mData.isEmpty()", __FILE__, __LINE__, nullptr);
        return QByteArray();
    }
    QByteArray plain;
    if (CSAESWrapper::decryptWithKey(std::move(check), mData, key, &plain))
        return plain;
    // Only the first bytes: enough to tell records apart, nothing of the content.
    const QByteArray hex = mData.isEmpty() ? QByteArray("-") : mData.left(20).toHex();
    KM_CRITICAL << "Unable to decrypt meta data" << mGid << "size:" << mData.size()
                << "hex:" << hex.constData() << "time:" << mModified.toString(Qt::ISODate)
                << "type" << mType;
    return QByteArray();
}

// ---- Results ----------------------------------------------------------------------

ATransfer::ATransfer(bool kmpv3, Job job, bool hasStatusFlags, HostServerStatus statusFlags,
    HostServerErrorCode code, const QString &text, ProtocolError protocolError, const CHTTPImpl::CStatus &status,
    const CRestoreStatus &restoreStatus)
    : m_IsKMPv3Result(kmpv3)
    , m_HasStatusFlags(hasStatusFlags)
    , m_StatusFlags(hasStatusFlags ? statusFlags : HostServerStatus())
    , m_ErrorCode(code)
    , m_Text(text)
    , m_ProtocolError(protocolError)
    , m_Status(status)
    , m_Job(job)
    , m_RestoreStatus(restoreStatus)
{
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
    const bool flagsSet = m_HasStatusFlags && m_StatusFlags != HostServerStatus();
    if (m_IsKMPv3Result)
        return m_ErrorCode != 0 || m_ProtocolError != eProtocolNoError || network != QNetworkReply::NoError;

    if (m_Job == eGetLog && m_Status.getMethod() == QLatin1String("GET")) {
        // A missing log page or no data ends a log fetch without error.
        if (m_ErrorCode != 0 || flagsSet)
            return true;
        if (m_ProtocolError != eProtocolNoError && m_ProtocolError != eProtocolNoData)
            return true;
        return network != QNetworkReply::NoError && network != QNetworkReply::ContentNotFoundError;
    }
    if (m_Job == eDeleteSpace) {
        if (m_HasStatusFlags && (m_StatusFlags & HostServerStatus(SpaceDeletedOnServer | SpaceHostMissing)))
            return false;
        if (m_ErrorCode == eHostServerErrorSpaceDoesNotExist)
            return false;
        if (m_ErrorCode != 0 || m_ProtocolError != eProtocolNoError)
            return true;
        return network != QNetworkReply::NoError && network != QNetworkReply::ContentNotFoundError
            && network != QNetworkReply::UnknownContentError && network != QNetworkReply::ProtocolUnknownError;
    }
    if (m_Job == eDeleteBlob || m_Job == eDeletePublic) {
        if (flagsSet || m_ProtocolError != eProtocolNoError)
            return true;
        if (network == QNetworkReply::NoError || network == QNetworkReply::ContentNotFoundError)
            return false;
        return m_ErrorCode != eHostServerErrorS3AccessFailed;
    }
    if (m_ErrorCode != 0 || flagsSet)
        return true;
    if (m_ProtocolError != eProtocolNoError && m_ProtocolError != eProtocolNoData)
        return true;
    return network != QNetworkReply::NoError;
}

bool ATransfer::isNetworkError() const
{
    if (!hasError())
        return false;
    return (m_Status.getHttpStatusCode() == 0 && m_Status.error() != QNetworkReply::NoError)
        || m_ProtocolError == eProtocolUnexpectedHTMLPage || m_ProtocolError == eProtocolRedirected;
}

bool ATransfer::operator==(const ATransfer &other) const
{
    return m_HasStatusFlags == other.m_HasStatusFlags && m_StatusFlags == other.m_StatusFlags
        && m_ErrorCode == other.m_ErrorCode && m_Text == other.m_Text && m_ProtocolError == other.m_ProtocolError
        && m_Status.error() == other.m_Status.error()
        && m_Status.getHttpStatusCode() == other.m_Status.getHttpStatusCode()
        && m_Status.getMethod() == other.m_Status.getMethod() && m_Job == other.m_Job;
}

// ---- Messages ---------------------------------------------------------------------

quint32 ATransfer::hostServerErrorCodeToPhraseID(HostServerErrorCode code)
{
    switch (code) {
    case eHostServerErrorNoError:
    case eHostServerErrorPutVerifyTimeout:
    case eHostServerErrorRedirectedToS3:
        return 0;
    case eHostServerErrorFileOrDirNotFound: return 171;
    case eHostServerErrorChecksumFailedOnMD5: return 161;
    case eHostServerErrorChecksumFailedOnPost: return 162;
    case eHostServerErrorS3AccessFailed: return 184;
    case eHostServerErrorServerPanic: return 186;
    case eHostServerErrorNetworkError: return 175;
    case eHostServerErrorUnknownHTTPMethod: return 192;
    case eHostServerErrorBadHTTPHeader:
    case eHostServerErrorBadHTTPHeader2:
        return 160;
    case eHostServerErrorReceiveTimeout: return 181;
    case eHostServerErrorCommServiceNotAvailable: return 165;
    case eHostServerErrorRepositoryNotFound: return 182;
    case eHostServerErrorPasswordIncorrect: return 180;
    case eHostServerErrorNoHostAvailable: return 176;
    case eHostServerErrorDeviceNotFound: return 168;
    case eHostServerErrorClientUpgradeRequired: return 164;
    case eHostServerErrorUnknownUser: return 193;
    case eHostServerErrorInsifficientPrivileges: return 172;
    case eHostServerErrorRepositoryDisabled: return 173;
    case eHostServerErrorSpaceDoesNotExist: return 189;
    case eHostServerErrorNoSpaceSpecified: return 177;
    case eHostServerErrorAccessDenied: return 159;
    case eHostServerErrorSpaceDisabled: return 188;
    case eHostServerErrorRequestURLIncorrect: return 183;
    case eHostServerErrorFileNotFound: return 170;
    case eHostServerErrorSizeLimitExceeeded: return 187;
    case eHostServerErrorClientRecoveryRequired: return 163;
    case eHostServerErrorTimeLapse: return 194;
    case eHostServerErrorFeatureDisabled: return 195;
    case eHostServerErrorDecFailedDueToUnknownVer: return 167;
    case eHostServerErrorEncryptedMessageTooShort: return 169;
    case eHostServerErrorTooFewBytesWritten: return 190;
    case eHostServerErrorAESDecryptionFailed: return 157;
    case eHostServerErrorAESKeyLengthIncorrect: return 158;
    case eHostServerErrorOutOfMemoryDuringCryption: return 178;
    case eHostServerErrorOutOfMemoryWhileParsingXML: return 179;
    case eHostServerErrorInvalidUtf8: return 174;
    default: return 191;
    }
}

quint32 ATransfer::hostServerStatusToPhraseID(HostServerStatus flags, bool *disabled)
{
    if (disabled)
        *disabled = false;
    // Pairs in order of importance; the first bit of a pair wins.
    struct Pair {
        HostServerStatusFlag first;
        quint32 firstPhrase;
        HostServerStatusFlag second;
        quint32 secondPhrase;
        bool disables;
    };
    static const Pair pairs[] = {
        {SpaceDeletedOnServer, 206, RestoreRequired, 205, false},
        {OutOfPhysicalDiskSpace, 201, OutOfPhysicalDiskSpace, 201, false},
        {OutOfDiskSpace, 202, TrafficLimitReached, 203, false},
        {SpaceHostMissing, 200, RestoreInProgress, 204, false},
        {SpaceDisabledByOwner, 196, SpaceDisabledByProvider, 197, true},
        {SpaceDisabledForMaintenance, 198, SpaceDisabled, 199, true},
    };
    for (const Pair &pair : pairs) {
        quint32 phrase = 0;
        if (flags.testFlag(pair.first))
            phrase = pair.firstPhrase;
        else if (flags.testFlag(pair.second))
            phrase = pair.secondPhrase;
        if (phrase != 0) {
            if (disabled)
                *disabled = pair.disables;
            return phrase;
        }
    }
    return 191;
}

QString ATransfer::hostServerErrorCodeToString(HostServerErrorCode code)
{
    const quint32 id = hostServerErrorCodeToPhraseID(code);
    return id == 0 ? QString() : CPhrase(id).toString();
}

QString ATransfer::hostServerStatusToString(HostServerStatus flags, bool *disabled)
{
    return CPhrase(hostServerStatusToPhraseID(flags, disabled)).toString();
}

QString ATransfer::toString() const
{
    if (m_HasStatusFlags && m_StatusFlags != HostServerStatus())
        return hostServerStatusToString(m_StatusFlags);
    if (m_ErrorCode != 0)
        return hostServerErrorCodeToString(m_ErrorCode);
    return m_Status.errorString();
}

namespace {
template<typename T>
QString transferEnumKey(T value)
{
    const QMetaEnum meta = QMetaEnum::fromType<T>();
    const char *key = meta.valueToKey(int(value));
    return key ? QString::fromLatin1(key) : QString::number(int(value));
}
} // namespace

QDebug operator<<(QDebug debug, const ATransfer &result)
{
    QDebugStateSaver saver(debug);
    debug.nospace().noquote();
    const CHTTPImpl::CStatus &status = result.getStatus();
    debug << "(" << status.getMethod() << "," << status.getHttpStatusCode();
    if (status.error() != QNetworkReply::NoError && status.error() != QNetworkReply::ContentNotFoundError)
        debug << "," << transferEnumKey(status.error());
    if (result.hasStatusFlags()) {
        if (result.getStatusFlags().testFlag(ATransfer::RestoreRequired))
            debug << ",Restore:" << result.getRestoreStatus().mRestoreID << "/"
                  << result.getRestoreStatus().mLogPosition;
        else if (result.getStatusFlags() != ATransfer::HostServerStatus())
            debug << ",ATransfer::HostServerStatus (" << int(result.getStatusFlags()) << ")";
    }
    if (result.getErrorCode() != 0)
        debug << "," << transferEnumKey(result.getErrorCode());
    if (result.getProtocolError() != ATransfer::eProtocolNoError)
        debug << "," << transferEnumKey(result.getProtocolError());
    debug << ")";
    return debug;
}
