// The views that depend on the JSON handler: its API type decides the local
// keys, and its error object answers unknown IDs.

#include "api/JsonApi.h"

#include <QCoreApplication>
#include <QMetaEnum>

#include "RegServerCom/Invitation.h"
#include "RegServerCom/RegServer.h"
#include "api/FileView.h"
#include "api/VariantConverter.h"
#include "core/Space.h"
#include "core/SpaceActionValidator.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "fs/StringHelper.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "misc/QDateTimeConverter.h"

namespace {

// Invitations share the ID space of Spaces: the top bit marks them.
constexpr unsigned int kJsonViewsInvitationBit = 0x80000000u;

namespace JsonViewsKeys {
// Keys of the address, comment and read confirmation views. spaceToVariant opens SpaceViewKeys
// instead; names such as Id and Name exist in both, so a function should open only one of the two
// namespaces.
const QLatin1String Id("id");
const QLatin1String Name("name");
const QLatin1String Email("email");
const QLatin1String Icon("icon");
const QLatin1String Profile("profile");
const QLatin1String Phone("phone");
const QLatin1String Mobile("mobile");
const QLatin1String HasProfilePicture("hasProfilePicture");
const QLatin1String Initials("initials");
const QLatin1String CommentId("commentId");
const QLatin1String Text("text");
const QLatin1String Creator("creator");
const QLatin1String CreatorAddressId("creatorAddressId");
const QLatin1String Created("created");
const QLatin1String Deleted("deleted");
const QLatin1String VersionNo("versionNo");
const QLatin1String FileId("fileId");
const QLatin1String VersionId("versionId");
const QLatin1String AddressId("addressId");
const QLatin1String Path("path");
const QLatin1String Confirmed("confirmed");
const QLatin1String Time("time");
const QLatin1String TotalConfirmations("totalConfirmations");
} // namespace JsonViewsKeys

// Pairs each right with its name in the JSON answer. The names are part of the interface and
// differ from the enumerators in places: eMemberRemove is "memberKick", eFileDeleteFinally is
// "fileDeleteOnServer". A new row adds a key to every rights answer; a right without a row is not
// reported.
const struct {
    CRightMap::ERightFlag flag;
    const char *key;
} s_JsonViewsRightKeys[] = {
    {CRightMap::eMemberInvite, "memberInvite"},
    {CRightMap::eMemberRemove, "memberKick"},
    {CRightMap::eMemberChangeRights, "memberSetRights"},
    {CRightMap::eSpaceRename, "spaceRename"},
    {CRightMap::eSpaceDeleteFinally, "spaceDeleteOnServer"},
    {CRightMap::eFilePublishVersion, "filePublish"},
    {CRightMap::eFileDeleteFinally, "fileDeleteOnServer"},
    {CRightMap::eFileRename, "fileRename"},
    {CRightMap::eFileRestoreFromTrash, "fileRestoreFromTrash"},
    {CRightMap::eFileChange, "fileChange"},
};

// The disambiguation is part of the lookup, so it must match the one stored with the translation.
QString jsonViewsTr(const char *text, const char *disambiguation = nullptr)
{
    return QCoreApplication::translate("CJsonApi", text, disambiguation);
}

} // namespace

// Starts from the web view and adds the local keys on top. An invalid file gives an empty map, not
// an error object, so a caller that wants to report an error has to test the file first.
QVariant CJsonApi::fileToVariant(const CDBFile &file)
{
    if (!file.isValid(true)) {
        kmPrintAssert("file.isValid()", __FILE__, __LINE__, nullptr);
        return QVariantMap();
    }
    QVariantMap map = filetoWebVariant(file).toMap();
    // These keys describe the copy on this machine, so a web client does not get them.
    if (m_ApiType != AT_Web) {
        map.insert(FileViewKeys::IsOfflineAvailable, file.getFlags().testFlag(CDBFileFlag::OfflineAvailable));
        // A version ID of 0 stands for no version on disk.
        map.insert(FileViewKeys::IsInFileSystem, file.getCurrentVersionIDInFS() != 0);
        map.insert(FileViewKeys::HasInvalidPathOrName, file.getFlags().testFlag(CDBFileFlag::InvalidPathName));
    }
    return map;
}

