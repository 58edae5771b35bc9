// The JSON functions that share a file outside its Space and that mark a
// file as being edited: publishFile and unpublishFile generate their events
// and wait for the Space's synchronizer; lockFile and unlockFile change the
// Space's soft locks at once (the steps in JsonApi_FileSteps.cpp). Main
// thread.

#include "api/JsonApi.h"

#include <memory>

#include <QCoreApplication>

#include "core/GuiItemCache.h"
#include "core/GuiVersionStatusCache.h"
#include "core/HostWork.h"
#include "core/IsAllowed.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceActionValidator.h"
#include "db/DBFlags.h"
#include "kernel/DontShowAgainAlerts.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/WorkThread.h"
#include "sync/GenerateEvent.h"

namespace {

QString jsonPublishTr(const char *text)
{
    return QCoreApplication::translate("CJsonApi", text);
}

bool jsonPublishSetting(CSetting::ID id)
{
    const CSettings *settings = CKernel::sSettings();
    return settings && settings->getSettingAsBool(id);
}

// A KMPv3 server: it hands out short links and carries changes of a
// publication's expiry or password.
bool jsonPublishServerOffersShortLinks(unsigned int spaceID)
{
    CSpaceManager *manager = CKernel::sSpaceManager();
    const QSharedPointer<CSpace> space
        = manager ? KM_GET_SPACE(manager, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
    return space && space->isKMPv3Compatible();
}

QString jsonPublishShortUrlsNotOffered()
{
    return jsonPublishTr("The Space's server does not offer short URLs for published files");
}

} // namespace

Cont<QVariant> CJsonApi::publishFile()
{
    return getFileByIDCont(getParameter<unsigned int>(QStringLiteral("fileId")))
        >>= [this](CDBFile file) { return publishFileImpl(file); };
}

Cont<QVariant> CJsonApi::publishFileImpl(const CDBFile &file)
{
    const unsigned int spaceID = file.getSpaceID();
    const unsigned int fileID = file.getID();
    bool shortUrl = getBoolParameter(QStringLiteral("createShortUrl")).valueOr(false);
    CGuiVersionStatusCache *status = CGuiVersionStatusCache::instance();
    // A file without a publication would get a new short link, which only a
    // KMPv3 server hands out: refused before anything else is looked at. A
    // published version makes no new link; the check for another version of
    // such a file waits until the version is known.
    if (shortUrl && !jsonPublishServerOffersShortLinks(spaceID)
        && !(status && status->hasPublishedVersion(spaceID, fileID)))
        return jsonErrorCont<QVariant>(AE_UnknownError, jsonPublishShortUrlsNotOffered());
    if (!CIsAllowed::publish(CSpaceActionValidator(spaceID)))
        return jsonErrorCont<QVariant>(AE_InsufficientRights, QString());

    const COptional<QString> password = getStringParameter(QStringLiteral("password"));
    const COptional<QString> publishAs = getStringParameter(QStringLiteral("publishAs"));
    QString expiryName = QStringLiteral("expiryDate");
    COptional<QDateTime> expiry = getParameter<QDateTime>(QStringLiteral("expiryDate"));
    // The name older clients send, read only when the new one is absent.
    if (!getStringParameter(expiryName)) {
        expiryName = QStringLiteral("expiraryDate");
        expiry = getParameter<QDateTime>(QStringLiteral("expiraryDate"));
    }
    // A text that is no date would take the expiry away; an empty one
    // means "does not expire".
    if (isUnreadableDateParameter(expiryName))
        return writtenErrorCont<QVariant>(invalidParameterError(expiryName));
    bool encrypted = getBoolParameter(QStringLiteral("encrypted")).valueOr(false);
    const COptional<unsigned int> versionID = getParameter<unsigned int>(QStringLiteral("versionId"));

    CGuiItemCache *cache = CGuiItemCache::instance();
    CDBVersion version;
    if (cache)
        version = versionID ? cache->getVersion(*versionID, true) : cache->getRecentVersion(file, true);
    // Rights were tested on the file's Space: a version of another file,
    // perhaps of another Space, must not pass under them.
    if (!version.isValid(true) || version.getFileID() != fileID)
        return jsonErrorCont<QVariant>(AE_InternalError, jsonPublishTr("Invalid version"));
    if (file.testFlag(CDBFileFlag::InvalidPathName))
        return jsonErrorCont<QVariant>(AE_InvalidParameter, jsonPublishTr("File has invalid path/name"));
    if (version.getSize() <= 0)
        return jsonErrorCont<QVariant>(AE_InvalidParameter, jsonPublishTr("0-byte files can't be published"));

    if (shortUrl && !jsonPublishSetting(CSetting::ENABLE_SHORT_PUBLIC_URL))
        return jsonErrorCont<QVariant>(AE_UnknownError, jsonPublishTr("Short URLs for published files are disabled"));
    if (encrypted && !jsonPublishSetting(CSetting::ENABLE_ENCRYPTED_PUBLIC_FILES))
        return jsonErrorCont<QVariant>(AE_UnknownError, jsonPublishTr("Encryption of published files is disabled"));
    if ((shortUrl || encrypted) && jsonPublishSetting(CSetting::HTTP_API_ENABLE_FEATURE_ALERTS)) {
        CDontShowAgainAlerts *alerts = CDontShowAgainAlerts::instance();
        const CDontShowAgainAlerts::AlertAction action = alerts
            ? alerts->featureUpgradeAction(CDontShowAgainAlerts::PublishEncryptionShortURL, spaceID)
            : CDontShowAgainAlerts::AskUser;
        if (action == CDontShowAgainAlerts::AskUser)
            return featureUpgradeResponseCont(CDontShowAgainAlerts::PublishEncryptionShortURL, spaceID);
        if (action == CDontShowAgainAlerts::No) {
            shortUrl = false;
            encrypted = false;
        }
    }

    if (status && status->isVersionPublished(spaceID, fileID, version.getID())) {
        // The publication and its URL stay; only expiry and password change.
        // Nothing to change: the publication as it stands.
        if (!expiry && !password)
            return publishedStep(fileID, QString());
        // Only a KMPv3 server carries a change of a publication: refused
        // before anything is queued.
        if (!jsonPublishServerOffersShortLinks(spaceID))
            return jsonErrorCont<QVariant>(AE_UnknownError,
                jsonPublishTr("The Space's server does not offer changing the expiry or password of a publication"));
        CGenerateEvent generator;
        generator.setPublishMetaData(version.getID(), expiry, password);
        return queueEventsAndWait(generator) >>= [this, fileID](QByteArray) {
            return publishedStep(fileID, QString());
        };
    }
    // Only a KMPv3 server hands out short links (a KM2 server before it and
    // a WebDAV server never do): refused before the server is asked or
    // anything is queued.
    if (shortUrl && !jsonPublishServerOffersShortLinks(spaceID))
        return jsonErrorCont<QVariant>(AE_UnknownError, jsonPublishShortUrlsNotOffered());
    if (!shortUrl) {
        CGenerateEvent generator;
        const QString publicUrl
            = generator.publishVersion(version.getID(), encrypted, false, expiry, password, publishAs);
        return publishQueuedStep(generator, fileID, publicUrl);
    }
    // The short link is registered at the Space's server first: in the line
    // of its host, so that the main thread and other hosts' work go on
    // meanwhile. Dropped when the client left before its turn (nothing was
    // registered); error 60 past the line's bound. Once asked, the
    // publication runs to its end, whoever waits for it.
    const std::shared_ptr<CGenerateEvent> generator = std::make_shared<CGenerateEvent>();
    const unsigned int versionNumber = version.getID();
    const QPointer<CJsonApi> self(this);
    return runOnHostLine<QString>(
               kmHostKeyOfSpace(spaceID), this,
               [generator, versionNumber, encrypted, expiry, password, publishAs] {
                   return generator->publishVersion(versionNumber, encrypted, true, expiry, password, publishAs);
               },
               [generator, fileID](const QString &publicUrl) {
                   KM_WARNING << "Dropped the reply to a publication whose client left. File:" << fileID
                              << "Published:" << !publicUrl.isEmpty();
                   // Registered at the server: the publication itself follows.
                   if (!publicUrl.isEmpty())
                       generator->queueEvents();
               },
               hostLineOverdue())
        >>= [self, generator, fileID](QString publicUrl) -> Cont<QVariant> {
            if (CLifeGuard::isGone(self.data()))
                return Cont<QVariant>(nullptr, [](Cont<QVariant>::Callback) {});
            return self->publishQueuedStep(*generator, fileID, publicUrl);
        };
}

// A new publication's events once its link is known; "Empty PublishUrl"
// when there is none.
Cont<QVariant> CJsonApi::publishQueuedStep(CGenerateEvent &generator, unsigned int fileID, const QString &publicUrl)
{
    if (publicUrl.isEmpty())
        return jsonErrorCont<QVariant>(AE_InternalError, jsonPublishTr("Empty PublishUrl"));
    return queueEventsAndWait(generator) >>= [this, fileID, publicUrl](QByteArray) {
        return publishedStep(fileID, publicUrl);
    };
}

Cont<QVariant> CJsonApi::unpublishFile()
{
    return getFileByIDCont(getParameter<unsigned int>(QStringLiteral("fileId")))
        >>= [this](CDBFile file) { return unpublishFileStep(file); };
}

Cont<QVariant> CJsonApi::lockFile()
{
    return getFileByIDCont(getParameter<unsigned int>(QStringLiteral("fileId")))
        >>= [this](CDBFile file) { return fileLockStep(file, true); };
}

Cont<QVariant> CJsonApi::unlockFile()
{
    return getFileByIDCont(getParameter<unsigned int>(QStringLiteral("fileId")))
        >>= [this](CDBFile file) { return fileLockStep(file, false); };
}
