// KMPv3 replies from outside, through the checks that guard every reply:
// parseAndHandleSpacesReply and parseAndHandleOneSpaceReply over arbitrary
// bytes, with the Space keys handed out by this target.
//
// Invariants: no crash; nothing changes without a verified trailer (with
// keys the sender cannot know, no Space is switched off and no restore data
// comes back); a reply built and signed here from fuzzed numbers verifies
// and keeps its 64-bit values digit for digit. The same body signed as a
// forger can (the hash of its JSON text alone, or with the key of a Space the
// request did not name) never succeeds (beyond handing on "does not exist"
// for every Space it lists), switches nothing off, hands on no restore data
// and keeps no object of a Space the request did not name.
//
// The first byte picks the mode: even, the rest is the body; odd, the rest
// gives the numbers of a built reply.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <QCryptographicHash>
#include <QList>

#include "FuzzSupport.h"
#include "transfer/HostServerProtocolV3.h"
#include "transfer/HostServerProtocolV3Private.h"

namespace {

const QByteArray kFuzzKmpv3Auth("bAdzIwobG24MuNOZyihKNXGrJ3pjWbWCJRMRNj4zOBk");

struct FuzzKmpv3Keys
{
    QByteArray prefix;
    QList<quint64> disabled;
};

FuzzKmpv3Keys *fuzzKmpv3Keys()
{
    static FuzzKmpv3Keys keys;
    return &keys;
}

bool fuzzKmpv3Lookup(KMID id, QByteArray &key, QString &encodedServer, bool disable)
{
    if (id.m_ID == 0 || id.m_Kind != KMID::Space)
        return false;
    if (disable)
        fuzzKmpv3Keys()->disabled.append(id.m_ID);
    else
        key = fuzzKmpv3Keys()->prefix + QByteArray::number(id.m_ID);
    encodedServer.clear();
    return true;
}

QMap<QString, KMID> fuzzKmpv3LookupIds()
{
    QMap<QString, KMID> ids;
    ids.insert(QStringLiteral("7"), KMID(KMID::Space, 1));
    ids.insert(QStringLiteral("8"), KMID(KMID::Space, 2));
    ids.insert(QStringLiteral("9223372036854775807"), KMID(KMID::Space, 3));
    return ids;
}

bool fuzzKmpv3HasRestore(const ATransfer &transfer)
{
    const ATransfer::CRestoreStatus &restore = transfer.getRestoreStatus();
    return restore.mRestoreID != 0 || !restore.mLogPosition.isEmpty() || restore.mHasSnapshot;
}

quint64 fuzzKmpv3Number(const uint8_t *data, size_t size, size_t at)
{
    quint64 value = 0;
    for (size_t i = 0; i < 8; ++i)
        value = (value << 8) | (at + i < size ? data[at + i] : 0);
    return value;
}

CHostServerProtocolV3Private *fuzzKmpv3Client()
{
    static CHostServerProtocolV3 *client = new CHostServerProtocolV3(std::make_tuple(3, 7, 2), 0);
    return client->d_func();
}

// The body's JSON text signed without a key of the request's Spaces.
void fuzzKmpv3Forged(const QByteArray &body)
{
    const int last = body.lastIndexOf('}');
    if (last < 0)
        return;
    const QByteArray json = body.left(last + 1).trimmed();
    const CHTTPImpl::CStatus ok(QNetworkReply::NoError, 200, QStringLiteral("GET"));
    const QMap<QString, KMID> ids = fuzzKmpv3LookupIds();
    fuzzKmpv3Keys()->prefix = "key";
    // "key4" belongs to a Space the request does not name.
    for (const QByteArray &known : {QByteArray(), QByteArray("key4")}) {
        fuzzKmpv3Keys()->disabled.clear();
        const QByteArray forged = json + "\n"
            + QCryptographicHash::hash(json + known, QCryptographicHash::Sha256)
                  .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        const CSpacesReply spaces = fuzzKmpv3Client()->parseAndHandleSpacesReply(forged, ok, kFuzzKmpv3Auth, ids);
        bool allGone = !spaces.slist.isEmpty();
        for (const COneSpaceReply &one : spaces.slist)
            allGone = allGone && one.transfer.getErrorCode() == ATransfer::eHostServerErrorSpaceDoesNotExist;
        // Only "does not exist" for every Space passes unsigned, as an
        // unsigned exception does.
        kmFuzzCheck(spaces.transfer.hasError() || allGone, "a forged reply succeeded",
            QString::fromUtf8(json.left(200)));
        kmFuzzCheck(!fuzzKmpv3HasRestore(spaces.transfer), "restore data of a forged reply");
        for (const COneSpaceReply &one : spaces.slist) {
            kmFuzzCheck(ids.contains(one.spid), "an object of a Space not asked for", one.spid);
            kmFuzzCheck(!fuzzKmpv3HasRestore(one.transfer), "restore data of a forged Space object");
        }
        const COneSpaceReply one = fuzzKmpv3Client()->parseAndHandleOneSpaceReply(forged, ok, kFuzzKmpv3Auth, ids);
        kmFuzzCheck(one.hasError(ATransfer::eNoJob), "a forged one-Space reply succeeded");
        kmFuzzCheck(!fuzzKmpv3HasRestore(one.transfer), "restore data of a forged one-Space reply");
        kmFuzzCheck(one.spid.isEmpty() || ids.contains(one.spid), "a one-Space object not asked for", one.spid);
        kmFuzzCheck(fuzzKmpv3Keys()->disabled.isEmpty(), "a Space was switched off by a forged reply");
    }
}

void fuzzKmpv3Arbitrary(const QByteArray &body)
{
    const CHTTPImpl::CStatus ok(QNetworkReply::NoError, 200, QStringLiteral("GET"));
    // Keys the body cannot be signed with: nothing may change.
    fuzzKmpv3Keys()->prefix = QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
    fuzzKmpv3Keys()->disabled.clear();
    const CSpacesReply spaces
        = fuzzKmpv3Client()->parseAndHandleSpacesReply(body, ok, kFuzzKmpv3Auth, fuzzKmpv3LookupIds());
    kmFuzzCheck(fuzzKmpv3Keys()->disabled.isEmpty(), "a Space was switched off by an unverified reply");
    kmFuzzCheck(!fuzzKmpv3HasRestore(spaces.transfer), "restore data of an unverified reply");
    for (const COneSpaceReply &one : spaces.slist)
        kmFuzzCheck(!fuzzKmpv3HasRestore(one.transfer), "restore data of an unverified Space");
    const COneSpaceReply one
        = fuzzKmpv3Client()->parseAndHandleOneSpaceReply(body, ok, kFuzzKmpv3Auth, fuzzKmpv3LookupIds());
    kmFuzzCheck(!fuzzKmpv3HasRestore(one.transfer), "restore data of an unverified one-Space reply");
    kmFuzzCheck(fuzzKmpv3Keys()->disabled.isEmpty(), "a Space was switched off by an unverified reply");
    fuzzKmpv3Forged(body);
}

void fuzzKmpv3Built(const uint8_t *data, size_t size)
{
    const quint64 mmod = fuzzKmpv3Number(data, size, 1);
    const qint64 spid = qint64(fuzzKmpv3Number(data, size, 9) >> 1);
    const bool gone = size > 17 && (data[17] & 1);
    const QByteArray json = "{\"type\":\"spaces\",\"auth\":\"" + kFuzzKmpv3Auth + "\",\"slist\":[{\"spid\":"
        + QByteArray::number(spid) + ",\"mmod\":" + QByteArray::number(mmod) + ",\"rid\":5"
        + (gone ? ",\"err\":-25010" : "") + "},{\"spid\":8}]}";
    fuzzKmpv3Keys()->prefix = "key";
    fuzzKmpv3Keys()->disabled.clear();
    const QMap<QString, KMID> ids = fuzzKmpv3LookupIds();
    QByteArray keys;
    const KMID first = ids.value(QString::number(spid));
    if (!gone && first.m_ID != 0)
        keys += "key" + QByteArray::number(first.m_ID);
    keys += "key2";
    const QByteArray trailer = QCryptographicHash::hash(json + keys, QCryptographicHash::Sha256)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    const CHTTPImpl::CStatus ok(QNetworkReply::NoError, 200, QStringLiteral("GET"));
    const CSpacesReply spaces
        = fuzzKmpv3Client()->parseAndHandleSpacesReply(json + "\n" + trailer, ok, kFuzzKmpv3Auth, ids);
    if (spid == 0) {
        kmFuzzCheck(spaces.transfer.hasError(), "spid 0 was accepted");
        return;
    }
    if (!ids.contains(QString::number(spid))) {
        kmFuzzCheck(spaces.transfer.getProtocolError() == ATransfer::eProtocolAuthenticationError
                && spaces.slist.isEmpty() && fuzzKmpv3Keys()->disabled.isEmpty(),
            "an object of a Space not asked for was taken", QString::number(spid));
        return;
    }
    kmFuzzCheck(spaces.transfer.getProtocolError() == ATransfer::eProtocolNoError, "a signed reply failed",
        QString::fromUtf8(json));
    kmFuzzCheck(spaces.slist.size() == 2, "Spaces lost");
    kmFuzzCheck(spaces.slist.first().spid == QString::number(spid), "spid changed", spaces.slist.first().spid);
    kmFuzzCheck(spaces.slist.first().mmod.isSet() && *spaces.slist.first().mmod == mmod, "mmod changed");
    kmFuzzCheck(spaces.slist.first().transfer.getRestoreStatus().mRestoreID == 5, "signed restore data lost");
    const bool switchedOff = fuzzKmpv3Keys()->disabled.size() == 1;
    kmFuzzCheck(switchedOff == (gone && first.m_ID != 0), "switch-off of a signed -25010 reply");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    static bool installed = false;
    if (!installed) {
        CHostServerProtocolV3Private::setKeyLookupForTesting(fuzzKmpv3Lookup);
        installed = true;
    }
    if (size == 0)
        return 0;
    if (data[0] & 1)
        fuzzKmpv3Built(data, size);
    else
        fuzzKmpv3Arbitrary(QByteArray(reinterpret_cast<const char *>(data) + 1, int(size - 1)));
    return 0;
}
