#pragma once

#include <memory>

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include "support/RegServerDouble.h"

class CSpaceFixture;

// Device messages between real Spaces and the registration-server double:
// the double plays this registration's own server ("fixture-regserver", the
// server of CSpaceFixture's logged-in user "fixture-user"), which knows this
// device as device 42 of that user (its key pair in the agent's key store)
// and a second own device 43. Other users and their devices are added per
// test. The double runs for the whole test case (start()/stop()); setUp()
// and tearDown() frame each test function with a fresh CSpaceFixture and
// the double's state reset. The test's thread only.
class CDeviceMessageFixture
{
public:
    static const char s_Server[];
    static const quint64 s_OwnDevice = 42;
    static const quint64 s_OtherOwnDevice = 43;

    CDeviceMessageFixture();
    ~CDeviceMessageFixture();
    CDeviceMessageFixture(const CDeviceMessageFixture &) = delete;
    CDeviceMessageFixture &operator=(const CDeviceMessageFixture &) = delete;

    bool start();
    void stop();
    bool setUp();
    void tearDown();
    QString lastError() const { return m_LastError; }

    CSpaceFixture &spaces() { return *m_Spaces; }
    CRegServerDouble &reg() { return m_Reg; }

    // A user of the double with devices whose key pairs the agent's store
    // holds; false with lastError().
    bool addRemoteUser(const QString &name, const QList<quint64> &devices);
    // The messages queued for a device on the double.
    QVariantList queueOf(quint64 device);
    // The commands of the requests to "service.htm", in order.
    QStringList serviceCommands();
    // A body queued for every device of `user` with the origin elements
    // given (none when `origin` is empty); its message ID on device 42 when
    // the user is the own one, else the first; -1 on failure.
    int queueForged(const QString &user, const QString &text, const QVariantMap &origin);

    // The armour of a device message, written here without the agent's code.
    static QString armour(const QString &body);
    // An origin for queueForged: kind "device" with user, server and device
    // ID, or kind "regserver".
    static QVariantMap deviceOrigin(const QString &user, const QString &server, quint64 device);
    static QVariantMap regServerOrigin();

private:
    std::unique_ptr<CSpaceFixture> m_Spaces;
    CRegServerDouble m_Reg;
    QString m_LastError;
};
