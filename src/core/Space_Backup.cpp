// The Space's backup element: the children that the backup file's Space
// list and the key repository's "space-key" parcels hold for one Space,
// read back by CreateSpaceData::init(QDomElement).
//
//   <GlobalSpaceID>N4QZ...</GlobalSpaceID>
//   <SpaceName>Docs</SpaceName> ... <SpaceKey>base64</SpaceKey> ...
//   <CreationTime>1700000000000</CreationTime>   (ms since 1970 UTC; 0 for none)
//   <SpacePath>/home/u/Kavrimond</SpacePath>      (parent of the Space root)

#include "core/Space.h"

#include "cryptography/XmlStreamWriter.h"
#include "misc/Path.h"
#include "misc/QDateTimeConverter.h"

void CSpace::exportSpaceToXml(CXmlStreamWriter &writer)
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    writer.writeTextElement(QStringLiteral("GlobalSpaceID"), QString::fromLatin1(getGlobalSpaceID()));
    writer.writeTextElement(QStringLiteral("SpaceName"), getSpaceName());
    writer.writeTextElement(QStringLiteral("OriginalName"), getOrignalName());
    writer.writeTextElement(QStringLiteral("SpaceURL"), getCompleteLogicalURL());
    writer.writeTextElement(QStringLiteral("SpaceKey"), getSpaceKeyAscii());
    writer.writeUIntElement(QStringLiteral("SpaceRights"), quint32(int(getLocalUserRights(true))));
    writer.writeUIntElement(QStringLiteral("VersionCount"), getServerVersionCount());
    writer.writeTextElement(QStringLiteral("OwnerRegUserName"), getOwnerUserName(false));
    writer.writeTextElement(QStringLiteral("GlobalServerID"), QString::fromLatin1(getGlobalServerID()));
    writer.writeUIntElement(QStringLiteral("LogPageSize"), getLogPageSize());
    writer.writeTextElement(QStringLiteral("CreationTime"),
        QString::number(CQDateTimeConverter::convertQDateTimeToInt64(getCreationTime())));
    writer.writeTextElement(QStringLiteral("CreatorUserName"), getCreatorUserName(false));
    writer.writeTextElement(QStringLiteral("CreatorUserDisplayName"), getCreatorUserName(true));
    writer.writeTextElement(QStringLiteral("CreatorRegServer"), getCreatorRegServer());
    writer.writeUIntElement(QStringLiteral("SpaceServerFlags"), quint32(int(getSpaceServerFlags())));
    writer.writeTextElement(QStringLiteral("SpacePath"), getSpaceRoot().parent().absolutePathAndName());
}
