#pragma once

#include <functional>

#include <QByteArray>
#include <QDateTime>
#include <QDebug>
#include <QFlags>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QString>
#include <QVariantMap>
#include <QtGlobal>

#include "misc/Optional.h"
#include "transfer/HTTPImpl.h"

class CKeyAES;

// The result of one server operation and the records that Host Server
// replies carry. What went wrong on each layer at once: the HTTP outcome,
// an error the protocol found itself, and the status flags, error code and
// text of the Host Server's reply, with the job that produced it and the
// restore and verify details some replies carry. Every protocol operation
// ends with one; hasError() decides, job by job, what counts as a failure,
// and toPhraseID()/toString() give the user's message. The two parsers turn
// what a Host Server answered (an XML status document, a KMPv3 JSON map)
// into a result. A plain value registered as the meta type "ATransfer", so
// it travels through queued signals; any thread.
class ATransfer
{
    Q_GADGET

public:
    enum HostServerErrorCode : qint32 {
        eHostServerErrorNoError = 0,
        eHostServerErrorFileOrDirNotFound = 2,
        eHostServerErrorUnknownError = -1,
        eHostServerErrorChecksumFailedOnMD5 = -2,
        eHostServerErrorChecksumFailedOnPost = -3,
        eHostServerErrorS3AccessFailed = -4,
        eHostServerErrorServerPanic = -5,
        eHostServerErrorPutVerifyTimeout = -6,
        eHostServerErrorNetworkError = -2000,
        eHostServerErrorUnknownHTTPMethod = -14006,
        eHostServerErrorBadHTTPHeader = -14014,
        eHostServerErrorBadHTTPHeader2 = -24814,
        eHostServerErrorReceiveTimeout = -14020,
        eHostServerErrorCommServiceNotAvailable = -22000,
        eHostServerErrorRepositoryNotFound = -24950,
        eHostServerErrorPasswordIncorrect = -24952,
        eHostServerErrorNoHostAvailable = -24953,
        eHostServerErrorDeviceNotFound = -24954,
        eHostServerErrorClientUpgradeRequired = -24955,
        eHostServerErrorUnknownUser = -24956,
        eHostServerErrorInsifficientPrivileges = -24957,
        eHostServerErrorRepositoryDisabled = -24958,
        eHostServerErrorSpaceDoesNotExist = -25010,
        eHostServerErrorNoSpaceSpecified = -25011,
        eHostServerErrorAccessDenied = -25012,
        eHostServerErrorSpaceDisabled = -25013,
        eHostServerErrorRequestURLIncorrect = -25014,
        eHostServerErrorFileNotFound = -25015,
        eHostServerErrorSizeLimitExceeeded = -25016,
        eHostServerErrorClientRecoveryRequired = -25018,
        eHostServerErrorTimeLapse = -25019,
        eHostServerErrorRedirectedToS3 = -25020,
        eHostServerErrorFeatureDisabled = -25025,
        eHostServerErrorDecFailedDueToUnknownVer = -25101,
        eHostServerErrorEncryptedMessageTooShort = -25102,
        eHostServerErrorTooFewBytesWritten = -25103,
        eHostServerErrorAESDecryptionFailed = -25104,
        eHostServerErrorAESKeyLengthIncorrect = -25105,
        eHostServerErrorOutOfMemoryDuringCryption = -25106,
        eHostServerErrorOutOfMemoryWhileParsingXML = -25201,
        eHostServerErrorInvalidUtf8 = -25202,
    };
    Q_ENUM(HostServerErrorCode)

    enum ProtocolError {
        eProtocolNoError = 0,
        eProtocolJunkAtEndOfLog = 1,
        eProtocolWritingDestination = 2,
        eProtocolReadingSource = 3,
        eProtocolUnexpectedHTMLPage = 4,
        eProtocolNoData = 5,
        eProtocolRedirected = 6,
        eProtocolAuthenticationError = 7,
    };
    Q_ENUM(ProtocolError)

