// Moving an alternative installation into the default home folder, so that
// installations bound to different registration servers can take turns in
// the one default home. H is the default home, R the registration server of
// this program's DISTRIBUTOR file, D that of the installation now in H:
//
//   H/<items of D>  --move out-->  H/D/<items>
//   H/R/<items>     --move in--->  H/<items>
//
// A failed move undoes every move made so far. Runs on the main thread
// during the start-up load, before any task thread exists.

#include "kernel/Settings.h"

#include <QFileInfo>

#include "IniFile/IniFile.h"
#include "kernel/ApplicationState.h"
#include "kernel/FoundationHooks.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/FileOps.h"

namespace {

// R and D become folder names under the home folder: one plain name only,
// so that neither can point outside it or at the home folder itself.
bool isPlainFolderName(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
        && !name.contains(QChar(0)) && name != QLatin1String(".") && name != QLatin1String("..");
}

CPath child(const CPath &folder, const QString &name)
{
    return CPath(folder).append(CPath(name));
}

// A file or folder of that name.
bool entryExists(const CPath &path)
{
    return QFileInfo::exists(path.absolutePathAndName());
}

bool isFolder(const CPath &path)
{
    return QFileInfo(path.absolutePathAndName()).isDir();
}

// Moves back what a failed home move had moved, last moved first; a failed
// step is logged and the undo goes on.
void undoHomeMove(const CPath &home, const CPath &alternative, const CPath &movedOutFolder,
    const QStringList &items, int movedIn, int movedOut, const CSettings::HomeMoveRename &rename)
{
    KM_INFO << "UNDOING...";
    for (int i = movedIn - 1; i >= 0; --i) {
        const CPath from = child(home, items.at(i));
        if (entryExists(from) && !rename(from, child(alternative, items.at(i)))) {
            KM_WARNING << "Restore failed move back out file" << from;
        }
    }
    for (int i = movedOut - 1; i >= 0; --i) {
        const CPath from = child(movedOutFolder, items.at(i));
        if (entryExists(from) && !rename(from, child(home, items.at(i)))) {
            KM_WARNING << "Restore failed to move back in file" << from;
        }
    }
}

} // namespace

QStringList CSettings::getInstallationItems()
{
    const QString database = getSQLiteFileName();
    const QString registration = getRegistrationFileName();
    return {
        QStringLiteral("media"),
        QStringLiteral("HVPG.keys"),
        QStringLiteral("reg-server-list.ini"),
        QStringLiteral("transferIn"),
        QStringLiteral("transferOut"),
        QStringLiteral("versionCache"),
        QStringLiteral("sqltemp"),
        database,
        database + QStringLiteral("-shm"),
        database + QStringLiteral("-wal"),
        getUserSettingsFileName(),
        registration + QStringLiteral("-tmp"),
        registration,
        getSuperPinFileName(),
    };
}

void CSettings::moveDefaultHome()
{
    const CIniFile *distributor = m_DistributorFile.data();
    if (!distributor)
        return;
    const CPath home = getDefaultKavrimondHome();
    const QString regServerName = distributor->getValue(QStringLiteral("/reg-server-name"));
    // The name picks a folder whose content becomes the installation: only
    // a file the maker signed may name it.
    if (distributor->verificationResult() != 1) {
        if (isPlainFolderName(regServerName) && isFolder(child(home, regServerName))) {
            KM_WARNING << "Skipped moving an alternative installation: the DISTRIBUTOR file is "
                          "not verified."
                       << "Folder:" << child(home, regServerName);
        }
        return;
    }
    // A DISTRIBUTOR file need not name a registration server: nothing to move.
    if (regServerName.isEmpty())
        return;
    moveAlternativeHome(home, regServerName, [](const CPath &from, const CPath &to) {
        return CFileOps::rename(from, to);
    });
}

