#include "core/Backup.h"

#include <atomic>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDomDocument>
#include <QDomElement>
#include <QDomNodeList>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <QXmlStreamReader>
#include <QtEndian>

#include "RegServerCom/RegExchangeTurn.h"
#include "RegServerCom/RegServer.h"
#include "core/CreateNewSpace.h"
#include "core/Server.h"
#include "core/Space.h"
#include "core/SpacePhaseUtils.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "cryptography/EncryptedFile.h"
#include "cryptography/EncryptedXMLReader.h"
#include "cryptography/EncryptedXMLWriter.h"
#include "cryptography/SuperPinCrypter.h"
#include "fs/File.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"

CPath CBackup::g_LastBackup;

namespace {

std::atomic<bool> g_BackupRecryptFails {false};
std::atomic<CBackup::ImportFunction> g_BackupImportForTesting {nullptr};
std::atomic<int> g_BackupSpacesAndServersCount {0};
std::atomic<CBackup::BackupFunction> g_BackupWriteForTesting {nullptr};
std::atomic<int> g_BackupImportSpacesFailures {0};

// Guards g_LastBackup together with the choice of a file, its extension
// change and the write, so that two threads never pick one name or write
// one file at once.
QMutex &backupFileMutex()
{
    static QMutex mutex;
    return mutex;
}

const char kBackupTimeFormat[] = "yy-MM-dd+hh-mm-ss";
const char kBackupPlainExtension[] = "kmbk";
const char kBackupSuperPinExtension[] = "ekmbk";
// A folder that holds this many backups of one second is not sane; give up
// rather than search on.
const int kBackupMaxNameTries = 100000;
// The longest stem in UTF-8 bytes. A name adds "_yy-MM-dd+hh-mm-ss.ekmbk"
// (24 bytes) and the writer's temporary file ".XXXXXX" (7): 200 keeps both
// below the 255 bytes a file name may have, with room to spare.
const int kBackupMaxStemBytes = 200;
// A longer stem keeps its start and ends in "~" and this many hex digits of
// the SHA-256 of the whole stem, so that two long names stay apart.
const int kBackupStemHashDigits = 16;

QString backupTr(const char *text)
{
    return QCoreApplication::translate("CBackup", text);
}

// Backups hold every Space key: owner only.
void backupRestrictFile(const CPath &path)
{
    if (!QFile::setPermissions(path.absolutePathAndName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        KM_WARNING << "Failed to restrict backup file permissions. Path:" << path;
    }
}

// The phases in which a Space is written into a backup: all but those on
// the way out (deleted, wiped, server gone or deleted, joining cancelled),
// which are exactly the phases in which a Space holds its folder.
bool backupWritesPhase(CSpace::Phase phase)
{
    return CSpacePhaseUtils::isFolderHoldingPhase(phase);
}

// How many elements a copy of `contents` leaves open: the start elements
// before the first parse error without their end.
int backupOpenElementsAfterCopy(const QByteArray &contents)
{
    QXmlStreamReader reader(contents);
    int depth = 0;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (reader.hasError())
            break;
        if (token == QXmlStreamReader::StartElement)
            ++depth;
        else if (token == QXmlStreamReader::EndElement)
            --depth;
    }
    return depth;
}

void backupWriteServers(CEncryptedXMLWriter &writer, CSpaceManager *manager)
{
    writer.writeStartElement(QStringLiteral("ServerList"));
    if (manager) {
        CServerIterator it = manager->getServerIterator(false);
        CServerUnlockingPointer server;
        while (it.next(server)) {
            if (!server->isRegServerDepot()) {
                writer.writeStartElement(QStringLiteral("Server"));
                server->exportServerToXml(writer);
                writer.writeEndElement();
            }
        }
    }
    writer.writeEndElement();
}

void backupWriteSpaces(CEncryptedXMLWriter &writer, CSpaceManager *manager, const CParcelList &parcels)
{
    writer.writeStartElement(QStringLiteral("SpaceList"));
    QSet<QByteArray> written;
    if (manager) {
        CSpaceIterator it = manager->getSpaceIterator(QList<quint32>());
        QSharedPointer<CSpace> space;
        while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
            if (!backupWritesPhase(space->getPhase()))
                continue;
            const QByteArray globalID = space->getGlobalSpaceID();
            if (written.contains(globalID))
                continue;
            written.insert(globalID);
            writer.writeStartElement(QStringLiteral("Space"));
            space->exportSpaceToXml(writer);
            writer.writeEndElement();
        }
    }
    for (const CParcel &parcel : parcels) {
        if (parcel.getType() != QLatin1String(CParcel::TypeSpaceKey))
            continue;
        const QByteArray globalID = parcel.getGlobalID().toLatin1();
        if (written.contains(globalID))
            continue;
        written.insert(globalID);
        const QByteArray contents = parcel.getContents();
        QXmlStreamReader reader(contents);
        if (!writer.writeXMLDocument(reader)) {
            // The tokens before the fault stay; what they opened is closed,
            // so that the backup itself stays well-formed.
            KM_WARNING << "Copied space-key parcel up to its XML error." << "Global ID:" << parcel.getGlobalID()
                       << "Reason:" << reader.errorString();
            for (int open = backupOpenElementsAfterCopy(contents); open > 0; --open)
                writer.writeEndElement();
        }
    }
    writer.writeEndElement();
}

