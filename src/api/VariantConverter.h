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

#include "core/SpaceRef.h"
#include "core/SpaceUser.h"
#include "transfer/Transfer.h"

namespace SpaceViewKeys {
const QLatin1String Name("name");
const QLatin1String Id("id");
const QLatin1String FileId("fileId");
const QLatin1String Creator("creator");
const QLatin1String Icon("icon");
const QLatin1String Status("status");
const QLatin1String StatusMessage("status_message");
const QLatin1String HasTrashedFiles("hasTrashedFiles");
const QLatin1String Time("time");
const QLatin1String PermissionLevel("permissionLevel");
const QLatin1String HasComments("hasComments");
const QLatin1String NewComments("newComments");
const QLatin1String SpaceRoot("spaceRoot");
const QLatin1String IsOfflineAvailable("isOfflineAvailable");
const QLatin1String WebAccessAllowed("webAccessAllowed");
const QLatin1String SupportsSnapshots("supportsSnapshots");
const QLatin1String CurrentSnapshotId("currentSnapshotId");
const QLatin1String SupportsReadConfirmations("supportsReadConfirmations");
const QLatin1String ReadConfirmationMode("readConfirmationMode");
const QLatin1String DataRetentionEnabled("dataRetentionEnabled");
const QLatin1String DataRetentionDeleteGuard("dataRetentionDeleteGuard");
const QLatin1String VirtualSpace("virtualSpace");
const QLatin1String DepotId("depotId");
// Invitation object
const QLatin1String Invitor("invitor");
const QLatin1String IsPasswordProtected("isPasswordProtected");
const QLatin1String Text("text");
const QLatin1String DefaultJoinMode("defaultJoinMode");
// Member object
const QLatin1String SpaceId("spaceId");
const QLatin1String AddressId("addressId");
// Snapshot object
const QLatin1String CreateTime("createTime");
const QLatin1String ModifyTime("modifyTime");
const QLatin1String IsUserCreated("isUserCreated");
const QLatin1String Size("size");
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
    static QString spaceStatusToString(QSharedPointer<CSpace> space, CSpaceEnums::StatusCode code);

private:
    CVariantConverter() = default;
};

QString userStatusToString(CSpaceUser::UStatus status);
// 0 no state, 2 in sync, 3 error, 7 not present locally.
int getSpaceOverlay(unsigned int spaceID);
// Web access to a Space (or invitation) with this setting is allowed here.
bool checkSpaceAccess(CSpaceEnums::WebAccess access);
// Transfers disabled (an error bit counts) or archived; false for null.
bool INACTIVE_SPACE(CSpace *space);
QVariant snapshotToVariant(ATransfer::CSpacePITSnapshotData snapshot);
// The archived set of phases.
bool variantConverterIsArchivedPhase(CSpaceEnums::Phase phase);