bool CSettings::moveAlternativeHome(
    const CPath &home, const QString &regServerName, const HomeMoveRename &rename)
{
    const QString &reg_server_name = regServerName;
    KM_ASSERT_RETURN(!reg_server_name.isEmpty(), false);
    if (!isPlainFolderName(regServerName)) {
        KM_WARNING << "Skipped moving an alternative installation: the registration server name "
                      "is no plain folder name."
                   << "Name:" << regServerName;
        return false;
    }

    const CPath alternative = child(home, regServerName);
    if (!isFolder(alternative))
        return false;
    KM_INFO << "Found alternative installation:" << alternative;

    const QString registration = getRegistrationFileName();
    const QStringList registrationNames = {registration, registration + QStringLiteral("-tmp")};
    CPath alternativeRegistration;
    for (const QString &name : registrationNames) {
        if (entryExists(child(alternative, name))) {
            alternativeRegistration = child(alternative, name);
            break;
        }
    }
    if (alternativeRegistration.isEmpty()) {
        KM_WARNING << "Alternative registration file not found:" << alternative << registration;
        return false;
    }
    KM_INFO << "Found alternative registration file:" << alternativeRegistration;

    CPath defaultRegistration;
    for (const QString &name : registrationNames) {
        if (entryExists(child(home, name))) {
            defaultRegistration = child(home, name);
            break;
        }
    }

    const QStringList items = getInstallationItems();
    CPath movedOutFolder;
    int movedOut = 0;
    if (defaultRegistration.isEmpty()) {
        KM_WARNING << "Default registration not found:" << home << registration;
        for (const QString &item : items) {
            if (entryExists(child(home, item))) {
                KM_CRITICAL << "Cannot copy installation, file in the way:" << child(home, item);
                return false;
            }
        }
        KM_INFO << "Default Kavrimond home is empty";
    } else {
        KM_INFO << "Default registration found:" << defaultRegistration;
        const ISettingsCipher *cipher = CFoundationHooks::cipher();
        QString defaultServer;
        if (!cipher
            || !cipher->readSealedXmlValue(&CApplicationState::isRunning, defaultRegistration,
                                           QStringLiteral("RegServerName"), defaultServer))
            return false;
        if (defaultServer.isEmpty()) {
            KM_WARNING << "Default registration does not contain Reg Server Name";
            return false;
        }
        if (!isPlainFolderName(defaultServer)) {
            KM_WARNING << "Skipped moving an alternative installation: the default registration's "
                          "server name is no plain folder name."
                       << "Name:" << defaultServer;
            return false;
        }
        if (regServerName.compare(defaultServer, Qt::CaseInsensitive) == 0) {
            KM_WARNING << "Installations use the same Reg Server" << regServerName;
            return false;
        }

        KM_INFO << "Copying default registration to:" << defaultServer;
        movedOutFolder = child(home, defaultServer);
        if (!isFolder(movedOutFolder) && !CFileOps::mkdir(movedOutFolder)) {
            KM_WARNING << "Failed to created directory" << movedOutFolder;
            return false;
        }
        for (int i = 0; i < items.size(); ++i) {
            const CPath from = child(home, items.at(i));
            if (entryExists(from) && !rename(from, child(movedOutFolder, items.at(i)))) {
                KM_WARNING << "Failed to move file" << from;
                undoHomeMove(home, alternative, movedOutFolder, items, 0, i, rename);
                return false;
            }
        }
        movedOut = items.size();
    }

    KM_INFO << "Copying alternative registration to default:" << alternative;
    for (int i = 0; i < items.size(); ++i) {
        const CPath from = child(alternative, items.at(i));
        if (entryExists(from) && !rename(from, child(home, items.at(i)))) {
            KM_WARNING << "Failed to move file" << from;
            undoHomeMove(home, alternative, movedOutFolder, items, i, movedOut, rename);
            return false;
        }
    }
    KM_INFO << "Starting alternative registration in default home";
    return true;
}
