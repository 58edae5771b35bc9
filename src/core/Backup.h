#pragma once

// CBackup: the backup files of the agent's storage servers, Spaces (with
// their keys) and address-book persons, and their import.
//
// A backup is one XML document ("document" with "ServerList", "SpaceList"
// and "UserList"), built in memory and written encrypted by the super-PIN
// crypter into the folder of the setting "backup-path" as
// "<user>_yy-MM-dd+hh-mm-ss.kmbk" ("ekmbk" while the super PIN protects the
// local data). The user part is the registered user name made one plain
// file-name component (fileNameStem), the time the local time of CClock.
// Every file is written whole or not at all (a temporary file renamed over
// the target), mode 0600; an existing backup is never overwritten except by
// the overwrite option, which rewrites the last file this process wrote.
//
// The class holds no data; its one process-wide state is the path of the
// last backup, which a mutex of this class guards together with the choice
// of a file, the change of its extension and the write (any thread).
// Documents are built and imports run on the caller's thread; the services
// they call take their own locks. Long work polls
// CTask::isApplicationRunning and gives up when the agent stops.
//
// A backup under the super PIN needs the super PIN's package, which may
// have to be fetched from the registration server (a wait). That is done
// before the mutex is taken, and never on the main thread: a write there
// waits in the registration's line for it, and an API request reads or
// writes only once its own turn there has loaded it.

#include <functional>

#include <QDomElement>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "RegServerCom/RegRepository.h"
#include "core/ServerHostProbe.h"
#include "misc/Path.h"

class QObject;

class CBackup
{
public:
    // ---- Writing -------------------------------------------------------------

    // Writes a backup of the servers, Spaces, the Space documents of the
    // space-key parcels not already written, and the address book. With
    // `overwrite` the file of this process's last backup is written again
    // (under the current extension) while it lies in the backup folder, else
    // a new file is made. True when the
    // file was written; `path` (may be null) then receives its path. False
    // without a registered user, when the folder cannot be made, or when
    // encrypting or writing fails (the previous file stays as it was).
    //
    // A backup that goes under the super PIN while its package is not
    // loaded here has the package loaded first, holding no lock; on the
    // main thread that is left to the registration's line and the write
    // follows from the event loop (false now, `path` not set). With
    // `superPinAsked` the caller had the package asked for already
    // (CSuperPinCrypter::packageWantedForEncryption, loadPackage): nothing
    // is asked or deferred, and a package still not loaded leaves the
    // backup under the default key, as a failed load always did.
    static bool backupSpacesAndServers(
        bool overwrite, const CParcelList &parcels, CPath *path, bool superPinAsked = false);
    // Calls of backupSpacesAndServers since the start, written or not.
    static int getBackupSpacesAndServersCount();
    // Test seam: a replacement for backupSpacesAndServers (still counted);
    // null restores it.
    using BackupFunction = bool (*)(bool overwrite, const CParcelList &parcels, CPath *path);
    static void setBackupSpacesAndServersForTesting(BackupFunction function);

    // Gives `path` the extension (case-sensitive compare) and renames an
    // existing file to the new name; a missing file only changes the path.
    // False when an existing file could not be renamed (the path changes
    // anyway).
    static bool setExtension(CPath &path, const QString &extension);

    // Re-encrypts the registered user's backup files of the backup folder
    // (named by fileNameStems, ".kmbk" and ".ekmbk") for the current key
    // state, each through a temporary file, and gives it the matching
    // extension. Backup files of other names (another account, an earlier
    // registration) are left untouched and logged, not counted. An own file
    // that cannot be read (a key that is not available, a damaged file) is
    // left alone, logged and counted. False when any own file was left so,
    // or when a file that was read could not be written back or renamed:
    // the others are still done.
    static bool recryptBackupFiles();
    static void setRecryptBackupFilesFailsForTesting(bool fails);

    // The registered user name as one plain file-name component: every "/",
    // "\", NUL and control character becomes "_"; an empty name, "." and
    // ".." become "backup". A stem of more than 200 UTF-8 bytes keeps its
    // start (whole characters) and ends in "~" and 16 hex digits of the
    // SHA-256 of the whole stem, so that the file name fits the file
    // system and long names stay apart.
    static QString fileNameStem(const QString &userName);
    // The stem as files were named before stems were shortened (no limit).
    static QString legacyFileNameStem(const QString &userName);
    // The stems a backup of the user may carry: the current one first, then
    // the legacy one where it differs. The start-up restore matches by them.
    static QStringList fileNameStems(const QString &userName);
    // "ekmbk" while the super PIN protects the local data, else "kmbk".
    static QString currentExtension();

    static CPath getLastBackupForTesting();
    // A new process: no last backup.
    static void resetLastBackupForTesting();

    // ---- Reading and importing -------------------------------------------------

    // What an import found and did, for callers that answer a request.
    struct ImportReport
    {
        // The document held at least one of ServerList, SpaceList, UserList.
        bool foundLists = false;
        // The importers' results (false: an element failed, or the Space
        // import was stopped).
        bool serversImported = true;
        bool spacesImported = true;
        bool usersImported = true;
        int serverCount = 0;
        int spaceCount = 0;
        int userCount = 0;
        // The importers' error texts, in the order servers, Spaces, users.
        QStringList errors;

        bool succeeded() const { return foundLists && serversImported && spacesImported && usersImported; }
    };

