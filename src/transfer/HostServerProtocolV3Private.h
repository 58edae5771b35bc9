#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVector>

#include <atomic>
#include <functional>
#include <tuple>

#include "db/DBFlags.h"
#include "db/TransferTypes.h"
#include "db/TransferUrl.h"
#include "misc/Optional.h"
#include "transfer/HTTPImpl.h"
#include "transfer/KMID.h"
#include "transfer/SpacesReply.h"
#include "transfer/Transfer.h"
#include "transfer/V3Args.h"

class CHostServerProtocolV3;
class QIODevice;

// The transport and the reply checks of CHostServerProtocolV3, on its thread.
//
//   command --CV3Args--> sendAndRecieve_ (user info and restore id removed,
//       at most two redirects) --> body --> readOneSpaceReply:
//       "#pib=" lines off, envelope | trailer | "\n\n" content,
//       auth echo, trailer = SHA-256(envelope + keys of the listed Spaces)
//
// A reply whose trailer did not verify changes nothing: it never switches a
// Space off KMPv3, its restore data are dropped, and the time offset it
// asks for is taken only within a day of the local clock.
class CHostServerProtocolV3Private
{
public:
    struct CProgressInfo
    {
        qint64 offset = 0;
        qint64 length = -1;
    };

    // One Space of a getlog request.
    struct CSpaceInfo
    {
        unsigned spaceId = 0;
        // The Space's server URL: the spid as user name, the Space key as password.
        CTransferUrl url;
        // Sent as "lpos".
        QString logPos;
        qint64 rid = 0;
        // Sent as "mmod" when set.
        COptional<quint64> mmod;
    };

    CHostServerProtocolV3Private(CHostServerProtocolV3 *q, std::tuple<int, int, int> hostVersion,
        qint64 serverTimeOffset);
    ~CHostServerProtocolV3Private();

    bool supportsProtocolVersion() const;
    bool supportsContentInformation() const;

    // Sends one request (started by `send` on the HTTP client) and waits for it.
    bool sendAndRecieve_(CTransferUrl url, bool alsoDownloadErrors, const std::function<void(CHTTPImpl *)> &send);
    CHTTPImpl::CStatus getLastStatus() const;
    int getLastStatusCode() const;

    // A signed GET of a one-Space command, its reply read and checked.
    COneSpaceReply getOneSpace(ATransfer::Job job, const CTransferUrl &url, const QByteArray &authCode, KMID id);
    // A request of this host: "pv" when the host takes it, and its time offset.
    CV3Args newArgs(const QByteArray &cmd) const
    {
        return CV3Args(supportsProtocolVersion(), m_ServerTimeOffset, cmd);
    }
    // getOneSpace of a signed command below `url`; the result carries `job`.
    COneSpaceReply runCommand(ATransfer::Job job, const CTransferUrl &url, const CV3Args &args, KMID id);
    // The URL's scheme becomes "https" (its logical protocol stays) when `https` is set.
    static void useHttps(CTransferUrl &url, bool https);
    // Chunked upload; `lengthArgs` is the signed length query, or the placeholder.
    COneSpaceReply sendFile(ATransfer::Job job, const CTransferUrl &url,
        const std::function<CV3Args(qint64 offset, qint64 length, const QByteArray &md5)> &makeChunkArgs,
        const CV3Args &lengthArgs, QIODevice *device, unsigned spaceId, bool skipLengthQuery);
    // Chunked signed download, continued from the end of the device.
    ATransfer downloadFileUsingKMPv3(const CTransferUrl &url,
        const std::function<CV3Args(qint64 offset, qint64 length)> &makeChunkArgs, QIODevice *device,
        unsigned spaceId);
    // Chunked plain range download of a location the server handed out.
    ATransfer downloadFile(const CTransferUrl &url, QIODevice *device);

    // One getlog request for the Spaces, in order (HostServerProtocolV3_Log.cpp):
    // fills the envelope with its per-Space objects, the log data of all of
    // them (left alone when the envelope failed) and the lookup of their
    // spids; sets `urlTooLong` instead of sending a request over 1500 bytes,
    // and when a 502 answers a URL over 254 bytes for two or more Spaces.
    // `requestSize`, when given, receives the size of the request's arguments.
    void getlogInternal(CTransferTypes::Type type, QFlags<CDBHostFlag::Flag> hostFlags,
        const QVector<CSpaceInfo> &spaces, CSpacesReply &reply, QByteArray &data, bool &urlTooLong,
        QMap<QString, KMID> &lookupId, int *requestSize = nullptr);
    // The request limits of getlog.
    static constexpr int s_MaxGetlogRequestSize = 1500;
    static constexpr int s_MaxGetlogUrlSize = 254;

