#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include "transfer/HttpProtocol.h"

class CTransferPath;
class CTransferUrl;
class QIODevice;
class QAbstractState;
class QState;

// The composite WebDAV operations of the WebDAV protocol: upload a blob, put
// one log message into the next free slot of a Space's log, fetch up to ten
// consecutive messages, move, delete, create a folder and the folder tree of
// a new Space. Plain WebDAV has no append, so a message is PUT under a
// temporary name and moved without overwriting onto its slot; a taken slot
// sends the run through a page listing to the next free one. A blob is PUT
// straight under its name (a global ID no other writer uses). A PUT answered
// 201 or 204 and a MOVE answered 201 count as stored; only another 2xx is
// read back. Folders are made only after a request found them missing, so a
// blob costs one request and a message two.
//
// Server layout below a Space folder:
//
//     log/0L/0M, log/0L/1M, ... log/1L/0M     message log (pages of messages)
//     snapshot/0L/0M ...                      snapshot-message log
//     data/<blob>
//
// Every operation is a graph of request steps and stages (WebDAV2_p.h), all
// built by the constructor; a call starts the graph of its request type and
// the run ends with requestFinished(bool error); the caller then reads the
// collected results with getLastResults(). One run at a time; the engine
// belongs to the thread that created it, which must run an event loop.
class CWebDAV2 : public CHttpProtocol
{
    Q_OBJECT
    Q_DISABLE_COPY(CWebDAV2)

public:
    enum ERequestType {
        eWebDavUploadBlob = 0,
        eWebDavUploadMessage = 1,
        eWebDavMove = 2,
        eWebDavDelete = 3,
        eWebDavCreateDirectory = 4,
        eWebDavCreateSpace = 5,
        eWebDavDownloadMessages = 6,
    };

    // `sleepBaseMs`: the base of the waits between passes (n * n * base);
    // the agent uses one second, tests a few milliseconds.
    explicit CWebDAV2(QObject *parent = nullptr, int sleepBaseMs = 1000);
    ~CWebDAV2() override;

    void setSleepBaseForTesting(int ms);

    // Listing helpers.
    // Evaluates `queryString` with the bytes bound to $xml; false when the
    // query is not valid.
    static bool processXPathQuery(
        const QByteArray &inputData, const QString &queryString, QByteArray *output);
    // One <response> of a multistatus reply, in reply order: the texts of
    // its hrefs and of its getcontentlength properties.
    struct CMultistatusResponse
    {
        QStringList hrefs;
        QStringList sizes;
    };
    static bool readMultistatus(const QByteArray &body, QList<CMultistatusResponse> *responses);
    // The server path an href names: a whole URL loses scheme and host,
    // anything else is percent-decoded once. False for an empty href.
    static bool hrefPath(const QString &href, CTransferPath *path);
    // The direct children of `folder` in a PROPFIND listing of it (folders
    // keep their trailing slash). The listing must hold `folder`'s own href,
    // in any place; hrefs that are not direct children with a plain name
    // are ignored with one warning. False when the folder is not listed.
    static bool parseListDirContent(
        const QByteArray &response, const CTransferPath &folder, QList<CTransferPath> &entries);
    // The getcontentlength of the response whose href is `resource`; -1
    // when there is none, it does not read as a number, or two disagree.
    static qint64 getResourceSize(const QByteArray &response, const CTransferPath &resource);
    // "12L" or "7M" gives 12 or 7; anything else 0 with ok false.
    static quint32 logOrMessagePosToInt(const QString &text, bool *ok);
    // ".../<page>L/<message>M": the page in the low, the message in the high 32 bits.
    static quint64 getLogMessageNumber(const CTransferUrl &url);
    static QList<quint32> extractIntsFromLogNames(const QList<CTransferPath> &entries);
    // The first number at or after `start` that `numbers` does not hold.
    static quint32 getNextFreeSlot(QList<quint32> numbers, quint32 start);

public slots:
    void uploadBlob(const QByteArray &src, const CTransferUrl &dest);
    void uploadBlob(QIODevice *src, const CTransferUrl &dest);
    void uploadMessage(const QByteArray &src, const CTransferUrl &dest, const CTransferUrl &temp,
        unsigned int logPageSize);
    void uploadMessage(QIODevice *src, const CTransferUrl &dest, const CTransferUrl &temp,
        unsigned int logPageSize);
    // Appends each fetched message to `dest` as a data-stream byte array.
    void downloadMessages(const CTransferUrl &src, QIODevice *dest, unsigned int logPageSize);
    void move(const CTransferUrl &src, const CTransferUrl &dest);
    void del(const CTransferUrl &url);
    void createDirectory(const CTransferUrl &url);
    void createSpace(const CTransferUrl &url);

private:
    void createDeleteGraph();
    void createUploadBlobGraph();
    void createUploadMessageGraph();
    void createCreateDirectoryGraph();
    void createMoveGraph();
    void createCreateSpaceGraph();
    void createDownloadMessagesGraph();
    // Whether the last PUT's status says the server stored the whole body.
    bool lastPutWasStored() const;
    QState *initial(ERequestType type) const { return m_InitialStates.value(type); }

    QMap<ERequestType, QState *> m_InitialStates;
    QAbstractState *m_Success = nullptr;
    QAbstractState *m_Fail = nullptr;
    int m_SleepBaseMs;
};
