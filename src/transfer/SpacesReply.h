#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include "misc/Optional.h"
#include "transfer/HTTPImpl.h"
#include "transfer/Transfer.h"

class COneSpaceReply;

// The result of one Space in a KMPv3 reply, and the value every KMPv3
// command returns: the Space's `transfer` result, the envelope values a
// one-Space reply copies in, and the command fields (log, blob, publishing,
// meta, snapshot, clean-up and change-list values). A plain value.
class COneSpaceReply
{
public:
    // Fills this from one per-Space object of "slist"; false (logged) when
    // it is no object or has no usable "spid". `cmd` is preset by the caller.
    bool parseSpace(const QVariant &json, const CHTTPImpl::CStatus &status);
    // Whether `transfer` is an error; for a job other than eNoJob judged
    // by that job's rules.
    bool hasError(ATransfer::Job job) const;

    // Per-Space keys of the commands, read for every per-Space object.
    bool fillGetlog(const QVariantMap &object);
    bool fillGetlen(const QVariantMap &object);
    bool fillGetloc(const QVariantMap &object);
    bool fillPubUrl(const QVariantMap &object);
    // Content parts of the meta, snapshot, clean-up and change-list commands.
    bool fillGetMeta(const QVariant &content);
    bool fillOptMeta(const QVariant &content);
    bool fillListSnap(const QVariant &content);
    bool fillInitClup(const QVariant &content);
    bool fillListChng(const QVariant &content);

    QString spid;
    ATransfer transfer;
    QString auth;
    COptional<qint64> dlen;
    QString bmd5;
    COptional<qint64> ts;
    QString cmd;
    QString contentFormat;
    COptional<quint64> rlen;
    QString npos;
    COptional<quint64> mmod;
    QList<ATransfer::CSpaceMetaData> meta;
    // Whether a getlog object carried "meta" (not null), even as an empty
    // list: only such an object (or a changed "mmod") states the whole set.
    bool metaSent = false;
    COptional<quint64> flen;
    QString loc;
    QList<ATransfer::CSpacePITSnapshotData> snapshots;
    QString logp;
    QString slogp;
    COptional<bool> mq;
    COptional<qint64> mage;
    QList<ATransfer::CSpaceChangesData> changes;
    QString url;
    // The envelope's trailer verified with the keys of the request's Spaces.
    bool verified = false;
};

// The envelope of a KMPv3 reply: its result, the echoed authorization code,
// the data values, the server time of an exception, the command and content
// format of "cont", and the per-Space objects. A plain value.
class CSpacesReply
{
public:
    // Fills this from the parsed envelope; false (logged) when it is no
    // object, has another "type" than "spaces" or "exception", or holds a
    // value of the wrong type.
    bool parse(const QVariant &json, const CHTTPImpl::CStatus &status);

    ATransfer transfer;
    QString auth;
    COptional<qint64> dlen;
    QString bmd5;
    COptional<qint64> ts;
    QString cmd;
    QString contentFormat;
    QList<COneSpaceReply> slist;
    // Set by the reply check when the trailer verified: only then may the
    // content part be read, and only as "dlen" and "bmd5" describe it.
    bool verified = false;
};

// Reading typed values of a KMPv3 JSON object. A value converts when its
// type fits or, for numbers, when it is an integer in range given as a
// number or as decimal text; a fraction, a boolean or an out-of-range
// number does not.
namespace KMPv3Json {
bool toInt64(const QVariant &value, qint64 *out);
bool toUInt64(const QVariant &value, quint64 *out);
// Reads the key when present and not null; false (logged as critical with
// the key and the value) when that value does not convert.
bool readInt64(const QVariantMap &object, const QString &key, COptional<qint64> &out);
bool readUInt64(const QVariantMap &object, const QString &key, COptional<quint64> &out);
bool readString(const QVariantMap &object, const QString &key, QString &out);
} // namespace KMPv3Json
