/*
 * Decides how much of a host server's answer may be used, and turns it into a result for the
 * command. readOneSpaceReply splits the body, has the head parsed and checked as an envelope of
 * Space objects, reduces that to one object, and only then lets the content fill the result. The
 * trailer check hashes the envelope with the Space keys, which come through lookupKey; the same
 * lookup switches KMPv3 off for a Space and names the server whose time offset is stored. The
 * order must stay: content is covered only through the length and MD5 in the head, so the head has
 * to be checked first. Failures travel inside the reply as an ATransfer.
 */
#include "transfer/HostServerProtocolV3Private.h"

#include <algorithm>

#include <QCryptographicHash>
#include <QRegularExpression>

#include <openssl/crypto.h>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "cryptography/HashMd5.h"
#include "cryptography/HashSha256.h"
#include "db/DBHost.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "platform/qtjson/QtJson.h"
#include "RegServerCom/Invitation.h"
#include "RegServerCom/RegServer.h"

namespace {

// Equal bytes, compared in constant time: a MAC or signature check must not
// tell by its timing how much of a forgery was right.
bool repliesSameBytes(const QByteArray &a, const QByteArray &b)
{
    // CRYPTO_memcmp takes one length for both buffers, so the sizes must be compared first. A
    // trailer that decoded to nothing therefore ends as unequal instead of being read past its
    // end.
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

// The first 200 bytes of a reply for the log, the echo of the request's
// signature ("auth") hidden: it could be replayed.
QByteArray repliesLogForm(const QByteArray &head)
{
    // The closing quote is optional because the text is cut to 200 bytes before the replacement:
    // an echo that runs over the cut has lost its end quote and must still be hidden.
    static const QRegularExpression auth(QStringLiteral("\"auth\"\\s*:\\s*\"[^\"]*\"?"));
    QString text = QString::fromUtf8(head.left(200));
    text.replace(auth, QStringLiteral("\"auth\":\"(hidden)\""));
    return text.toUtf8();
}

// An unsigned time offset is taken only when it stays within a day.
constexpr qint64 kRepliesUnsignedTimeLapseLimit = 86400;

// The result without its restore data: what an unchecked reply may hand on.
ATransfer repliesWithoutRestore(const ATransfer &transfer)
{
    // The constructor call names what survives, and the restore status is left out of it. A field
    // added to ATransfer has to be passed on here too, or it is lost for unverified replies.
    return ATransfer(transfer.isKMPv3Result(), transfer.getJob(), transfer.hasStatusFlags(),
        transfer.getStatusFlags(), transfer.getErrorCode(), transfer.getText(), transfer.getProtocolError(),
        transfer.getStatus());
}

bool repliesHasRestore(const ATransfer &transfer)
{
    const ATransfer::CRestoreStatus &restore = transfer.getRestoreStatus();
    // One of the three is enough: a restore id, a log position or the snapshot flag can each be
    // set without the others.
    return restore.mRestoreID != 0 || !restore.mLogPosition.isEmpty() || restore.mHasSnapshot;
}

// Keeps the error code and text that the parser finds in the raw bytes, but replaces the protocol
// error with a fixed one, so the result counts as a bad reply whatever was found in it.
ATransfer repliesUnexpected(const QByteArray &head, const CHTTPImpl::CStatus &status)
{
    const ATransfer parsed = ATransfer::parseHostServerReply(head, status, QString(), false);
    return ATransfer(parsed.isKMPv3Result(), parsed.getJob(), parsed.hasStatusFlags(), parsed.getStatusFlags(),
        parsed.getErrorCode(), parsed.getText(), ATransfer::eProtocolUnexpectedHTMLPage, parsed.getStatus());
}

// The jobs whose reply carries content (meta, snapshot, clean-up and
// change lists; getlog reads its data itself). An upload's reply carries
// none, and a server may state the uploaded length in it.
bool repliesJobCarriesContent(ATransfer::Job job)
{
    // Goes together with the switch in readOneSpaceReply. A job that gets a fill step there also
    // belongs here, or a reply that states a length and lost its whole content would pass
    // contentMatchesHead as complete.
    switch (job) {
    case ATransfer::eAddMeta:
    case ATransfer::ePutMeta:
    case ATransfer::eNewMeta:
    case ATransfer::eGetMeta:
    case ATransfer::eOptMeta:
    case ATransfer::eListSnap:
    case ATransfer::eNewSnap:
    case ATransfer::eInitClup:
    case ATransfer::eListChng:
        return true;
    default:
        return false;
    }
}

// Held in a function so that it is constructed at first use, whatever the order of static
// initialisation. The construction is thread-safe but a later assignment is not guarded, so a
// lookup has to be installed while no reply is being checked.
CHostServerProtocolV3Private::KeyLookup &repliesKeyLookup()
{
    static CHostServerProtocolV3Private::KeyLookup lookup;
    return lookup;
}

} // namespace

CHostServerProtocolV3Private::KeyLookup CHostServerProtocolV3Private::setKeyLookupForTesting(
    const KeyLookup &lookup)
{
    // Copied before the slot is overwritten, so that a test can hand the returned value back and
    // restore the former state. An empty function brings back the regular lookup.
    const KeyLookup previous = repliesKeyLookup();
    repliesKeyLookup() = lookup;
    return previous;
}

bool CHostServerProtocolV3Private::lookupKey(KMID id, QByteArray &key, QString &encodedServer, bool disableKMPv3)
{
    const KeyLookup &lookup = repliesKeyLookup();
    if (lookup)
        return lookup(id, key, encodedServer, disableKMPv3);
    return getSpaceKeyAndEncodedServerString(id, key, encodedServer, disableKMPv3);
}

// Has two modes. With disableKMPv3 false it fills the key and changes nothing; with true it marks
// the Space as not compatible with KMPv3 and leaves the key as it was. The server string is filled
// in both. For an invitation the flag has no effect. False means that the id is zero, of another
// kind or not found, and then neither output was written.
bool CHostServerProtocolV3Private::getSpaceKeyAndEncodedServerString(
    KMID id, QByteArray &key, QString &encodedServer, bool disableKMPv3)
{
    if (id.m_ID == 0)
        return false;
    if (id.m_Kind == KMID::Space) {
        CSpaceManager *manager = CKernel::sSpaceManager();
        const QSharedPointer<CSpace> space
            = manager ? KM_GET_SPACE(manager, quint32(id.m_ID), CSpace::LK_None) : QSharedPointer<CSpace>();
        // Also taken when there is no Space manager, since the pointer is then empty.
        if (!space) {
            KM_CRITICAL << "unable to get SpaceEntry for space" << id.m_ID;
            return false;
        }
        if (disableKMPv3) {
            KM_INFO << "disabling KMPv3 for " << id.m_ID;
            space->setKMPv3SpaceIsCompatible(false);
        } else {
            // The password part of the Space's URL is the key that goes into the trailer hash. It
            // can be empty while the lookup still returns true, so callers must test the gathered
            // keys and not just the return value.
            key = space->getSpaceURL().getPassword().toUtf8();
        }
        encodedServer = space->getEncodedServerString();
        return true;
    }
    if (id.m_Kind == KMID::Invitation) {
        CRegServer *regServer = CKernel::sRegServer();
        const QSharedPointer<CInvitation> invitation
            = regServer ? regServer->getInvitationByID(quint32(id.m_ID)) : QSharedPointer<CInvitation>();
        if (!invitation) {
            KM_CRITICAL << "unable to get Invitation" << id.m_ID;
            return false;
        }
        CTransferUrl url;
        url.setEncodedUrl(invitation->getSpaceUrlText().toUtf8());
        key = url.getPassword().toUtf8();
        // An invitation has no CSpace to ask, so the server string is built from its URL. Only
        // scheme, host and port are taken, which keeps the user name and the key out of a string
        // that serves to find the host record.
        encodedServer = url.asString(CTransferUrl::Scheme | CTransferUrl::Host | CTransferUrl::Port, true,
            CTransferUrl::Unencoded);
        return true;
    }
    return false;
}

void CHostServerProtocolV3Private::splitBody(
    const QByteArray &body, QByteArray &head, QByteArray &content, bool &hasContent)
{
    const int cut = body.indexOf("\n\n");
    // Not found (-1) and a separator at the very start (0) both leave the whole body as head, so
    // the head is not empty unless the body is. For "{}abc\n\nxyz" the cut is 5: the head is
    // "{}abc" and the content starts at index 7.
    hasContent = cut >= 1;
    if (hasContent) {
        head = body.left(cut);
        content = body.mid(cut + 2);
    } else {
        head = body;
        content.clear();
    }
}

bool CHostServerProtocolV3Private::contentMatchesHead(bool verified, bool carriesContent,
    const COptional<qint64> &dlen, const QString &bmd5, const QByteArray &content)
{
    const qint64 size = content.size();
    // Without content a stated length speaks of content only where the
    // command answers with some (data cut off on the way); an upload's
    // reply may state the length it took.
    const bool lengthApplies = carriesContent || size > 0;
    // Example: a stated length of 120 with no content is refused for eGetMeta, whose content was
    // lost, but passes for an upload, where 120 can be the size the server took. With 80 bytes of
    // content it is refused for both.
    if (lengthApplies && dlen.isSet() && *dlen != size) {
        KM_CRITICAL << "Refused reply content: its length differs from the reply's. Length:" << size
                    << "Stated:" << *dlen;
        return false;
    }
    // Must come before the test of `verified`: a reply without content has nothing to vouch for,
    // and an unverified "does not exist" has to get through.
    if (content.isEmpty())
        return true;
    if (!verified) {
        KM_CRITICAL << "Refused reply content: the reply did not verify. Length:" << size;
        return false;
    }
    if (!dlen.isSet() || bmd5.isEmpty()) {
        KM_CRITICAL << "Refused reply content: the reply states no length or MD5 of it. Length:" << size;
        return false;
    }
    // The stated MD5 is put in lower case because toHex() gives lower case digits; a server that
    // sends upper case ones would otherwise be refused.
    if (!repliesSameBytes(bmd5.toLatin1().toLower(), CHashMd5::hash(content).toHex())) {
        KM_CRITICAL << "Refused reply content: its MD5 differs from the reply's. Length:" << size;
        return false;
    }
    return true;
}

ATransfer CHostServerProtocolV3Private::damagedReply(const CHTTPImpl::CStatus &status)
{
    return ATransfer::makeProtocolError(true, ATransfer::eNoJob, ATransfer::eProtocolUnexpectedHTMLPage, status);
}

CSpacesReply CHostServerProtocolV3Private::parseAndHandleSpacesReply(const QByteArray &rawHead,
    const CHTTPImpl::CStatus &status, const QByteArray &authCode, const QMap<QString, KMID> &lookupId)
{
    CSpacesReply reply;
    if (authCode.isEmpty()) {
        kmPrintAssert("!authCode.isEmpty()", __FILE__, __LINE__, nullptr);
        return reply;
    }
    // A body that came with an HTTP error status is not a network error: it may hold an envelope
    // with the server's own error code, so it goes on to the parser. Only status 0, a timeout, or
    // an error without any body ends here.
    if (status.getHttpStatusCode() == 0 || status.error() == QNetworkReply::TimeoutError
        || (rawHead.isEmpty() && status.error() != QNetworkReply::NoError)) {
        reply.transfer = ATransfer::makeNetworkError(true, ATransfer::eNoJob, status);
        return reply;
    }
    if (rawHead.isEmpty()) {
        // Every command expects an envelope: an empty answer that the HTTP
        // layer calls a success is a damaged reply, never the command's
        // success (a sent message would be dropped as delivered).
        KM_CRITICAL << "Refused an empty reply. HTTP:" << status.getHttpStatusCode();
        reply.transfer = damagedReply(status);
        return reply;
    }
    // Works on a copy, because the progress lines are cut off in place and the failure below
    // reports the bytes as they were received.
    QByteArray head = rawHead;
    if (!eatChecksumProgress(head)) {
        KM_CRITICAL << "failed to remove checksum progress" << head.size() << "/200" << repliesLogForm(head);
        reply.transfer = repliesUnexpected(rawHead, status);
        return reply;
    }
    head = head.trimmed();
    // The trailer is base64url text and cannot hold a brace, so the last one in the head closes
    // the envelope. A proxy's HTML page fails the test for the opening brace.
    const int last = head.lastIndexOf('}');
    if (!head.startsWith('{') || last < 0) {
        KM_CRITICAL << "invalid json reply" << head.size() << "/200" << repliesLogForm(head);
        reply.transfer = repliesUnexpected(head, status);
        return reply;
    }
    QByteArray json = head;
    QByteArray trailer;
    // Example: with the last brace at index 99 and a head of 143 bytes, the envelope is the first
    // 100 bytes and the trailer the remaining 43, the length of an unpadded base64 SHA-256. With
    // nothing after the brace the trailer stays empty and the reply cannot verify.
    if (head.size() - (last + 1) >= 2) {
        json = head.left(last + 1);
        trailer = head.mid(last + 1).trimmed();
    }
    bool success = false;
    const QVariant value = QtJson::parse(json, success);
    if (!success || !reply.parse(value, status)) {
        KM_CRITICAL << "failed to parse reply" << success << json.size() << "/200" << repliesLogForm(json);
        const ATransfer unexpected = repliesUnexpected(head, status);
        // parse() may have filled part of the reply before it failed. Starting again from an empty
        // one keeps such fields from reaching the caller beside the error.
        reply = CSpacesReply();
        reply.transfer = unexpected;
        return reply;
    }
    // A reply without an echo is not refused here; whether it counts as verified is settled by the
    // trailer alone.
    if (!reply.auth.isEmpty() && !repliesSameBytes(reply.auth.toUtf8(), authCode)) {
        // Neither code is logged: the request's is a replayable signature.
        KM_CRITICAL << "auth code mismatch";
        const ATransfer refused
            = ATransfer::makeProtocolError(true, ATransfer::eNoJob, ATransfer::eProtocolAuthenticationError, status);
        reply = CSpacesReply();
        reply.transfer = refused;
        return reply;
    }

    // Only the Spaces the request named may speak in its reply: an object of
    // another Space could hand on its position or restore data unsigned.
    for (const COneSpaceReply &one : qAsConst(reply.slist)) {
        // This also makes the lookups below sound: lookupId.value() would hand back a default KMID
        // for a spid that is not in the map.
        if (lookupId.contains(one.spid))
            continue;
        KM_WARNING << "Refused a reply for a Space the request did not name. Space:" << one.spid;
        const ATransfer refused
            = ATransfer::makeProtocolError(true, ATransfer::eNoJob, ATransfer::eProtocolAuthenticationError, status);
        reply = CSpacesReply();
        reply.transfer = refused;
        return reply;
    }

    // The keys of the listed Spaces, gathered without side effects: a Space
    // the server reports as unknown adds nothing and is switched off only
    // once the trailer verified.
    QByteArray keys;
    // Every successful lookup in the loop overwrites it, so it ends as the server of the last
    // Space found. It stays empty for a reply without objects, and handleTimeLapse then looks the
    // server up itself.
    QString encodedServerString;
    QList<quint32> spaceIDs;
    QList<KMID> unknownOnServer;
    for (const COneSpaceReply &one : qAsConst(reply.slist)) {
        const KMID id = lookupId.value(one.spid);
        if (id.m_Kind == KMID::Space)
            spaceIDs.append(quint32(id.m_ID));
        const bool gone = one.transfer.getErrorCode() == ATransfer::eHostServerErrorSpaceDoesNotExist;
        QByteArray key;
        // Keys are joined in the order of the reply's list, not of the request. Example: for
        // objects A, B and C with B reported as unknown, the hash covers the envelope, then the
        // key of A, then the key of C.
        if (lookupKey(id, key, encodedServerString, false)) {
            if (gone)
                unknownOnServer.append(id);
            else
                keys += key;
        }
    }
    // A hash without any key is one anybody can compute: a reply that adds
    // no key of its own (an exception, an empty list, only unknown Spaces)
    // is checked with the keys of every Space the request named.
    if (keys.isEmpty()) {
        // QMap runs through its keys in ascending string order, so the joined keys follow the
        // spids sorted as text ("10" before "9"), not the order in which the Spaces were asked
        // for.
        for (auto it = lookupId.cbegin(); it != lookupId.cend(); ++it) {
            QByteArray key;
            QString unusedServer;
            if (lookupKey(it.value(), key, unusedServer, false))
                keys += key;
        }
    }

    // Hashes the envelope bytes as received. Writing the parsed values out again could change
    // spacing or member order, and the hash would no longer match.
    const QByteArray expected = CHashSha256::hash(json + keys);
    const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        trailer, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    const QByteArray remote = decoded ? decoded.decoded : QByteArray();
    // Without a key the hash proves nothing, so an empty key list never verifies, even if the
    // trailer equals the hash of the envelope. A trailer with characters outside the base64url
    // alphabet decodes to nothing and fails on its size.
    const bool verified = !keys.isEmpty() && !trailer.isEmpty() && repliesSameBytes(remote, expected);
    if (verified) {
        reply.verified = true;
        for (const KMID &id : qAsConst(unknownOnServer)) {
            QByteArray unused;
            // The second lookup is made for its side effect: the flag switches KMPv3 off for the
            // Space.
            lookupKey(id, unused, encodedServerString, true);
        }
        if (reply.transfer.getErrorCode() == ATransfer::eHostServerErrorTimeLapse)
            handleTimeLapse(reply, encodedServerString, spaceIDs, lookupId, true);
        return reply;
    }

    const ATransfer::HostServerErrorCode code = reply.transfer.getErrorCode();
    if (remote.isEmpty() && code == ATransfer::eHostServerErrorNoError)
        KM_CRITICAL << "Authorization failed" << "no remote authorisation hash sent";
    else if (!remote.isEmpty() || !trailer.isEmpty())
        KM_CRITICAL << "Authorization failed" << "remote authorisation hash does not match";
    for (const KMID &id : qAsConst(unknownOnServer))
        KM_WARNING << "Kept KMPv3 for an unverified reply. Space:" << id.m_ID;
    // A server that no longer knows any of the Spaces has no key to sign
    // with. Its "does not exist" is handed on as an unsigned exception is:
    // each object reduced to its Space and that error, nothing switched off.
    const bool allGone = !reply.slist.isEmpty()
        && std::all_of(reply.slist.cbegin(), reply.slist.cend(), [](const COneSpaceReply &one) {
               return one.transfer.getErrorCode() == ATransfer::eHostServerErrorSpaceDoesNotExist;
           });
    // The reply stays unverified, and the envelope's transfer keeps its own error state. A caller
    // therefore has to look at the objects to learn that the Spaces are gone.
    if (allGone) {
        for (COneSpaceReply &one : reply.slist) {
            COneSpaceReply bare;
            bare.spid = one.spid;
            bare.transfer = repliesWithoutRestore(one.transfer);
            one = bare;
        }
        reply.transfer = repliesWithoutRestore(reply.transfer);
        return reply;
    }
    // Nothing of an unchecked reply may roll a Space back.
    for (COneSpaceReply &one : reply.slist)
        one.transfer = repliesWithoutRestore(one.transfer);
    if (repliesHasRestore(reply.transfer)) {
        KM_WARNING << "Dropped restore data of an unverified reply.";
        reply.transfer = repliesWithoutRestore(reply.transfer);
    }

    // From here the envelope decides. A time lapse error may still correct the clock offset, an
    // envelope without any error becomes an authentication error, and another error code is handed
    // on as the server's exception. The objects stay in the list, so a caller must test the
    // envelope's transfer before using them.
    if (!reply.transfer.hasStatusFlags()) {
        if (code == ATransfer::eHostServerErrorTimeLapse) {
            handleTimeLapse(reply, encodedServerString, spaceIDs, lookupId, false);
            return reply;
        }
        if (code == ATransfer::eHostServerErrorNoError) {
            reply.transfer = ATransfer::makeProtocolError(
                true, ATransfer::eNoJob, ATransfer::eProtocolAuthenticationError, status);
            return reply;
        }
        KM_CRITICAL << "KMPv3 Exception: (" << int(code) << ")" << reply.transfer.getText();
        return reply;
    }
    KM_CRITICAL << "Exception contains status?" << int(reply.transfer.getStatusFlags())
                << reply.transfer.getText();
    reply.transfer
        = ATransfer::makeProtocolError(true, ATransfer::eNoJob, ATransfer::eProtocolAuthenticationError, status);
    return reply;
}

// Stores the server's time in the host record; m_ServerTimeOffset of this object is not changed
// here. The server string is taken by value because it may have to be looked up first.
void CHostServerProtocolV3Private::handleTimeLapse(const CSpacesReply &reply, QString encodedServerString,
    const QList<quint32> &spaceIDs, const QMap<QString, KMID> &lookupId, bool verified)
{
    if (!reply.ts.isSet()) {
        KM_WARNING << "unable to set time lapse" << reply.transfer;
        return;
    }
    if (!verified) {
        const qint64 now = CClock::instance()->currentMSecsSinceEpoch() / 1000;
        const qint64 difference = *reply.ts - now;
        // Both sides are in seconds, and the limit itself is still accepted: a server 86400
        // seconds ahead is taken, one 86401 ahead is not. A verified reply skips this test, so a
        // local clock that is wrong by more can still be corrected.
        if (difference > kRepliesUnsignedTimeLapseLimit || difference < -kRepliesUnsignedTimeLapseLimit) {
            KM_WARNING << "unable to set time lapse" << reply.transfer << "unsigned difference:" << difference;
            return;
        }
    }
    if (encodedServerString.isEmpty()) {
        if (lookupId.isEmpty()) {
            kmPrintAssert("!lookupId.isEmpty()", __FILE__, __LINE__, nullptr);
            return;
        }
        QByteArray unused;
        // Any Space of the request will do when the reply listed none, since only its server is
        // wanted. The false flag keeps this lookup from switching KMPv3 off.
        if (!lookupKey(lookupId.first(), unused, encodedServerString, false))
            return;
    }
    CSpaceManager *manager = encodedServerString.isEmpty() ? nullptr : CKernel::sSpaceManager();
    CDBHost info = manager ? manager->getHostInfo(encodedServerString) : CDBHost();
    // A missing Space manager ends here too, because it leaves a default CDBHost that this test
    // has to find empty. The call through `manager` below relies on that.
    if (info.isEmpty() || encodedServerString.isEmpty()) {
        kmPrintAssert("!info.isEmpty() && !encodedServerString.isEmpty()", __FILE__, __LINE__, nullptr);
        return;
    }
    info.setTimeDiffFromServerTime(*reply.ts);
    bool changed = false;
    manager->setHostInfo(encodedServerString, spaceIDs, info, changed, true);
}

// Reduces the checked envelope to the object of the one Space asked for.
COneSpaceReply CHostServerProtocolV3Private::parseAndHandleOneSpaceReply(const QByteArray &head,
    const CHTTPImpl::CStatus &status, const QByteArray &authCode, const QMap<QString, KMID> &lookupId)
{
    const CSpacesReply spaces = parseAndHandleSpacesReply(head, status, authCode, lookupId);
    COneSpaceReply result;
    // An envelope that failed (its checks included) wins over the per-Space
    // object: a clean object of a reply that did not verify is not trusted.
    if (!spaces.verified && !spaces.transfer.hasError() && spaces.slist.size() != 1) {
        // What passes unsigned ("does not exist") speaks for exactly the
        // one Space asked for; a list of such objects is no answer to it.
        KM_CRITICAL << "Refused an unverified reply for a one-Space command. Objects:" << spaces.slist.size();
        result.transfer = ATransfer::makeProtocolError(
            true, ATransfer::eNoJob, ATransfer::eProtocolAuthenticationError, status);
    } else if (spaces.slist.size() == 1 && !spaces.transfer.hasError()) {
        result = spaces.slist.first();
    } else {
        // Reached when the envelope has an error, and also for a verified reply that lists no
        // object or several. The envelope's transfer is then the whole answer, and no object is
        // picked from a list.
        result.transfer = spaces.transfer;
        if (spaces.slist.size() >= 2)
            KM_CRITICAL << "parseAndHandleOneSpaceReply: incorrect space count" << spaces.slist.size();
    }
    // These belong to the envelope and are copied after the choice above, since taking an object
    // replaces the whole result. readOneSpaceReply needs them to check the content.
    result.auth = spaces.auth;
    result.dlen = spaces.dlen;
    result.bmd5 = spaces.bmd5;
    result.ts = spaces.ts;
    result.cmd = spaces.cmd;
    result.contentFormat = spaces.contentFormat;
    result.verified = spaces.verified;
    return result;
}

COneSpaceReply CHostServerProtocolV3Private::readOneSpaceReply(
    ATransfer::Job job, const QByteArray &authCode, const QMap<QString, KMID> &lookupId)
{
    QByteArray head;
    QByteArray content;
    bool hasContent = false;
    splitBody(m_Impl->getData(), head, content, hasContent);
    COneSpaceReply result = parseAndHandleOneSpaceReply(head, getLastStatus(), authCode, lookupId);
    // An error ends the reading before the content is looked at, so bytes that came with a failed
    // reply are neither compared nor parsed.
    if (result.hasError(ATransfer::eNoJob)) {
        KM_LOG << result.transfer << CV3Args::toLogString(m_Impl->getUrl()) << m_ProgressInfo.length
               << m_ProgressInfo.offset;
        return result;
    }
    if (!contentMatchesHead(result.verified, repliesJobCarriesContent(job), result.dlen, result.bmd5, content)) {
        // Nothing of the reply is used: its values came with bytes that are
        // not the ones its signed head describes.
        COneSpaceReply refused;
        refused.transfer = damagedReply(getLastStatus());
        return refused;
    }
    if (!hasContent || content.isEmpty())
        return result;
    const bool contentInformation = supportsContentInformation();
    if (contentInformation) {
        // Parameters are cut off before the comparison: "application/json; charset=utf-8" gives
        // "application/json". Both the HTTP header and the format named in the envelope must say
        // JSON.
        const QString contentType = m_Impl->getLastStatusHeader(QNetworkRequest::ContentTypeHeader)
                                        .toString()
                                        .section(QLatin1Char(';'), 0, 0)
                                        .trimmed();
        const bool ok = contentType == QLatin1String("application/json")
            && result.contentFormat == QLatin1String("json");
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return result;
        }
    }
    bool parsed = false;
    const QVariant value = QtJson::parse(content.trimmed(), parsed);
    // Content that is not valid JSON leaves the result as the head gave it, without an error, so a
    // caller cannot take a clean transfer as proof that the lists were filled.
    if (!parsed || !value.isValid())
        return result;

