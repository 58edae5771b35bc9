// The JSON functions about the agent as a whole: its version, quitting it,
// writing a backup on request, and sending a support request with the
// zipped log files. Each makes one call into the engine (the registration
// client, the start-up controller, CBackup, CSendLogFiles). Main thread;
// the support request's zip runs in the file line and its upload
// asynchronously, and the function answers through its Cont when they end,
// only while its request lives; a backup that needs the super PIN's package
// loaded waits for it in the registration's line.

#include "api/JsonApi.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include "RegServerCom/RegServer.h"
#include "api/FileView.h"
#include "app/StartUp.h"
#include "core/Backup.h"
#include "core/SendLogFiles.h"
#include "cryptography/SuperPinCrypter.h"
#include "IniFile/VersionNumber.h"
#include "kernel/Logging.h"
#include "sync/ArchiveManager.h"

namespace {

// The reply goes out before the shut-down begins.
const int kAgentQuitDelayMs = 100;

QString agentTr(const char *text)
{
    return QCoreApplication::translate("CJsonApi", text);
}

} // namespace

QVariant CJsonApi::about()
{
    // The running version is fixed at build time: its texts made once.
    static const QString guiVersion = CVersionNumber().toGuiString(true);
    static const QString versionNumber = CVersionNumber().toExtendedKernelString();
    CRegServer *regServer = sRegServer();
    QVariantMap map;
    map.insert(QStringLiteral("version"), guiVersion);
    map.insert(QStringLiteral("versionNumber"), versionNumber);
    map.insert(QStringLiteral("updateAvailable"), regServer && regServer->getUpdateAvailable() != 0);
    // Only the shell extension's own listener asks for it; the agent opens
    // no such listener today, so TCP requests never carry it.
    if (isShellExtension()) {
        if (CArchiveManager *archive = sArchiveManager())
            map.insert(QStringLiteral("ImportVersionsPath"),
                archive->getLocalImportDataFolder(false).absolutePathAndName(false, false));
    }
    return map;
}

QVariant CJsonApi::quitApplication()
{
    if (getBoolParameter(QStringLiteral("logout")).valueOr(false)) {
        if (CRegServer *regServer = sRegServer()) {
            if (!regServer->logout())
                KM_WARNING << "Failed to log out before quitting.";
        }
    }
    if (CStartUp *controller = CStartUp::s_Self) {
        KM_INFO << "Quitting the agent on request.";
        QTimer::singleShot(kAgentQuitDelayMs, controller, &CStartUp::quit);
    } else {
        KM_WARNING << "Failed to schedule quitting the agent. Reason: \"no start-up controller\"";
    }
    return boolToVariant(true);
}

Cont<QVariant> CJsonApi::createBackup()
{
    // superPinAsked: the super PIN's package was asked for already.
    const auto write = [](CJsonApi *api, bool superPinAsked) -> QVariant {
        CPath path;
        if (!CBackup::backupSpacesAndServers(false, CParcelList(), &path, superPinAsked))
            return api->jsonError(AE_UnknownError, agentTr("Failed to create backup"));
        QVariantMap map;
        map.insert(QStringLiteral("result"), true);
        map.insert(QStringLiteral("path"), path.absolutePathAndName(false, false));
        return map;
    };
    if (!CSuperPinCrypter::packageWantedForEncryption())
        return pure(write(this, false));
    // The backup goes under the super PIN, whose package is not loaded
    // here: loading it asks the registration server. Written once the
    // answer came, while the client waits (under the default key when the
    // load failed, as before).
    return withRegistrationTurn([write] {
        CSuperPinCrypter::loadPackage();
        return RegistrationAnswer([write](CJsonApi *api) -> QVariant {
            if (!api)
                return QVariant();
            return write(api, true);
        });
    });
}

Cont<QVariant> CJsonApi::sendSupportRequest()
{
    const QString contactName = getStringParameter(QStringLiteral("contactName")).valueOr(QString());
    const QString contactEmail = getStringParameter(QStringLiteral("contactEmail")).valueOr(QString());
    const QString contactTel = getStringParameter(QStringLiteral("contactTel")).valueOr(QString());
    const QString description = getStringParameter(QStringLiteral("description")).valueOr(QString());
    const bool attach = getBoolParameter(QStringLiteral("sendLogs")).valueOr(true);
    const QPointer<CJsonApi> self(this);
    return Cont<QVariant>(this, [=](Cont<QVariant>::Callback k) {
        if (CLifeGuard::isGone(self.data()))
            return;
        CSendLogFiles *support = new CSendLogFiles(nullptr);
        support->initialize();
        support->reset(QStringList());
        support->setContactName(contactName);
        support->setContactEmail(contactEmail);
        support->setContactTel(contactTel);
        support->setDescription(description);
        support->setAttachLogFiles(attach);
        // The support request ends with the request: a client that goes
        // before the end leaves neither the object nor its zip file.
        QObject::connect(self.data(), &QObject::destroyed, support, [support] {
            support->onAbort();
            support->deleteLater();
        });
        QObject::connect(support, &CSendLogFiles::stateChanged, self.data(), [self, support, k](int state) {
            switch (state) {
            case CSendLogFiles::S_Prepared:
                support->sendLogs();
                return;
            case CSendLogFiles::S_Sent:
            case CSendLogFiles::S_Aborted:
            case CSendLogFiles::S_Finished: {
                const QString message = support->errorMessage();
                // Only the first end state answers.
                QObject::disconnect(support, &CSendLogFiles::stateChanged, self.data(), nullptr);
                support->deleteLater();
                if (message.isEmpty())
                    k(boolToVariant(true));
                else if (!CLifeGuard::isGone(self.data()))
                    k(self->jsonError(AE_InternalError, message));
                return;
            }
            default:
                return;
            }
        });
        if (attach)
            support->prepareLogs();
        else
            support->sendLogs();
    });
}