void backupWriteUsers(CEncryptedXMLWriter &writer, CUserManager *users)
{
    writer.writeStartElement(QStringLiteral("UserList"));
    if (users) {
        // One copy of the book, in ascending ID order.
        const QMap<quint32, CUserAddress> book = users->getAddressBook();
        for (const CUserAddress &entry : book) {
            writer.writeStartElement(QStringLiteral("User"));
            writer.writeTextElement(QStringLiteral("UserName"), entry.getUserRegName());
            writer.writeTextElement(QStringLiteral("RegServerName"), entry.getRegServerName());
            writer.writeTextElement(QStringLiteral("UserEmail"), entry.getRegEmail());
            writer.writeUIntElement(QStringLiteral("AddressFlags"), quint32(int(entry.getFlags())));
            writer.writeEndElement();
        }
    }
    writer.writeEndElement();
}

// A file name of the stem and time that no backup uses yet (neither
// extension): the time moves on one second at a time. Empty when none is
// found.
CPath backupFreeFile(const CPath &folder, const QString &stem, const QString &extension)
{
    QDateTime time = CClock::instance()->now().toLocalTime();
    for (int tries = 0; tries < kBackupMaxNameTries; ++tries, time = time.addSecs(1)) {
        const QString base
            = stem + QStringLiteral("_%1").arg(time.toString(QLatin1String(kBackupTimeFormat)));
        // The stem is one plain component: appending it cannot leave the folder.
        CPath plain(folder);
        plain.append(CPath(base + QLatin1Char('.') + QLatin1String(kBackupPlainExtension)));
        CPath superPin(folder);
        superPin.append(CPath(base + QLatin1Char('.') + QLatin1String(kBackupSuperPinExtension)));
        if (QFileInfo::exists(plain.absolutePathAndName()) || QFileInfo::exists(superPin.absolutePathAndName()))
            continue;
        return extension == QLatin1String(kBackupPlainExtension) ? plain : superPin;
    }
    return CPath();
}

// Whether `name` is a backup file of one of `stems`: the stem, "_", the
// time stamp, "." and either extension, as backupFreeFile names them.
bool backupIsOwnFileName(const QString &name, const QStringList &stems)
{
    static const QRegularExpression tail(
        QStringLiteral("_[0-9]{2}-[0-9]{2}-[0-9]{2}\\+[0-9]{2}-[0-9]{2}-[0-9]{2}\\.(%1|%2)$")
            .arg(QLatin1String(kBackupPlainExtension), QLatin1String(kBackupSuperPinExtension)));
    const QRegularExpressionMatch match = tail.match(name);
    return match.hasMatch() && stems.contains(name.left(match.capturedStart()));
}

