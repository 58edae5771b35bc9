#pragma once

// CFilesApi: the files endpoint ("/files", "/webdav") and the base of the
// other raw endpoints, which reuse its frame (session check, run()) and its
// download machinery. The router creates one per request on the main thread
// and calls run(); the object deletes itself when its reply is done.
//
// URL form (every part but the Space ID optional, in this order):
//
//   /files/trash/id/17/version/5/3/Docs/a.txt
//          |     |     |         | '-------- path in the Space
//          |     |     |         '---------- Space ID
//          |     |     '-------------------- version ID
//          |     '-------------------------- file ID (wins over the path)
//          '-------------------------------- the entry lies in the trash
//
// GET streams a version (or lists a folder as HTML), PUT stores the body as
// a new file or version (FilesApi_Upload.cpp), OPTIONS answers the CORS
// preflight. A download streams from the Space folder, the offline archive
// or the export folder; a version found nowhere is pinned for the offline
// archive and streamed once it arrives there, then unpinned. Hashing the
// Space folder's file (when the scanner remembers no digest for it) and
// copying a version out of the version cache run on the file line; the
// request goes on when they end, only while its client is there. Bodies go out
// chunked from a zero-interval timer, one read of at most 4 MiB per pass of
// the event loop and none while 100 MiB wait in the socket.

#include <initializer_list>
#include <memory>

#include <QUrl>

#include "api/ApiResponse.h"
#include "misc/Path.h"
#include "misc/SpacePathKey.h"
#include "platform/qhttp/QHttpTypes.h"

class CDBFile;
class CDBVersion;
class CEncryptedFile;
class QDateTime;
struct CFileRecordStat;

class CFilesApi : public CApiResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(CFilesApi)

public:
    CFilesApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response, CHttpApi *api);
    ~CFilesApi() override;

    // Serves the request when validate() holds, else answers error 50
    // (unless validate() wrote its own error reply). Every reply, error or
    // content, says "no-store": downloads carry Space keys and members'
    // files, which must not stay in a browser's cache after logout.
    virtual void run();
    virtual void handleRequest();
    // An "api" web session, a valid Basic authorization or an OPTIONS request.
    virtual bool validate();
    // Whether downloads are offered for saving rather than shown.
    virtual bool downloadAsAttachment() const;

    // The key of the URL; the empty key when it does not decode (a number
    // that is not decimal or is 0, no Space ID, a path component that is
    // ".", ".." or holds NUL). fileID and versionID keep what was read.
    static CSpacePathKey decodeWebdavUrl(const QUrl &url, uint &fileID, uint &versionID);

    Cont<Unit> downloadFile(CSpacePathKey key, uint fileID, uint versionID);
    // A readable local file with the version's content; the empty path when
    // none can be had (the error reply is written then).
    Cont<CPath> getLocalPathToFile(const CDBFile &file, uint versionID);
    // Streams the local file as the reply; delivers once the last byte has
    // left the socket. Never stored by a browser ("no-store", see run());
    // `lastModified` adds the file's time, for a member file's version only
    // (a backup's or an export's time tells nothing but when it was made).
    Cont<Unit> performDownload(const CPath &localPath, const QString &fileName, bool lastModified = false);
    // The folder's entries as HTML links, names escaped.
    QByteArray mkDirList(const CDBFile &folder);

    // ---- Uploads (FilesApi_Upload.cpp)
    Cont<Unit> uploadFile(CSpacePathKey key);
    // Receives the body into a new encrypted file in the import folder and
    // delivers its path once the request has ended.
    Cont<CPath> uploadTempFile();

    // ---- Seams for tests; each restores its default with a value <= 0.
    // The socket backlog may stay unchanged this long (10 s).
    static void setStallTimeoutForTesting(qint64 ms);
    // The wait for a pinned version to reach the offline archive (600 s).
    static void setOfflineWaitTimeoutForTesting(int ms);
    // The wait of an upload with "sync" for its version to become current (300 s).
    static void setSyncWaitTimeoutForTesting(int ms);
    // Asked before every write to an upload's temporary file; true makes the
    // write fail. Null for none.
    static void setTempFileWriteFaultForTesting(bool (*fault)());

    // The iOS photo name: "image.jpg" becomes "image <date time>.jpg" (the
    // locale's short date and time, "/" as "-"); other names stay.
    static QString iosPhotoName(const QString &name, const QDateTime &localNow);

protected:
    // OPTIONS gets the CORS preflight and a method not in `served` error 2
    // (both written here); true when the method is one of `served`, which
    // the caller then serves.
    bool acceptMethods(std::initializer_list<qhttp::THttpMethod> served);

    // Closes and deletes the upload's temporary file unless the import took it.
    void removeUploadTempFile();
    // The import owns the upload's temporary file now: it is no longer
    // deleted with this request.
    void releaseUploadTempFile() { m_UploadTempPath = CPath(); }

    // Set when this request pinned its version for the download.
    bool m_PinnedForDownload = false;
    unsigned int m_PinnedVersionID = 0;

private:
    void unpinDownloadVersion(unsigned int versionID);
    // The Content-Disposition and safety headers of a download.
    void setDownloadHeaders(const QString &fileName);
    // The steps of getLocalPathToFile(). Whatever grows with the file's
    // size (hashing the Space folder's file, copying out of the version
    // cache) runs on the file line (core/FileWork.h); the rest here.
    // Whether the file in the Space folder has the expected digest.
    Cont<bool> hashDiskFile(
        const CDBFile &file, const CPath &root, const CFileRecordStat &stat, const QByteArray &expected);
    // The offline cache's copy, made from the version cache when only that
    // holds the version; else as getStoredPathToFile().
    Cont<CPath> getArchivedPathToFile(const CDBFile &file, CDBVersion version);
    Cont<CPath> copyFromVersionCache(const CDBFile &file, const CDBVersion &version);
    // The offline cache's or the export folder's copy; else the version is
    // pinned and waited for.
    Cont<CPath> getStoredPathToFile(const CDBFile &file, const CDBVersion &version);
    Cont<CDBVersion> waitUntilCurrent(const CSpacePathKey &key, const CDBVersion &version);
    Cont<Unit> importUploadedFile(CSpacePathKey key, CPath temp, bool sync);

    // The upload's temporary file while the body arrives; its path until
    // the import owns it.
    std::shared_ptr<CEncryptedFile> m_UploadFile;
    CPath m_UploadTempPath;
    bool m_UploadWriteFailed = false;
};
