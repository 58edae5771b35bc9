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
constexpr QLatin1String Name("name");
constexpr QLatin1String Id("id");
constexpr QLatin1String SpaceId("spaceId");
constexpr QLatin1String Path("path");
constexpr QLatin1String CurrentVersionId("currentVersionId");
constexpr QLatin1String IsDir("isDir");
constexpr QLatin1String HasNameConflict("hasNameConflict");
constexpr QLatin1String HasVersionConflict("hasVersionConflict");
constexpr QLatin1String Permissions("permissions");
constexpr QLatin1String Creator("creator");
constexpr QLatin1String Time("time");
constexpr QLatin1String Trashed("trashed");
constexpr QLatin1String Trasher("trasher");
constexpr QLatin1String InboxId("inboxId");
constexpr QLatin1String InboxUrl("inboxUrl");
constexpr QLatin1String Confirmed("confirmed");
constexpr QLatin1String Size("size");
constexpr QLatin1String LastModified("lastModified");
constexpr QLatin1String Unread("unread");
constexpr QLatin1String Created("created");
constexpr QLatin1String Icon("icon");
constexpr QLatin1String HasComments("hasComments");
constexpr QLatin1String HasPublishedVersions("hasPublishedVersions");
constexpr QLatin1String Type("type");
constexpr QLatin1String IsLockedByMe("isLockedByMe");
constexpr QLatin1String IsLockedByOther("isLockedByOther");
constexpr QLatin1String PreventAutoTrash("preventAutoTrash");
constexpr QLatin1String RetentionStartTime("retentionStartTime");
constexpr QLatin1String IsOfflineAvailable("isOfflineAvailable");
constexpr QLatin1String IsInFileSystem("isInFileSystem");
constexpr QLatin1String HasInvalidPathOrName("hasInvalidPathOrName");
// Sync state, overlay and stat objects
constexpr QLatin1String FileId("fileId");
constexpr QLatin1String HasConflict("hasConflict");
constexpr QLatin1String IsTrashed("isTrashed");
constexpr QLatin1String Synced("synced");
constexpr QLatin1String IsPublished("isPublished");
constexpr QLatin1String Overlay("overlay");
constexpr QLatin1String IsVisible("isVisible");
constexpr QLatin1String IsVirtual("isVirtual");
constexpr QLatin1String IsCached("isCached");
constexpr QLatin1String CreationDate("creationDate");
constexpr QLatin1String Result("result");
// Folder size and search result objects
constexpr QLatin1String Files("files");
constexpr QLatin1String TotalFiles("totalFiles");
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
