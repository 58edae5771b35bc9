// Event generation for publications, comments and folder inboxes: each
// operation checks the action against the Space's rules and the local
// user's rights, builds one event per change and appends it under the lock
// of the place it concerns. Two steps reach outside the event: a short link
// is registered at the Space's server before its publication event exists,
// and an inbox import restarts the inbox's upload counters in the database
// when a new counting interval has begun.

#include "sync/GenerateEvent.h"

#include <openssl/crypto.h>

#include <QObject>
#include <QUrl>
#include <QUrlQuery>

#include "RegServerCom/RegServer.h"
#include "core/GlobalIDGenerator.h"
#include "core/GuiItemCache.h"
#include "core/IsAllowed.h"
#include "core/Space.h"
#include "core/SpaceActionValidator.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "core/UserManager.h"
#include "cryptography/Hash.h"
#include "cryptography/HashMd5.h"
#include "cryptography/UserDataCrypter.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBInbox.h"
#include "db/DBPublishedVersion.h"
#include "db/DBQuery.h"
#include "db/DBVersion.h"
#include "db/Publish.h"
#include "db/RightMap.h"
#include "db/TransferUrl.h"
#include "events/Event.h"
#include "events/EventWrapper.h"
#include "fs/FileInfo.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "sync/FSDBOperations.h"
#include "transfer/HostTransfer.h"