// Where no wait for a server may stand.
bool backupOnMainThread()
{
    const QCoreApplication *application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

QByteArray backupUnframed(const QByteArray &raw)
{
    // Older writers stored the crypter output as one QDataStream byte array
    // (a 32-bit big-endian length first).
    if (raw.size() <= 4)
        return QByteArray();
    const quint32 length = qFromBigEndian<quint32>(raw.constData());
    if (length != quint32(raw.size() - 4))
        return QByteArray();
    return raw.mid(4);
}

// The lists of one backup file, read with a super-PIN crypter that may or
// may not load the super PIN's package (getServerSpacesUserListsFromFile
// tells the rest). `packageWanted` (may be null) is set when a decryption
// needed that package and `load` forbade loading it.
bool backupReadFile(const CPath &file, CSuperPinCrypter::PackageLoad load, const std::function<bool()> &proceed,
    QList<QDomElement> &servers, QList<QDomElement> &spaces, QList<QDomElement> &users, QString *errorText,
    bool acceptPlain, bool *foundLists, bool *packageWanted)
{
    if (foundLists)
        *foundLists = false;
    const QString where = file.absolutePathAndName();
    const auto failed = [&](const char *text) {
        if (errorText)
            *errorText = backupTr(text).arg(where);
        return false;
    };
    QByteArray raw;
    {
        // An uploaded backup waits in a locally encrypted folder: read the
        // plain bytes (a plain file passes through unchanged), never convert.
        CEncryptedFile source(file);
        source.setCryptMode(CEncryptedFile::CM_NeverEncrypt);
        if (!source.readFile(raw) || raw.isEmpty())
            return failed("Failed to decrypt file: %1");
    }
    CEncryptedXMLReader reader;
    bool loaded = false;
    if (reader.isEncryptedXML(raw)) {
        QByteArray plain;
        CSuperPinCrypter crypter(load);
        bool decrypted = crypter.decrypt(proceed, raw, plain);
        bool wanted = crypter.packageWanted();
        if (!decrypted) {
            const QByteArray unframed = backupUnframed(raw);
            if (!unframed.isEmpty()) {
                CSuperPinCrypter framed(load);
                decrypted = framed.decrypt(proceed, unframed, plain);
                wanted = wanted || framed.packageWanted();
            }
        }
        if (!decrypted) {
            if (wanted && packageWanted) {
                // Not a failure of the file: read again once the package
                // is loaded.
                *packageWanted = true;
                return failed("Failed to decrypt file: %1");
            }
            KM_CRITICAL << "failed to decrypt ..." << where;
            return failed("Failed to decrypt file: %1");
        }
        loaded = reader.loadInXMLByByteArray(plain);
    } else {
        if (!acceptPlain) {
            // Whoever wrote it did not hold the user's key.
            KM_CRITICAL << "Refused non encrypted backup file" << where;
            return failed("Failed to decrypt file: %1");
        }
        KM_CRITICAL << "found non encrypted xml data ..." << where;
        loaded = reader.loadInXMLByByteArray(raw);
    }
    bool parsed = false;
    const QDomDocument document = reader.getDocument(&parsed);
    if (!loaded || !parsed)
        return failed("Failed to parse file: %1");

    const QDomElement root = document.documentElement();
    for (QDomElement list = root.firstChildElement(); !list.isNull(); list = list.nextSiblingElement()) {
        const QString tag = list.tagName();
        QList<QDomElement> *target = nullptr;
        if (tag == QLatin1String("ServerList"))
            target = &servers;
        else if (tag == QLatin1String("SpaceList"))
            target = &spaces;
        else if (tag == QLatin1String("UserList"))
            target = &users;
        if (!target)
            continue;
        if (foundLists)
            *foundLists = true;
        for (QDomNode node = list.firstChild(); !node.isNull(); node = node.nextSibling())
            target->append(node.toElement());
    }
    return true;
}

} // namespace

// ---- Writing -------------------------------------------------------------------------

QString CBackup::legacyFileNameStem(const QString &userName)
{
    QString stem = userName;
    for (QChar &c : stem) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7F
            || c.category() == QChar::Other_Control)
            c = QLatin1Char('_');
    }
    if (stem.isEmpty() || stem == QLatin1String(".") || stem == QLatin1String(".."))
        return QStringLiteral("backup");
    return stem;
}

QString CBackup::fileNameStem(const QString &userName)
{
    const QString full = legacyFileNameStem(userName);
    const QByteArray bytes = full.toUtf8();
    if (bytes.size() <= kBackupMaxStemBytes)
        return full;
    const QString tail = QLatin1Char('~')
        + QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256)
                                  .toHex()
                                  .left(kBackupStemHashDigits));
    // Whole characters only (a surrogate pair is never split), until the
    // start and the tail fit.
    const int budget = kBackupMaxStemBytes - tail.size();
    QString start;
    int used = 0;
    for (int i = 0; i < full.size(); ++i) {
        const int length = full.at(i).isHighSurrogate() && i + 1 < full.size() ? 2 : 1;
        const int size = full.mid(i, length).toUtf8().size();
        if (used + size > budget)
            break;
        start += full.mid(i, length);
        used += size;
        i += length - 1;
    }
    return start + tail;
}

