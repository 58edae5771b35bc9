// Account program of the local sandbox (tests/sandbox/sandbox.py): makes the
// first account and its Space while the agent is not running.
//
//   sandboxaccount --kavrimond-home=<home> --user <name> --email <address> [--no-space]
//     Reads the password as one line from standard input. Boots the engine
//     on the home as the agent does (without the HTTP API), registers the
//     user, completes the activation, fetches the user's cloud server,
//     creates the Space "Sandbox" on it (not with --no-space: the agents of
//     the multi-agent sandbox start with no Space) and stops in order. Every other
//     argument goes to the settings as the agent's would.
//   Exits 0 when the Space exists (with --no-space: once the cloud server is
//   known, or for the settings' inbox user, which has none); 2 for bad arguments, 3 when the boot
//   failed, 4 when the registration was refused, 5 when the account is not
//   active, 6 without a cloud server, 7 when the Space was not created.
#include <cstdio>
#include <vector>

#include <QCoreApplication>
#include <QTextStream>

#include "misc/RegResult.h"
#include "RegServerCom/RegServer.h"
#include "app/StartUp.h"
#include "core/CreateNewSpace.h"
#include "core/Server.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"
#include "misc/Optional.h"
#include "misc/Path.h"
#include "support/TestMain.h"

namespace {

const char kSandboxAccountSpaceName[] = "Sandbox";

void sandboxAccountSay(const QString &text)
{
    std::fprintf(stderr, "sandboxaccount: %s\n", qUtf8Printable(text));
    std::fflush(stderr);
}

// The server record the registration server named as the user's cloud
// server; 0 when there is none.
quint32 sandboxAccountCloudServer()
{
    CSpaceManager *manager = CKernel::sSpaceManager();
    if (!manager)
        return 0;
    CServerIterator it = manager->getServerIterator(false);
    CServerUnlockingPointer server;
    quint32 found = 0;
    while (it.next(server)) {
        if (found == 0 && server->isMyCloudServer())
            found = server->getServerID();
    }
    return found;
}

int sandboxAccountRun(const QString &user, const QString &email, const QString &password, bool makeSpace)
{
    CStartUp controller;
    CKernel::sSettings()->setIsDaemon();
    if (!controller.initKM() || !controller.bootApplication() || !controller.startApplication()) {
        sandboxAccountSay(QStringLiteral("the engine did not boot"));
        return 3;
    }
    int result = 0;
    CRegServer *regServer = CKernel::sRegServer();
    QString url;
    CPhrase phrase;
    const CRegResult::Code code = regServer->registerUser(user, password, email, QString(), url, phrase);
    // The login's queued work (the login-dependent services) runs here.
    QCoreApplication::processEvents();
    if (code != CRegResult::Success) {
        sandboxAccountSay(QStringLiteral("registration refused, code %1").arg(int(code)));
        result = 4;
    }
    if (result == 0) {
        quint64 capability = 0;
        QString superPinPackage;
        const CRegResult::Code activated
            = regServer->checkIfRegistrationActivated(phrase, capability, superPinPackage);
        QCoreApplication::processEvents();
        if (activated != CRegResult::Success) {
            sandboxAccountSay(QStringLiteral("account not active, code %1").arg(int(activated)));
            result = 5;
        }
    }
    quint32 serverID = 0;
    if (result == 0) {
        if (regServer->getMyCloudServer(0, true))
            serverID = sandboxAccountCloudServer();
        // The inbox user stores nothing of its own: it has no cloud server
        // and only joins the Spaces whose inboxes it serves.
        const bool inboxUser = regServer->iAmInboxUser() && !makeSpace;
        if (serverID == 0 && !inboxUser) {
            sandboxAccountSay(QStringLiteral("no cloud server"));
            result = 6;
        }
    }
    if (result == 0 && makeSpace) {
        CCreateNewSpace creator;
        unsigned int spaceID = 0;
        bool networkError = false;
        if (!creator.createSpace(QLatin1String(kSandboxAccountSpaceName), CPath(), serverID, false, false, 0,
                CSpace::WA_Default, CSpace::JM_None, 0, false, false, COptional<bool>(), COptional<bool>(), spaceID,
                &networkError)) {
            sandboxAccountSay(QStringLiteral("Space not created: %1").arg(creator.getErrorText()));
            result = 7;
        }
        QCoreApplication::processEvents();
    }
    controller.stopApplication();
    return result;
}

} // namespace

static int sandboxaccountMain(int argc, char **argv)
{
    // Our own options out; the rest is the agent's command line.
    std::vector<char *> agentArguments;
    QString user;
    QString email;
    bool makeSpace = true;
    for (int i = 0; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument == "--no-space") {
            makeSpace = false;
            continue;
        }
        if ((argument == "--user" || argument == "--email") && i + 1 < argc) {
            (argument == "--user" ? user : email) = QString::fromLocal8Bit(argv[++i]);
            continue;
        }
        agentArguments.push_back(argv[i]);
    }
    agentArguments.push_back(nullptr);
    int agentArgc = int(agentArguments.size()) - 1;
    if (user.isEmpty() || email.isEmpty()) {
        sandboxAccountSay(QStringLiteral("usage: sandboxaccount --kavrimond-home=<home> --user <name> --email <address>"));
        return 2;
    }
    // Before the engine's logging starts (and after it stops), lines and
    // Qt's own warnings in the agent's line format, never raw.
    CLog::installConsoleHandler();
    QCoreApplication app(agentArgc, agentArguments.data());
    QCoreApplication::setApplicationName(QString::fromWCharArray(kmLabel(KmLabelApplicationName)));
    QCoreApplication::setOrganizationDomain(QStringLiteral("kavrimond.org"));
    QCoreApplication::setOrganizationName(QStringLiteral("Kavrimond Systems"));
    QTextStream input(stdin);
    const QString password = input.readLine();
    if (password.isEmpty()) {
        sandboxAccountSay(QStringLiteral("no password on standard input"));
        return 2;
    }
    return sandboxAccountRun(user, email, password, makeSpace);
}
KM_HELPER_MAIN(sandboxaccountMain)
