#include "app/StartUp.h"

#include <malloc.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QSslSocket>
#include <QTextCodec>
#include <QThread>

#include <quazip.h>

#include "IniFile/IniFile.h"
#include "IniFile/VersionNumber.h"
#include "RegServerCom/RegServer.h"
#include "app/QtLockedFile.h"
#include "core/Activities.h"
#include "core/AppDataManager.h"
#include "core/NetworkState.h"
#include "core/SwitchBoard.h"
#include "core/Task.h"
#include "cryptography/SAES.h"
#include "fs/Dir.h"
#include "fs/FSFilter.h"
#include "kernel/Global.h"
#include "kernel/Log.h"
#include "kernel/Logging.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "system/Translations.h"
#include "transfer/NetworkSettings.h"

CStartUp *CStartUp::s_Self = nullptr;

namespace {

// A folder as the user-facing texts name it: absolute, "/" separators,
// trailing slash.
QString startUpFolderText(const CPath &folder)
{
    return folder.absolutePathAndName(true);
}

// True while the descriptor still is the file the path names: a lock file
// that its owner removed (or replaced) meanwhile locks nothing.
bool startUpIsSameFile(int fd, const CPath &path)
{
    struct stat byDescriptor;
    struct stat byPath;
    if (::fstat(fd, &byDescriptor) != 0)
        return false;
    if (::stat(QFile::encodeName(path.absolutePathAndName()).constData(), &byPath) != 0)
        return false;
    return byDescriptor.st_dev == byPath.st_dev && byDescriptor.st_ino == byPath.st_ino;
}

// Owner-only rights for what holds the login data, the Space keys and the
// logs: the home and data folders and the log folder 0700, their private
// files 0600.
constexpr mode_t kStartUpPrivateFolderMode = S_IRWXU;
constexpr mode_t kStartUpPrivateFileMode = S_IRUSR | S_IWUSR;

// Narrows an existing folder or file that others may use to `mode` and adds
// it to `narrowed` as "path (old mode)". A missing path is left alone.
void startUpKeepPrivate(const QString &path, mode_t mode, QStringList *narrowed)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat info;
    if (::stat(encoded.constData(), &info) != 0 || (info.st_mode & 077) == 0)
        return;
    if (::chmod(encoded.constData(), mode) != 0) {
        KM_WARNING << "Failed to narrow access rights. Path:" << path;
        return;
    }
    narrowed->append(QStringLiteral("%1 (%2)").arg(path, QString::number(info.st_mode & 07777, 8)));
}

// The data folder's files that hold secrets, and the log folder with its
// files.
void startUpKeepFilesPrivate(const CPath &dataPath, const CPath &logFolder, QStringList *narrowed)
{
    const QString data = dataPath.absolutePathAndName();
    const QString database = CSettings::getSQLiteFileName();
    for (const QString &name :
        {database, database + QStringLiteral("-wal"), database + QStringLiteral("-shm"),
            CSettings::getRegistrationFileName(), CSettings::getSuperPinFileName()})
        startUpKeepPrivate(QDir(data).filePath(name), kStartUpPrivateFileMode, narrowed);
    if (logFolder.isEmpty())
        return;
    const QString logs = logFolder.absolutePathAndName();
    startUpKeepPrivate(logs, kStartUpPrivateFolderMode, narrowed);
    const QStringList files = QDir(logs).entryList(QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    for (const QString &name : files)
        startUpKeepPrivate(QDir(logs).filePath(name), kStartUpPrivateFileMode, narrowed);
}

} // namespace

void CStartUp::tuneMemoryAllocator()
{
    // Four arenas, one per worker of the ASAP pool, where the agent's busy
    // work runs. glibc's default (eight per core) gives nearly every thread
    // an arena of its own, and each keeps what its thread freed: over a long
    // initial upload that memory adds up across a dozen threads.
    ::mallopt(M_ARENA_MAX, 4);
    // Fixed thresholds instead of glibc's sliding ones, which rise to 32 MiB
    // once a block that large was freed and then leave up to twice that unused
    // at the top of every arena. Blocks of 1 MiB and more (whole-file read
    // buffers, package buffers) are mapped and handed back when freed, and an
    // arena returns what lies free above 2 MiB at its top.
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 2 * 1024 * 1024);
}

