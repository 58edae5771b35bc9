// Fixed file names of the agent and the folders of the machine that the
// @-names stand for. Computed on each call from the current settings.

#include "kernel/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QMutex>
#include <QMutexLocker>

// Builds folder paths from two roots, the user's home and the program directory, and supplies
// constant file names. The resource and executable getters share one helper, so a test override
// shifts them together, and with them the folder searched for the DISTRIBUTOR file. The default
// spaces folder also depends on settings, so its result can change while the start-up load is
// still applying its sources.
QString CSettings::getUserSettingsFileName()
{
    return QStringLiteral("kavrimond.settings");
}

QString CSettings::getIniFileName()
{
    return QStringLiteral("kavrimond.ini");
}

QString CSettings::getConsolePipeName()
{
    return QStringLiteral("kavrimond.pipe");
}

QString CSettings::getFsFilterFileName()
{
    return QStringLiteral("kavrimond.fsfilter");
}

QString CSettings::getCompressionFilterFileName()
{
    return QStringLiteral("kavrimond.xfilter");
}

namespace {

CPath userHome()
{
    return CPath(QDir(QDir::homePath()).absolutePath());
}

// Set by tests only; empty for the real program directory.
QMutex s_ProgramDirectoryMutex;
CPath s_ProgramDirectoryForTesting;

CPath programDirectory()
{
    {
        // The lock covers both the check and the copy, so a concurrent setter cannot change the
        // path in between.
        QMutexLocker locker(&s_ProgramDirectoryMutex);
        if (!s_ProgramDirectoryForTesting.isEmpty())
            return s_ProgramDirectoryForTesting;
    }
    return CPath(QCoreApplication::applicationDirPath());
}

} // namespace

void CSettings::setProgramDirectoryForTesting(const CPath &folder)
{
    QMutexLocker locker(&s_ProgramDirectoryMutex);
    // An empty path ends the override.
    s_ProgramDirectoryForTesting = folder;
}

CPath CSettings::getUserHome() const
{
    return userHome();
}

CPath CSettings::getUserSharedPath() const
{
    return CPath(QStringLiteral("/etc"));
}

CPath CSettings::getResourcePath() const
{
    return programDirectory();
}

CPath CSettings::getResourceDataPath() const
{
    return programDirectory();
}

CPath CSettings::getExecutablePath() const
{
    return programDirectory();
}

// Reads no setting; the home move uses this folder as its target.
CPath CSettings::getDefaultKavrimondHome()
{
    CPath home = userHome();
    home.append(CPath(QString::fromWCharArray(kmLabel(KmLabelHomeFolderName))));
    return home;
}

CPath CSettings::getDefaultSpacesDirectory() const
{
    // A portable program in /stick/App/bin gets its spaces folder under /stick/App, beside bin,
    // not in the user's home.
    CPath folder = runsAsPortableApp() ? programDirectory().parent() : userHome();
    folder.append(CPath(getSettingAsString(CSetting::SPACES_REPLACEMENT)));
    return folder;
}

CPath CSettings::getDefaultVirtualSpacesDirectory() const
{
    return CPath(resolveAtVariables(QStringLiteral("@data_path/virtualData")));
}

bool CSettings::runsAsPortableApp() const
{
    // The comparison is case-sensitive: "portableapps" counts as not portable.
    return getSettingAsString(CSetting::INSTALLATION_TYPE) == QLatin1String("PortableApps");
}
