/*
 * Turns the JSON of a KMPv3 reply into typed values. CSpacesReply::parse reads the envelope,
 * splits "cont" into command and format, and hands the "slist" elements to
 * COneSpaceReply::parseSpace, which runs the fill methods for the keys a per-Space object can
 * hold. The snapshot, change-list, clean-up and optional-meta methods take a separate content
 * value that parse does not pass to them. Reading goes through the KMPv3Json helpers, which count
 * a missing or null key as success and leave the target untouched, so an optional stays unset when
 * the server sent nothing. The command must be known before the Space objects are parsed, since it
 * decides whether "url" is read.
 */
#include "transfer/SpacesReply.h"

#include <limits>

#include "kernel/Logging.h"

namespace {

// Lets readString take a number where text is expected. Bool is left out, so true is refused there
// instead of becoming the text "true".
bool spacesReplyIsNumberType(const QVariant &value)
{
    switch (int(value.type())) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return true;
    default:
        return false;
    }
}

void spacesReplyLogInvalid(const QString &key, const QVariant &value)
{
    KM_CRITICAL << key << "is invalid. value:" << value;
}

// The value is converted into a local first, so a failed conversion leaves out as it was. T must
// match the pointer type that convert writes to.
template<typename T, typename Convert>
bool spacesReplyReadNumber(const QVariantMap &object, const QString &key, COptional<T> &out, Convert convert)
{
    const auto it = object.constFind(key);
    if (it == object.constEnd() || it->isNull())
        return true;
    T number = 0;
    if (!convert(*it, &number)) {
        spacesReplyLogInvalid(key, *it);
        return false;
    }
    out.reset(number);
    return true;
}

// Each object of the content (or the content itself when it is one object)
// as a record of the list.
template<typename Record>
void spacesReplyReadRecords(const QVariant &content, QList<Record> &out)
{
    // A single object is wrapped in a one-element list so that one loop serves both forms. Null
    // content becomes one item that is no map, and so adds nothing.
    const QVariantList items
        = content.type() == QVariant::List ? content.toList() : QVariantList() << content;
    for (const QVariant &item : items) {
        // Items that are no objects are skipped without a log entry. Records are appended, so a
        // second call on the same list adds to it.
        if (item.type() == QVariant::Map)
            out.append(Record::fromVariantMap(item.toMap()));
    }
}

} // namespace

namespace KMPv3Json {

bool toInt64(const QVariant &value, qint64 *out)
{
    bool ok = false;
    switch (int(value.type())) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
        *out = value.toLongLong();
        return true;
    case QMetaType::ULongLong:
        // An unsigned value above 9223372036854775807 would turn negative in the cast, so it is
        // refused and out stays unwritten.
        if (value.toULongLong() > quint64(std::numeric_limits<qint64>::max()))
            return false;
        *out = qint64(value.toULongLong());
        return true;
    case QMetaType::QString:
        *out = value.toString().trimmed().toLongLong(&ok, 10);
        return ok;
    // Double ends up here too: even 5.0 held as a Double is refused, not rounded.
    default:
        return false;
    }
}

bool toUInt64(const QVariant &value, quint64 *out)
{
    bool ok = false;
    switch (int(value.type())) {
    case QMetaType::Int:
    case QMetaType::LongLong:
        if (value.toLongLong() < 0)
            return false;
        *out = quint64(value.toLongLong());
        return true;
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        *out = value.toULongLong();
        return true;
    case QMetaType::QString: {
        const QString text = value.toString().trimmed();
        // The sign is tested after trimming, so " -5" is refused, and so is "-0".
        if (text.startsWith(QLatin1Char('-')))
            return false;
        *out = text.toULongLong(&ok, 10);
        return ok;
    }
    default:
        return false;
    }
}

bool readInt64(const QVariantMap &object, const QString &key, COptional<qint64> &out)
{
    return spacesReplyReadNumber<qint64>(object, key, out, toInt64);
}

