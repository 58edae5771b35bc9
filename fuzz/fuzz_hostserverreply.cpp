// Host Server replies from outside: the XML status documents of legacy
// requests and the JSON maps of KMPv3 commands, with the records they carry.
// No crash; the guards hold (a redirect is never read, non-text content is
// never read, an HTML page never yields a code); and what a reply was read
// as, written again as a plain status document or JSON text, reads the same.
//
// The first byte picks the reply kind and the request's outcome, the rest is
// the reply.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include <QDateTime>
#include <QVariantList>
#include <QVariantMap>
#include <QVector>

#include "FuzzSupport.h"
#include "platform/qtjson/QtJson.h"
#include "transfer/Transfer.h"

namespace {

bool fuzzReplySameDetails(const ATransfer &a, const ATransfer &b)
{
    return a == b && a.getRestoreStatus().mRestoreID == b.getRestoreStatus().mRestoreID
        && a.getRestoreStatus().mLogPosition == b.getRestoreStatus().mLogPosition
        && a.getRestoreStatus().mHasSnapshot == b.getRestoreStatus().mHasSnapshot
        && a.getVerifyStatus().mMD5Offset == b.getVerifyStatus().mMD5Offset
        && a.getVerifyStatus().mFileLength == b.getVerifyStatus().mFileLength;
}

// Every character as a numeric reference, so that the text needs no escaping
// rule of its own. False for what has no reference in XML 1.0 (a lone
// surrogate, a control character, U+FFFE, U+FFFF), and for a text of blanks
// only, which a reader may drop as formatting.
bool fuzzReplyEscape(const QString &text, QByteArray *out)
{
    if (text.trimmed().isEmpty())
        return false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        uint code = c.unicode();
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(c, text.at(i + 1));
            ++i;
        } else if (c.isSurrogate()) {
            return false;
        }
        const bool xmlChar = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF)
            || (code >= 0xE000 && code <= 0xFFFD) || code >= 0x10000;
        if (!xmlChar)
            return false;
        *out += "&#" + QByteArray::number(code) + ";";
    }
    return true;
}

// The plain status document of what a reply was read as.
bool fuzzReplyWrite(const ATransfer &result, QByteArray *out)
{
    QByteArray xml = "<?xml version=\"1.0\"?><tessarovinde>";
    if (result.hasStatusFlags())
        xml += "<status>" + QByteArray::number(uint(result.getStatusFlags())) + "</status>";
    xml += "<errorcode>" + QByteArray::number(int(result.getErrorCode())) + "</errorcode>";
    if (!result.getText().isEmpty()) {
        xml += "<message>";
        if (!fuzzReplyEscape(result.getText(), &xml))
            return false;
        xml += "</message>";
    }
    const ATransfer::CRestoreStatus &restore = result.getRestoreStatus();
    if (!restore.mLogPosition.isEmpty()) {
        const int cut = restore.mLogPosition.indexOf(QLatin1Char('_'));
        xml += "<restoreid>" + QByteArray::number(restore.mRestoreID) + "</restoreid>";
        xml += "<lastlog>" + restore.mLogPosition.left(cut).toLatin1() + "</lastlog>";
        xml += "<logoffset>" + restore.mLogPosition.mid(cut + 1).toLatin1() + "</logoffset>";
    }
    if (result.getErrorCode() == ATransfer::eHostServerErrorPutVerifyTimeout) {
        xml += "<md5offset>" + QByteArray::number(quint64(result.getVerifyStatus().mMD5Offset)) + "</md5offset>";
        xml += "<filelength>" + QByteArray::number(quint64(result.getVerifyStatus().mFileLength)) + "</filelength>";
    }
    xml += "</tessarovinde>";
    *out = xml;
    return true;
}

bool fuzzReplyHasHtmlMarker(const QByteArray &reply)
{
    const QByteArray head = reply.left(1024);
    return head.contains("<html") || head.contains("<HTML") || head.contains("<body") || head.contains("<BODY")
        || head.contains("<!DOCTYPE");
}