namespace {

// Neither a stopping application nor a wiped device generates anything.
bool generatePublishMayAct()
{
    // A missing CRegServer does not block anything: only a login object that reports the wipe
    // turns the answer to false.
    if (!CTask::isApplicationRunning())
        return false;
    const CRegServer *login = CKernel::sRegServer();
    return !(login && login->isDeviceWipedOut());
}

// The Space, unlocked; null when there is none.
QSharedPointer<CSpace> generatePublishSpace(unsigned int spaceID)
{
    CSpaceManager *spaces = CKernel::sSpaceManager();
    // A missing manager gives the same null pointer as a missing Space, so callers need a single
    // test. No lock is held on the Space they get back.
    return spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
}

// A setting counts as off while there are no settings, so the optional features asked for through
// this helper, encryption and short links, stay unused then.
bool generatePublishSetting(CSetting::ID id)
{
    const CSettings *settings = CKernel::sSettings();
    return settings && settings->getSettingAsBool(id);
}

// Tests rights directly in the local user's mask, for operations that hang on a right rather than
// on a CIsAllowed rule. Pass a single flag: with several combined, having one of them would
// already be enough.
bool generatePublishHasRight(const QSharedPointer<CSpace> &space, CRightMap::ERightFlag right)
{
    return (space->getLocalUserRights(true) & right) != 0;
}

// A publication secret in the form that travels in events: encrypted for
// the registered user; abandoned when the application stops.
bool generatePublishEncrypt(const QByteArray &plain, QByteArray &encrypted)
{
    const CRegServer *login = CKernel::sRegServer();
    CUserDataCrypter crypter(login ? login->getRegUserName() : QString());
    // An empty result counts as failure even if the crypter reports success. The callers take an
    // empty byte array to mean that there is no such secret, so letting it through would publish
    // without the password the user gave.
    return crypter.encrypt(&CTask::isApplicationRunning, plain, encrypted) && !encrypted.isEmpty();
}

// The uploader's name becomes the last component of a path in the inbox
// folder, so it must be one plain name that cannot leave that folder.
bool generatePublishIsPlainName(const QString &name)
{
    // Both separators are refused whatever the platform, so "a/b" and "a\b" fail alike, as does a
    // name with an embedded null character. The dot names are refused only as whole names: ".txt"
    // and "..a" pass.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
        && !name.contains(QChar(0));
}

// Compares in constant time, so that the time of a refusal tells nothing
// about how much of a guessed hash was right. Another length is a mismatch.
bool generatePublishSameHash(const QByteArray &presented, const QByteArray &stored)
{
    // The comparison below reads the same number of bytes from both arrays, so equal sizes must be
    // settled first.
    if (presented.size() != stored.size())
        return false;
    // Both arrays are empty here: an inbox without a password accepts an empty hash and nothing
    // else. A hash presented to such an inbox has already failed on its length.
    if (stored.isEmpty())
        return true;
    return CRYPTO_memcmp(presented.constData(), stored.constData(), size_t(stored.size())) == 0;
}

// The visible, untrashed folders at the path; more than one, or a failed
// query, is reported.
bool generatePublishFolderAt(unsigned int spaceID, const CPath &path, CDBFile &folder)
{
    bool ok = false;
    const QList<CDBFile> paths = CDBFile::getEntries(
        spaceID, path.dbPath(), path.dbName(), CDBFileFlag::VisibleDirectoriesNotTrashed, &ok);
    // With two visible folders at one path there is no telling which one the event concerns, so
    // this fails instead of picking the first.
    if (!ok || paths.size() > 1) {
        kmPrintAssert("(ok && paths.size() <= 1)", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Finding no folder is a success, not an error: the caller gets an empty record and recognizes
    // it by its ID of 0. Callers must therefore test both the return value and the ID.
    folder = paths.isEmpty() ? CDBFile() : paths.first();
    return true;
}

// The place an inbox event concerns: its folder, or where no folder stands
// at the inbox path, that path itself (not trashed).
CSpacePathKey generatePublishInboxKey(
    unsigned int spaceID, const CPath &path, const CDBFile &folder)
{
    // Expects the record filled by generatePublishFolderAt, where an ID of 0 means that no folder
    // was found.
    if (folder.getID() != 0)
        return CSpacePathKey(folder);
    return CSpacePathKey(spaceID, path, false);
}

// The options of an inbox event, each only when given. `emptyPasswordHashed`
// tells whether a given empty password is stored as the hash of the empty
// text (a new inbox on a folder) or as an empty hash (no password).
void generatePublishInboxOptions(CSetInboxDataEvent &view, const COptional<QDateTime> &expiryTime,
    const COptional<QString> &password, const COptional<QString> &description,
    const COptional<unsigned int> &maxFileCount,
    const COptional<CDateTimeHelper::DateInterval> &maxFileCountInterval,
    const COptional<qint64> &maxFileSize, const COptional<qint64> &maxSize,
    bool emptyPasswordHashed)
{
    // An option that is not given leaves its field untouched in the event, which differs from one
    // given with an empty or zero value. That is how changeInbox sends only what changes.
    if (expiryTime)
        view.setExpiryTime(*expiryTime);
    if (password) {
        // Given "" and false, the stored hash is empty and importToInbox accepts an empty hash.
        // Given "" and true, the hash of the empty text is stored, so an import has to present
        // that hash and an empty one fails on its length.
        view.setPasswordHash(
            password->isEmpty() && !emptyPasswordHashed ? QByteArray() : CHashMd5::hash(*password));
    }
    if (description)
        view.setDesciption(*description);
    // A given 0 is written like any other value. importToInbox reads 0 as "no limit" for the file
    // count, the file size and the total size, so passing 0 lifts a limit while passing nothing
    // keeps it.
    if (maxFileCount)
        view.setMaxFileCount(*maxFileCount);
    if (maxFileCountInterval)
        view.setMaxFileCountInterval(static_cast<unsigned int>(*maxFileCountInterval));
    if (maxFileSize)
        view.setMaxFileSize(*maxFileSize);
    if (maxSize)
        view.setMaxSize(*maxSize);
}

// Holds the database lock for writing for its scope.
class CGeneratePublishDatabaseLock
{
    Q_DISABLE_COPY(CGeneratePublishDatabaseLock)

public:
    // Releasing in the destructor matters because importToInbox returns from inside the locked
    // block when the write fails. Copying is disabled since a copy would unlock a second time.
    CGeneratePublishDatabaseLock() { CDBConnection::lockDatabase(); }
    ~CGeneratePublishDatabaseLock() { CDBConnection::unlockDatabase(); }
};

} // namespace

// ---- Publications ----------------------------------------------------------

QString CGenerateEvent::publishVersion(unsigned int versionID, bool encrypt, bool shortLink,
    const COptional<QDateTime> &expiryTime, const COptional<QString> &password,
    const COptional<QString> &publishName)
{
    // Checked before the server is asked for a short link: a publication
    // that will be refused registers nothing there.
    if (!generatePublishMayAct())
        return QString();
    CGuiItemCache *cache = CGuiItemCache::instance();
    if (!cache)
        return QString();
    const CDBVersion version = cache->getVersion(versionID, true);
    // A version without a file ID skips the lookup and leaves an empty file record, so the one
    // validity test below covers a missing version as well as a missing file.
    const CDBFile file
        = version.getFileID() != 0 ? cache->getFile(version.getFileID(), true) : CDBFile();
    if (!file.isValid(true) || file.testFlag(CDBFileFlag::InvalidPathName)) {
        kmPrintAssert("file.isValid() && !file.hasInvalidPathName()", __FILE__, __LINE__, nullptr);
        return QString();
    }
    const QSharedPointer<CSpace> space = generatePublishSpace(version.getSpaceID());
    if (!space) {
        kmPrintAssert("space", __FILE__, __LINE__, nullptr);
        return QString();
    }
    if (!CIsAllowed::publish(CSpaceActionValidator(space))) {
        kmPrintAssert("CIsAllowed::publish(validator)", __FILE__, __LINE__, nullptr);
        return QString();
    }

    // An empty key stands for "not encrypted" in the rest of the method: the link gets no key item
    // and publish() is given no key. A key is made only when both the caller and the setting ask
    // for it.
    QByteArray contentKey;
    if (encrypt && generatePublishSetting(CSetting::ENABLE_ENCRYPTED_PUBLIC_FILES))
        contentKey = CHash::getRandomData(32);
    // A name that is given but empty falls back to the file's name as well, because publish()
    // refuses an empty name.
    const QString name = publishName && !publishName->isEmpty() ? *publishName : file.getName();

    CHostTransfer transfer(CHostTransfer::UploadProgress | CHostTransfer::DownloadProgress);
    const CTransferUrl spaceURL = space->getSpaceURL();
    const QFlags<CDBHostFlag::Flag> serverFlags = space->getSpaceServerFlags();
    // Filled only by the server's answer to a short link request. In the other branch it stays
    // empty, which later tells publish() that there is no short path to store.
    QString shortPath;
    QUrl link;
    if (shortLink && generatePublishSetting(CSetting::ENABLE_SHORT_PUBLIC_URL)) {
        // Asked of a server that has no short links, it is the caller's
        // request that cannot be served, not a broken state.
        if (!space->isKMPv3Compatible()) {
            KM_WARNING << "No short link: the Space's server does not offer them. Space:" << space->getSpaceID();
            return QString();
        }
        // The server receives the password and the expiry here too, apart from the event. The path
        // it hands back is used twice: to build the link, and in encrypted form in the event.
        const bool ok = transfer.pubUrl(space->getSpaceID(), spaceURL, version.getGlobalID(), name,
            serverFlags, password, expiryTime, space->getRestoreID(), shortPath);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return QString();
        }
        link = transfer.getShortUrl(
            spaceURL, shortPath, CTransferUrl::Unencoded, serverFlags, space->getSpaceID());
    } else {
        link = transfer.getPublishUrl(spaceURL, QString::fromLatin1(version.getGlobalID()), name,
            CTransferUrl::Unencoded, serverFlags, space->getSpaceID());
    }
    // Without a link nobody could reach the publication.
    if (link.isEmpty() || !link.isValid()) {
        kmPrintAssert("!link.isEmpty()", __FILE__, __LINE__, nullptr);
        return QString();
    }
    if (!contentKey.isEmpty()) {
        // Starting from the link's present query keeps items that are already there, since
        // setQuery replaces the whole query. The 32 key bytes become 43 characters: the URL
        // alphabet avoids "+" and "/", and the trailing "=" is dropped, so nothing in the value
        // has a meaning of its own in a query.
        QUrlQuery query(link);
        query.addQueryItem(QStringLiteral("k"),
            QString::fromLatin1(contentKey.toBase64(
                QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
        link.setQuery(query);
    }

    // Empty values are turned into absent ones here, so that publish() sees a key or short path
    // only where one was really made.
    publish(CSpacePathKey(file), version.getGlobalID(), name, expiryTime, password,
        contentKey.isEmpty() ? COptional<QByteArray>() : COptional<QByteArray>(contentKey),
        shortPath.isEmpty() ? COptional<QString>() : COptional<QString>(shortPath));
    // The link is built unencoded and encoded once, here, after the key item was added; encoding
    // it earlier as well could escape characters twice. The fully encoded form is plain ASCII, so
    // the Latin-1 conversion loses nothing.
    return QString::fromLatin1(link.toEncoded(QUrl::FullyEncoded));
}

// Works from a place and a version's global ID without looking up either record. It repeats the
// running, wipe and permission checks of publishVersion because it can also be called on its own.
void CGenerateEvent::publish(const CSpacePathKey &key, const QByteArray &versionGlobalID,
    const QString &publishName, const COptional<QDateTime> &expiryTime,
    const COptional<QString> &password, const COptional<QByteArray> &encryptionKey,
    const COptional<QString> &shortUrlPath)
{
    if (!generatePublishMayAct())
        return;
    if (versionGlobalID.isEmpty()) {
        kmPrintAssert("!versionGlobalID.isEmpty()", __FILE__, __LINE__, nullptr);
        return;
    }
    if (publishName.isEmpty()) {
        kmPrintAssert("!publishName.isEmpty()", __FILE__, __LINE__, nullptr);
        return;
    }
    const QSharedPointer<CSpace> space = generatePublishSpace(key.getSpaceID());
    if (!space)
        return;
    if (!CIsAllowed::publish(CSpaceActionValidator(space))) {
        kmPrintAssert("CIsAllowed::publish(validator)", __FILE__, __LINE__, nullptr);
        return;
    }

    const QDateTime now = CClock::instance()->now();
    // These four stay null or empty unless the branch below fills them, and the event is built
    // from them rather than from the arguments.
    QDateTime expiry;
    QByteArray encryptedPassword;
    QByteArray encryptedKey;
    QByteArray encryptedShortPath;
    // Servers before the version 3 protocol know neither expiry nor secrets.
    if (space->isKMPv3Compatible()) {
        // A given expiry wins even when it is a null date, which means "never" and keeps the
        // default from applying. Without one, the default is added to the current time: with 30
        // days, 1 March gives 31 March. A default of 0 or less leaves the publication without
        // expiry.
        if (expiryTime) {
            expiry = *expiryTime;
        } else {
            const CSettings *settings = sSettings();
            const qint64 days
                = settings ? settings->getSettingAsInt(CSetting::DEFAULT_PUBLISH_EXPIRY_DAYS) : 0;
            if (days > 0)
                expiry = now.addDays(days);
        }
        // The first encryption that fails skips the remaining ones, and then no event is built at
        // all. A publication thus never goes out with only some of its secrets.
        bool ok = true;
        if (password && !password->isEmpty())
            ok = generatePublishEncrypt(password->toUtf8(), encryptedPassword);
        if (ok && encryptionKey && !encryptionKey->isEmpty())
            ok = generatePublishEncrypt(*encryptionKey, encryptedKey);
        if (ok && shortUrlPath && !shortUrlPath->isEmpty())
            ok = generatePublishEncrypt(shortUrlPath->toUtf8(), encryptedShortPath);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return;
        }
    }
    // The flags follow from the encrypted values, not from the arguments, so a flag is set exactly
    // when its field is in the event. The short path has no flag.
    CPublish::PFlags flags(CPublish::P_None);
    if (!encryptedPassword.isEmpty())
        flags |= CPublish::P_PasswordProtected;
    if (!encryptedKey.isEmpty())
        flags |= CPublish::P_Encrypted;

    CEvent event(CEventType::ET_SetPublishData);
    // The view is a reference into the event itself, so each setter fills the event that is
    // appended below.
    CSetPublishDataEvent &view = event.m_SetPublishDataEvent;
    view.setVersionGlobalID(versionGlobalID);
    view.setPublishName(publishName);
    view.setPublishTime(now);
    view.setPublisherID(space->getLocalDeviceGlobalID().toLatin1());
    view.setPublished(true);
    // Present also when null: the publication does not expire.
    view.setPublishExpiryTime(expiry);
    view.setPublishFlags(flags);
    if (!encryptedPassword.isEmpty())
        view.setPublishPassword(encryptedPassword);
    if (!encryptedKey.isEmpty())
        view.setPublishEncryptionKey(encryptedKey);
    if (!encryptedShortPath.isEmpty())
        view.setPublishShortUrlPath(encryptedShortPath);
    // The set of keys names the places the event concerns; here that is the one the caller passed
    // in.
    appendEvent(event, key.getSpaceID(), {key});
}

void CGenerateEvent::setPublishMetaData(unsigned int versionID,
    const COptional<QDateTime> &expiryTime, const COptional<QString> &password)
{
    if (!generatePublishMayAct())
        return;
    // At least one of the two must be given, otherwise the event would change nothing.
    if (!expiryTime && !password) {
        kmPrintAssert("expiryTime || password", __FILE__, __LINE__, nullptr);
        return;
    }
    QByteArray encryptedPassword;
    // An empty password needs no encryption: it leaves the encrypted value empty, which further
    // down removes the protection. Encrypting comes first, so a failure ends the call before the
    // database is read.
    if (password && !password->isEmpty()
        && !generatePublishEncrypt(password->toUtf8(), encryptedPassword)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return;
    }
    bool ok = false;
    const CDBPublishedVersion published
        = CDBPublishedVersion::getEntryByVersionID(versionID, true, &ok);
    // A version that is not published has no data to change, so this ends quietly, as does a
    // failed query.
    if (!ok || published.isEmpty())
        return;
    const CDBVersion version = CDBVersion::getEntryByID(versionID, &ok);
    if (!ok || !version.isValid(true)) {
        kmPrintAssert("ok && version.isValid()", __FILE__, __LINE__, nullptr);
        return;
    }
    const CDBFile file = CDBFile::getEntryByID(version.getFileID(), &ok);
    if (!ok || !file.isValid(true)) {
        kmPrintAssert("ok && file.isValid()", __FILE__, __LINE__, nullptr);
        return;
    }
    const QSharedPointer<CSpace> space = generatePublishSpace(version.getSpaceID());
    if (!space)
        return;
    if (!CIsAllowed::publish(CSpaceActionValidator(space))) {
        kmPrintAssert("CIsAllowed::publish(validator)", __FILE__, __LINE__, nullptr);
        return;
    }
    // Expiry and password exist only from the version 3 protocol on, so for an older server there
    // is nothing to send.
    if (!space->isKMPv3Compatible())
        return;

    CEvent event(CEventType::ET_SetPublishData);
    CSetPublishDataEvent &view = event.m_SetPublishDataEvent;
    view.setVersionGlobalID(version.getGlobalID());
    // The name is repeated from the stored publication. Publish time and publisher are left out,
    // as they do not change here.
    view.setPublishName(published.getPublishName());
    if (expiryTime)
        view.setPublishExpiryTime(*expiryTime);
    if (password) {
        // Starting from the stored flags keeps the others, above all P_Encrypted. An encrypted
        // publication that gets a password ends up with both flags; with an empty password only
        // P_PasswordProtected is cleared, and the empty value is sent as the new password.
        CPublish::PFlags flags = published.getPublishFlags();
        flags.setFlag(CPublish::P_PasswordProtected, !encryptedPassword.isEmpty());
        view.setPublishFlags(flags);
        view.setPublishPassword(encryptedPassword);
    }
    appendEvent(event, version.getSpaceID(), {CSpacePathKey(file)});
}

// This method and unpublishAllVersions differ only in the rows they select: those of one version
// or those of a whole file. The overload that takes the query builds the events.
void CGenerateEvent::unpublish(unsigned int versionID)
{
    if (!generatePublishMayAct())
        return;
    CDBQuery query = CDBAPI().getPublishByVersionID(versionID, true);
    unpublish(query);
}

void CGenerateEvent::unpublishAllVersions(unsigned int fileID)
{
    if (!generatePublishMayAct())
        return;
    CDBQuery query = CDBAPI().getPublishByFileID(fileID, true);
    unpublish(query);
}

// Expects a query that has not been advanced yet, with the columns VersionID and PublishName. Each
// row is checked on its own and becomes one event. A failed check ends the loop, and events
// already appended for earlier rows stay.
void CGenerateEvent::unpublish(CDBQuery &query)
{
    while (query.next()) {
        if (!CTask::isApplicationRunning())
            return;
        const unsigned int versionID = query.valueAsUInt(QStringLiteral("VersionID"));
        if (versionID == 0) {
            kmPrintAssert("versionID", __FILE__, __LINE__, nullptr);
            return;
        }
        if (!generatePublishMayAct())
            return;
        bool ok = false;
        const CDBVersion version = CDBVersion::getEntryByID(versionID, &ok);
        if (!ok || !version.isValid(true)) {
            kmPrintAssert("ok && version.isValid()", __FILE__, __LINE__, nullptr);
            return;
        }
        const CDBFile file = CDBFile::getEntryByID(version.getFileID(), &ok);
        if (!ok || !file.isValid(true)) {
            kmPrintAssert("ok && file.isValid()", __FILE__, __LINE__, nullptr);
            return;
        }
        const QSharedPointer<CSpace> space = generatePublishSpace(version.getSpaceID());
        if (!space)
            return;
        // Either permission is enough: a user who may finally delete files can also withdraw
        // publications, even where the rule for publishing says no.
        if (!CIsAllowed::publish(CSpaceActionValidator(space))
            && !generatePublishHasRight(space, CRightMap::eFileDeleteFinally)) {
            kmPrintAssert("CIsAllowed::publish(validator) || (space->getLocalUserRights() & "
                          "CRightMap::eFileDeleteFinally)",
                __FILE__, __LINE__, nullptr);
            return;
        }
        CEvent event(CEventType::ET_SetPublishData);
        CSetPublishDataEvent &view = event.m_SetPublishDataEvent;
        view.setVersionGlobalID(version.getGlobalID());
        view.setPublishName(query.valueAsString(QStringLiteral("PublishName")));
        view.setPublishTime(CClock::instance()->now());
        view.setPublisherID(space->getLocalDeviceGlobalID().toLatin1());
        // This mark takes the place of setPublished. Expiry, flags and secrets are not sent, since
        // they mean nothing once the publication is withdrawn.
        view.setUnPublished(true);
        // A refused append leaves the other publications to withdraw.
        appendEvent(event, version.getSpaceID(), {CSpacePathKey(file)});
    }
}

// ---- Comments ----------------------------------------------------------------

QByteArray CGenerateEvent::addComment(unsigned int spaceID, unsigned int versionID,
    const QString &comment, const QStringList &emailUsers)
{
    if (!generatePublishMayAct())
        return QByteArray();
    if (comment.isEmpty()) {
        kmPrintAssert("!comment.isEmpty()", __FILE__, __LINE__, nullptr);
        return QByteArray();
    }
    CDBVersion version;
    CDBFile file;
    // Version ID 0 means a comment on the Space itself. Otherwise the version and its file must
    // both be valid, because the file supplies the key of the place the event concerns.
    if (versionID != 0) {
        bool ok = false;
        version = CDBVersion::getEntryByID(versionID, &ok);
        if (!ok || !version.isValid(true)) {
            kmPrintAssert("ok && version.isValid()", __FILE__, __LINE__, nullptr);
            return QByteArray();
        }
        file = CDBFile::getEntryByID(version.getFileID(), &ok);
        if (!ok || !file.isValid(true)) {
            kmPrintAssert("ok && file.isValid()", __FILE__, __LINE__, nullptr);
            return QByteArray();
        }
        // The rights are those of the named Space: a version of another
        // Space is not commented through it.
        if (version.getSpaceID() != spaceID) {
            kmPrintAssert("version.getSpaceID() == spaceID", __FILE__, __LINE__, nullptr);
            return QByteArray();
        }
    } else {
        // A comment on the Space: a version record that names only the Space.
        version.setSpaceID(spaceID);
    }
    const QSharedPointer<CSpace> space = generatePublishSpace(spaceID);
    if (!space)
        return QByteArray();
    // The right to change files is required for a comment on the Space as well, not just for one
    // on a version.
    if (!generatePublishHasRight(space, CRightMap::eFileChange)) {
        kmPrintAssert(
            "(space->getLocalUserRights() & CRightMap::eFileChange)", __FILE__, __LINE__, nullptr);
        return QByteArray();
    }
    CFSDBOperations operations(nullptr, nullptr);
    CEvent event = operations.makeCreateCommentEvent(
        version, m_EventGroupGlobalID, CClock::instance()->now(), comment, emailUsers);
    // The comment's global ID is made together with the event, so it is read back from there to be
    // returned to the caller.
    const QByteArray commentGlobalID = event.m_SetCommentDataEvent.getCommentGlobalID();
    // The set stays empty for a comment on the Space, which concerns no particular file.
    QSet<CSpacePathKey> keys;
    if (versionID != 0)
        keys.insert(CSpacePathKey(file));
    appendEvent(event, spaceID, keys);
    return commentGlobalID;
}

void CGenerateEvent::removeComment(unsigned int commentID)
{
    if (!generatePublishMayAct())
        return;
    CDBQuery query = CDBAPI().getCommentByID(commentID);
    // Separates a query that failed, which is reported, from one that found no row. The latter
    // just means that there is no such comment, and the method ends quietly below.
    if (!(query.isActive() && query.isSelect())) {
        kmPrintAssert("(query.isActive() && query.isSelect())", __FILE__, __LINE__, nullptr);
        return;
    }
    if (!query.next())
        return;
    const unsigned int spaceID = query.valueAsUInt(QStringLiteral("SpaceID"));
    const unsigned int versionID = query.valueAsUInt(QStringLiteral("VersionID"));
    const QByteArray commentGlobalID = query.valueAsByteArray(QStringLiteral("GlobalID"));
    // For a comment on the Space, both records stay empty: the event then takes the global ID of
    // an empty version record, and no file key is added.
    CDBVersion version;
    CDBFile file;
    if (versionID != 0) {
        bool ok = false;
        version = CDBVersion::getEntryByID(versionID, &ok);
        if (!ok || !version.isValid(true)) {
            kmPrintAssert("ok && version.isValid()", __FILE__, __LINE__, nullptr);
            return;
        }
        file = CDBFile::getEntryByID(version.getFileID(), &ok);
        if (!ok || !file.isValid(true)) {
            kmPrintAssert("ok && file.isValid()", __FILE__, __LINE__, nullptr);
            return;
        }
    }
    const QSharedPointer<CSpace> space = generatePublishSpace(spaceID);
    if (!space)
        return;
    if (!generatePublishHasRight(space, CRightMap::eFileChange)) {
        kmPrintAssert(
            "(space->getLocalUserRights() & CRightMap::eFileChange)", __FILE__, __LINE__, nullptr);
        return;
    }
    CEvent event(CEventType::ET_SetCommentData);
    CSetCommentDataEvent &view = event.m_SetCommentDataEvent;
    view.setCommentGlobalID(commentGlobalID);
    view.setVersionGlobalID(version.getGlobalID());
    // The comment is identified by its global ID and marked as removed; its text is not sent
    // again.
    view.setUnCommented(true);
    QSet<CSpacePathKey> keys;
    if (versionID != 0)
        keys.insert(CSpacePathKey(file));
    appendEvent(event, spaceID, keys);
}

// ---- Folder inboxes ------------------------------------------------------------

QByteArray CGenerateEvent::createInbox(unsigned int folderID,
    const COptional<QDateTime> &expiryTime, const COptional<QString> &password,
    const COptional<QString> &description, const COptional<unsigned int> &maxFileCount,
    const COptional<CDateTimeHelper::DateInterval> &maxFileCountInterval,
    const COptional<qint64> &maxFileSize, const COptional<qint64> &maxSize)
{
    if (!generatePublishMayAct())
        return QByteArray();
    bool ok = false;
    const CDBFile inboxDir = CDBFile::getEntryByID(folderID, &ok);
    if (!ok || !inboxDir.isValid(true) || !inboxDir.isDirectory()) {
        kmPrintAssert(
            "ok && inboxDir.isValid() && inboxDir.isDirectory()", __FILE__, __LINE__, nullptr);
        return QByteArray();
    }
    if (!inboxDir.testFlag(CDBFileFlag::Visible) || inboxDir.isTrashed())
        kmPrintAssert("inboxDir.isVisible() && !inboxDir.isTrashed()", __FILE__, __LINE__, nullptr);
    const QSharedPointer<CSpace> space = generatePublishSpace(inboxDir.getSpaceID());
    if (!space)
        return QByteArray();
    if (!CIsAllowed::setInbox(CSpaceActionValidator(space), nullptr)) {
        kmPrintAssert("CIsAllowed::setInbox(validator)", __FILE__, __LINE__, nullptr);
        return QByteArray();
    }
    // Without a generator, or when it yields an empty ID, no inbox is created. The ID is made here
    // because it goes into the event and is also what the caller gets back.
    CGlobalIDGenerator *ids = CGlobalIDGenerator::instance();
    const QByteArray inboxGlobalID = ids ? ids->createGlobalID() : QByteArray();
    if (inboxGlobalID.isEmpty())
        return QByteArray();
    // A file record holds the parent's path and its own name apart, so the two are joined: parent
    // "A" and name "In" give "A/In". That is the inbox path the event carries.
    CPath path(inboxDir.getPath());
    path.append(CPath(inboxDir.getName()));
    CEvent event(CEventType::ET_SetInboxData);
    CSetInboxDataEvent &view = event.m_SetInboxDataEvent;
    view.setGlobalID(inboxGlobalID);
    view.setPath(path.dbPathAndName());
    // The last argument makes an empty password count as a password here: the hash of the empty
    // text is stored, unlike in the other createInbox and in changeInbox.
    generatePublishInboxOptions(view, expiryTime, password, description, maxFileCount,
        maxFileCountInterval, maxFileSize, maxSize, true);
    // The ID is handed out only after the event was accepted, so a caller never holds the ID of an
    // inbox whose event was refused.
    if (!appendEvent(event, inboxDir.getSpaceID(), {CSpacePathKey(inboxDir)}))
        return QByteArray();
    return inboxGlobalID;
}

// Creates an inbox by path, and no folder has to stand there yet. If one does, the event uses its
// record; if not, it uses the path as given.
QByteArray CGenerateEvent::createInbox(unsigned int spaceID, const CPath &path,
    const COptional<QDateTime> &expiryTime, const COptional<QString> &password,
    const COptional<QString> &description, const COptional<unsigned int> &maxFileCount,
    const COptional<CDateTimeHelper::DateInterval> &maxFileCountInterval,
    const COptional<qint64> &maxFileSize, const COptional<qint64> &maxSize)
{
    if (!generatePublishMayAct())
        return QByteArray();
    const QSharedPointer<CSpace> space = generatePublishSpace(spaceID);
    if (!space)
        return QByteArray();
    if (!CIsAllowed::setInbox(CSpaceActionValidator(space), nullptr)) {
        kmPrintAssert("CIsAllowed::setInbox(validator)", __FILE__, __LINE__, nullptr);
        return QByteArray();
    }
    CDBFile inboxDir;
    if (!generatePublishFolderAt(spaceID, path, inboxDir))
        return QByteArray();
    CGlobalIDGenerator *ids = CGlobalIDGenerator::instance();
    const QByteArray inboxGlobalID = ids ? ids->createGlobalID() : QByteArray();
    if (inboxGlobalID.isEmpty())
        return QByteArray();
    CPath inboxPath = path;
    // Where the folder exists, the path is rebuilt from its record, so that the event and its key
    // name the folder as the database does.
    if (inboxDir.getID() != 0) {
        inboxPath = CPath(inboxDir.getPath());
        inboxPath.append(CPath(inboxDir.getName()));
    }
    CEvent event(CEventType::ET_SetInboxData);
    CSetInboxDataEvent &view = event.m_SetInboxDataEvent;
    view.setGlobalID(inboxGlobalID);
    view.setPath(inboxPath.dbPathAndName());
    generatePublishInboxOptions(view, expiryTime, password, description, maxFileCount,
        maxFileCountInterval, maxFileSize, maxSize, false);
    if (!appendEvent(event, spaceID, {generatePublishInboxKey(spaceID, inboxPath, inboxDir)}))
        return QByteArray();
    return inboxGlobalID;
}

// Sends the inbox's identity and path as stored, plus only the options that are given; the others
// keep their values. An empty password removes the protection, since it is stored as an empty
// hash.
void CGenerateEvent::changeInbox(unsigned int inboxID, const COptional<QDateTime> &expiryTime,
    const COptional<QString> &password, const COptional<QString> &description,
    const COptional<unsigned int> &maxFileCount,
    const COptional<CDateTimeHelper::DateInterval> &maxFileCountInterval,
    const COptional<qint64> &maxFileSize, const COptional<qint64> &maxSize)
{
    if (!generatePublishMayAct())
        return;
    bool ok = false;
    const CDBInbox inbox = CDBInbox::getEntryByID(inboxID, &ok);
    if (!ok || !inbox.isValid(true)) {
        kmPrintAssert("ok && inbox.isValid()", __FILE__, __LINE__, nullptr);
        return;
    }
    if (inbox.getExpiryTime().isValid() && !(CClock::instance()->now() < inbox.getExpiryTime())) {
        kmPrintAssert(
            "QDateTime::currentDateTimeUtc() < inbox.getExpiryTime()", __FILE__, __LINE__, nullptr);
    }
    const QSharedPointer<CSpace> space = generatePublishSpace(inbox.getSpaceID());
    if (!space)
        return;
    if (!CIsAllowed::setInbox(CSpaceActionValidator(space), nullptr)) {
        kmPrintAssert("CIsAllowed::setInbox(validator)", __FILE__, __LINE__, nullptr);
        return;
    }
    const CPath inboxPath(inbox.getPath());
    CDBFile inboxDir;
    // A missing folder does not stop the change, as the key then falls back to the inbox path.
    // Only a failed query or an ambiguous path does.
    if (!generatePublishFolderAt(inbox.getSpaceID(), inboxPath, inboxDir))
        return;
    CEvent event(CEventType::ET_SetInboxData);
    CSetInboxDataEvent &view = event.m_SetInboxDataEvent;
    view.setGlobalID(inbox.getGlobalID());
    view.setPath(inbox.getPath());
    generatePublishInboxOptions(view, expiryTime, password, description, maxFileCount,
        maxFileCountInterval, maxFileSize, maxSize, false);
    appendEvent(event, inbox.getSpaceID(),
        {generatePublishInboxKey(inbox.getSpaceID(), inboxPath, inboxDir)});
}

void CGenerateEvent::deleteInbox(unsigned int inboxID)
{
    if (!generatePublishMayAct())
        return;
    bool ok = false;
    const CDBInbox inbox = CDBInbox::getEntryByID(inboxID, &ok);
    if (!ok || !inbox.isValid(true)) {
        kmPrintAssert("ok && inbox.isValid()", __FILE__, __LINE__, nullptr);
        return;
    }
    const QSharedPointer<CSpace> space = generatePublishSpace(inbox.getSpaceID());
    if (!space)
        return;
    // As with withdrawing a publication, the right to finally delete files is enough even where
    // setting up inboxes is not allowed.
    if (!CIsAllowed::setInbox(CSpaceActionValidator(space), nullptr)
        && !generatePublishHasRight(space, CRightMap::eFileDeleteFinally)) {
        kmPrintAssert("CIsAllowed::setInbox(validator) || (space->getLocalUserRights() & "
                      "CRightMap::eFileDeleteFinally)",
            __FILE__, __LINE__, nullptr);
        return;
    }
    const CPath inboxPath(inbox.getPath());
    CDBFile inboxDir;
    if (!generatePublishFolderAt(inbox.getSpaceID(), inboxPath, inboxDir))
        return;
    CEvent event(CEventType::ET_SetInboxData);
    CSetInboxDataEvent &view = event.m_SetInboxDataEvent;
    view.setGlobalID(inbox.getGlobalID());
    view.setPath(inbox.getPath());
    // Deletion is an ordinary inbox event with this mark and no options. Once a record is marked
    // as deleted, importToInbox refuses it.
    view.setDeleted(true);
    appendEvent(event, inbox.getSpaceID(),
        {generatePublishInboxKey(inbox.getSpaceID(), inboxPath, inboxDir)});
}

// Checks one upload against the inbox and appends the import event; the file itself is not copied
// here. The password is checked before the counters and limits, so a wrong one neither restarts
// the counters nor learns how full the inbox is. Where a refusal is reported through
// kmPrintAssert, errorText stays empty.
bool CGenerateEvent::importToInbox(unsigned int inboxID, const QByteArray &passwordHash,
    const CPath &localFile, const QString &fileName, const QString &comment, bool deleteSource,
    QString &errorText)
{
    errorText.clear();
    if (!CTask::isApplicationRunning()) {
        errorText = QObject::tr("Application not running");
        return false;
    }
    const CRegServer *login = sRegServer();
    if (login && login->isDeviceWipedOut()) {
        errorText = QObject::tr("Device is wiped");
        return false;
    }
    // Only the inbox user may import; without a user manager that cannot be confirmed, so it
    // counts as the wrong user.
    const CUserManager *users = sUserManager();
    if (!users || !users->iAmInboxUser()) {
        errorText = QObject::tr("Wrong user");
        return false;
    }
    CFileInfo info(localFile, false);
    if (!(info.exists(Qt::CaseSensitive) && !info.isDir())) {
        kmPrintAssert(
            "(info.exists(Qt::CaseSensitive) && !info.isDir())", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Before anything is written: the name must not lead out of the inbox folder.
    if (!generatePublishIsPlainName(fileName)) {
        errorText = QObject::tr("Invalid file name");
        return false;
    }
    bool ok = false;
    CDBInbox inbox = CDBInbox::getEntryByID(inboxID, &ok);
    if (!ok || !inbox.isValid(true)) {
        kmPrintAssert("ok && inbox.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (inbox.isDeleted()) {
        errorText = QObject::tr("Inbox invalid");
        return false;
    }
    const QSharedPointer<CSpace> space = generatePublishSpace(inbox.getSpaceID());
    if (!space) {
        KM_CRITICAL << "no space" << inbox.getSpaceID();
        errorText = QObject::tr("Space not found", "SPACEFOLDER");
        return false;
    }
    if (!CIsAllowed::importToInbox(CSpaceActionValidator(space))) {
        errorText = QObject::tr("Operation not permitted");
        return false;
    }
    // Read once, so that the expiry test and the counting interval below judge the same moment.
    const QDateTime now = CClock::instance()->now();
    const QDateTime expiry = inbox.getExpiryTime();
    // The moment of expiry already counts as expired: an inbox that ends at 12:00:00 refuses an
    // import at exactly 12:00:00. An invalid date means that the inbox does not expire.
    if (expiry.isValid() && !(now < expiry)) {
        errorText = QObject::tr("Inbox expired");
        return false;
    }
    if (!generatePublishSameHash(passwordHash, inbox.getPasswordHash())) {
        errorText = QObject::tr("Wrong password");
        return false;
    }

    // A new counting interval restarts the counters at once, before the
    // event exists. Read again under the database lock, so that an upload
    // the synchronizer counts meanwhile is not lost, nor a reset repeated.
    const QDate today = now.date();
    // The last reset is stored as a Julian day number, 2451545 being 1 January 2000, so intervals
    // are judged by whole days. This first test runs without the database lock, and as long as the
    // interval still holds, the lock is not taken at all.
    if (!CDateTimeHelper::isValidInterval(QDate::fromJulianDay(inbox.getLastResetDate()), today,
            inbox.getMaxFileCountInterval())) {
        CGeneratePublishDatabaseLock databaseLock;
        CDBInbox current = CDBInbox::getEntryByID(inboxID, &ok);
        // True so far means only that the record could be read again. If someone else has
        // restarted the counters in the meantime, it stays true without a write, and the fresh
        // record is used as it is.
        bool written = ok && current.isValid(true);
        if (written
            && !CDateTimeHelper::isValidInterval(QDate::fromJulianDay(current.getLastResetDate()),
                today, current.getMaxFileCountInterval())) {
            // The date and both counters change in one commit. With the date left old, the next
            // import would clear the counters again. The new interval is counted from today, the
            // day of this import.
            current.setLastResetDate(today.toJulianDay());
            current.setUploadCount(0);
            current.setUploadSize(0);
            written = current.commitDB(CDBInbox::CommitAuto);
        }
        if (!written) {
            errorText = QObject::tr("Failed to update inbox");
            return false;
        }
        // The limits below have to see the restarted counters. With the old record, an inbox at 5
        // of 5 files would still refuse the first upload of the new interval.
        inbox = current;
    }
    const unsigned int maxFileCount = inbox.getMaxFileCount();
    // Both 0 and 0xFFFFFFFF mean that there is no limit on the number of files. With a limit of 3,
    // the third upload passes at a count of 2, and the fourth is refused at a count of 3.
    if (maxFileCount >= 1 && maxFileCount <= 0xFFFFFFFEu
        && inbox.getUploadCount() >= maxFileCount) {
        errorText = QObject::tr("Upload limit reached");
        return false;
    }
    const qint64 size = info.size();
    if (inbox.getMaxFileSize() > 0 && size > inbox.getMaxFileSize()) {
        errorText = QObject::tr("File too large");
        return false;
    }
    // The limit itself may be reached but not passed: with 90 of 100 bytes used, a file of 10
    // bytes fits and one of 11 is refused. A limit of 0 or less switches the test off, as it does
    // for the file size above.
    if (inbox.getMaxSize() > 0 && inbox.getUploadSize() + size > inbox.getMaxSize()) {
        errorText = QObject::tr("Inbox size limit reached");
        return false;
    }

    CEvent event(CEventType::ET_ImportFileVersion);
    CImportFileVersionEvent &view = event.m_ImportFileVersionEvent;
    // The event carries the path of the local file, not its content, so the file must stay in
    // place until the import is carried out. Whether the source is deleted afterwards is likewise
    // only noted in the event.
    view.setImportPathAndName(localFile.absolutePathAndName(false, false));
    view.setInboxGlobalID(inbox.getGlobalID());
    view.setImportFileDeleteSource(deleteSource);
    view.setName(fileName);
    view.setComment(comment);
    // The place is that of the file to come, inbox path plus name, not the inbox folder. The key
    // is put together from the uploader's name, which is why the name had to pass the plain name
    // check first.
    const CSpacePathKey key(inbox.getSpaceID(), CPath(inbox.getPath()), CPath(fileName), false);
    if (!appendEvent(event, inbox.getSpaceID(), {key})) {
        KM_CRITICAL << "Failed to append event";
        errorText = QObject::tr("Internal Error!");
        return false;
    }
    return true;
}
