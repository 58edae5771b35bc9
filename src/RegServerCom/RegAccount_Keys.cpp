// Local encryption, recovery data and Space keys of CRegAccount: the
// installation's encryption under the session's pass phrase, the super PIN
// handed out as recovery data, and the Spaces restored from the key
// repository's Space-key parcels.

#include "RegServerCom/RegAccount.h"

#include <QCoreApplication>
#include <QDomElement>
#include <QMetaObject>

#include "RegServerCom/RegRepository.h"
#include "RegServerCom/RegServer.h"
#include "core/Backup.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "cryptography/KeyAES.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"

// Passes account requests on to the super PIN, the registration server and the backup code through
// small wrappers, while the methods above them settle the order of steps and the outcome. Space
// keys take two phases: a read fills a parcel list, then an import turns the parcels into XML
// elements and creates Spaces from them. The import runs either at once or after the space manager
// has probed the Spaces' hosts. The caller carries the parcel list from one phase to the other.
bool CRegAccount::setLocalEncryption(bool enable, CSuperPIN::Reason &reason, CRegResult::Code &code)
{
    // Both results need a defined value here: without a super PIN object,
    // encryptLocalInstallation() sets the reason but leaves the code alone.
    reason = CSuperPIN::R_None;
    code = CRegResult::Success;
    const bool done = encryptLocalInstallation(enable, reason, code);
    if (!done)
        KM_CRITICAL << "Failed to change local encryption" << "Enable:" << enable << "Reason:" << int(reason)
                    << "Code:" << int(code);
    return done;
}

void CRegAccount::exportRecoveryData(QString &superPin, QString &recoveryUrl)
{
    // Without a super PIN object both strings come back empty and the mark below does nothing.
    superPin = superPinText();
    recoveryUrl = superPinRecoveryUrl();
    markSuperPinExported();
}

CRegAccount::KeyImport CRegAccount::importSpaceKeys(int &count, QStringList &errors)
{
    count = 0;
    CParcelList parcels;
    const KeyImport read = readSpaceKeys(parcels);
    // KI_Imported from the read only means "go on"; the count is still 0 at this point.
    if (read != KI_Imported)
        return read;
    return importReadSpaceKeys(parcels, count, errors);
}

CRegAccount::KeyImport CRegAccount::readSpaceKeys(CParcelList &parcels)
{
    parcels.clear();
    bool notEnabled = false;
    // Another failure of the read leaves the list empty: nothing to import.
    if (!readSpaceParcels(parcels, notEnabled)) {
        if (notEnabled)
            return KI_NotEnabled;
        // Whatever a failed read left in the list must not be imported. With no registration
        // server, for example, the list ends up empty and importSpaceKeys() returns KI_Imported
        // with a count of 0.
        parcels.clear();
    }
    return KI_Imported;
}

CRegAccount::KeyImport CRegAccount::importReadSpaceKeys(const CParcelList &parcels, int &count, QStringList &errors)
{
    count = 0;
    if (parcels.isEmpty())
        return KI_Imported;
    const QList<QDomElement> spaces = spacesFromParcels(parcels);
    if (!importSpaces(spaces, count, errors, nullptr)) {
        KM_CRITICAL << "Failed to import Space keys" << "Errors:" << errors.size();
        // The count and errors keep what the import reported up to the failure.
        return KI_Failed;
    }
    return KI_Imported;
}

void CRegAccount::importReadSpaceKeysThen(const CParcelList &parcels, KeyImportDone done)
{
    CSpaceManager *manager = CKernel::sSpaceManager();
    // Without a space manager nobody can probe, so even a filled list is imported directly, with
    // no probe results.
    if (parcels.isEmpty() || !manager) {
        // Nothing to ping: the import asks no server.
        int count = 0;
        QStringList errors;
        const KeyImport outcome = importReadSpaceKeys(parcels, count, errors);
        // Queued, so that `done` never runs before this method has returned. The lambda holds
        // copies because the locals are gone by then.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [done, outcome, count, errors] { done(outcome, count, errors); },
            Qt::QueuedConnection);
        return;
    }
    const QList<QDomElement> spaces = spacesFromParcels(parcels);
    // The space manager outlives any client: the import runs whether the
    // one who asked still waits or not.
    manager->probeSpaceHostsOfXml(spaces, TServerHostProbes(), manager, [spaces, done](TServerHostProbes probes) {
        int count = 0;
        QStringList errors;
        // The probes belong to this callback, so the pointer is good only during the call.
        if (!CRegAccount::instance()->importSpaces(spaces, count, errors, &probes)) {
            KM_CRITICAL << "Failed to import Space keys" << "Errors:" << errors.size();
            done(KI_Failed, count, errors);
            return;
        }
        done(KI_Imported, count, errors);
    });
}

bool CRegAccount::encryptLocalInstallation(bool enable, CSuperPIN::Reason &reason, CRegResult::Code &code)
{
    CSuperPIN *superPin = CSuperPIN::instance();
    if (!superPin) {
        reason = CSuperPIN::R_Failed;
        return false;
    }
    return superPin->encryptLocalInstallation(superPin->getTempPassPhrase(), QString(), enable, reason, code);
}

QString CRegAccount::superPinText()
{
    CSuperPIN *superPin = CSuperPIN::instance();
    return superPin ? superPin->getSuperPinAsString() : QString();
}

QString CRegAccount::superPinRecoveryUrl()
{
    CSuperPIN *superPin = CSuperPIN::instance();
    return superPin ? superPin->recoveryUrl() : QString();
}

void CRegAccount::markSuperPinExported()
{
    if (CSuperPIN *superPin = CSuperPIN::instance())
        superPin->superPinExported();
}

bool CRegAccount::readSpaceParcels(CParcelList &list, bool &notEnabled)
{
    // `notEnabled` stays as the caller set it, so readSpaceKeys() takes a missing server as
    // nothing to import.
    CRegServer *regServer = CKernel::sRegServer();
    if (!regServer)
        return false;
    // Archived and removed Spaces are requested as well as active ones.
    return regServer->getSpaceParcels(
        &CTask::isApplicationRunning, list, notEnabled, {PS_Active, PS_Archived, PS_Removed});
}

QList<QDomElement> CRegAccount::spacesFromParcels(const CParcelList &list)
{
    return CBackup::getSpacesFromParcels(list);
}

bool CRegAccount::importSpaces(
    const QList<QDomElement> &elements, int &count, QStringList &errors, const TServerHostProbes *probes)
{
    return CBackup::importSpaces(elements, false, count, &CTask::isApplicationRunning, &errors, probes);
}