    enum Job {
        eNoJob = 0,
        eStatistic = 1,
        eGetLog = 2,
        ePutLog = 3,
        eGetBlob = 4,
        ePutBlob = 5,
        eCreateSpace = 6,
        eDeleteSpace = 7,
        eDeleteBlob = 8,
        ePutPublic = 9,
        eSetPublicMeta = 10,
        eDeletePublic = 11,
        ePubUrl = 12,
        eAddMeta = 13,
        ePutMeta = 14,
        eNewMeta = 15,
        eDelMeta = 16,
        eGetMeta = 17,
        eOptMeta = 18,
        eListSnap = 19,
        eRestSnap = 20,
        eModiSnap = 21,
        eNewSnap = 22,
        eDelSnap = 23,
        eInitClup = 24,
        eCompClup = 25,
        eListChng = 26,
    };
    Q_ENUM(Job)

    // The status bits a Host Server sends; no reflected keys, so a set
    // prints by its number. Bits without a name (0x80: the Space is
    // read-only on the server) travel through unchanged.
    enum HostServerStatusFlag {
        SpaceDisabledForMaintenance = 0x1,
        SpaceDisabledByOwner = 0x2,
        SpaceDeletedOnServer = 0x4,
        OutOfPhysicalDiskSpace = 0x8,
        OutOfDiskSpace = 0x10,
        TrafficLimitReached = 0x20,
        SpaceDisabled = 0x40,
        SpaceDisabledByProvider = 0x100,
        RestoreRequired = 0x200,
        SpaceHostMissing = 0x400,
        RestoreInProgress = 0x1000,
    };
    Q_DECLARE_FLAGS(HostServerStatus, HostServerStatusFlag)

    // A phrase as results hand it on: the phrase ID for the kernel
    // translator and a ready text that, when not empty, stands in its place
    // (the HTTP layer's own error text).
    using PhraseIDAndText = QPair<int, QString>;

    // One point-in-time snapshot of a Space as a KMPv3 host lists it. A
    // plain value; any thread.
    class CSpacePITSnapshotData
    {
    public:
        // The record of a reply map. Times are milliseconds since 1970 on
        // the wire; a missing "ctim" or "mtim" gives the start of 1970, a
        // missing or unusable "snid" or "flag" 0, a missing "dels" -1.
        static CSpacePITSnapshotData fromVariantMap(const QVariantMap &map);

        // The snapshot's ID ("snid").
        quint64 mSnapshotID = 0;
        // When it was created and last changed ("ctim", "mtim").
        QDateTime mCreated;
        QDateTime mModified;
        // The log positions of the messages and of the snapshot messages
        // ("logp", "slogp").
        QString mLogPosition;
        QString mSnapshotLogPosition;
        // "flag": 0x1 when a user created it.
        quint32 mFlags = 0;
        // "dels": its size in bytes; -1 when not reported.
        qint64 mSize = -1;
    };

    // One space meta record as a KMPv3 host lists it: its data is the
    // record's XML encrypted with the Space key. A plain value; any thread.
    class CSpaceMetaData
    {
    public:
        // The record of a reply map: "data" is Base64 text; times are
        // milliseconds since 1970 on the wire.
        static CSpaceMetaData fromVariantMap(const QVariantMap &map);

        // The data decrypted with the Space key, `check` being polled during
        // the decryption; empty (logged) when the key or the data is empty or
        // the data does not decrypt.
        QByteArray decryptedData(std::function<bool()> check, const CKeyAES &key) const;

        // The server's ID of the record ("mid").
        qint64 mMetaID = 0;
        // The record's global ID ("gid").
        QString mGid;
        // When the server created and last changed the record ("ctim",
        // "mtim"). A reply without "ctim" leaves mCreated null; one without
        // "mtim" gives the start of 1970.
        QDateTime mCreated;
        QDateTime mModified;
        // The encrypted record ("data").
        QByteArray mData;
        // The record's kind ("mtyp"), a CKMPv3SpaceMeta::KMPv3MetaType.
        qint32 mType = 0;
    };

