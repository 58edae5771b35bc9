#pragma once

// The JSON view of version records and the publish keys that both the file
// and the version objects carry. Pure functions on the main thread; they
// write nothing but log lines and read publications only through the
// version status cache.

#include <QLatin1String>
#include <QSharedPointer>
#include <QVariantMap>

class CDBPublishedVersion;
class CDBVersion;
class CSpace;
class QByteArray;
class QUrl;

namespace VersionViewKeys {
const QLatin1String Size("size");
const QLatin1String VersionId("versionId");
const QLatin1String FileId("fileId");
const QLatin1String SpaceId("spaceId");
const QLatin1String Created("created");
const QLatin1String VersionNumber("versionNumber");
const QLatin1String IsConflicted("isConflicted");
const QLatin1String CreatorAddressId("creatorAddressId");
const QLatin1String ParentVersionIds("parentVersionIds");
const QLatin1String Deleted("deleted");
const QLatin1String PublicUrl("publicUrl");
const QLatin1String PublishExpiryTime("publishExpiryTime");
const QLatin1String PublishPasswordSet("publishPasswordSet");
} // namespace VersionViewKeys

QVariantMap versionToVariant(const CDBVersion &version);

// The public URL of a publication of the version `versionGlobalID`: the
// short URL when the server gave the publication a short path, else the
// publish URL of the version and its publish name; an encrypted publication
// adds the item "k" with its key (URL-safe Base64 without "="). The one
// place the file objects, the version objects and the context menu take it
// from. It may carry the access key: never log it.
QUrl publicUrlOfPublication(
    const CSpace &space, const QByteArray &versionGlobalID, const CDBPublishedVersion &published);

// Adds "publicUrl", "publishExpiryTime" and "publishPasswordSet" when the
// version is published, the Space exists and its publication is valid.
// The URL may carry the access key: never log it.
void addPublishKeys(QVariantMap &map, const QSharedPointer<CSpace> &space, const CDBVersion &version);
