/*
 * Builds the map that describes one file version and the public URL of a published one.
 * versionToVariant() fills in the record's own fields, fetches the Space to decide whether the
 * creator may be shown, and leaves the rest to addPublishKeys(). That function asks the version
 * status cache for the publication and has publicUrlOfPublication() compose the link. Optional
 * facts are mostly expressed by leaving their key out, so readers must cope with missing keys.
 */
#include "api/VersionView.h"

#include <QUrlQuery>

#include "RegServerCom/RegServer.h"
#include "api/FileView.h"
#include "core/GuiVersionStatusCache.h"
#include "core/Space.h"
#include "core/SpaceActionValidator.h"
#include "core/SpaceManager.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "db/DBFlags.h"
#include "db/DBPublishedVersion.h"
#include "db/DBVersion.h"
#include "db/Publish.h"
#include "db/TransferUrl.h"
#include "kernel/Kernel.h"
#include "transfer/HostTransfer.h"

QUrl publicUrlOfPublication(
    const CSpace &space, const QByteArray &versionGlobalID, const CDBPublishedVersion &published)
{
    CRegServer *regServer = CKernel::sRegServer();
    // The registered user name is what the publication needs to return both its short path and its
    // key in plain form.
    const QString secret = regServer ? regServer->getRegUserName() : QString();
    const quint32 spaceID = space.getSpaceID();
    const QFlags<CDBHostFlag::Flag> serverFlags = space.getSpaceServerFlags();
    const CTransferUrl spaceURL = space.getSpaceURL();
    CHostTransfer transfer(CHostTransfer::UploadProgress | CHostTransfer::DownloadProgress);
    QUrl url;
    if (!published.getShortUrlPath().isEmpty()) {
        url = transfer.getShortUrl(spaceURL, published.getPlainShortUrlPath(secret), CTransferUrl::Unencoded,
            serverFlags, spaceID);
    } else {
        url = transfer.getPublishUrl(spaceURL, QString::fromLatin1(versionGlobalID), published.getPublishName(),
            CTransferUrl::Unencoded, serverFlags, spaceID);
    }
    if (published.getPublishFlags().testFlag(CPublish::P_Encrypted)) {
        // QUrlQuery works on a copy, so the result has to be set on the URL again. Removing "k"
        // first leaves exactly one such item, and other query items survive.
        QUrlQuery query(url);
        query.removeAllQueryItems(QStringLiteral("k"));
        query.addQueryItem(QStringLiteral("k"),
            QString::fromLatin1(published.getPlainKey(secret).toBase64(
                QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
        url.setQuery(query);
    }
    return url;
}

// Adds all three keys or leaves the map as it was. The test for a null Space must stay ahead of
// the dereference below.
void addPublishKeys(QVariantMap &map, const QSharedPointer<CSpace> &space, const CDBVersion &version)
{
    CGuiVersionStatusCache *status = CGuiVersionStatusCache::instance();
    if (!status || !space
        || !status->isVersionPublished(version.getSpaceID(), version.getFileID(), version.getID()))
        return;
    const CDBPublishedVersion published
        = status->getPublishedVersionInfo(version.getSpaceID(), version.getFileID(), version.getID());
    if (!published.isValid(false))
        return;

    const QUrl url = publicUrlOfPublication(*space, version.getGlobalID(), published);
    map.insert(VersionViewKeys::PublicUrl, url.toString(QUrl::FullyEncoded));
    // A publication without an expiry time gets an empty string, so the key is present whenever
    // the URL is.
    map.insert(VersionViewKeys::PublishExpiryTime,
        published.getExpiryTime().isValid() ? QVariant(published.getExpiryTime()) : QVariant(QString()));
    map.insert(VersionViewKeys::PublishPasswordSet,
        published.getPublishFlags().testFlag(CPublish::P_PasswordProtected));
}

QVariantMap versionToVariant(const CDBVersion &version)
{
    using namespace VersionViewKeys;
    const unsigned int spaceID = version.getSpaceID();
    QVariantMap map;
    map.insert(Size, version.getSize());
    map.insert(VersionId, version.getID());
    map.insert(FileId, version.getFileID());
    map.insert(SpaceId, spaceID);
    map.insert(Created, version.getCreateTime());
    map.insert(VersionNumber, version.getVersionNo());
    map.insert(IsConflicted, version.getFlags().testFlag(CDBVersionFlag::Conflicted));

    CSpaceManager *manager = CKernel::sSpaceManager();
    const QSharedPointer<CSpace> space
        = manager ? KM_GET_SPACE(manager, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
    const CSpaceActionValidator validator(space);
    // The creator's address is left out when the validator hides the member or there is no user
    // manager.
    if (validator.rightMemberVisibleByDevice(version.getCreatorID())) {
        CUserManager *users = CKernel::sUserManager();
        if (users)
            map.insert(CreatorAddressId, users->getAddressByDeviceID(spaceID, version.getCreatorID()).getAddressID());
    }
    // Holds up to two IDs, the parent first; an ID of 0 means none. Parent 12 with resolving
    // version 15 gives [12, 15], and a version with neither gives an empty list, not a missing
    // key.
    QVariantList parents;
    if (version.getParentVersionID() != 0)
        parents << version.getParentVersionID();
    if (version.getResolvingVersionID() != 0)
        parents << version.getResolvingVersionID();
    map.insert(ParentVersionIds, parents);
    // Present only for deleted versions; a missing key means not deleted.
    if (version.getDeleterID() != 0)
        map.insert(Deleted, true);
    addPublishKeys(map, space, version);
    return map;
}