void fuzzXmlReply(uint8_t options, const QByteArray &reply)
{
    static const int httpStatuses[] = {200, 0, 302, 404};
    const int http = httpStatuses[options & 3];
    const bool octetStream = (options & 4) != 0;
    const bool htmlIsNetworkError = (options & 8) != 0;
    const CHTTPImpl::CStatus status(
        http == 404 ? QNetworkReply::ContentNotFoundError : QNetworkReply::NoError, http, QStringLiteral("PUT"));
    const QString contentType = octetStream ? QStringLiteral("application/octet-stream") : QStringLiteral("text/xml");

    const ATransfer result = ATransfer::parseHostServerReply(reply, status, contentType, htmlIsNetworkError);
    const ATransfer networkResult = ATransfer::makeNetworkError(false, ATransfer::eNoJob, status);
    const QString detail = QString::fromLatin1(reply.left(256).toHex());
    kmFuzzCheck(!result.isKMPv3Result() && result.getJob() == ATransfer::eNoJob, "an XML result has no job",
        detail);
    if (http == 302) {
        kmFuzzCheck(fuzzReplySameDetails(result, networkResult), "a redirect is never read", detail);
        kmFuzzCheck(result.getProtocolError() == ATransfer::eProtocolRedirected, "a redirect shows", detail);
        return;
    }
    if (octetStream || reply.contains('\0')) {
        kmFuzzCheck(fuzzReplySameDetails(result, networkResult), "non-text content is never read", detail);
        return;
    }
    const bool read = result.hasStatusFlags() || result.getErrorCode() != ATransfer::eHostServerErrorNoError
        || !result.getText().isEmpty() || !result.getRestoreStatus().mLogPosition.isEmpty();
    if (fuzzReplyHasHtmlMarker(reply)) {
        kmFuzzCheck(!read, "an HTML page is never read", detail);
        kmFuzzCheck(result.getProtocolError()
                == (htmlIsNetworkError ? ATransfer::eProtocolNoError : ATransfer::eProtocolUnexpectedHTMLPage),
            "an HTML page shows as the flag asks", detail);
        return;
    }
    kmFuzzCheck(result.getProtocolError() == ATransfer::eProtocolNoError, "only pages and redirects are protocol errors",
        detail);
    if (read)
        kmFuzzCheck(reply.left(5).toLower() == "<?xml", "only XML is read", detail);
    kmFuzzCheck(result.getErrorCode() == ATransfer::eHostServerErrorPutVerifyTimeout
            || (result.getVerifyStatus().mMD5Offset == -1 && result.getVerifyStatus().mFileLength == -1),
        "verify details come only with their code", detail);

    QByteArray written;
    if (!fuzzReplyWrite(result, &written))
        return;
    const ATransfer again = ATransfer::parseHostServerReply(written, status, QStringLiteral("text/xml"), false);
    kmFuzzCheck(fuzzReplySameDetails(again, result), "a reply written again reads the same",
        QString::fromUtf8(written.left(512)));
}

void fuzzReplyRecords(const QVariantMap &map)
{
    const ATransfer::CSpaceMetaData meta = ATransfer::CSpaceMetaData::fromVariantMap(map);
    kmFuzzCheck(map.contains(QStringLiteral("ctim")) || meta.mCreated.isNull(), "a creation time only when sent");
    const ATransfer::CSpacePITSnapshotData snapshot = ATransfer::CSpacePITSnapshotData::fromVariantMap(map);
    kmFuzzCheck(map.contains(QStringLiteral("dels")) || snapshot.mSize == -1, "no size unless sent");
    const ATransfer::CSpaceChangesData change = ATransfer::CSpaceChangesData::fromVariantMap(map);
    kmFuzzCheck(map.contains(QStringLiteral("chng")) || change.mChng.isEmpty(), "no changes unless sent");
    // The nested records a reply may hold.
    ATransfer::CSpacePITSnapshotData::fromVariantMap(map.value(QStringLiteral("rson")).toMap());
    ATransfer::CSpaceChangesData::fromVariantMap(map.value(QStringLiteral("chng")).toMap());
}

// A double that JSON text cannot carry exactly: beyond 2^53 the shortest
// text of a double may read back as a neighbouring integer.
bool fuzzReplyHasInexactNumber(const QVariant &value)
{
    switch (value.type()) {
    case QVariant::Double:
        return !(std::fabs(value.toDouble()) < 9007199254740992.0);
    case QVariant::Map: {
        const QVariantMap map = value.toMap();
        for (const QVariant &item : map) {
            if (fuzzReplyHasInexactNumber(item))
                return true;
        }
        return false;
    }
    case QVariant::List: {
        const QVariantList list = value.toList();
        for (const QVariant &item : list) {
            if (fuzzReplyHasInexactNumber(item))
                return true;
        }
        return false;
    }
    default:
        return false;
    }
}

void fuzzJsonReply(uint8_t options, const QByteArray &json)
{
    bool ok = false;
    const QVariant value = QtJson::parse(json, ok);
    if (!ok || value.type() != QVariant::Map)
        return;
    const QVariantMap map = value.toMap();
    const int http = (options & 1) ? 307 : 200;
    const CHTTPImpl::CStatus status(QNetworkReply::NoError, http, QStringLiteral("POST"));
    const ATransfer result = ATransfer::parseJsonReply(map, status);
    const QString detail = QString::fromUtf8(json.left(512));
    kmFuzzCheck(result.isKMPv3Result() && result.getJob() == ATransfer::eNoJob, "a JSON result is KMPv3 of no job",
        detail);
    if (http == 307) {
        kmFuzzCheck(fuzzReplySameDetails(result, ATransfer::makeNetworkError(true, ATransfer::eNoJob, status)),
            "a redirect is never read", detail);
    } else {
        kmFuzzCheck(result.hasStatusFlags() == map.contains(QStringLiteral("stat")), "flags exactly when sent",
            detail);
        kmFuzzCheck(result.hasError() == (result.getErrorCode() != ATransfer::eHostServerErrorNoError),
            "a clean KMPv3 exchange fails only by its code", detail);
    }
    fuzzReplyRecords(map);

    // Written and read again, the map gives the same result.
    if (fuzzReplyHasInexactNumber(map))
        return;
    bool written = false;
    const QByteArray text = QtJson::serialize(map, written);
    if (!written)
        return;
    bool again = false;
    const QVariantMap back = QtJson::parse(text, again).toMap();
    kmFuzzCheck(again, "a written reply parses", detail);
    kmFuzzCheck(fuzzReplySameDetails(ATransfer::parseJsonReply(back, status), result),
        "a reply written again reads the same", QString::fromUtf8(text.left(512)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size < 1 || size > 256 * 1024)
        return 0;
    const uint8_t options = data[0];
    const QByteArray reply(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    if (options & 0x80)
        fuzzJsonReply(options, reply);
    else
        fuzzXmlReply(options, reply);
    return 0;
}