// Answers for Spaces and for invitations, told apart by the top bit of the ID: 5 is Space 5,
// 0x80000005 is invitation 5. An invitation fills the Space keys from its own data.
QVariant CJsonApi::spaceToVariant(unsigned int id)
{
    using namespace SpaceViewKeys;
    if ((id & kJsonViewsInvitationBit) == 0) {
        const bool local = m_ApiType != AT_Web;
        return getSpaceNoLockByID(id, [local](const QSharedPointer<CSpace> &space) {
            return CVariantConverter::spaceToVariant(space, local);
        });
    }
    CRegServer *regServer = sRegServer();
    // The registration server counts invitations without the marker, so the bit is masked off for
    // the lookup.
    const QSharedPointer<CInvitation> invitation
        = regServer ? regServer->getInvitationByID(id & ~kJsonViewsInvitationBit) : QSharedPointer<CInvitation>();
    // The message names the ID as the caller sent it, marker included: for 0x80000005 it shows
    // 2147483653.
    if (!invitation)
        return jsonError(AE_UnknownSpace, jsonViewsTr("Unknown Space: %1", "SPACEFOLDER").arg(id));

    CSettings *settings = sSettings();
    QVariantMap map;
    // The marker stays in the answer, so that a client can send this ID back and reach the
    // invitation again.
    map.insert(Id, id);
    map.insert(Name, invitation->getSpaceName());
    if (m_ApiType != AT_Web) {
        // An invitation has no Space object to ask for its folder, so the path is put together
        // from the Spaces path in the settings and the invited Space's name.
        CPath root = settings->getSpacesPath();
        root.append(CPath(invitation->getSpaceName()));
        map.insert(SpaceRoot, root.absolutePathAndName(false, false));
    }
    map.insert(Invitor, invitation->getInvitorDisplayName());
    map.insert(Creator, invitation->getCreatorUserName());
    map.insert(Icon, QStringLiteral("invited"));
    map.insert(Status, QStringLiteral("invited"));
    // The key is there only when true; clients must read its absence as no password. Text below is
    // likewise left out when the comment is empty.
    if (invitation->getType() == CInvitation::INV_TYPE_PASSWORD)
        map.insert(IsPasswordProtected, true);
    map.insert(StatusMessage, QStringLiteral("OK"));
    map.insert(Time, invitation->getInvitationTime());
    if (!invitation->getComment().isEmpty())
        map.insert(Text, invitation->getComment());
    // Two flags become one three-valued setting: neither set leaves the default, and if both were
    // set, enabled would win because it is tested first.
    CSpace::WebAccess access = CSpace::WA_Default;
    if (invitation->getFlags().testFlag(CInvitation::IF_WebAccessEnabled))
        access = CSpace::WA_Enabled;
    else if (invitation->getFlags().testFlag(CInvitation::IF_WebAccessDisabled))
        access = CSpace::WA_Disabled;
    map.insert(WebAccessAllowed, checkSpaceAccess(access));
    const QStringList joinModes = settings->getSettingEnumValues(CSetting::DEFAULT_JOIN_MODE);
    const int joinMode = invitation->getDefaultJoinMode();
    // The mode is a number from the invitation used as an index into the setting's names, so its
    // range is tested first. With three names, 0 to 2 give a name, while -1 or 3 give an empty
    // string instead of reading outside the list.
    map.insert(DefaultJoinMode, joinMode >= 0 && joinMode < joinModes.size() ? joinModes.at(joinMode) : QString());
    return map;
}

// Takes a plain int, so values outside the enumeration can arrive. They give an invalid QVariant,
// which addressToVariant takes as the sign to leave the icon key out.
QVariant CJsonApi::addressIconToVariant(int icon)
{
    switch (icon) {
    case CUserAddress::AI_Default:
        return QStringLiteral("default");
    case CUserAddress::AI_Self:
        return QStringLiteral("self");
    case CUserAddress::AI_EmailInvited:
        return QStringLiteral("email_invited");
    case CUserAddress::AI_Invited:
        return QStringLiteral("invited");
    default:
        return QVariant();
    }
}

QVariantMap CJsonApi::addressToVariant(const CUserAddress &address)
{
    using namespace JsonViewsKeys;
    QVariantMap map;
    // ID 0 means the address has none; the key is then missing, so that no client uses 0 as an ID.
    if (address.getAddressID() != 0)
        map.insert(Id, address.getAddressID());
    const QString name = address.getDisplayName(nullptr);
    map.insert(Name, name);
    map.insert(Email, address.getRegEmail());
    const QVariant icon = addressIconToVariant(int(address.getIcon()));
    if (icon.isValid())
        map.insert(Icon, icon);
    // The profile is a nested map. Its email key has the same name as the outer one but another
    // value: the registered address is outside, the one from the profile inside.
    QVariantMap profile;
    profile.insert(Email, address.getProfileEmail());
    profile.insert(Phone, address.getPhone());
    profile.insert(Mobile, address.getMobile());
    address.scheduleCheckForRemoteUpdates();
    if (!address.getProfilePictureUrl().isEmpty())
        profile.insert(HasProfilePicture, true);
    map.insert(Profile, profile);
    map.insert(Initials, CStringHelper::computeUserInitials(name));
    return map;
}

// Every right in the table gets a key, true or false, so a client sees a denied right as false and
// not as a missing key.
QVariantMap CJsonApi::rightFlagsToVariant(QFlags<CRightMap::ERightFlag> flags)
{
    QVariantMap map;
    for (const auto &right : s_JsonViewsRightKeys)
        map.insert(QString::fromLatin1(right.key), flags.testFlag(right.flag));
    return map;
}