    // One administrative change a KMPv3 host recorded for a Space (a
    // changed meta option, a snapshot restored, changed or deleted, a blob
    // clean-up, the Space deleted or undeleted), as "listchng" lists it. A
    // plain value; any thread.
    class CSpaceChangesData
    {
    public:
        // The record of a reply map; a missing "chid" gives 0, a missing
        // "chng" an empty map.
        static CSpaceChangesData fromVariantMap(const QVariantMap &map);

        // The record's increasing ID ("chid").
        quint64 mChid = 0;
        // The kind of change ("what"), e.g. "meta-options".
        QString mWhat;
        // When it happened ("when", milliseconds since 1970 on the wire).
        QDateTime mWhen;
        QString mDist;
        // The member who made it (registration name, may be empty) and that
        // member's e-mail; the server administrator when no member did.
        QString mUser;
        QString mEmail;
        QString mAdmin;
        // The details ("chng"); their key "type" names the detail kind.
        QVariantMap mChng;
    };

    // The restore details a server sends: the restore ID (0 = none), the
    // log position the client must go back to and, from a KMPv3 host, the
    // point-in-time snapshot to restore from.
    class CRestoreStatus
    {
    public:
        quint64 mRestoreID = 0;
        QString mLogPosition;
        bool mHasSnapshot = false;
        CSpacePITSnapshotData mSnapshot;
    };

    // Where an interrupted upload stands on the server: the offset up to
    // which it checked the MD5 and the length it holds. Both -1 unless the
    // reply had the code eHostServerErrorPutVerifyTimeout.
    class CVerifyStatus
    {
    public:
        qint64 mMD5Offset = -1;
        qint64 mFileLength = -1;
    };

    // A successful result without job.
    ATransfer() = default;
    // Stores every argument; an HTTP status of 300 to 399 turns the protocol
    // error into eProtocolRedirected.
    ATransfer(bool kmpv3, Job job, bool hasStatusFlags, HostServerStatus statusFlags, HostServerErrorCode code,
        const QString &text, ProtocolError protocolError, const CHTTPImpl::CStatus &status,
        const CRestoreStatus &restoreStatus);
    // The same without restore details.
    ATransfer(bool kmpv3, Job job, bool hasStatusFlags, HostServerStatus statusFlags, HostServerErrorCode code,
        const QString &text, ProtocolError protocolError, const CHTTPImpl::CStatus &status);

    static ATransfer makeNoError(bool kmpv3, Job job, int httpStatus);
    static ATransfer makeNetworkError(bool kmpv3, Job job, const CHTTPImpl::CStatus &status);
    static ATransfer makeProtocolError(bool kmpv3, Job job, ProtocolError error, const CHTTPImpl::CStatus &status);
    static ATransfer makeHostServerError(
        bool kmpv3, Job job, HostServerErrorCode code, const QString &text, const CHTTPImpl::CStatus &status);

    bool isKMPv3Result() const { return m_IsKMPv3Result; }
    Job getJob() const { return m_Job; }
    // The request layers run a job on requests that know none.
    void setJob(Job job) { m_Job = job; }
    bool hasStatusFlags() const { return m_StatusFlags.isSet(); }
    // Empty when the reply had none.
    HostServerStatus getStatusFlags() const { return m_StatusFlags.valueOr(HostServerStatus()); }
    HostServerErrorCode getErrorCode() const { return m_ErrorCode; }
    QString getText() const { return m_Text; }
    ProtocolError getProtocolError() const { return m_ProtocolError; }
    // The protocols put the outcome of reading a fetched log here.
    void setProtocolError(ProtocolError error) { m_ProtocolError = error; }
    const CHTTPImpl::CStatus &getStatus() const { return m_Status; }
    const CRestoreStatus &getRestoreStatus() const { return m_RestoreStatus; }
    const CVerifyStatus &getVerifyStatus() const { return m_VerifyStatus; }
    void setVerifyStatus(const CVerifyStatus &verifyStatus) { m_VerifyStatus = verifyStatus; }