QStringList CBackup::fileNameStems(const QString &userName)
{
    QStringList stems {fileNameStem(userName)};
    const QString legacy = legacyFileNameStem(userName);
    if (legacy != stems.first())
        stems << legacy;
    return stems;
}

QString CBackup::currentExtension()
{
    CSuperPinCrypter crypter;
    return QLatin1String(crypter.useSuperPin() ? kBackupSuperPinExtension : kBackupPlainExtension);
}

bool CBackup::setExtension(CPath &path, const QString &extension)
{
    const QString suffix = path.suffix();
    if (suffix == extension)
        return true;
    const CPath old = path;
    QString name = path.name();
    if (suffix.isEmpty() && !name.endsWith(QLatin1Char('.')))
        name += QLatin1Char('.');
    else
        name.chop(suffix.size());
    name += extension;
    path.setLast(name);
    if (!QFileInfo::exists(old.absolutePathAndName()))
        return true;
    return CFile::rename(old, path);
}

bool CBackup::backupSpacesAndServers(bool overwrite, const CParcelList &parcels, CPath *path, bool superPinAsked)
{
    g_BackupSpacesAndServersCount.fetch_add(1);
    if (const BackupFunction function = g_BackupWriteForTesting.load())
        return function(overwrite, parcels, path);
    return writeBackup(overwrite, parcels, path, superPinAsked);
}

