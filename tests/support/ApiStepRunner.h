#pragma once

// Runs one working step of a JSON function inside a real request of the
// local HTTP API (a test table entry), over loopback, for the tests of
// src/api. The request is sent, the step runs, the events it queued in the
// given Space's GUI event queue are handed to `apply` one by one and
// completed with its answer (this is where a test lets the synchronizer
// apply them, or fails them), and then the reply is read. Header-only: the
// support library does not link the API library. Main thread.
//
//     CApiStepRunner runner;
//     const QVariantMap reply = runner.run(
//         [f](CJsonApi *api) { return api->setTrashedStep(f); }, space,
//         [&](CEvent &ev) { return synchronizer->process(ev); });

#include <functional>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>
#include <QSharedPointer>
#include <QVariantMap>

#include "api/HttpApi.h"
#include "api/JsonApi.h"
#include "core/Space.h"
#include "events/Event.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiHttpTestUtil.h"
#include "support/RawHttpClient.h"
#include "sync/GuiEventManager.h"

class CApiStepRunner
{
public:
    using Step = std::function<Cont<QVariant>(CJsonApi *)>;
    // The result an event is completed with.
    using Apply = std::function<bool(CEvent &)>;

    // The agent's API listening on a loopback port of its own, settings in
    // `home`; false when it does not listen.
    static bool startApi(const QString &home)
    {
        ApiHttpTestUtil::prepareAgent(home);
        CHttpApi::setAllowPortZeroForTesting(true);
        return CKernel::sSettings()->setSetting(CSetting::HTTP_API_PORT, QStringLiteral("127.0.0.1:0"))
            && CHttpApi::instance()->listen(false);
    }

    // The reply's JSON; `status` receives its HTTP status (0 without reply).
    QVariantMap run(const Step &step, const QSharedPointer<CSpace> &queueSpace, const Apply &apply,
        const QByteArray &query = QByteArray(), int *status = nullptr)
    {
        m_Ran = false;
        m_Events.clear();
        CJsonApi::setFunctionForTesting(QStringLiteral("probeStep"), CJsonApi::FA_None, [this, step](CJsonApi *api) {
            m_Ran = true;
            return step(api);
        });
        CRawHttpClient client;
        CRawHttpReply reply;
        bool ok = client.connectTcp(CHttpApi::instance()->serverPort());
        if (ok) {
            client.send("GET /api/probeStep?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            QElapsedTimer timer;
            timer.start();
            while (!m_Ran && timer.elapsed() < CRawHttpClient::kWaitMs)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            if (queueSpace) {
                QSharedPointer<CGuiEventManager> queue = queueSpace->getGuiEventManager();
                for (CEvent ev = queue->getNext(); ev.getEventType() != CEventType::ET_EndOfStream;
                     ev = queue->getNext()) {
                    m_Events << ev;
                    const bool result = apply ? apply(ev) : false;
                    queue->complete(ev, result);
                }
            }
            ok = client.readReply(&reply);
        }
        CJsonApi::removeFunctionForTesting(QStringLiteral("probeStep"));
        if (!ok)
            qWarning("no reply");
        if (status)
            *status = reply.status;
        bool parsed = false;
        return QtJson::parse(reply.body, parsed).toMap();
    }

    using Probe = std::function<QVariant(CJsonApi *)>;
    // Runs the probe inside a JSON handler of a real GET request under
    // `root` with the given header lines and returns what it returned; the
    // reply is the probe's value as written (JSON into `reply`, its HTTP
    // status into `status`).
    static QVariant inHandler(const Probe &probe, const QByteArray &root = "/api/",
        const QByteArray &headers = QByteArray(), QVariantMap *reply = nullptr, int *status = nullptr)
    {
        QVariant result;
        CJsonApi::setFunctionForTesting(QStringLiteral("probeHandler"), CJsonApi::FA_None,
            [&result, probe](CJsonApi *api) {
                result = probe(api);
                return pure(result);
            });
        CRawHttpReply raw;
        const bool done = ApiHttpTestUtil::get(CHttpApi::instance()->serverPort(), root + "probeHandler", &raw, headers);
        CJsonApi::removeFunctionForTesting(QStringLiteral("probeHandler"));
        if (!done)
            qWarning("no reply");
        bool ok = false;
        if (reply)
            *reply = QtJson::parse(raw.body, ok).toMap();
        if (status)
            *status = raw.status;
        return result;
    }

    // The events the last run handed out, in order.
    QList<CEvent> events() const { return m_Events; }

    // "code message" of an error reply.
    static QString errorOf(const QVariantMap &reply)
    {
        return QStringLiteral("%1 %2")
            .arg(reply.value(QStringLiteral("error")).toInt())
            .arg(reply.value(QStringLiteral("error_message")).toString());
    }

private:
    bool m_Ran = false;
    QList<CEvent> m_Events;
};