bool readUInt64(const QVariantMap &object, const QString &key, COptional<quint64> &out)
{
    return spacesReplyReadNumber<quint64>(object, key, out, toUInt64);
}

bool readString(const QVariantMap &object, const QString &key, QString &out)
{
    const auto it = object.constFind(key);
    if (it == object.constEnd() || it->isNull())
        return true;
    // The number 42 is accepted and read as "42"; a boolean, list or object is refused and out
    // keeps its value.
    if (it->type() != QVariant::String && !spacesReplyIsNumberType(*it)) {
        spacesReplyLogInvalid(key, *it);
        return false;
    }
    out = it->toString();
    return true;
}

} // namespace KMPv3Json

// --- COneSpaceReply ----------------------------------------------------------

bool COneSpaceReply::parseSpace(const QVariant &json, const CHTTPImpl::CStatus &status)
{
    if (json.type() != QVariant::Map) {
        KM_CRITICAL << "COneSpaceReply::parseSpace, not an object" << json;
        return false;
    }
    const QVariantMap object = json.toMap();
    const QVariant spidValue = object.value(QStringLiteral("spid"));
    qint64 number = 0;
    if (spidValue.isNull() || !KMPv3Json::toInt64(spidValue, &number)) {
        spacesReplyLogInvalid(QStringLiteral("spid"), spidValue.isValid() ? spidValue : QVariant(QString()));
        return false;
    }
    // Zero becomes an empty spid and still returns true here; CSpacesReply::parse is the one that
    // rejects an empty spid.
    spid = number == 0 ? QString() : QString::number(number);
    transfer = ATransfer::parseJsonReply(object, status);
    // The results of the fill methods are not looked at: a malformed "rlen" is logged and ends
    // fillGetlog early, but the Space still parses.
    fillGetlog(object);
    fillGetlen(object);
    fillGetloc(object);
    if (cmd == QLatin1String("puburl"))
        fillPubUrl(object);
    return true;
}

bool COneSpaceReply::hasError(ATransfer::Job job) const
{
    if (job == ATransfer::eNoJob)
        return transfer.hasError();
    const CHTTPImpl::CStatus &status = transfer.getStatus();
    // The job is part of an ATransfer's construction, so a copy is built with the same values and
    // the given job, and asked instead. The stored transfer keeps its own job.
    const ATransfer judged(transfer.isKMPv3Result(), job, transfer.hasStatusFlags(), transfer.getStatusFlags(),
        transfer.getErrorCode(), transfer.getText(), transfer.getProtocolError(), status,
        transfer.getRestoreStatus());
    return judged.hasError();
}

bool COneSpaceReply::fillGetlog(const QVariantMap &object)
{
    // A bad "rlen" or "npos" returns before "mmod" and "meta" are read, so metaSent then stays
    // false.
    if (!KMPv3Json::readUInt64(object, QStringLiteral("rlen"), rlen))
        return false;
    if (!KMPv3Json::readString(object, QStringLiteral("npos"), npos))
        return false;
    const auto it = object.constFind(QStringLiteral("mmod"));
    if (it != object.constEnd()) {
        quint64 number = 0;
        // Unlike the other numbers, a present "mmod" that is null or unreadable is stored as 0.
        // Only a missing key leaves it unset.
        if (!KMPv3Json::toUInt64(*it, &number))
            number = 0;
        mmod.reset(number);
    }
    const auto meta = object.constFind(QStringLiteral("meta"));
    if (meta != object.constEnd()) {
        metaSent = !meta->isNull();
        fillGetMeta(*meta);
    }
    return true;
}

bool COneSpaceReply::fillGetlen(const QVariantMap &object)
{
    return KMPv3Json::readUInt64(object, QStringLiteral("flen"), flen);
}

bool COneSpaceReply::fillGetloc(const QVariantMap &object)
{
    return KMPv3Json::readString(object, QStringLiteral("loc"), loc);
}