bool CBackup::writeBackup(bool overwrite, const CParcelList &parcels, CPath *path, bool superPinAsked)
{
    CRegServer *regServer = CKernel::sRegServer();
    const QString userName = regServer ? regServer->getRegUserName() : QString();
    if (userName.isEmpty()) {
        // The file would be keyed to nobody and named after nobody.
        KM_WARNING << "Skipped backup: no user is logged in";
        return false;
    }

    // The key is settled before anything is locked: a backup that goes
    // under the super PIN while its package is not loaded here has it
    // loaded first, which waits for the registration server.
    if (!superPinAsked && CSuperPinCrypter::packageWantedForEncryption()) {
        if (!CTask::isApplicationRunning()) {
            // Nothing is started in the line once the stop has begun: the
            // backup is written as after a failed load.
            KM_INFO << "Skipped loading the super PIN for a backup. Reason: \"the agent stops\"";
        } else if (backupOnMainThread()) {
            // Never a wait on the main thread: the load stands in the
            // registration's line, and the write follows from the event
            // loop, reading everything as it is by then.
            KM_INFO << "Deferred backup until the super PIN is loaded.";
            CRegExchangeTurn::instance()->queueTaskExchange([overwrite, parcels] {
                CSuperPinCrypter::loadPackage();
                QCoreApplication *app = QCoreApplication::instance();
                if (!app)
                    return;
                QMetaObject::invokeMethod(
                    app, [overwrite, parcels] { writeBackup(overwrite, parcels, nullptr, true); },
                    Qt::QueuedConnection);
            });
            return false;
        } else {
            // Another thread waits for its turn in the line, holding nothing.
            CRegExchangeTurn::instance()->runTaskExchange([] { CSuperPinCrypter::loadPackage(); });
        }
    }

    // The whole document in memory, built before any file is chosen.
    CEncryptedXMLWriter writer;
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("document"));
    CSpaceManager *manager = CKernel::sSpaceManager();
    backupWriteServers(writer, manager);
    backupWriteSpaces(writer, manager, parcels);
    backupWriteUsers(writer, CKernel::sUserManager());
    writer.writeEndElement();
    writer.writeEndDocument();

    QMutexLocker locker(&backupFileMutex());
    // Asks no server under the lock: a package that is still not loaded
    // leaves the backup under the default key.
    CSuperPinCrypter crypter(CSuperPinCrypter::NeverLoadPackage);
    const QString extension
        = QLatin1String(crypter.useSuperPin() ? kBackupSuperPinExtension : kBackupPlainExtension);
    CSettings *settings = CKernel::sSettings();
    const CPath folder = settings ? settings->getSettingAsCPath(CSetting::BACKUP_PATH) : CPath();
    // The last file is rewritten only where backups go now: after the folder
    // was moved, changed or removed, a new file is made there instead of
    // failing on the old path for the rest of the process.
    const bool lastFileUsable = !g_LastBackup.isEmpty() && g_LastBackup.parent() == folder
        && QFileInfo(folder.absolutePathAndName()).isDir();
    if (!overwrite || !lastFileUsable) {
        if (folder.isEmpty())
            return false;
        if (!QFileInfo(folder.absolutePathAndName()).isDir()) {
            if (!QDir().mkpath(folder.absolutePathAndName()))
                return false;
            QFile::setPermissions(folder.absolutePathAndName(),
                QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        const CPath file = backupFreeFile(folder, fileNameStem(userName), extension);
        if (file.isEmpty()) {
            KM_CRITICAL << "Failed to encrypt and save backup: no free file name. Folder:" << folder;
            return false;
        }
        g_LastBackup = file;
    }
    if (!setExtension(g_LastBackup, extension)) {
        // The file stays under its old name; the new one is written anew.
        KM_WARNING << "Failed to rename backup file to its new extension. Path:" << g_LastBackup;
    }
    if (!writer.writeEncrypted(&CTask::isApplicationRunning, g_LastBackup, crypter)) {
        KM_CRITICAL << "Failed to encrypt and save backup" << g_LastBackup;
        return false;
    }
    backupRestrictFile(g_LastBackup);
    if (path)
        *path = g_LastBackup;
    return true;
}

void CBackup::setBackupSpacesAndServersForTesting(BackupFunction function)
{
    g_BackupWriteForTesting.store(function);
}

int CBackup::getBackupSpacesAndServersCount()
{
    return g_BackupSpacesAndServersCount.load();
}

bool CBackup::recryptBackupFiles()
{
    if (g_BackupRecryptFails.load())
        return false;
    CSettings *settings = CKernel::sSettings();
    const CPath folder = settings ? settings->getSettingAsCPath(CSetting::BACKUP_PATH) : CPath();
    if (folder.isEmpty())
        return true;
    // The key is settled before the lock, as for a write: a file under the
    // super PIN, read or written, has its package loaded first when it is
    // not loaded here (a wait for the registration server: never on the
    // main thread nor once the stop has begun, where such a file is left
    // as one that cannot be read).
    if (CSuperPinCrypter::packageNotLoaded() && !backupOnMainThread() && CTask::isApplicationRunning()
        && (CSuperPinCrypter::packageWantedForEncryption()
            || !QDir(folder.absolutePathAndName())
                    .entryList({QStringLiteral("*.") + QLatin1String(kBackupSuperPinExtension)},
                        QDir::Files | QDir::Hidden)
                    .isEmpty()))
        CRegExchangeTurn::instance()->runTaskExchange([] { CSuperPinCrypter::loadPackage(); });
    QMutexLocker locker(&backupFileMutex());
    const QFileInfoList files = QDir(folder.absolutePathAndName())
                                    .entryInfoList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Time);
    // Only this user's files: the folder may be shared (its default lies
    // under the Spaces path) and hold backups of other accounts or earlier
    // registrations, which no key of this user opens.
    CRegServer *regServer = CKernel::sRegServer();
    const QString userName = regServer ? regServer->getRegUserName() : QString();
    const QStringList stems = userName.isEmpty() ? QStringList() : fileNameStems(userName);
    CSuperPinCrypter crypter(CSuperPinCrypter::NeverLoadPackage);
    const QString extension
        = QLatin1String(crypter.useSuperPin() ? kBackupSuperPinExtension : kBackupPlainExtension);
    bool result = true;
    int skipped = 0;
    for (const QFileInfo &info : files) {
        const QString name = info.fileName();
        if (!name.endsWith(QLatin1String(".kmbk")) && !name.endsWith(QLatin1String(".ekmbk")))
            continue;
        if (!backupIsOwnFileName(name, stems)) {
            KM_INFO << "Left backup file of another user as it is. Name:" << name;
            continue;
        }
        // Never through a link: the backup folder holds plain files only.
        if (info.isSymLink())
            continue;
        CPath path(info.absoluteFilePath());
        QByteArray document;
        {
            CFile file(path);
            if (!file.readFile(&CTask::isApplicationRunning, document, crypter) || document.isEmpty()) {
                // Left as it is, under whatever key it has: the re-encryption
                // is not complete, and the caller hears so.
                KM_WARNING << "Skipped backup file: it cannot be read with the current keys. Path:" << path;
                ++skipped;
                continue;
            }
        }
        CFile file(path);
        if (!file.writeFile(&CTask::isApplicationRunning, document, crypter)) {
            // The file keeps its old content under the old key.
            KM_CRITICAL << "Failed to re-encrypt backup file. Path:" << path;
            result = false;
            continue;
        }
        backupRestrictFile(path);
        const CPath before = path;
        if (!setExtension(path, extension)) {
            KM_CRITICAL << "Failed to rename re-encrypted backup file. Path:" << before;
            result = false;
            continue;
        }
        if (g_LastBackup == before)
            g_LastBackup = path;
    }
    if (skipped > 0) {
        KM_CRITICAL << "Failed to re-encrypt every backup file. Skipped:" << skipped << "Folder:" << folder;
        result = false;
    }
    return result;
}

