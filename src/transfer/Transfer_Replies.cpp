#include "transfer/Transfer.h"

#include <cmath>

#include "IniFile/XMLReader.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SAESWrapper.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Util.h"
#include "misc/VariantHelper.h"

namespace {

// A number of a reply map as a signed 64-bit value; *ok false when the key
// is missing, null or holds no number. JSON numbers arrive as integers, or
// as a double for fractions, exponents and integers beyond 64 bits: a double
// counts only when it is finite and fits, and is truncated toward zero.
qint64 transferMapInt64(const QVariantMap &map, const QString &key, bool *ok)
{
    const QVariant value = map.value(key);
    if (value.type() == QVariant::Double) {
        const double number = value.toDouble();
        // 2^63 is exact as a double; everything below it converts.
        *ok = std::isfinite(number) && number >= -9223372036854775808.0 && number < 9223372036854775808.0;
        return *ok ? qint64(number) : 0;
    }
    return CVariantHelper::mapValueAs<qint64>(map, key, ok, true, false);
}

// The same as an unsigned 64-bit value; a negative double is no number.
quint64 transferMapUInt64(const QVariantMap &map, const QString &key, bool *ok)
{
    const QVariant value = map.value(key);
    if (value.type() == QVariant::Double) {
        const double number = value.toDouble();
        *ok = std::isfinite(number) && number >= 0.0 && number < 18446744073709551616.0;
        return *ok ? quint64(number) : 0;
    }
    return CVariantHelper::mapValueAs<quint64>(map, key, ok, true, false);
}

// The low 32 bits, as the server's status sets and codes are 32-bit.
qint32 transferTruncate32(qint64 value)
{
    return qint32(quint32(quint64(value) & 0xFFFFFFFFu));
}

QString transferMapText(const QVariantMap &map, const QString &key)
{
    bool ok = false;
    return CVariantHelper::mapValueAs<QString>(map, key, &ok, true, false);
}

// Reply times are milliseconds since 1970; a missing one gives the start of
// 1970.
QDateTime transferMapTime(const QVariantMap &map, const QString &key)
{
    bool ok = false;
    return QDateTime::fromMSecsSinceEpoch(transferMapInt64(map, key, &ok), Qt::UTC);
}

// How far into a reply an HTML page is looked for: error pages of proxies
// and web servers start with their markup.
constexpr int kTransferHtmlProbeBytes = 1024;

bool transferLooksLikeHtml(const QByteArray &reply)
{
    const QByteArray head = reply.left(kTransferHtmlProbeBytes);
    static const char *const markers[] = {"<html", "<HTML", "<body", "<BODY", "<!DOCTYPE"};
    for (const char *marker : markers) {
        if (head.contains(marker))
            return true;
    }
    return false;
}

} // namespace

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

ATransfer::CSpaceMetaData ATransfer::CSpaceMetaData::fromVariantMap(const QVariantMap &map)
{
    CSpaceMetaData record;
    bool ok = false;
    record.mMetaID = transferMapInt64(map, QStringLiteral("mid"), &ok);
    record.mGid = transferMapText(map, QStringLiteral("gid"));
    if (map.contains(QStringLiteral("ctim")))
        record.mCreated = transferMapTime(map, QStringLiteral("ctim"));
    record.mModified = transferMapTime(map, QStringLiteral("mtim"));
    record.mData = CUtil::fromBase64(transferMapText(map, QStringLiteral("data")));
    record.mType = transferTruncate32(transferMapInt64(map, QStringLiteral("mtyp"), &ok));
    return record;
}

ATransfer::CSpacePITSnapshotData ATransfer::CSpacePITSnapshotData::fromVariantMap(const QVariantMap &map)
{
    CSpacePITSnapshotData record;
    bool ok = false;
    const quint64 id = transferMapUInt64(map, QStringLiteral("snid"), &ok);
    record.mSnapshotID = ok ? id : 0;
    record.mCreated = transferMapTime(map, QStringLiteral("ctim"));
    record.mModified = transferMapTime(map, QStringLiteral("mtim"));
    record.mLogPosition = transferMapText(map, QStringLiteral("logp"));
    record.mSnapshotLogPosition = transferMapText(map, QStringLiteral("slogp"));
    const qint64 flags = transferMapInt64(map, QStringLiteral("flag"), &ok);
    record.mFlags = ok ? quint32(transferTruncate32(flags)) : 0;
    if (map.contains(QStringLiteral("dels")))
        record.mSize = transferMapInt64(map, QStringLiteral("dels"), &ok);
    return record;
}

ATransfer::CSpaceChangesData ATransfer::CSpaceChangesData::fromVariantMap(const QVariantMap &map)
{
    CSpaceChangesData record;
    bool ok = false;
    const quint64 id = transferMapUInt64(map, QStringLiteral("chid"), &ok);
    record.mChid = ok ? id : 0;
    record.mWhat = transferMapText(map, QStringLiteral("what"));
    record.mWhen = transferMapTime(map, QStringLiteral("when"));
    record.mDist = transferMapText(map, QStringLiteral("dist"));
    record.mUser = transferMapText(map, QStringLiteral("user"));
    record.mEmail = transferMapText(map, QStringLiteral("email"));
    record.mAdmin = transferMapText(map, QStringLiteral("admin"));
    record.mChng = map.value(QStringLiteral("chng")).toMap();
    return record;
}