    // Removes leading "#pib=" lines; false while one is incomplete or another "#" line leads.
    static bool eatChecksumProgress(QByteArray &data);
    // The key and the server string of a Space or invitation.
    static bool getSpaceKeyAndEncodedServerString(
        KMID id, QByteArray &key, QString &encodedServer, bool disableKMPv3);
    // What the reply checks ask for a key: getSpaceKeyAndEncodedServerString
    // unless a test installed its own; returns the one installed before.
    using KeyLookup = std::function<bool(KMID id, QByteArray &key, QString &encodedServer, bool disableKMPv3)>;
    static KeyLookup setKeyLookupForTesting(const KeyLookup &lookup);
    static bool lookupKey(KMID id, QByteArray &key, QString &encodedServer, bool disableKMPv3);
    // The chunk size of "block-size-v3": KiB, at least 256.
    static qint64 chunkSize();

    CSpacesReply parseAndHandleSpacesReply(const QByteArray &head, const CHTTPImpl::CStatus &status,
        const QByteArray &authCode, const QMap<QString, KMID> &lookupId);
    COneSpaceReply parseAndHandleOneSpaceReply(const QByteArray &head, const CHTTPImpl::CStatus &status,
        const QByteArray &authCode, const QMap<QString, KMID> &lookupId);
    // Reads the body the HTTP client has just received.
    COneSpaceReply readOneSpaceReply(ATransfer::Job job, const QByteArray &authCode,
        const QMap<QString, KMID> &lookupId);
    // Splits a body at its first "\n\n" (from index 1 on) into head and content.
    static void splitBody(const QByteArray &body, QByteArray &head, QByteArray &content, bool &hasContent);
    // Whether the content part may be read: the trailer covers the head
    // only, so content is taken only when a verified head states its
    // length ("dlen") and MD5 ("bmd5") and both match. A head without
    // "bmd5" allows only empty content. `carriesContent`: the command
    // answers with content (getlog, meta, snapshot, clean-up and change
    // lists), so an empty content part must match a stated length too;
    // for the others (uploads, deletions) a stated length without content
    // is no claim about it. A refusal is logged here, once.
    static bool contentMatchesHead(bool verified, bool carriesContent, const COptional<qint64> &dlen,
        const QString &bmd5, const QByteArray &content);
    // The result of a damaged reply: an empty body, or content refused.
    static ATransfer damagedReply(const CHTTPImpl::CStatus &status);

    bool m_LastRequestOk = true;
    bool m_TooManyRedirects = false;
    // Set by abort() (any thread): every chunk loop stops at its next check,
    // and stays stopped.
    std::atomic<bool> m_Aborted {false};
    // A wait ended without the request's end (the thread was told to quit).
    bool m_Interrupted = false;
    std::tuple<int, int, int> m_HostVersion;
    CHTTPImpl *m_Impl = nullptr;
    qint64 m_ServerTimeOffset = 0;
    CProgressInfo m_ProgressInfo;
    CHostServerProtocolV3 *q_ptr = nullptr;

private:
    void handleTimeLapse(const CSpacesReply &reply, QString encodedServerString, const QList<quint32> &spaceIDs,
        const QMap<QString, KMID> &lookupId, bool verified);
    // The rules both chunked downloads share after an answer: a 413 halves
    // the chunk, a network error asks again, a clean whole chunk goes on
    // (retries reset); false ends the download.
    bool nextDownloadChunk(
        const ATransfer &result, qint64 start, QIODevice *device, bool chunked, int &retries, qint64 &chunk) const;
    // Waits for requestFinished of the request `start` begins; true for an
    // error, also when the wait ended before the request did (the request
    // is then aborted and m_Interrupted set).
    bool waitForRequest(const std::function<void()> &start);
    // After a chunk: an abort, an unfinished wait or a short write ends the
    // download with that result, the chunk's bytes cut off again (true).
    bool downloadStopped(ATransfer &result, QIODevice *device, qint64 start);
    // Cuts the destination back to `size` (a failed chunk's start).
    static bool truncateDestination(QIODevice *device, qint64 size);
};
