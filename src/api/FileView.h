#pragma once

// The JSON views of file records: the web file object, the sync state, the
// overlay state, the stat object of the virtual file system and the small
// helpers around them. Pure functions of the record and of the services they
// consult (space manager without a Space lock, item and status caches, user
// manager, soft locks, transfer manager); they write nothing but log lines.
// Main thread: the JSON functions, the upload endpoints and both push
// channels call them while answering.
//
// The API file object (CJsonApi::fileToVariant) adds three keys for handlers
// that are not of the web API type; the version object and the publish keys
// live in VersionView.h.

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QLatin1String>
#include <QVariant>
#include <QVariantMap>

class CDBFile;

// Keys of the file objects.
namespace FileViewKeys {
const QLatin1String Name("name");
const QLatin1String Id("id");
const QLatin1String SpaceId("spaceId");
const QLatin1String Path("path");
const QLatin1String CurrentVersionId("currentVersionId");
const QLatin1String IsDir("isDir");
const QLatin1String HasNameConflict("hasNameConflict");
const QLatin1String HasVersionConflict("hasVersionConflict");
const QLatin1String Permissions("permissions");
const QLatin1String Creator("creator");
const QLatin1String Time("time");
const QLatin1String Trashed("trashed");
const QLatin1String Trasher("trasher");
const QLatin1String InboxId("inboxId");
const QLatin1String InboxUrl("inboxUrl");
const QLatin1String Confirmed("confirmed");
const QLatin1String Size("size");
const QLatin1String LastModified("lastModified");
const QLatin1String Unread("unread");
const QLatin1String Created("created");
const QLatin1String Icon("icon");
const QLatin1String HasComments("hasComments");
const QLatin1String HasPublishedVersions("hasPublishedVersions");
const QLatin1String Type("type");
const QLatin1String IsLockedByMe("isLockedByMe");
const QLatin1String IsLockedByOther("isLockedByOther");
const QLatin1String PreventAutoTrash("preventAutoTrash");
const QLatin1String RetentionStartTime("retentionStartTime");
const QLatin1String IsOfflineAvailable("isOfflineAvailable");
const QLatin1String IsInFileSystem("isInFileSystem");
const QLatin1String HasInvalidPathOrName("hasInvalidPathOrName");
// Sync state, overlay and stat objects
const QLatin1String FileId("fileId");
const QLatin1String HasConflict("hasConflict");
const QLatin1String IsTrashed("isTrashed");
const QLatin1String Synced("synced");
const QLatin1String IsPublished("isPublished");
const QLatin1String Overlay("overlay");
const QLatin1String IsVisible("isVisible");
const QLatin1String IsVirtual("isVirtual");
const QLatin1String IsCached("isCached");
const QLatin1String CreationDate("creationDate");
const QLatin1String Result("result");
// Folder size and search result objects
const QLatin1String Files("files");
const QLatin1String TotalFiles("totalFiles");
} // namespace FileViewKeys

// The overlay states shared by files, Spaces and the overlay events.
enum EOverlayState {
    OS_None = 0,
    OS_Uploading = 1,
    OS_InSync = 2,
    OS_Error = 3,
    OS_Trashed = 4,
    OS_Published = 5,
    OS_SoftLocked = 6,
    OS_NotLocal = 7,
    OS_Downloading = 8,
    OS_Unread = 9,
};

// The web file object; an empty map for an invalid record.
QVariant filetoWebVariant(const CDBFile &file);
// The sync state; empty for an invalid record or a Space that is missing or
// not active. The path form adds "path" in every case.
QVariantMap fileToFileStateVariantM(const CDBFile &file);
QVariant fileToFileStateVariant(const CDBFile &file);
QVariant fileToFileStatePathVariant(const CDBFile &file);
// The overlay object of the record as the item cache holds it now.
QVariantMap getFileOverlayFromFile(CDBFile file);
// The stat object of the virtual file system.
QVariantMap fileToFileSysytemStatVariantM(const CDBFile &file);
QVariant fileToFileSysytemStatVariant(const CDBFile &file);
// Adds the sizes and the count of the files below a folder (or of one file)
// to the counters, which the caller starts at 0.
void getFolderSizeInfo(CDBFile file, long long *size, int *files);
// The file's current version is being, or will be, downloaded.
bool isDownloading(CDBFile file);
// POSIX mode bits of Qt permissions (owner and user bits both give 0700).
unsigned int permissionsToMode(QFile::Permissions permissions);
QVariant fileIdTovariant(const CDBFile &file);
// {"result": value}
QVariant boolToVariant(bool value);

// The first day of the month from which a file's retention period runs,
// at 00:00 local time: with a period of 11 months or less the document
// month of this year (last year when that month is still ahead of `today`),
// with 12 or more January of the document year.
QDateTime fileViewRetentionStartTime(const CDBFile &file, unsigned int periodMonths, const QDate &today);

class CSpaceActionValidator;

// How a view names the person who owns a device of a Space: the full name
// when the validator lets the local user see that member, else "Anonymous".
QString fileViewPerson(const CSpaceActionValidator &validator, unsigned int spaceID, unsigned int deviceID);
// The translated stand-in for a hidden person.
QString fileViewAnonymous();