void CBackup::setRecryptBackupFilesFailsForTesting(bool fails)
{
    g_BackupRecryptFails.store(fails);
}

CPath CBackup::getLastBackupForTesting()
{
    QMutexLocker locker(&backupFileMutex());
    return g_LastBackup;
}

void CBackup::resetLastBackupForTesting()
{
    QMutexLocker locker(&backupFileMutex());
    g_LastBackup = CPath();
}

// ---- Reading ---------------------------------------------------------------------------

bool CBackup::getServerSpacesUserListsFromFile(const CPath &file, QList<QDomElement> &servers,
    QList<QDomElement> &spaces, QList<QDomElement> &users, QString *errorText, bool acceptPlain, bool *foundLists)
{
    return backupReadFile(file, CSuperPinCrypter::LoadPackage, &CTask::isApplicationRunning, servers, spaces, users,
        errorText, acceptPlain, foundLists, nullptr);
}

bool CBackup::getServerSpacesUserListsFromFiles(const QList<CPath> &files, QList<QDomElement> &servers,
    QList<QDomElement> &spaces, QList<QDomElement> &users, QStringList *errors, bool acceptPlain)
{
    bool result = true;
    for (const CPath &file : files) {
        QString error;
        if (!getServerSpacesUserListsFromFile(file, servers, spaces, users, &error, acceptPlain)) {
            if (errors)
                errors->append(error);
            result = false;
        }
    }
    return result;
}

// ---- Importing -------------------------------------------------------------------------

struct CBackup::BackupLists
{
    QList<QDomElement> servers;
    QList<QDomElement> spaces;
    QList<QDomElement> users;
    bool foundLists = false;
};

bool CBackup::importSpacesAndServers(
    const CPath &file, bool rewrite, int &spaceCount, ImportReport *report, bool acceptPlain)
{
    spaceCount = 0;
    if (report)
        *report = ImportReport();
    if (const ImportFunction function = g_BackupImportForTesting.load()) {
        const bool read = function(file, rewrite, spaceCount);
        if (report) {
            report->foundLists = read;
            report->spaceCount = spaceCount;
        }
        return read;
    }
    BackupLists lists;
    if (!readBackupLists(file, acceptPlain, &lists, report))
        return false;
    importBackupLists(lists, rewrite, nullptr, spaceCount, report);
    return true;
}

CBackup::ReadBackup CBackup::readBackupForImport(
    const CPath &file, bool acceptPlain, const std::function<bool()> &proceed)
{
    ReadBackup backup;
    backup.file = file;
    if (g_BackupImportForTesting.load()) {
        // The replacement reads the file itself.
        backup.read = true;
        return backup;
    }
    bool wanted = false;
    backup.read = backupReadFile(file, CSuperPinCrypter::NeverLoadPackage, proceed, backup.servers, backup.spaces,
        backup.users, &backup.error, acceptPlain, &backup.foundLists, &wanted);
    backup.superPinWanted = !backup.read && wanted;
    if (!backup.read && !backup.superPinWanted)
        KM_CRITICAL << "Failed to read backup file." << "Reason:" << backup.error;
    return backup;
}

