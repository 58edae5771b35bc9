// The layout of the data folder, the agent's own file names, the database's
// connect parameters, the icon paths beside the program, and what kind of
// client and platform this installation reports. Every getter computes its
// answer anew from the current settings; only the image-extension list and
// the installed-component list are kept.

#include "kernel/Settings.h"

#include <QFile>
#include <QMutexLocker>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QSysInfo>

#include "kernel/FoundationHooks.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/FileOps.h"

// Derives paths, names and installation traits from the settings. Most path getters write an
// @-name followed by a relative tail and send it through resolveAtVariables, which replaces the
// fixed machine folders first and the setting names second, so a changed data folder shows in the
// next call. Client type and platform both depend on the daemon state and the AGENT_TYPE setting,
// with the webportal kind as a special case of the daemon. The component list is loaded from an
// ini file when first needed and is guarded by m_Mutex.
QString labelDependantFileName(const QString &name, const QString &alternative)
{
    Q_UNUSED(alternative)
    return name;
}

namespace {

const QString kInstallIniName = QStringLiteral(".install.ini");

} // namespace

// --- Fixed file names -----------------------------------------------------------

QString CSettings::getRegistrationFileName()
{
    return labelDependantFileName(
        QStringLiteral("registration.kavrimond"), QStringLiteral("registration.kavrimond"));
}

QString CSettings::getSQLiteFileName()
{
    return labelDependantFileName(
        QStringLiteral("kavrimond.sqlite"), QStringLiteral("kavrimond.sqlite"));
}

QString CSettings::getSuperPinFileName()
{
    return labelDependantFileName(
        QStringLiteral("kavrimond.spin"), QStringLiteral("kavrimond.spin"));
}

QString CSettings::getFuseSqliteName()
{
    return QStringLiteral("fuse.sqlite");
}

QString CSettings::getDefaultWebDavStartDir() const
{
    return QStringLiteral("kavrimond2");
}

// --- The data folder ----------------------------------------------------------------

CPath CSettings::localSQLTempFolder() const
{
    // replaceAts joins the parts with a single slash whether or not the folder text ends in one:
    // "/srv/km" and "/srv/km/" both give "/srv/km/sqltemp". During a computation of the data
    // folder's own value, @data_path would stay in the text unreplaced.
    return CPath(resolveAtVariables(QStringLiteral("@data_path/sqltemp")));
}

CPath CSettings::localLogsFolder() const
{
    return CPath(resolveAtVariables(QStringLiteral("@data_path/logs/")));
}

CPath CSettings::localLogsForSend() const
{
    return CPath(resolveAtVariables(QStringLiteral("@data_path/logsForSend/")));
}

CPath CSettings::getPath2TempUpdate() const
{
    return CPath(resolveAtVariables(QStringLiteral("@data_path/update/")));
}

CPath CSettings::getLocalTransferInFolder() const
{
    return CPath(resolveAtVariables(QStringLiteral("@data_path/transferIn/")));
}

CPath CSettings::getLocalTransferOutFolder() const
{
    return CPath(resolveAtVariables(QStringLiteral("@data_path/transferOut/")));
}

CPath CSettings::getLocalTransferInFolder(unsigned id) const
{
    // One subfolder per id, in decimal: id 7 gives transferIn/7.
    return getLocalTransferInFolder().append(CPath(QString::number(id)));
}

CPath CSettings::getLocalTransferOutFolder(unsigned id) const
{
    return getLocalTransferOutFolder().append(CPath(QString::number(id)));
}

CPath CSettings::getLocalTransferInTmpFolder() const
{
    // Sits beside the numbered folders of getLocalTransferInFolder(id) and cannot collide with
    // them, because those names consist of digits.
    return getLocalTransferInFolder().append(CPath(QStringLiteral("tmp")));
}

CPath CSettings::getOfflineCacheFolder() const
{
    return getDataPath().append(CPath(QStringLiteral("offlineCache")));
}

CPath CSettings::fuseDataBasePath() const
{
    return CPath(resolveAtVariables(QStringLiteral("@data_path/") + getFuseSqliteName()));
}

CPath CSettings::profilePicturePath(bool create) const
{
    const CPath folder(resolveAtVariables(QStringLiteral("@data_path/profilePics/")));
    // Without create the path is only computed, so the folder may not exist yet.
    if (create)
        CFileOps::forcePath(folder);
    return folder;
}

