#pragma once

// The JSON view of version records and the publish keys that both the file
// and the version objects carry. Pure functions on the main thread; they
// write nothing but log lines and read publications only through the
// version status cache.

#include <QLatin1String>
#include <QSharedPointer>
#include <QVariantMap>

class CDBVersion;
class CSpace;

namespace VersionViewKeys {
constexpr QLatin1String Size("size");
constexpr QLatin1String VersionId("versionId");
constexpr QLatin1String FileId("fileId");
constexpr QLatin1String SpaceId("spaceId");
constexpr QLatin1String Created("created");
constexpr QLatin1String VersionNumber("versionNumber");
constexpr QLatin1String IsConflicted("isConflicted");
constexpr QLatin1String CreatorAddressId("creatorAddressId");
constexpr QLatin1String ParentVersionIds("parentVersionIds");
constexpr QLatin1String Deleted("deleted");
constexpr QLatin1String PublicUrl("publicUrl");
constexpr QLatin1String PublishExpiryTime("publishExpiryTime");
constexpr QLatin1String PublishPasswordSet("publishPasswordSet");
} // namespace VersionViewKeys

QVariantMap versionToVariant(const CDBVersion &version);

// Adds "publicUrl", "publishExpiryTime" and "publishPasswordSet" when the
// version is published, the Space exists and its publication is valid.
// The URL may carry the access key: never log it.
void addPublishKeys(QVariantMap &map, const QSharedPointer<CSpace> &space, const CDBVersion &version);