void CBackup::importReadBackupThen(const ReadBackup &backup, bool rewrite, QObject *context, ImportDone done)
{
    if (const ImportFunction function = g_BackupImportForTesting.load()) {
        const CPath file = backup.file;
        QMetaObject::invokeMethod(
            context,
            [function, file, rewrite, done] {
                ImportReport report;
                int spaceCount = 0;
                const bool read = function(file, rewrite, spaceCount);
                report.foundLists = read;
                report.spaceCount = spaceCount;
                done(read, report);
            },
            Qt::QueuedConnection);
        return;
    }
    if (!backup.read) {
        ImportReport failed;
        failed.errors.append(backup.error);
        QMetaObject::invokeMethod(
            context, [failed, done] { done(false, failed); }, Qt::QueuedConnection);
        return;
    }
    BackupLists lists;
    lists.servers = backup.servers;
    lists.spaces = backup.spaces;
    lists.users = backup.users;
    lists.foundLists = backup.foundLists;
    CSpaceManager *manager = CKernel::sSpaceManager();
    if (!manager) {
        // Nothing to ping: every server fails as in the plain import.
        ImportReport report;
        int spaceCount = 0;
        importBackupLists(lists, rewrite, nullptr, spaceCount, &report);
        QMetaObject::invokeMethod(
            context, [report, done] { done(true, report); }, Qt::QueuedConnection);
        return;
    }
    // The new host entries of the servers and then of the Spaces are
    // pinged first, without waiting; the import itself then asks no
    // server for them.
    const QPointer<QObject> guard(context);
    manager->probeServerHostsOfXml(
        lists.servers, context, [lists, rewrite, done, guard](TServerHostProbes serverProbes) {
            CSpaceManager *spaces = CKernel::sSpaceManager();
            if (!spaces || guard.isNull())
                return;
            spaces->probeSpaceHostsOfXml(lists.spaces, serverProbes, guard.data(),
                [lists, rewrite, done, serverProbes](TServerHostProbes probes) {
                    for (auto it = serverProbes.cbegin(); it != serverProbes.cend(); ++it)
                        probes.insert(it.key(), it.value());
                    ImportReport report;
                    int spaceCount = 0;
                    importBackupLists(lists, rewrite, &probes, spaceCount, &report);
                    done(true, report);
                });
        });
}

bool CBackup::readBackupLists(const CPath &file, bool acceptPlain, BackupLists *lists, ImportReport *report)
{
    QString error;
    if (!getServerSpacesUserListsFromFile(
            file, lists->servers, lists->spaces, lists->users, &error, acceptPlain, &lists->foundLists)) {
        KM_CRITICAL << "Failed to read backup file." << "Reason:" << error;
        if (report)
            report->errors.append(error);
        return false;
    }
    return true;
}

void CBackup::importBackupLists(const BackupLists &lists, bool rewrite, const TServerHostProbes *probes,
    int &spaceCount, ImportReport *report)
{
    QStringList errors;
    int serverCount = 0;
    const bool serversImported = importServers(lists.servers, serverCount, &errors, probes);
    const bool spacesImported
        = importSpaces(lists.spaces, false, spaceCount, &CTask::isApplicationRunning, &errors, probes);
    int userCount = 0;
    const bool usersImported = importUsers(lists.users, userCount, &errors);
    if (rewrite && (serverCount > 0 || spaceCount > 0)) {
        if (CSpaceManager *manager = CKernel::sSpaceManager())
            manager->writeBackupFile();
    }
    if (report) {
        report->foundLists = lists.foundLists;
        report->serversImported = serversImported;
        report->spacesImported = spacesImported;
        report->usersImported = usersImported;
        report->serverCount = serverCount;
        report->spaceCount = spaceCount;
        report->userCount = userCount;
        report->errors = errors;
    }
}

void CBackup::setImportSpacesAndServersForTesting(ImportFunction function)
{
    g_BackupImportForTesting.store(function);
}