bool COneSpaceReply::fillPubUrl(const QVariantMap &object)
{
    return KMPv3Json::readString(object, QStringLiteral("url"), url);
}

bool COneSpaceReply::fillGetMeta(const QVariant &content)
{
    spacesReplyReadRecords(content, meta);
    return true;
}

bool COneSpaceReply::fillListSnap(const QVariant &content)
{
    spacesReplyReadRecords(content, snapshots);
    return true;
}

bool COneSpaceReply::fillListChng(const QVariant &content)
{
    spacesReplyReadRecords(content, changes);
    return true;
}

bool COneSpaceReply::fillOptMeta(const QVariant &content)
{
    if (content.type() != QVariant::Map)
        return false;
    const QVariantMap object = content.toMap();
    const QVariant quota = object.value(QStringLiteral("mq"));
    if (!quota.isNull()) {
        // Only a real JSON boolean is accepted; the text "true" is refused, and "mage" is then not
        // read.
        if (quota.type() != QVariant::Bool) {
            spacesReplyLogInvalid(QStringLiteral("mq"), quota);
            return false;
        }
        mq.reset(quota.toBool());
    }
    return KMPv3Json::readInt64(object, QStringLiteral("mage"), mage);
}

bool COneSpaceReply::fillInitClup(const QVariant &content)
{
    if (content.type() != QVariant::Map)
        return false;
    const QVariantMap object = content.toMap();
    return KMPv3Json::readString(object, QStringLiteral("logp"), logp)
        && KMPv3Json::readString(object, QStringLiteral("slogp"), slogp);
}

// --- CSpacesReply ------------------------------------------------------------

bool CSpacesReply::parse(const QVariant &json, const CHTTPImpl::CStatus &status)
{
    if (json.type() != QVariant::Map) {
        KM_CRITICAL << "CSpacesReply::parse, not an object" << json;
        return false;
    }
    const QVariantMap object = json.toMap();
    QString type;
    QString cont;
    if (!KMPv3Json::readString(object, QStringLiteral("type"), type)
        || !KMPv3Json::readString(object, QStringLiteral("cont"), cont))
        return false;
    if (!cont.isEmpty()) {
        // For a "cont" of "a/b" the command is "a" and the format "b". Without a slash the format
        // is empty, and parts after a second slash are ignored.
        cmd = cont.section(QLatin1Char('/'), 0, 0);
        contentFormat = cont.section(QLatin1Char('/'), 1, 1);
    }
    if (type == QLatin1String("spaces")) {
        transfer = ATransfer::parseJsonReply(object, status);
        if (!KMPv3Json::readString(object, QStringLiteral("auth"), auth)
            || !KMPv3Json::readInt64(object, QStringLiteral("dlen"), dlen)
            || !KMPv3Json::readString(object, QStringLiteral("bmd5"), bmd5))
            return false;
        const QVariant list = object.value(QStringLiteral("slist"));
        // A missing "slist", or one that is no list, is accepted and leaves slist empty.
        if (list.type() == QVariant::List) {
            const QVariantList items = list.toList();
            for (int i = 0; i < items.size(); ++i) {
                if (items.at(i).type() != QVariant::Map) {
                    KM_CRITICAL << "slist[...] invalid" << i;
                    return false;
                }
                COneSpaceReply one;
                // Set before parseSpace, which compares it with "puburl".
                one.cmd = cmd;
                // One bad element fails the whole reply. Elements parsed before it remain in
                // slist, so the caller must go by the return value.
                if (!one.parseSpace(items.at(i), status) || one.spid.isEmpty()) {
                    KM_CRITICAL << "";
                    return false;
                }
                slist.append(one);
            }
        }
        return true;
    }
    if (type == QLatin1String("exception")) {
        transfer = ATransfer::parseJsonReply(object, status);
        // An exception without "ts" still parses, with ts unset.
        return KMPv3Json::readInt64(object, QStringLiteral("ts"), ts);
    }
    KM_CRITICAL << "Invalid reply type:" << type;
    return false;
}