CStartUp::CStartUp()
    : QObject(nullptr)
{
    checkAndInitSelf();
    // Loads the TLS library now rather than in the middle of the first request.
    QSslSocket sslSocket;
    Q_UNUSED(sslSocket);
    QuaZip::setDefaultFileNameCodec(QTextCodec::codecForName("UTF-8"));

    bool connect_result = connect(this, SIGNAL(initializeDataModels()),
        CSwitchBoard::instance(), SIGNAL(initializeDataModels()), Qt::QueuedConnection);
    KM_ASSERT(connect_result);
    connect_result = QCoreApplication::instance()
        && connect(QCoreApplication::instance(), SIGNAL(aboutToQuit()), this,
            SLOT(onAboutToQuit()), Qt::QueuedConnection);
    KM_ASSERT(connect_result);
}

CStartUp::~CStartUp()
{
    stopApplication();
    if (s_Self == this) {
        s_Self = nullptr;
        setStartUp(nullptr);
    }
    m_DataDirLock.reset();
}

void CStartUp::checkAndInitSelf()
{
    KM_ASSERT(!s_Self);
    s_Self = this;
    setStartUp(this);
}

bool CStartUp::initKM()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QByteArray text = QDateTime::currentDateTime().toString(Qt::TextDate).toUtf8();
    const quint64 bits = quint64(now);
    CSAES::aes_sead_openssl(text.constData(), text.size(), quint32(bits ^ (bits >> 32)));

    if (!loadLibraries())
        return false;
    if (!QCoreApplication::instance()) {
        kmPrintAssert("qApp", __FILE__, __LINE__, nullptr);
        return false;
    }
    CKernel::sSettings()->initSettings(QCoreApplication::arguments());
    return true;
}

bool CStartUp::loadLibraries()
{
    return QCoreApplication::instance() != nullptr;
}

void CStartUp::showStartupMessage(QString text)
{
    KM_LOG << text;
}

void CStartUp::showErrorMessage(const QString &title, const QString &message)
{
    Q_UNUSED(title);
    KM_ERROR << message;
}

bool CStartUp::loadTranslations(const QString &language)
{
    if (!QCoreApplication::instance())
        return false;
    if (qEnvironmentVariableIsEmpty("LANG")) {
        KM_WARNING << "no 'LANG' in environment found. Non-ASCII characters may not work.";
    }

    CTranslations *translations = CTranslations::instance();
    translations->setAppPrefix(QStringLiteral("application_"));
    translations->setQtPrefix(QStringLiteral("qt_"));
    translations->setSuffix(QStringLiteral(".qm"));
    translations->addSearchPath(CPath(CTranslations::s_ResourceSearchPath));

    const QString name = language.isEmpty()
        ? CKernel::sSettings()->getSettingAsString(CSetting::LANGUAGE)
        : language;
    return translations->installTranslation(
        QLocale(name), QLocale(QLocale::English, QLocale::AnyCountry));
}

