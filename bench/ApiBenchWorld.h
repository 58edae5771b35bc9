#pragma once

// What the benchmarks of the JSON API share: an agent with its settings in a
// temporary home and its HTTP API listening on loopback, a Space fixture, and
// a client holding the fixture user's "api" session.

#include <sys/resource.h>

#include <memory>

#include <QTemporaryDir>

#include "BenchSupport.h"
#include "RegServerCom/RegServer.h"
#include "support/ApiTestClient.h"
#include "support/LoginTestUtil.h"
#include "support/SpaceFixture.h"

// The process's peak resident size so far.
inline double benchPeakRssMB()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

struct CApiBenchWorld
{
    QTemporaryDir home;
    std::unique_ptr<CSpaceFixture> fixture;
    std::unique_ptr<CApiTestClient> client;
    QString failure;

    // Settings, the listener and an empty fixture; false with `failure` set.
    bool start()
    {
        if (!home.isValid() || !benchBootSettingsIn(home.path())) {
            failure = QStringLiteral("no settings");
            return false;
        }
        if (!CApiTestClient::startAgent(home.path())) {
            failure = QStringLiteral("no listener");
            return false;
        }
        fixture.reset(new CSpaceFixture);
        return true;
    }

    // The fixture's user logged in, so that the session check passes.
    bool openSession()
    {
        CRegServer::instance()->setCurrentLoginID(fixture->registrationID());
        LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoggedIn);
        client.reset(new CApiTestClient);
        if (!client->hasSession())
            failure = QStringLiteral("no session");
        return failure.isEmpty();
    }
};