CPath CSettings::localMediaPath(const QString &name, bool create) const
{
    const CFoundationHooks &hooks = CFoundationHooks::get();
    // Both the hook and the login it returns may be null. In either case the distributor code
    // comes from the settings instead.
    const ILoginInfo *login = hooks.loginInfo ? hooks.loginInfo() : nullptr;
    const QString distributor = login ? login->distributor() : getDistributorCode();
    // The distributor is filled in before the @-names are replaced, so a "%1" inside the data
    // folder's own path is not mistaken for the placeholder.
    CPath folder(resolveAtVariables(QStringLiteral("@data_path/media/%1/").arg(distributor)));
    if (create)
        CFileOps::forcePath(folder);
    // Appended after the folder is created, so that a file name never becomes a directory. The
    // code relies on append changing folder itself, and an empty name yields the distributor's
    // folder.
    if (!name.isEmpty())
        folder.append(CPath(name));
    return folder;
}

CPath CSettings::defaultMediaPath(const QString &name) const
{
    // An empty name gives the media folder itself, with a trailing slash in the text.
    return CPath(resolveAtVariables(QStringLiteral("@resource_path/media/%1").arg(name)));
}

CPath CSettings::getLanguagesPath() const
{
    return CPath(resolveAtVariables(QStringLiteral("@resource_path")));
}

QStringList CSettings::getAListOfPossibleFilesInTheDataPath() const
{
    // Taken from the getters so that the SQLite side files below follow a renamed database: SQLite
    // puts "-shm" and "-wal" beside a database in write-ahead mode and "-journal" in rollback
    // mode.
    const QString database = getSQLiteFileName();
    const QString fuse = getFuseSqliteName();
    // Entries are relative to the data folder. A trailing slash marks a folder, the others are
    // files.
    return {
        QStringLiteral("dbBackup/"),
        QStringLiteral("logs/"),
        QStringLiteral("logsForSend/"),
        QStringLiteral("sqltemp/"),
        database,
        database + QStringLiteral("-shm"),
        database + QStringLiteral("-wal"),
        QStringLiteral("transferIn/"),
        QStringLiteral("transferOut/"),
        QStringLiteral("update/"),
        QStringLiteral("versionCache/"),
        QStringLiteral("snapshots/"),
        QStringLiteral("offlineCache/"),
        QStringLiteral("profilePics/"),
        QStringLiteral("virtualData/"),
        fuse,
        fuse + QStringLiteral("-shm"),
        fuse + QStringLiteral("-wal"),
        fuse + QStringLiteral("-journal"),
    };
}

// --- Database -------------------------------------------------------------------------

QString CSettings::DBDataBaseName() const
{
    return CPath(resolveAtVariables(QStringLiteral("@data_path/") + getSQLiteFileName()))
        .absolutePathAndName(false, true);
}

QString CSettings::DBConnectOptions() const
{
    return sqliteConnectOptions(localSQLTempFolder().absolutePathAndName(false, true));
}

QString CSettings::sqliteConnectOptions(const QString &tempFolder)
{
    // Connect options are separated by semicolons, so tempFolder must not contain one. NOMUTEX is
    // SQLite's mode without a lock per connection, in which two threads must not use the same
    // connection at once.
    return QStringLiteral("QSQLITE_OPEN_NOMUTEX;QSQLITE_TEMP_DIRECTORY=%1").arg(tempFolder);
}

// --- Icons ------------------------------------------------------------------------------

CPath CSettings::getApplicationIconPath() const
{
    // @resource_data_path is a constant, replaced by resolveAtConstants from
    // getResourceDataPath(), so the icon paths do not move with the data folder.
    return CPath(resolveAtVariables(QStringLiteral("@resource_data_path/Kavrimond2.ico")));
}

CPath CSettings::getDefaultSpacesIconPath() const
{
    return CPath(resolveAtVariables(QStringLiteral("@resource_data_path/defaultSpacesFolder.png")));
}

CPath CSettings::getLinuxFolderIconPath() const
{
    return CPath(resolveAtVariables(QStringLiteral("@resource_data_path/folderLinux.png")));
}

CPath CSettings::getLinuxFolderReadOnlyIconPath() const
{
    return CPath(resolveAtVariables(QStringLiteral("@resource_data_path/folderLinuxReadOnly.png")));
}

CPath CSettings::getLinuxFolderMetaIconPath() const
{
    return CPath(resolveAtVariables(QStringLiteral("@resource_data_path/folderLinuxMeta.png")));
}

