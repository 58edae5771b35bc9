#pragma once

// CCreateNewSpace: the space creator. Every new Space of this device comes
// through createSpaceInternal(): one created here on a server (kind 0), a
// folder made into a Space (1), a Space joined through an invitation (2) and
// a Space imported from a backup element (3). A Space known already is
// brought back by restoreSpace() (kind 4), which only sets its phase, folder,
// mode and flags and leaves the work to the phase task
// (CreateNewSpace_Restore.cpp).
//
//   checks -> server-side creation (new Spaces) -> folder name (joins) ->
//   folder and root record -> one transaction: Space row, creator and local
//   user, root record, invitations, shared settings -> tasks and signals
//
// No lock is held while a server is asked (the version ping, the creation on
// the server): what they need of the server record is copied under its lock,
// and the record is read again once the server has answered.
//
// Made on the stack of the caller (space manager, invitation acceptance,
// backup import) for one operation on the caller's thread; the caller reads
// getErrorText() when it returns false. Signals reach the signal hub queued.

#include <functional>

#include <QByteArray>
#include <QFlags>
#include <QList>
#include <QObject>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include "core/ServerHostProbe.h"
#include "core/SpaceRef.h"
#include "kernel/Kernel.h"
#include "misc/Optional.h"
#include "misc/Path.h"

struct CreateSpaceData;
class CInvitation;
class QDomElement;

class CCreateNewSpace : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CCreateNewSpace)

public:
    CCreateNewSpace();
    ~CCreateNewSpace() override;

    // Empty after a successful creation; otherwise the reason shown to the user.
    QString getErrorText() const { return m_ErrorText; }

    // A new Space, or an existing folder (`path` + `name`) made into one.
    bool createSpace(const QString &name, const CPath &path, unsigned int serverID, bool fromExistingFolder,
        bool inviteOwnDevices, unsigned int versionCount, CSpaceEnums::WebAccess webAccess,
        CSpaceEnums::DefaultJoinMode defaultJoinMode, unsigned int dataRetentionPeriod, bool dataRetentionAutoTrash,
        bool dataRetentionDeleteGuard, const COptional<bool> &offlineAvailable, const COptional<bool> &mountVirtual,
        unsigned int &spaceID, bool *networkError);
    // The creation with its clean-up, and the backup file after a success.
    // Every kind but a restore. A failure never removes a folder this call
    // did not make: a converted folder keeps the user's files.
    bool createSpace(CreateSpaceData &data, unsigned int &spaceID, bool *networkError);
    bool createSpaceInternal(CreateSpaceData &data, unsigned int &spaceID, bool *networkError);
    // True when the Space is new to this device; otherwise `spaceID` names
    // the known one (when in memory) and the error text is set.
    bool checkSpaceAlreadyExists(const CreateSpaceData &data, unsigned int &spaceID);

    // The SpaceFlag bits a default join mode stands for on this agent:
    // nothing on a web portal; JM_None follows "default-join-mode"; an
    // offline-available Space never for the inbox user.
    static QFlags<CSpaceEnums::SpaceFlag> getFlagsByDefaultJoinMode(CSpaceEnums::DefaultJoinMode joinMode);
    // The mode and flags of an automatically accepted invitation, from
    // "auto-accept-invitation-mode".
    static void getModeAndFlagsForAutoAccept(CSpaceEnums::Mode &mode, QFlags<CSpaceEnums::SpaceFlag> &flags);

    // ---- Automatic invitations (CreateNewSpace_AutoInvite.cpp) ----------------
    // Appends the address IDs of "master-user" and "auto-invite-users"
    // (without the creator); false only when the master user is not found.
    bool lookUpUsersForAutoInvite(QList<unsigned int> &userIDs);
    // Queues one invitation per address and one for the user's own devices;
    // false only when the master user's invitation cannot be queued.
    bool autoInviteUsers(QSharedPointer<CSpace> space, const QList<unsigned int> &userIDs, bool registeredDevices,
        bool futureDevices);

    // ---- Restoring, importing, accepting (CreateNewSpace_Restore.cpp) --------
    // Joins the Space of a received invitation (type INV_TYPE_INVITE only);
    // removing the invitation is the caller's task.
    bool acceptInvitationToSpace(QSharedPointer<CInvitation> inv, const QString &name, const CPath &path,
        const CPath &backupPath, const COptional<bool> &offlineAvailable, const COptional<bool> &mountVirtual,
        unsigned int &spaceID);
    // One backup element; a Space present already (and with `skipDeleted`
    // one the user deleted) counts as imported and is left alone.
    bool importSpace(const QDomElement &element, bool skipDeleted, unsigned int &spaceID);
    // Every element in order, asking `shouldContinue` (which must be set)
    // before each; a failure is collected in `errors` and logged and the
    // list goes on. `count`: the elements imported or skipped.
    // A new host entry of a Space takes its version from `probes` (by host
    // key) when they hold it; otherwise it is pinged here (a wait).
    bool importSpaces(const QList<QDomElement> &elements, bool skipDeleted, int &count,
        std::function<bool()> shouldContinue, QStringList *errors, const TServerHostProbes *probes = nullptr);
    // `deletedGlobalIDs` is read once, on first need, and kept for the
    // following elements of the same import.
    bool importSpaceInternal(CreateSpaceData &data, COptional<QSet<QByteArray>> &deletedGlobalIDs, bool skipDeleted,
        unsigned int &spaceID);
    // The global IDs of the deleted Spaces of the current registration.
    QSet<QByteArray> getDeletedSpaceGlobalIDs() const;
    // Restores or re-activates a known Space: archived ones start recovering,
    // working ones rebuild their folder from the server.
    bool restoreOrActivateSpace(QSharedPointer<CSpace> space, const QString &name, const CPath &path,
        const CPath &backupPath, const COptional<bool> &offlineAvailable, const COptional<bool> &mountVirtual,
        bool fullRestore, unsigned long long pointInTimeRecoverySnapshotID, bool exportSpace);
    // Takes LK_DatabaseWrite and changes phase, folder, mode and flags in one
    // transaction; on a failure inside it the Space is read back from its
    // row. A folder disconnected before the transaction stays disconnected.
    bool restoreSpace(CreateSpaceData &data);

signals:
    void doSpaceAdded(quint32 spaceID);
    void doSpaceModified(quint32 spaceID);
    void pointInTimeRecoverySnapshotsChanged(quint32 space_id);
    void hostInfoChanged();
    void virtualSpaceChanged(quint32 space_id, bool isVirtualSpace);

private:
    QString m_ErrorText;
    // The version pings made ahead for new Space hosts (importSpaces), by
    // host key; null: the host step pings itself.
    const TServerHostProbes *m_HostProbes = nullptr;
    // What one createSpace() call made, for the clean-up after a failure:
    // the Space row (0 for none), the Space folder it prepared and whether
    // that folder was new. Only a new folder may be removed.
    quint32 m_NewSpaceID = 0;
    CPath m_SpaceFolder;
    bool m_FolderCreated = false;
};