    // A Host Server reply: the XML status document of a legacy request.
    // Redirects, non-text content, HTML pages and anything that is not
    // such a document give a result decided by `status` alone; an HTML
    // page becomes eProtocolUnexpectedHTMLPage unless `htmlIsNetworkError`.
    // `contentType` is the reply's Content-Type header. The job is eNoJob:
    // the caller sets the one it ran.
    static ATransfer parseHostServerReply(
        const QByteArray &reply, const CHTTPImpl::CStatus &status, const QString &contentType, bool htmlIsNetworkError);
    // A decoded KMPv3 JSON reply ("stat", "err", "msg", "rid", "rpos",
    // "rson"); a KMPv3 result of no job. No shape check: an empty map gives
    // a result without flags or code.
    static ATransfer parseJsonReply(const QVariantMap &reply, const CHTTPImpl::CStatus &status);

    // Whether the result is a failure of its job.
    bool hasError() const;
    // The server no longer holds the log from the requested position.
    bool isClientRecoveryRequired() const { return m_ErrorCode == eHostServerErrorClientRecoveryRequired; }
    // The resource is not on the server: HTTP "not found", or the codes of
    // a failed S3 access and of a missing file.
    bool isResourceNotFound() const;
    // The server rejected the data's MD5 (upload or posted message).
    bool isWrongMd5() const;
    // The depot is full: OutOfDiskSpace among the flags of a KMPv3 result,
    // or of an otherwise clean blob upload.
    bool isDepotLimitExceeded() const;
    // A failure of the network itself: no HTTP status with a network error,
    // an unexpected HTML page or a redirect.
    bool isNetworkError() const;
    // Flags, code, text, protocol error, network error, HTTP status, method
    // and job; not the restore details.
    bool operator==(const ATransfer &other) const;
    bool operator!=(const ATransfer &other) const { return !(*this == other); }

    // The phrase of the result: its status flags, else its error code, else
    // the HTTP outcome's own phrase when it has an error text; id 0 with an
    // empty text for no message.
    PhraseIDAndText toPhraseID() const;
    // The user text of toPhraseID(): its own text when it has one, else the
    // translated phrase; empty for none.
    QString toString() const;
    // Empty for codes without a message.
    static QString hostServerErrorCodeToString(HostServerErrorCode code);
    // The text of the most important flag; `disabled` (when given) tells
    // whether the flags mean that the Space is disabled.
    static QString hostServerStatusToString(HostServerStatus flags, bool *disabled = nullptr);
    // Phrase ID 0 for codes without a message; the text is always empty.
    static PhraseIDAndText hostServerErrorCodeToPhraseID(HostServerErrorCode code);
    static PhraseIDAndText hostServerStatusToPhraseID(HostServerStatus flags, bool *disabled = nullptr);

private:
    bool m_IsKMPv3Result = false;
    COptional<HostServerStatus> m_StatusFlags;
    HostServerErrorCode m_ErrorCode = eHostServerErrorNoError;
    QString m_Text;
    ProtocolError m_ProtocolError = eProtocolNoError;
    CHTTPImpl::CStatus m_Status;
    Job m_Job = eNoJob;
    CRestoreStatus m_RestoreStatus;
    CVerifyStatus m_VerifyStatus;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(ATransfer::HostServerStatus)
Q_DECLARE_METATYPE(ATransfer)
Q_DECLARE_METATYPE(ATransfer::HostServerStatus)
Q_DECLARE_METATYPE(ATransfer::CSpaceMetaData)
Q_DECLARE_METATYPE(ATransfer::CSpaceChangesData)
Q_DECLARE_METATYPE(ATransfer::CSpacePITSnapshotData)

// "(method,HTTP status[,network error][,flags or restore][,code][,protocol
// error][,CVerifyStatus(file length,MD5 offset)])", enums in their
// "Class::Enum (key)" form, a status set by number:
//   (PUT,200,ATransfer::HostServerErrorCode (eHostServerErrorFileNotFound))
QDebug operator<<(QDebug debug, const ATransfer &result);