CPath CSettings::getMacFolderIconPath() const
{
    return CPath(resolveAtVariables(QStringLiteral("@resource_data_path/folderMac.icns")));
}

CPath CSettings::getMacFolderReadOnlyIconPath() const
{
    return CPath(resolveAtVariables(QStringLiteral("@resource_data_path/folderMacReadOnly.icns")));
}

CPath CSettings::getMacFolderMetaIconPath() const
{
    return CPath(resolveAtVariables(QStringLiteral("@resource_data_path/folderMacMeta.icns")));
}

CPath CSettings::getWinVistaFolderIconPath() const
{
    return CPath(resolveAtVariables(QStringLiteral("@resource_data_path/vista/folder.ico")));
}

CPath CSettings::getWinVistaFolderReadOnlyIconPath() const
{
    return CPath(
        resolveAtVariables(QStringLiteral("@resource_data_path/vista/folderReadOnly.ico")));
}

CPath CSettings::getWinVistaFolderMetaIconPath() const
{
    return CPath(resolveAtVariables(QStringLiteral("@resource_data_path/vista/folderMeta.ico")));
}

// --- Kind of installation ------------------------------------------------------------

QString CSettings::getLinuxInstallType() const
{
    QFile file(CPath(resolveAtVariables(QStringLiteral("@resource_path/INSTALLTYPE")))
                   .absolutePathAndName());
    // A missing or unreadable file gives an empty install type, the same answer as an empty file.
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // Trimmed so that a line break at the end of the file does not become part of the type.
    return QString::fromUtf8(file.readAll()).trimmed();
}

bool CSettings::isWebportalAgent() const
{
    // AGENT_TYPE counts only for a daemon; a desktop client with "webportal" in that setting is
    // still not a webportal agent.
    return isDaemon() && getSettingAsString(CSetting::AGENT_TYPE) == QLatin1String("webportal");
}

QString CSettings::getClientType() const
{
    const CFoundationHooks &hooks = CFoundationHooks::get();
    const ILoginInfo *login = hooks.loginInfo ? hooks.loginInfo() : nullptr;
    // Tested first, so an inbox login decides the type even in a daemon or a portable app.
    if (login && login->isInboxUser())
        return QStringLiteral("inbox");
    if (isDaemon()) {
        return getSettingAsString(CSetting::AGENT_TYPE) == QLatin1String("webportal")
            ? QStringLiteral("webportal")
            : QStringLiteral("agent");
    }
    return runsAsPortableApp() ? QStringLiteral("portable") : QStringLiteral("desktop");
}

QString CSettings::getPlatformCode(const QString &prettyName, const QString &productVersion)
{
    // A default QChar is null, and the null character is no digit, so null after the loop means
    // that the version held no digit.
    QChar digit;
    for (const QChar c : productVersion) {
        if (c.isDigit()) {
            digit = c;
            break;
        }
    }
    // Only the first digit counts: "Ubuntu 22.04" with version "22.04" gives "LinU2", and so does
    // 20.04. Without a digit, two letters of the name stand in, so "Arch Linux" gives "LinAr".
    if (!digit.isNull())
        return QStringLiteral("Lin") + prettyName.left(1) + digit;
    return QStringLiteral("Lin") + prettyName.left(2);
}

QString CSettings::getPlatform(QString *description, DevCat *category) const
{
    const QString prettyName = QSysInfo::prettyProductName();
    QString code = getPlatformCode(prettyName, QSysInfo::productVersion());
    QString text = QStringLiteral("Linux ") + prettyName;
    // Must come before the isDaemon() test, since a webportal agent is a daemon too and would
    // otherwise be reported as "-Agent". "LinU2" becomes "LinU2-Web" here.
    if (isWebportalAgent()) {
        code += QStringLiteral("-Web");
        text += QStringLiteral(" Webportal");
    } else if (isDaemon()) {
        code += QStringLiteral("-Agent");
        text += QStringLiteral(" Agent");
    }
    // Both out parameters are optional; a null pointer skips them.
    if (description)
        *description = text;
    if (category)
        *category = DevCatComputer;
    return code;
}