bool CStartUp::bootApplication()
{
    // 1.
    if (CTask::getApplicationState() != CTask::AppStateRunning)
        return false;

    // 2.
    QCoreApplication *app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread() && !loadTranslations(QString()))
        return false;

    // 3. An unverified file could point the agent at any service endpoint.
    CSettings *settings = CKernel::sSettings();
    CIniFile *distributor = settings->distributorFile();
    if (!distributor || distributor->verificationResult() != 1) {
        showErrorMessage(tr("Startup Failed"), tr("Could not verify DISTRIBUTOR file signature"));
        return false;
    }

    // 4, 5. Owner only, by explicit modes rather than a process umask, which
    // would also narrow the files written into Spaces (they follow the
    // default permission settings). An existing folder that others may use is
    // narrowed, logged once the log is open.
    QStringList narrowed;
    for (const CPath &folder : {settings->getKMHome(), settings->getDataPath()}) {
        const QString path = folder.absolutePathAndName();
        if (QFileInfo(path).isDir()) {
            startUpKeepPrivate(path, kStartUpPrivateFolderMode, &narrowed);
            continue;
        }
        if (!CDir(folder).mkpath(folder)) {
            showErrorMessage(tr("Startup Failed"),
                tr("Failed to create folder:\n%1").arg(startUpFolderText(folder)));
            return false;
        }
        ::chmod(QFile::encodeName(path).constData(), kStartUpPrivateFolderMode);
    }

    // 6.
    CKernel::sFsFilter()->loadFromFile(settings->getSettingAsCPath(CSetting::FS_FILTER_FILE));

    // 7, 8.
    CKernel::sLogger()->reinitializeLogging();
    KM_INFO << "Version:" << CVersionNumber().toGuiString(true);
    startUpKeepFilesPrivate(
        settings->getDataPath(), CKernel::sLogger()->getLoggingDir(), &narrowed);
    if (!narrowed.isEmpty()) {
        KM_WARNING.noquote()
            << "Narrowed the access rights of private folders and files to their owner. Paths:"
            << narrowed.join(QStringLiteral(", "));
    }

    // 9.
    const CPath dataPath = settings->getDataPath();
    CPath lockPath = dataPath;
    lockPath.append(CPath(".lock"));
    if (!checkDataDirLock(m_DataDirLock, lockPath)) {
        KM_INFO << "Data dir is locked. Exit." << dataPath;
        return false;
    }

    // 10. A failed move is not tried again at the next start.
    if (!moveDataDir()) {
        settings->removeSetting(CSetting::NEW_DATA_PATH);
        return false;
    }

    // 11.
    QString errorText;
    if (!startDataBase(errorText)) {
        showErrorMessage(tr("Startup Error"), errorText);
        return false;
    }

    // 12.
    CRegServer::importHVPGKeyFromFile();

    // 13. Its queues and threads start at login.
    CKernel::sTaskManager();

    // 14, 15.
    showStartupMessage(tr("Loading Registration Data"));
    CPhrase reason;
    if (!loadRegistrationData(reason)) {
        showErrorMessage(tr("Startup Failed"), reason.toString());
        return false;
    }

    // 16.
    CNetworkSettings::instance()->reinit();
    CNetworkState::instance();
    CActivities::instance();
    return true;
}

bool CStartUp::checkDataDirLock(QScopedPointer<QtLockedFile> &lock, const CPath &path)
{
    for (int attempt = 1; attempt <= DataDirLockTries; ++attempt) {
        if (lock.isNull())
            lock.reset(new QtLockedFile(path.absolutePathAndName()));
        if (!lock->isOpen()
            && !lock->open(QIODevice::ReadWrite, QtLockedFile::RemoveOnCloseIfLocked)) {
            KM_CRITICAL << "failed to open file:" << path;
            return false;
        }
        if (lock->isLocked()
            || lock->lock(QtLockedFile::LockWrite, false, DataDirLockScope)) {
            if (startUpIsSameFile(lock->handle(), path))
                return lock->isLocked();
            // The file was unlinked by its previous owner after this object
            // opened it, and another process may hold the new one. Let go of
            // the old inode (unlocked first, so closing removes nothing that
            // belongs to another process) and open the path anew.
            KM_WARNING << "Lock file was replaced while locking it, opening it again." << path;
            lock->unlock();
            lock->close();
            lock.reset();
        }
        QThread::msleep(DataDirLockRetryMs);
    }
    return false;
}

bool CStartUp::loadRegistrationData(CPhrase &reason)
{
    showStartupMessage(tr("Loading registration information"));
    CRegServer *regServer = CKernel::sRegServer();
    const bool ok = regServer && regServer->loadRegistrationData(reason);
    if (regServer) {
        const QString serverName = regServer->getRegServerName();
        KM_INFO << "Distributor-Information:" << regServer->getDistributor();
        KM_INFO << QStringLiteral("RegServerURL ") + regServer->getRegServerUrlList(serverName);
        KM_INFO << QStringLiteral("RegServerName ") + serverName;
    }
    return ok;
}

void CStartUp::initDataModels()
{
    m_DataModelsInitialized = true;
    emit initializeDataModels();
}
