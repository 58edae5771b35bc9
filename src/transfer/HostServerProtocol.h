#pragma once

#include <QByteArray>
#include <QMap>

#include "transfer/HttpProtocol.h"

class CHostServerPollLogStage;
class CTransferUrl;
class QIODevice;
class QState;

// The request layer of the legacy Host Server beneath the KM2 protocol: each
// thing the KM2 protocol asks of a Host Server (append a message to a log,
// poll a log, write, read or delete a blob, delete a Space, post a command)
// is one run of the request-step machine of CHttpProtocol, built from the
// Host Server steps and stages (HostServerSteps.h, HostServerStages.h) and
// the standard size and blob steps, which take over when the Host Server
// redirects a blob request to its store.
//
// One operation at a time: start it through one of the slots, wait for
// requestFinished(bool error), then read getLastResults() and, after a poll,
// changeLogPage(). Lives on the thread that made it; the KM2 protocol drives
// it from a task thread inside a local event loop. No locks.
//
//   log poll (two poll stages, the second one on page n+1):
//     A: page n from the seek position --data--> done
//        |empty --> P: flag "change log page" --> next stage (page n+1)
//        |404   --> B: last.log from the seek position --data--> C: page n again
//                     |empty --> M1: rename last.log above 8 MiB --> failed
//                   C --data--> done;  C --404--> M2: rename above 8 MiB --> done
//   blob upload: size probe --> block writes (resume after what the server
//     holds); a redirected probe compares the store's size and deletes and
//     writes again when it differs.
class CHostServerProtocol : public CHttpProtocol
{
    Q_OBJECT
    Q_DISABLE_COPY(CHostServerProtocol)

public:
    enum ERequestType {
        eUploadBlob = 0,
        eUploadMessage = 1,
        eDownloadMessage = 2,
        eDownloadBlob = 3,
        eDelete = 4,
        eDeleteSpace = 5,
        eHostServerPost = 6,
    };

    explicit CHostServerProtocol(QObject *parent = nullptr);
    ~CHostServerProtocol() override;

    // True when the last poll moved on to the next numbered log page.
    bool changeLogPage() const;

public slots:
    // `src` open, random access and not empty; `hash` the blob's MD5 digest.
    // A null device starts nothing (and so reports nothing).
    void uploadBlob(QIODevice *src, const CTransferUrl &dest, const QByteArray &hash);
    // Appends `src` to the "last.log" that `dest` names.
    void uploadMessage(const QByteArray &src, const CTransferUrl &dest);
    // Into `dest` after what it holds; a null device fails at once.
    void downloadBlob(const CTransferUrl &src, QIODevice *dest);
    // New log data after `seekpos` of the numbered page `numberedLog`
    // ("<n>.log"), with `lastLog` the "last.log" beside it; replaces the
    // contents of `target`, which must be open.
    void pollLog(const CTransferUrl &numberedLog, const CTransferUrl &lastLog, QIODevice *target,
        qulonglong seekpos);
    void del(const CTransferUrl &src);
    void delSpace(const CTransferUrl &src);
    // The reply body is getLastContent().
    void hostServerPost(const QByteArray &data, const CTransferUrl &url);

protected:
    // The run of `type`; false (asserted) when it cannot start.
    bool init(ERequestType type, const CTransferUrl &url, const CTransferPath &sourcePath,
        const CTransferPath &destinationPath, QIODevice *device);
    bool init(ERequestType type, const CTransferUrl &url, const CTransferPath &sourcePath,
        const CTransferPath &destinationPath, const QByteArray &data);

private:
    void createTransferSteps();
    void createUploadBlob();
    void createUploadMessage();
    void createDownloadMessage();
    void createDownloadBlob();
    void createDelete();
    void createDeleteSpace();
    void createHostServerPost();
    // Fills a poll stage with its steps A, B, C, M1, M2 and P.
    void fillPollStage(CHostServerPollLogStage *stage);
    QState *operation(ERequestType type);

    QMap<ERequestType, QState *> m_Operations;
    QFinalState *m_Success = nullptr;
    QFinalState *m_Failure = nullptr;
};