QString CSettings::getCsvSeparator() const
{
    QString separator = getSettingAsString(CSetting::CSV_SEPARATOR);
    // "default" is turned into one of the two words tested below: semicolon for the language
    // de_DE, comma for the rest.
    if (separator == QLatin1String("default")) {
        separator = getSettingAsString(CSetting::LANGUAGE) == QLatin1String("de_DE")
            ? QStringLiteral("semicolon")
            : QStringLiteral("comma");
    }
    if (separator == QLatin1String("comma"))
        return QStringLiteral(",");
    if (separator == QLatin1String("semicolon"))
        return QStringLiteral(";");
    // Reached when the setting holds a word other than "default", "comma" or "semicolon". Comma is
    // the fallback if execution continues past the assertion.
    KM_ASSERT(false);
    return QStringLiteral(",");
}

bool CSettings::isKdeSession()
{
    // Anchored so that the whole entry has to match; a variable whose name merely ends in
    // KDE_FULL_SESSION does not count.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("KDE_FULL_SESSION=.*")));
    const QStringList environment = QProcess::systemEnvironment();
    for (const QString &entry : environment) {
        if (!pattern.match(entry).hasMatch())
            continue;
        QString rest = entry;
        rest.remove(QStringLiteral("KDE_FULL_SESSION="));
        // The first matching entry decides, and a variable that is set but empty means no KDE
        // session.
        return !rest.isEmpty();
    }
    return false;
}

bool CSettings::isQtSupportedImageFormat(const QString &fileName)
{
    // Entries must be lower case, because the extension is lowered before the lookup.
    static const QSet<QString> extensions = {
        QStringLiteral("jpg"),
        QStringLiteral("jpeg"),
        QStringLiteral("jpe"),
        QStringLiteral("gif"),
        QStringLiteral("png"),
        QStringLiteral("mng"),
        QStringLiteral("svg"),
        QStringLiteral("bmp"),
        QStringLiteral("pbm"),
        QStringLiteral("pgm"),
        QStringLiteral("ppm"),
        QStringLiteral("xbm"),
        QStringLiteral("xpm"),
        QStringLiteral("icns"),
        QStringLiteral("ico"),
        QStringLiteral("tga"),
        QStringLiteral("tif"),
        QStringLiteral("tiff"),
        QStringLiteral("wbpm"),
        QStringLiteral("webp"),
    };
    if (fileName.isEmpty())
        return false;
    // Empty parts are dropped, so "photo.JPG" and "photo.jpg." both end in a part that matches. A
    // name without a dot is its own last part: plain "png" is accepted.
    const QStringList parts = fileName.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    // A name made of dots alone leaves no parts, and last() must not be called on an empty list.
    if (parts.isEmpty())
        return false;
    return extensions.contains(parts.last().toLower());
}

// --- Installed components --------------------------------------------------------------

bool CSettings::hasInstalledFeature(const QString &component)
{
    // The distributor file has to be set before the first query; otherwise the answer is false and
    // nothing is loaded.
    KM_ASSERT_RETURN(!m_DistributorFile.isNull(), false);
    KM_ASSERT_RETURN(!component.isEmpty(), false);
    // These two components are denied here whatever the ini file says.
    if ((runsAsPortableApp() || isWebportalAgent())
        && (component == QLatin1String("fuse") || component == QLatin1String("shellext")))
        return false;
    // Held across the empty test, the load and the lookup, so that threads do not see a
    // half-filled list.
    QMutexLocker locker(&m_Mutex);
    // Empty also describes a list for which no file or no keys were found, so each later query
    // tries the file again.
    if (m_InstalledFeatures.isEmpty())
        readInstallIni();
    // An unknown component gives an invalid QVariant and so false. Ini values arrive as text, of
    // which "0", "false" and the empty text count as false.
    return m_InstalledFeatures.value(component).toBool();
}

void CSettings::readInstallIni()
{
    CPath folder = getResourcePath();
    // In a portable app the ini file lies one level above the resource folder.
    if (runsAsPortableApp())
        folder = folder.parent();
    const CPath file = CPath(folder).append(CPath(kInstallIniName));
    if (!QFile::exists(file.absolutePathAndName()))
        return;
    QSettings ini(file.absolutePathAndName(), QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("Components"));
    const QStringList keys = ini.childKeys();
    // hasInstalledFeature already holds m_Mutex when it calls this method, so the mutex has to be
    // recursive; with a plain one this line would deadlock.
    QMutexLocker locker(&m_Mutex);
    for (const QString &key : keys)
        m_InstalledFeatures.insert(key, ini.value(key));
    ini.endGroup();
}
