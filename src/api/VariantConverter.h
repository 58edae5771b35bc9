#pragma once

// The JSON views of Spaces and members and the short texts and tests that go
// with them (member status, Space status, Space overlay, web access, the
// inactive test), plus the snapshot object. Pure functions on the main
// thread: they fetch Spaces without a lock, hold the shared pointer while
// they run and write nothing but log lines. CVariantConverter only gives
// its texts a translation context.
//
// The views that need a JSON handler (the Space or invitation by id, the
// address, rights, comment and read-confirmation objects) are members of
// CJsonApi (JsonApi_Views.cpp).

#include <QLatin1String>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include "core/Space.h"
#include "core/SpaceUser.h"
#include "transfer/Transfer.h"

namespace SpaceViewKeys {
constexpr QLatin1String Name("name");
constexpr QLatin1String Id("id");
constexpr QLatin1String FileId("fileId");
constexpr QLatin1String Creator("creator");
constexpr QLatin1String Icon("icon");
constexpr QLatin1String Status("status");
constexpr QLatin1String StatusMessage("status_message");
constexpr QLatin1String HasTrashedFiles("hasTrashedFiles");
constexpr QLatin1String Time("time");
constexpr QLatin1String PermissionLevel("permissionLevel");
constexpr QLatin1String HasComments("hasComments");
constexpr QLatin1String NewComments("newComments");
constexpr QLatin1String SpaceRoot("spaceRoot");
constexpr QLatin1String IsOfflineAvailable("isOfflineAvailable");
constexpr QLatin1String WebAccessAllowed("webAccessAllowed");
constexpr QLatin1String SupportsSnapshots("supportsSnapshots");
constexpr QLatin1String CurrentSnapshotId("currentSnapshotId");
constexpr QLatin1String SupportsReadConfirmations("supportsReadConfirmations");
constexpr QLatin1String ReadConfirmationMode("readConfirmationMode");
constexpr QLatin1String DataRetentionEnabled("dataRetentionEnabled");
constexpr QLatin1String DataRetentionDeleteGuard("dataRetentionDeleteGuard");
constexpr QLatin1String VirtualSpace("virtualSpace");
constexpr QLatin1String DepotId("depotId");
// Invitation object
constexpr QLatin1String Invitor("invitor");
constexpr QLatin1String IsPasswordProtected("isPasswordProtected");
constexpr QLatin1String Text("text");
constexpr QLatin1String DefaultJoinMode("defaultJoinMode");
// Member object
constexpr QLatin1String SpaceId("spaceId");
constexpr QLatin1String AddressId("addressId");
// Snapshot object
constexpr QLatin1String CreateTime("createTime");
constexpr QLatin1String ModifyTime("modifyTime");
constexpr QLatin1String IsUserCreated("isUserCreated");
constexpr QLatin1String Size("size");
} // namespace SpaceViewKeys

class CVariantConverter : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CVariantConverter)

public:
    // The Space object; `local` adds "spaceRoot" and "isOfflineAvailable".
    static QVariant spaceToVariant(QSharedPointer<CSpace> space, bool local);
    static QVariantMap memberToVariant(QSharedPointer<CSpace> space, const QSharedPointer<CSpaceUser> &member);
    // "archived", "inactive", "active", "deleted", "activating", "error" or,
    // for a code above 16 (logged), "unknown".
    static QString spaceStatusToString(QSharedPointer<CSpace> space, CSpace::StatusCode code);

private:
    CVariantConverter() = default;
};

QString userStatusToString(CSpaceUser::UStatus status);
// 0 no state, 2 in sync, 3 error, 7 not present locally.
int getSpaceOverlay(unsigned int spaceID);
// Web access to a Space (or invitation) with this setting is allowed here.
bool checkSpaceAccess(CSpace::WebAccess access);
// Transfers disabled (an error bit counts) or archived; false for null.
bool INACTIVE_SPACE(CSpace *space);
QVariant snapshotToVariant(ATransfer::CSpacePITSnapshotData snapshot);
// The archived set of phases.
bool variantConverterIsArchivedPhase(CSpace::Phase phase);
