#pragma once

// The request steps of the legacy Host Server protocol: one step per kind of
// Host Server request (log append and read, blob write, read and size probe,
// command post, blob and Space deletion, log page rename). Each entry sends
// one request through the protocol's engine, logging in first (the KM2
// session login) when the request needs a session the engine does not hold,
// turns every reply into an ATransfer in the run's result list and ends by
// emitting one of its signals. The runs that wire the steps together belong
// to the Host Server protocol; the steps run on its thread, no locks.
//
//   entry --> fresh hv-id --> [no live session: POST "LOGIN\r\n" --> 2xx]
//         --> the step's request --> parse reply --> code/flags: handleHostServerError
//                                                --> 3xx: handleRedirect
//                                                --> else handleFinished
//
// Successes never spend the retry counter: a success that arrives after the
// counter ran out is still a success (an appended log message is on the
// server whatever the counter says). Only failures spend it.

#include <QByteArray>
#include <QTimer>

#include "transfer/HttpProtocol_p.h"

// The URL of the next numbered log page ("17.log" -> "18.log"); a URL
// ending in "last.log", or whose page name is not a number, comes back
// unchanged.
CTransferUrl incrementLogPage(CTransferUrl url);

// The common base: hv-id, session login, reply parsing and the common finish.
class CHostServerTransferStep : public CProtocolTransferStep
{
    Q_OBJECT
    Q_DISABLE_COPY(CHostServerTransferStep)

public:
    CHostServerTransferStep(QSharedPointer<CHTTPImpl> httpImpl, CTransferRequestContext *context,
        QState *parent, CHttpProtocol::ETransferPath pathKind, bool needsSession,
        bool htmlIsNetworkError);

    bool needsSession() const { return m_NeedsSession; }
    bool htmlIsNetworkError() const { return m_HtmlIsNetworkError; }

protected:
    // A reply with a Host Server error code or status flags; fatal(), spending.
    virtual void handleHostServerError(const ATransfer &result);

    void handleFinished(bool error) override;
    void handleRequestFinished(bool error) override;
    void setRequestUrlAndStart() override;

    // The verdict on a log read (EGetBlobResult numbers; eBlobError comes
    // only from truncateAndRetry()).
    EGetBlobResult processGetKM2Result(bool error);
    // The body of the last reply, read once when the request finished.
    QByteArray lastBody() const { return m_LastBody; }
    // The setting "block-size" (256000 when unset).
    static qint64 blockSize();
    bool isTimedOut() const;
    // Appends after what the device holds; false (logged) on a short write.
    static bool appendToDevice(QIODevice *dev, const QByteArray &bytes);
    static bool isSuccessStatus(int status) { return status >= 200 && status <= 299; }
    static bool isClientErrorStatus(int status) { return status >= 400 && status <= 499; }
    // A verdict with its follow-up applied: continue asks checkRetry(),
    // truncate empties the device (truncateAndRetry()).
    EGetBlobResult settleBlobResult(EGetBlobResult result);

    bool m_NeedsSession;
    bool m_HtmlIsNetworkError;
    // 0 while the login is out, 1 while the step's own request is out.
    int m_RequestPhase = 1;

private:
    QByteArray m_LastBody;
};

// Appends the context data to the log ("Seek-Pos: EOF").
class CHostServerPutLog : public CHostServerTransferStep
{
    Q_OBJECT
public:
    using CHostServerTransferStep::CHostServerTransferStep;

protected:
    void start() override;
};

// Reads one block of a log page into the context's device. The device is
// emptied once per run, just before the first data arrives. A pass that
// brings nothing while the page is known to be longer spends the retry
// counter, so a server that stalls ends the run.
class CHostServerGetLog : public CHostServerTransferStep
{
    Q_OBJECT
public:
    using CHostServerTransferStep::CHostServerTransferStep;
    void reset() override;

signals:
    void nextBlock();
    void empty();
    void notFound();

protected:
    void start() override;
    void handleFinished(bool error) override;
    void handleRedirect(bool error) override;

private:
    bool m_FirstReply = true;
};

// Writes one block of the context's device per entry, resuming after what
// the server holds; the last block carries the MD5 check. A server that asks
// for a block again (100, 413, verify time-out) gets it after a growing
// pause, at most ten times per run.
class CHostServerPutBlob : public CHostServerTransferStep
{
    Q_OBJECT
public:
    CHostServerPutBlob(QSharedPointer<CHTTPImpl> httpImpl, CTransferRequestContext *context,
        QState *parent, CHttpProtocol::ETransferPath pathKind, bool needsSession,
        bool htmlIsNetworkError);
    void reset() override;
    // A pending repeat is dropped and the run ends with fatal().
    void abortWait() override;
    int freeRepeats() const { return m_FreeRepeats; }

    // The unit of the pause before the n-th repeat (n² units, at most 60);
    // 1000 ms unless a test changes it. Returns the previous value.
    static int setRepeatDelayUnitForTesting(int ms);

signals:
    void retry();

protected:
    void start() override;
    void handleFinished(bool error) override;
    void handleHostServerError(const ATransfer &result) override;
    void onExit(QEvent *event) override;

private:
    void repeatBlockLater();

    QTimer m_RepeatTimer;
    int m_FreeRepeats = 0;
    qint64 m_BlockOffset = 0;
};

// Reads one block of a blob per entry into the context's device.
class CHostServerGetBlob : public CHostServerTransferStep
{
    Q_OBJECT
public:
    using CHostServerTransferStep::CHostServerTransferStep;

signals:
    void retry();
    void redirect();

protected:
    void start() override;
    void handleFinished(bool error) override;
    void handleRedirect(bool error) override;
};

// The size probe of an upload: the size the server holds becomes the
// context's last exists result size. Small devices are not probed.
class CHostServerGetSize : public CHostServerTransferStep
{
    Q_OBJECT
public:
    using CHostServerTransferStep::CHostServerTransferStep;

signals:
    void redirect();

protected:
    void start() override;
    void handleFinished(bool error) override;
    void handleRedirect(bool error) override;
    void handleHostServerError(const ATransfer &result) override;
};

// Posts the context data as a Host Server command.
class CHostServerPost : public CHostServerTransferStep
{
    Q_OBJECT
public:
    using CHostServerTransferStep::CHostServerTransferStep;

protected:
    void start() override;
};

// Deletes a blob ("REMOVE"); a blob that is gone already counts as deleted.
class CHostServerDeleteFile : public CHostServerTransferStep
{
    Q_OBJECT
public:
    using CHostServerTransferStep::CHostServerTransferStep;

protected:
    void start() override;
    void handleFinished(bool error) override;
    void handleHostServerError(const ATransfer &result) override;
};

// Deletes the Space ("DELETE").
class CHostServerDeleteSpace : public CHostServerTransferStep
{
    Q_OBJECT
public:
    using CHostServerTransferStep::CHostServerTransferStep;

protected:
    void start() override;
};

// Renames the step's page ("last.log") to the last component of the
// destination path ("RENAME\r\n7.log").
class CHostServerMove : public CHostServerTransferStep
{
    Q_OBJECT
public:
    using CHostServerTransferStep::CHostServerTransferStep;

protected:
    void start() override;
};
