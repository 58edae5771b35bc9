#pragma once

// The request steps and stages of the WebDAV engine (CWebDAV2). Each step
// sends one request when entered and leaves by succeeded(), error(),
// fatal() or one of its own signals; each stage is a small graph of steps
// whose final states emit the stage's signal of the same name.

#include <functional>

#include <QState>
#include <QTimer>

#include "transfer/HttpProtocol_p.h"

class CWebDavExists;
class CWebDavSleepStage;

// PROPFIND (depth 0, all properties) on the parent folder of its path.
class CWebDavParentFolderExists : public CProtocolTransferStep
{
    Q_OBJECT
public:
    using CProtocolTransferStep::CProtocolTransferStep;

protected:
    CTransferUrl getRequestUrl() const override;
    void start() override;
};

// MKCOL on its path cut by `levels` trailing components.
class CWebDavMkCol : public CProtocolTransferStep
{
    Q_OBJECT
public:
    CWebDavMkCol(QSharedPointer<CHTTPImpl> httpImpl, CTransferRequestContext *context,
        QState *parent, CHttpProtocol::ETransferPath pathKind, int levels);

protected:
    CTransferUrl getRequestUrl() const override;
    void start() override;

private:
    int m_Levels;
};

// PROPFIND (depth 0, all properties) on its path; the size found becomes the
// context's last exists result size.
class CWebDavExists : public CProtocolTransferStep
{
    Q_OBJECT
public:
    using CProtocolTransferStep::CProtocolTransferStep;

signals:
    void notFound();

protected:
    void start() override;
    void handleFinished(bool error) override;
};

// DELETE on its path.
class CWebDavDelete : public CProtocolTransferStep
{
    Q_OBJECT
public:
    using CProtocolTransferStep::CProtocolTransferStep;

signals:
    void notFound();

protected:
    void start() override;
    void handleFinished(bool error) override;
};

// PUT of the context's data or device ("Overwrite: T").
class CWebDavPut : public CProtocolTransferStep
{
    Q_OBJECT
public:
    using CProtocolTransferStep::CProtocolTransferStep;

protected:
    void start() override;
    void handleFinished(bool error) override;
};

// MOVE from the source to the target path, never overwriting. Six retries:
// a message goes through several taken slots.
class CWebDavMove : public CProtocolTransferStep
{
    Q_OBJECT
public:
    using CProtocolTransferStep::CProtocolTransferStep;
    void reset() override;

protected:
    void start() override;
    void handleFinished(bool error) override;
};

// GET of the first bytes (at most 50) of its path, compared with the upload.
// A sample that was read and differs emits mismatch().
class CWebDavCheckHeader : public CProtocolTransferStep
{
    Q_OBJECT
public:
    using CProtocolTransferStep::CProtocolTransferStep;

signals:
    void mismatch();

protected:
    void start() override;
    void handleFinished(bool error) override;
};

// GET of the message `index` places after its path's message; the body is
// appended to the context device as a data-stream byte array.
class CWebDavDownloadOneMessage : public CProtocolTransferStep
{
    Q_OBJECT
public:
    CWebDavDownloadOneMessage(QSharedPointer<CHTTPImpl> httpImpl, CTransferRequestContext *context,
        QState *parent, CHttpProtocol::ETransferPath pathKind, int index);

    // ".../7M" raised by 2 gives ".../9M"; another shape gives an empty URL.
    static CTransferUrl incrementUrlBy(const CTransferUrl &url, int i);

protected:
    CTransferUrl getRequestUrl() const override;
    void start() override;
    void handleFinished(bool error) override;

private:
    int m_Index;
};

// PROPFIND (depth 1, names only) of the page folder of its path; moves the
// path to the next free slot of that page, or to slot 0 of the next page.
class CWebDavUpdateLogPos : public CProtocolTransferStep
{
    Q_OBJECT
public:
    using CProtocolTransferStep::CProtocolTransferStep;

signals:
    void missing();
    void logPageIncremented();

protected:
    CTransferUrl getRequestUrl() const override;
    void start() override;
    void handleFinished(bool error) override;
};

// A state without a request that leaves at once by yes() or no().
class CWebDavDecision : public QState
{
    Q_OBJECT
public:
    CWebDavDecision(std::function<bool()> test, QState *parent);

signals:
    void yes();
    void no();

protected:
    void onEntry(QEvent *event) override;

private:
    std::function<bool()> m_Test;
};

// Checks the folder that will hold its path; creates it when missing,
// climbing at most `levels` levels and creating them downward again.
class CWebDavCheckFolderStage : public CProtocolTransferStage
{
    Q_OBJECT
public:
    CWebDavCheckFolderStage(CHttpProtocol *protocol, QSharedPointer<CHTTPImpl> httpImpl,
        CTransferRequestContext *context, QState *parent, CHttpProtocol::ETransferPath pathKind,
        int levels);

signals:
    void created();
};

// Waits n * n * base ms on its n-th entry of a run, then succeeded().
class CWebDavSleepStage : public CProtocolTransferStage
{
    Q_OBJECT
public:
    CWebDavSleepStage(QState *parent, int baseMs);
    void reset() override;
    void setBase(int ms) { m_BaseMs = ms; }
    int passes() const { return m_Passes; }

protected:
    void onEntry(QEvent *event) override;
    void onExit(QEvent *event) override;

private:
    QTimer m_Timer;
    int m_BaseMs;
    int m_Passes = 0;
};

// Reads an upload back: the first bytes, and the size when no sample could
// be read.
class CWebDavCheckUploadStage : public CProtocolTransferStage
{
    Q_OBJECT
public:
    CWebDavCheckUploadStage(CHttpProtocol *protocol, QSharedPointer<CHTTPImpl> httpImpl,
        CTransferRequestContext *context, QState *parent, CHttpProtocol::ETransferPath pathKind);

public slots:
    // True when the size found is above 0 and equals the local size.
    bool onPropfindFinished() const;

private:
    CTransferRequestContext *m_Context;
};

// Finds the next free slot for its (message) path, creating a missing page
// folder.
class CWebDavEndOfLogStage : public CProtocolTransferStage
{
    Q_OBJECT
public:
    CWebDavEndOfLogStage(CHttpProtocol *protocol, QSharedPointer<CHTTPImpl> httpImpl,
        CTransferRequestContext *context, QState *parent, CHttpProtocol::ETransferPath pathKind);
};

// DELETE, then checks (after waits of 0, 1, 4, 9 and 16 base intervals)
// until the server no longer lists the resource; five checks that still
// find it end the stage with error().
class CWebDavDeleteStage : public CProtocolTransferStage
{
    Q_OBJECT
public:
    CWebDavDeleteStage(CHttpProtocol *protocol, QSharedPointer<CHTTPImpl> httpImpl,
        CTransferRequestContext *context, QState *parent, CHttpProtocol::ETransferPath pathKind,
        int sleepBaseMs);
};

// The bytes of the context's data, or of its device from position 0.
qint64 webDavLocalSize(CTransferRequestContext *context);