// ---- Replies -------------------------------------------------------------------

ATransfer ATransfer::parseHostServerReply(
    const QByteArray &reply, const CHTTPImpl::CStatus &status, const QString &contentType, bool htmlIsNetworkError)
{
    // Only a Host Server's XML status document is read; everything else is
    // decided by the HTTP outcome alone.
    const ATransfer networkResult = makeNetworkError(false, eNoJob, status);
    const int httpStatus = status.getHttpStatusCode();
    if (httpStatus >= 300 && httpStatus <= 399)
        return networkResult;
    if (contentType == QLatin1String("application/octet-stream") || reply.contains('\0'))
        return networkResult;
    if (transferLooksLikeHtml(reply)) {
        if (htmlIsNetworkError)
            return networkResult;
        // Size only: proxy and portal pages echo request URLs with their
        // query items and session data.
        KM_LOG << "Received an HTML page instead of a Host Server reply." << "Size:" << reply.size()
               << "HTTP status:" << httpStatus;
        return makeProtocolError(false, eNoJob, eProtocolUnexpectedHTMLPage, status);
    }
    if (reply.left(5).toLower() != "<?xml")
        return networkResult;

    QByteArray document = reply;
    // Some servers lose the slash of the closing root tag after an error code.
    if (document.endsWith("<tessarovinde>"))
        document.replace("</errorcode><tessarovinde>", "</errorcode></tessarovinde>");
    CXMLReader xml;
    if (!xml.loadInXMLByByteArray(document)) {
        KM_CRITICAL << "unparsable XML" << "Size:" << reply.size();
        kmPrintAssert("xml.loadInXMLByByteArray(document)", __FILE__, __LINE__, "unparsable Host Server reply");
        return networkResult;
    }

    const QString statusText = xml.getStringValue(QStringLiteral("status"));
    const QString codeText = xml.getStringValue(QStringLiteral("errorcode"));
    const QString message = xml.getStringValue(QStringLiteral("message"));
    if (statusText.isEmpty() && codeText.isEmpty())
        return networkResult;
    // Flags count only beside an error code: a lone "status" carries neither.
    const bool hasFlags = !statusText.isEmpty() && !codeText.isEmpty();
    const HostServerStatus flags(hasFlags ? int(xml.getUIntValue(QStringLiteral("status"))) : 0);
    const HostServerErrorCode code
        = HostServerErrorCode(codeText.isEmpty() ? 0 : xml.getIntValue(QStringLiteral("errorcode")));

    CRestoreStatus restore;
    const bool restoreGiven = !xml.getStringValue(QStringLiteral("restoreid")).isEmpty()
        && !xml.getStringValue(QStringLiteral("logoffset")).isEmpty()
        && !xml.getStringValue(QStringLiteral("lastlog")).isEmpty();
    if (restoreGiven) {
        const quint64 restoreID = xml.getULongLongValue(QStringLiteral("restoreid"));
        const quint64 page = xml.getULongLongValue(QStringLiteral("lastlog"));
        const quint64 offset = xml.getULongLongValue(QStringLiteral("logoffset"));
        KM_LOG << "Restore required" << restoreID << page << "_" << offset;
        restore.mRestoreID = restoreID;
        restore.mLogPosition = QStringLiteral("%1_%2").arg(page).arg(offset);
    }

    ATransfer result(false, eNoJob, hasFlags, flags, code, message, eProtocolNoError, status, restore);
    if (code == eHostServerErrorPutVerifyTimeout) {
        CVerifyStatus verify;
        verify.mMD5Offset = qint64(xml.getULongLongValue(QStringLiteral("md5offset"), 0));
        verify.mFileLength = qint64(xml.getULongLongValue(QStringLiteral("filelength"), 0));
        result.setVerifyStatus(verify);
    }
    return result;
}

ATransfer ATransfer::parseJsonReply(const QVariantMap &reply, const CHTTPImpl::CStatus &status)
{
    const int httpStatus = status.getHttpStatusCode();
    if (httpStatus >= 300 && httpStatus <= 399)
        return makeNetworkError(true, eNoJob, status);

    bool ok = false;
    const bool hasFlags = reply.contains(QStringLiteral("stat"));
    const HostServerStatus flags(transferTruncate32(transferMapInt64(reply, QStringLiteral("stat"), &ok)));
    const HostServerErrorCode code
        = HostServerErrorCode(transferTruncate32(transferMapInt64(reply, QStringLiteral("err"), &ok)));
    const QString message = transferMapText(reply, QStringLiteral("msg"));

    CRestoreStatus restore;
    const quint64 restoreID = transferMapUInt64(reply, QStringLiteral("rid"), &ok);
    restore.mRestoreID = ok ? restoreID : 0;
    restore.mLogPosition = transferMapText(reply, QStringLiteral("rpos"));
    // Only a record is a snapshot: a null or a text would read as one made
    // at the start of 1970.
    const QVariant snapshot = reply.value(QStringLiteral("rson"));
    if (snapshot.type() == QVariant::Map || snapshot.type() == QVariant::Hash) {
        restore.mHasSnapshot = true;
        restore.mSnapshot = CSpacePITSnapshotData::fromVariantMap(snapshot.toMap());
    }
    return ATransfer(true, eNoJob, hasFlags, flags, code, message, eProtocolNoError, status, restore);
}