bool CBackup::importServers(
    const QList<QDomElement> &elements, int &count, QStringList *errors, const TServerHostProbes *probes)
{
    count = 0;
    bool result = true;
    CSpaceManager *manager = CKernel::sSpaceManager();
    for (const QDomElement &element : elements) {
        QString reason;
        bool isNew = false;
        bool created = false;
        if (manager) {
            // A known server keeps its record: a backup must not re-point
            // its URL or credentials.
            CServer probe(0, CServer::Flags());
            if (probe.importServerFromXml(element)) {
                CServerUnlockingPointer known = manager->getServerByGlobalID(probe.getServerGlobalID());
                if (!known.isNull()) {
                    const QString name = known->getServerName();
                    known.clear();
                    KM_INFO << "Skipped known server of backup." << "Server:" << name;
                    continue;
                }
            }
            created = manager->createServerFromXml(element, reason, false, &isNew, probes);
        } else {
            reason = backupTr("No space manager");
        }
        if (created) {
            if (isNew)
                ++count;
            continue;
        }
        if (errors)
            errors->append(backupTr("Failed to import server: %1").arg(reason));
        KM_CRITICAL << "Failed to import server" << reason;
        result = false;
    }
    return result;
}

bool CBackup::importSpaces(const QList<QDomElement> &elements, bool skipDeleted, int &count,
    std::function<bool()> shouldContinue, QStringList *errors, const TServerHostProbes *probes)
{
    count = 0;
    int failures = g_BackupImportSpacesFailures.load();
    while (failures > 0) {
        if (g_BackupImportSpacesFailures.compare_exchange_weak(failures, failures - 1))
            return false;
    }
    if (elements.isEmpty())
        return true;
    if (!shouldContinue)
        shouldContinue = &CTask::isApplicationRunning;
    CCreateNewSpace creator;
    const bool imported = creator.importSpaces(elements, skipDeleted, count, std::move(shouldContinue), errors, probes);
    CSpaceManager *manager = CKernel::sSpaceManager();
    if (imported && count > 0 && manager)
        manager->schedulePhaseTaskAsap();
    return imported;
}

void CBackup::setImportSpacesFailsForTesting(int times)
{
    g_BackupImportSpacesFailures.store(times);
}

bool CBackup::importUsers(const QList<QDomElement> &elements, int &count, QStringList *errors)
{
    count = 0;
    bool result = true;
    CUserManager *users = CKernel::sUserManager();
    for (const QDomElement &element : elements) {
        const QString name = element.firstChildElement(QStringLiteral("UserName")).text();
        const QString server = element.firstChildElement(QStringLiteral("RegServerName")).text();
        const QString email = element.firstChildElement(QStringLiteral("UserEmail")).text();
        bool ok = false;
        uint flags = element.firstChildElement(QStringLiteral("AddressFlags")).text().toUInt(&ok);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            flags = 0;
        }
        if (users && users->getAddressBook(name, email) != 0)
            continue;
        const CUserAddress::VisibilityChangePolicy policy = (flags & CUserAddress::A_Invisible)
            ? CUserAddress::VP_KeepNewInvisible
            : CUserAddress::VP_KeepNewVisible;
        quint32 addressID = 0;
        bool changed = false;
        if (users
            && users->updateAddressBook(
                name, server, email, QString(), policy, addressID, changed, false, false, QString())) {
            ++count;
            KM_INFO << "Imported user:" << name << server << email;
            continue;
        }
        if (errors)
            errors->append(backupTr("Failed to import user: %1").arg(CUserAddress::getQualifiedName(name, email)));
        KM_CRITICAL << "Failed to import user:" << name << server << email;
        result = false;
    }
    return result;
}

QList<QDomElement> CBackup::getSpacesFromParcels(const CParcelList &parcels)
{
    QList<QDomElement> elements;
    KM_ASSERT_RETURN(!parcels.isEmpty(), elements);
    for (const CParcel &parcel : parcels) {
        if (parcel.getType() != QLatin1String(CParcel::TypeSpaceKey))
            continue;
        QDomDocument document;
        if (!document.setContent(parcel.getContents())) {
            KM_CRITICAL << "Unable to parse parcel contents" << parcel.getType() << parcel.getStatus()
                        << parcel.getGlobalID();
            continue;
        }
        const QDomElement space = document.elementsByTagName(QStringLiteral("Space")).item(0).toElement();
        if (space.isNull()) {
            KM_CRITICAL << "Parcel XML does not contain Space element" << parcel.getType() << parcel.getStatus()
                        << parcel.getGlobalID();
            continue;
        }
        elements.append(space);
    }
    return elements;
}
