#pragma once

// CreateSpaceData: what the space creator (CCreateNewSpace) needs to bring a
// Space onto this device, filled by exactly one init overload per source:
//
//   new Space / existing folder  init(name, path, serverID, ...)      kind 0 / 1
//   invitation                   init(QSharedPointer<CInvitation>...) kind 2
//   backup element               init(QDomElement)                    kind 3 (2 on the
//                                                                      inbox user's web portal)
//   known Space                  init(QSharedPointer<CSpace>, ...)    kind 4
//
// A plain value; made on the stack of the caller, any thread. It holds the
// Space key and the URL with its credentials in clear: never log it.

#include <QByteArray>
#include <QDateTime>
#include <QFlags>
#include <QSharedPointer>
#include <QString>
#include <QtGlobal>

#include "core/SpaceRef.h"
#include "db/DBFlags.h"
#include "db/RightMap.h"
#include "db/TransferUrl.h"
#include "misc/Optional.h"
#include "misc/Path.h"

class CInvitation;
class QDomElement;

struct CreateSpaceData
{
    enum Kind {
        K_NewSpace = 0,
        K_NewSpaceFromFolder = 1,
        K_Join = 2,
        K_Import = 3,
        K_Restore = 4,
    };

    CreateSpaceData();

    // A new Space, or an existing folder made into one.
    void init(const QString &name, const CPath &path, unsigned int serverID, bool fromExistingFolder,
        bool inviteOwnDevices, unsigned int versionCount, CSpaceEnums::WebAccess webAccess,
        CSpaceEnums::DefaultJoinMode defaultJoinMode, unsigned int dataRetentionPeriod, bool dataRetentionAutoTrash,
        bool dataRetentionDeleteGuard, const COptional<bool> &offlineAvailable,
        const COptional<bool> &mountVirtual);
    // A Space joined through an invitation.
    void init(QSharedPointer<CInvitation> inv, const QString &name, const CPath &path, const CPath &backupPath,
        const COptional<bool> &offlineAvailable, const COptional<bool> &mountVirtual);
    // A Space known locally, restored or re-activated.
    void init(QSharedPointer<CSpace> space, const QString &name, const CPath &path, const CPath &backupPath,
        const COptional<bool> &offlineAvailable, const COptional<bool> &mountVirtual, bool fullRestore,
        unsigned long long pointInTimeRecoverySnapshotID, bool exportSpace);
    // A Space from the children of a backup element (CSpace::exportSpaceToXml).
    void init(const QDomElement &element);

    // The URL (all components, logical scheme, UTF-8) and the key (Latin-1)
    // encrypted as the Space row stores them; false when either fails.
    bool getEncryptedSpaceUrlAndKey(QByteArray &url, QByteArray &key) const;

    unsigned int kind = K_NewSpace;
    unsigned int spaceID = 0;
    // 0: the default server.
    unsigned int serverID = 0;
    CTransferUrl spaceURL;
    QByteArray globalSpaceID;
    QString spaceName;
    CPath parentPath;
    QString originalName;
    // Base64 text of 32 bytes.
    QString spaceKey;
    unsigned int versionCount = 0xFFFFFFFF;
    QByteArray globalServerID;
    int logPageSize = 2000;
    int rights = 0;
    // UTC; null for none.
    QDateTime creationTime;
    QString creatorUserName;
    QString creatorDisplayName;
    QString creatorRegServer;
    CSpaceEnums::Mode mode = CSpaceEnums::M_Normal;
    QFlags<CSpaceEnums::SpaceFlag> spaceFlags;
    unsigned int serverFlags = 0;
    quint64 pointInTimeRecoverySnapshotID = 0;
    CSpaceEnums::DataRetentionType dataRetentionType = CSpaceEnums::DR_None;
    unsigned int dataRetentionPeriod = 0;
    unsigned int trashExpiry = 0;
    CSpaceEnums::DefaultJoinMode defaultJoinMode = CSpaceEnums::JM_None;
    QString ownerRegUserName;
    CPath backupSpaceRoot;
    bool discardLocalFolder = false;
    bool fullRestore = false;
    bool forceCreateSnapshot = false;
    bool inviteOwnDevices = false;
    bool inviteFutureDevices = false;
    bool exportSpace = false;
};