// Builds the view of one comment; the overload for a database row ends here too. A deleterID other
// than 0 marks a deleted comment.
QVariantMap CJsonApi::commentToVariant(const QString &text, unsigned int commentID, unsigned int ignored,
    unsigned int spaceID, unsigned int creatorDeviceID, unsigned int deleterID, QDateTime created)
{
    using namespace JsonViewsKeys;
    Q_UNUSED(ignored)
    QVariantMap map;
    map.insert(CommentId, commentID);
    // A deleted comment stays in the answer with its ID, creator and time, but its text is
    // withheld; the Deleted key set below tells the client why.
    if (deleterID == 0)
        map.insert(Text, text);
    const CSpaceActionValidator validator(spaceID);
    CUserManager *users = sUserManager();
    // The initials come from the name shown, so that a hidden creator's
    // name does not leak through them.
    QString shown = fileViewAnonymous();
    // Whether the creator may be seen is decided per Space and device. For a hidden creator the
    // anonymous name stays, and the address ID is left out as well, since it would identify the
    // person.
    if (validator.rightMemberVisibleByDevice(creatorDeviceID)) {
        shown = users ? users->getFullNameByDeviceID(spaceID, creatorDeviceID) : QString();
        if (users)
            map.insert(CreatorAddressId, users->getAddressByDeviceID(spaceID, creatorDeviceID).getAddressID());
    }
    map.insert(Creator, shown);
    map.insert(Initials, CStringHelper::computeUserInitials(shown));
    map.insert(Created, created);
    if (deleterID != 0)
        map.insert(Deleted, true);
    return map;
}

// Reads the row the query stands on, so the caller must have moved to it with next(). The time is
// read as a double, which holds whole numbers exactly up to 2 to the power of 53, before it is
// converted.
QVariantMap CJsonApi::commentToVariant(const CDBQuery &row)
{
    return commentToVariant(row.valueAsString(QStringLiteral("Comment")), row.valueAsUInt(QStringLiteral("ID")), 0,
        row.valueAsUInt(QStringLiteral("SpaceID")), row.valueAsUInt(QStringLiteral("CreatorID")),
        row.valueAsUInt(QStringLiteral("DeleterID")),
        CQDateTimeConverter::convertInt64ToQDateTime(
            quint64(row.valueAsDouble(QStringLiteral("CreateTime")))));
}

// Like the comment view, this reads the query's present row and does not move it. The Space may be
// null; then just the address ID is missing.
QVariantMap CJsonApi::readConfirmationToVariant(const CDBQuery &row, const QSharedPointer<CSpace> &space)
{
    using namespace JsonViewsKeys;
    QVariantMap map;
    map.insert(VersionNo, row.valueAsUInt(QStringLiteral("VNo")));
    map.insert(FileId, row.valueAsUInt(QStringLiteral("FileID")));
    map.insert(VersionId, row.valueAsUInt(QStringLiteral("VersionID")));
    // A member who has left the Space has no address to show.
    const QSharedPointer<CSpaceUser> member
        = space ? space->getUser(row.valueAsUInt(QStringLiteral("UserID"))) : QSharedPointer<CSpaceUser>();
    if (member)
        map.insert(AddressId, member->getAddressID());
    map.insert(Path, row.valueAsString(QStringLiteral("Path")));
    map.insert(Name, row.valueAsString(QStringLiteral("Name")));
    // One column gives two keys: 0 means not confirmed, any other value is the time of
    // confirmation. Time is passed on as the raw number, unlike a comment's creation time, which
    // is a QDateTime.
    const double confirmed = row.valueAsDouble(QStringLiteral("ConfirmationTime"));
    map.insert(Confirmed, confirmed != 0);
    map.insert(Time, confirmed);
    // A count of 0 leaves the key out, so clients must take a missing total as none.
    const int details = row.valueAsInt(QStringLiteral("DetailCount"));
    if (details != 0)
        map.insert(TotalConfirmations, details);
    return map;
}

// The values are strings, not booleans, because there are three states: "default" would have no
// place in a boolean.
QVariant CJsonApi::webAccessToVariant(CSpace::WebAccess access)
{
    switch (access) {
    case CSpace::WA_Default:
        return QStringLiteral("default");
    case CSpace::WA_Disabled:
        return QStringLiteral("false");
    case CSpace::WA_Enabled:
        return QStringLiteral("true");
    }
    // Reached only by a value that no case handles. valueToKey gives null for a number that is not
    // in the enumeration, and the log then shows the number instead of a name. The caller still
    // gets a usable answer, "default".
    const char *key = QMetaEnum::fromType<CSpace::WebAccess>().valueToKey(int(access));
    KM_CRITICAL << "Unknown CSpace::WebAccess enum value:"
                << (key ? QString::fromLatin1("CSpace::%1").arg(QLatin1String(key))
                        : QStringLiteral("CSpace::WebAccess(%1)").arg(int(access)));
    return QStringLiteral("default");
}