    // Reads a backup file (decrypted with the super-PIN crypter; a plain XML
    // document only with `acceptPlain`) and appends the child nodes of every
    // ServerList, SpaceList and UserList below the root, whatever the root's
    // name. False, with "Failed to decrypt file: %1" or "Failed to parse
    // file: %1" in `errorText` (may be null), when the file cannot be read,
    // decrypted or parsed. `foundLists` (may be null) tells whether any of
    // the three lists was present.
    static bool getServerSpacesUserListsFromFile(const CPath &file, QList<QDomElement> &servers,
        QList<QDomElement> &spaces, QList<QDomElement> &users, QString *errorText, bool acceptPlain = true,
        bool *foundLists = nullptr);
    // Every file in order into the same lists; each failure's text appended
    // to `errors` (may be null). True when all files were read.
    static bool getServerSpacesUserListsFromFiles(const QList<CPath> &files, QList<QDomElement> &servers,
        QList<QDomElement> &spaces, QList<QDomElement> &users, QStringList *errors, bool acceptPlain = true);

    // The engine's one import of a backup file: servers, then Spaces (in
    // archived mode; deleted ones too), then persons. `spaceCount` receives
    // the Spaces imported or present already. With `rewrite` and something
    // imported a new backup is written. False only when the file cannot be
    // read or parsed: the start-up restore judges by the count. `report`
    // (may be null) receives what the importers found and reported; an
    // upload from outside passes `acceptPlain` false.
    static bool importSpacesAndServers(const CPath &file, bool rewrite, int &spaceCount,
        ImportReport *report = nullptr, bool acceptPlain = true);
    // The same import in two steps, for an upload the main thread serves:
    //
    //   readBackupForImport (the file line) --> superPinWanted? the
    //   package is loaded in the registration's line, then read again
    //   --> importReadBackupThen (main thread)
    //
    // What the read found: the three lists of the file.
    struct ReadBackup
    {
        CPath file;
        // The file was read, decrypted and parsed.
        bool read = false;
        // Not read: it is under the super PIN, whose package is not loaded
        // here; loading it asks the registration server.
        bool superPinWanted = false;
        bool foundLists = false;
        QList<QDomElement> servers;
        QList<QDomElement> spaces;
        QList<QDomElement> users;
        // Why it was not read ("Failed to decrypt file: %1", ...).
        QString error;
    };
    // Reads, decrypts and parses the file as importSpacesAndServers does,
    // but asks no server; `proceed` is asked between the pieces of the
    // decryption. Its cost grows with the file's size: any thread but the
    // main one. With the import replaced for testing nothing is read.
    static ReadBackup readBackupForImport(
        const CPath &file, bool acceptPlain, const std::function<bool()> &proceed);
    // The import of what was read, for the main thread: the version pings
    // of the new host entries of the servers and the Spaces are made first
    // without waiting, then the importers run as above, and `done` gets
    // whether the file was read and the report, from the event loop of
    // `context`'s thread, never before this returns and never once
    // `context` is gone.
    using ImportDone = std::function<void(bool read, ImportReport report)>;
    static void importReadBackupThen(const ReadBackup &backup, bool rewrite, QObject *context, ImportDone done);
    // Test seam: a replacement for importSpacesAndServers, null restores
    // it. A replaced import reports the lists as present and no importer
    // failure.
    using ImportFunction = bool (*)(const CPath &file, bool rewrite, int &spaceCount);
    static void setImportSpacesAndServersForTesting(ImportFunction function);

    // Server records from `Server` elements. A server whose global ID is
    // known already is skipped (its record keeps URL and credentials) and
    // not counted. `count`: records made. False when an element failed;
    // "Failed to import server: %1" appended to `errors` (may be null).
    // A new host entry takes its version from `probes` (by host key) when
    // they hold it.
    static bool importServers(const QList<QDomElement> &elements, int &count, QStringList *errors,
        const TServerHostProbes *probes = nullptr);
    // Spaces from `Space` elements through the Space creator (`skipDeleted`:
    // not those the user deleted, but counted); `count` receives the Spaces
    // imported or present already. Schedules the Space phase task when it
    // succeeded with at least one. False when an element failed or
    // `shouldContinue` stopped it; failures appended to `errors`. A new
    // host entry of a Space takes its version from `probes` (by host key)
    // when they hold it; otherwise it is pinged here (a wait).
    static bool importSpaces(const QList<QDomElement> &elements, bool skipDeleted, int &count,
        std::function<bool()> shouldContinue, QStringList *errors, const TServerHostProbes *probes = nullptr);
    // Test seam: the next `times` imports fail before importing anything.
    static void setImportSpacesFailsForTesting(int times);
    // Address-book persons from `User` elements; a person the address book
    // knows (by name, else by e-mail) is skipped and not counted. `count`:
    // entries added. False when an element failed; "Failed to import user:
    // %1" appended to `errors` (may be null).
    static bool importUsers(const QList<QDomElement> &elements, int &count, QStringList *errors);

    // The `Space` elements (the first anywhere in each document) of the
    // space-key parcels, in parcel order; other types are skipped, and so
    // (logged) is a content that is not XML or holds no `Space` element.
    static QList<QDomElement> getSpacesFromParcels(const CParcelList &parcels);

private:
    // The three lists of one backup file.
    struct BackupLists;
    // False (logged, the reason in the report) when the file cannot be read.
    static bool readBackupLists(const CPath &file, bool acceptPlain, BackupLists *lists, ImportReport *report);
    // The importers in their order, then the rewrite.
    static void importBackupLists(const BackupLists &lists, bool rewrite, const TServerHostProbes *probes,
        int &spaceCount, ImportReport *report);
    // backupSpacesAndServers past its seam and count.
    static bool writeBackup(bool overwrite, const CParcelList &parcels, CPath *path, bool superPinAsked);

    // The path of the last backup this process wrote; empty at start.
    static CPath g_LastBackup;
};