    // Compares the command named in the envelope with the job. Hosts that do not support content
    // information are not held to it, and their content is taken on the strength of the job alone.
    const auto accepts = [&](const QStringList &commands, const char *condition) {
        if (!contentInformation || commands.contains(result.cmd))
            return true;
        kmPrintAssert(condition, __FILE__, __LINE__, nullptr);
        return false;
    };
    bool ok = true;
    switch (job) {
    case ATransfer::eAddMeta:
    case ATransfer::ePutMeta:
    case ATransfer::eNewMeta:
    case ATransfer::eGetMeta:
        if (accepts(QStringList{QStringLiteral("addmeta"), QStringLiteral("putmeta"), QStringLiteral("newmeta"),
                        QStringLiteral("getmeta")},
                "(reply.cmd == QLatin1String(\"addmeta\")) || (reply.cmd == QLatin1String(\"putmeta\")) || "
                "(reply.cmd == QLatin1String(\"newmeta\")) || (reply.cmd == QLatin1String(\"getmeta\"))"))
            ok = result.fillGetMeta(value);
        break;
    case ATransfer::eOptMeta:
        if (accepts(QStringList{QStringLiteral("optmeta")}, "(reply.cmd == QLatin1String(\"optmeta\"))"))
            ok = result.fillOptMeta(value);
        break;
    case ATransfer::eListSnap:
    case ATransfer::eNewSnap:
        if (accepts(QStringList{QStringLiteral("listsnap"), QStringLiteral("newsnap")},
                "(reply.cmd == QLatin1String(\"listsnap\")) || (reply.cmd == QLatin1String(\"newsnap\"))"))
            ok = result.fillListSnap(value);
        break;
    case ATransfer::eInitClup:
        if (accepts(QStringList{QStringLiteral("initclup"), QStringLiteral("compclup")},
                "(reply.cmd == QLatin1String(\"initclup\")) || (reply.cmd == QLatin1String(\"compclup\"))"))
            ok = result.fillInitClup(value);
        break;
    case ATransfer::eCompClup:
        // The content of this job is not read into the result; the call only reports a command
        // that does not fit.
        accepts(QStringList{QStringLiteral("initclup"), QStringLiteral("compclup")},
            "(reply.cmd == QLatin1String(\"initclup\")) || (reply.cmd == QLatin1String(\"compclup\"))");
        break;
    case ATransfer::eListChng:
        if (accepts(QStringList{QStringLiteral("listchng")}, "(reply.cmd == QLatin1String(\"listchng\"))"))
            ok = result.fillListChng(value);
        break;
    default:
        break;
    }
    // A failed fill is reported but not turned into an error here, and the result is returned with
    // what it holds.
    if (!ok)
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
    return result;
}
