#pragma once

#include <memory>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

#include "core/Server.h"
#include "core/Space.h"
#include "core/SpaceUser.h"
#include "core/UserDevice.h"
#include "misc/Path.h"

class CDBFixture;
class CSpaceManager;

// Real Spaces on a real database for one test: a temporary home with data
// and Spaces folders, the declared schema on the test thread's connection, a
// current registration with a logged-in user, and a fresh space manager
// installed in place of the process-wide one. Make it in init(), drop it in
// cleanup(); parallel tests share nothing.
//
//     CSpaceFixture f;
//     QSharedPointer<CSpace> docs = f.addSpace("Docs");
//     QCOMPARE(docs->getPhase(), CSpace::P_ACTIVE);
//     CSpaceFixture::MemberOptions bob;
//     bob.userName = "bob";
//     bob.devices << CSpaceFixture::DeviceOptions();
//     f.addMember(docs->getSpaceID(), bob);
//
// Later subsystems extend this fixture (members, devices ...) rather than
// copy it.
class CSpaceFixture
{
    Q_DISABLE_COPY(CSpaceFixture)

public:
    struct SpaceOptions
    {
        // Also the Space's folder name below the Spaces folder.
        QString name = QStringLiteral("Space");
        CSpace::Phase phase = CSpace::P_ACTIVE;
        QFlags<CSpace::PhaseOption> phaseOptions;
        CSpace::Mode mode = CSpace::M_Normal;
        QFlags<CSpace::SpaceFlag> flags;
        // Empty: "km2://<remote ID>@127.0.0.1:8080/space" with a numeric
        // remote Space ID of its own.
        QString url;
        // Empty: 32 fixed bytes.
        QByteArray key;
        QString hostServerVersion = QStringLiteral("3.7.5");
        // The Space folder is made on disk.
        bool folderOnDisk = true;
        // Empty: the Space's folder below the Spaces folder.
        CPath root;
        // Further tbl_space columns, written as given.
        QVariantMap columns;

        // The local user (the fixture's logged-in user) as a member: its
        // address-book entry (shared by all Spaces of the fixture), its
        // member row and one active device, made the Space's local user
        // and device, owner and creator.
        bool localMember = true;
        quint32 localRights = 0x7FF;
        // The local device's global ID; empty: a unique one.
        QString localDeviceGlobalID;
        // The local member is also the Space's owner and creator (who
        // counts as administrator whatever its rights).
        bool localOwner = true;
        // Also makes the local user the setting "inbox-user" / "master-user"
        // for the fixture's life.
        bool localInboxUser = false;
        bool localMasterUser = false;
    };

    // One device row of a member added with addMember().
    struct DeviceOptions
    {
        // Empty: a unique one.
        QString globalID;
        quint32 regServerDeviceID = 0;
        CUserDevice::DStatus status = CUserDevice::D_ACTIVE;
        // Milliseconds since 1970.
        double joinTime = 1700000000000.0;
        double lastActiveTime = 1700000000000.0;
        QString name;
    };

    struct MemberOptions
    {
        // Empty: a member known only by e-mail.
        QString userName;
        QString email;
        QString regServerName;
        // The entry's minimum client version (kernel form); empty for none.
        QString minimumClientVersion;
        CSpaceUser::UStatus status = CSpaceUser::U_ACTIVE;
        quint32 rights = 0x541;
        // Milliseconds since 1970; 0 for none.
        double joinTime = 1700000000000.0;
        QList<DeviceOptions> devices;
    };

    struct Member
    {
        quint32 addressID = 0;
        quint32 userID = 0;
        QList<quint32> deviceIDs;
        QStringList deviceGlobalIDs;
    };

    struct ServerOptions
    {
        QString name = QStringLiteral("Server");
        QString url = QStringLiteral("kmp://127.0.0.1:8443/");
        CServer::Flags flags;
        // Empty: a unique one.
        QByteArray globalID;
        QString ownerName = QStringLiteral("owner");
        // Milliseconds since 1970; 0 for none.
        double creationTime = 1700000000000.0;
        quint32 logPageSize = 0;
    };

    CSpaceFixture();
    // The home, data and Spaces folders and the database in `keptFolder`,
    // which stays when the fixture goes: made the first time, reopened
    // afterwards (the current registration row is found again, and nothing
    // is loaded: the test starts the agent's parts itself, as after login:
    // CUserManager::initAddressBook(), manager()->initSpaces() ...). For
    // crash tests whose child and parent take turns on one data folder.
    // Builders used after a reopen may repeat the global IDs of the first
    // opening, and localMember() knows only the Spaces added since.
    // `userName` (empty: "fixture-user") is the logged-in user, for a
    // process that plays one of several agents.
    explicit CSpaceFixture(const QString &keptFolder, const QString &userName = QString());
    ~CSpaceFixture();

    bool isValid() const { return m_Valid; }
    bool isReopened() const;
    CDBFixture &db() const { return *m_Db; }
    CSpaceManager *manager() const { return m_Manager.get(); }
    quint32 registrationID() const { return m_RegistrationID; }
    QString userName() const { return m_UserName; }
    CPath homePath() const;
    CPath dataPath() const;
    CPath spacesPath() const;

    // Host row (one per host, the manager's host table reloaded), Space row
    // (URL and key encrypted as the Space stores them), root folder record
    // and folder; loaded through the manager and returned unlocked. Null
    // when a row could not be written.
    QSharedPointer<CSpace> addSpace(const SpaceOptions &options);
    QSharedPointer<CSpace> addSpace(const QString &name);
    // Only the rows: the manager has not loaded the Space. Returns its ID.
    quint32 addSpaceRow(const SpaceOptions &options);
    // Another member of a loaded or unloaded Space: the address-book entry
    // (found again by name, or e-mail without name), the member row and the
    // device rows; a Space the manager holds reloads its data. All IDs 0 on
    // failure.
    Member addMember(quint32 spaceID, const MemberOptions &options);
    // The local user's entry, member and device of a Space made with one.
    Member localMember(quint32 spaceID) const { return m_LocalMembers.value(spaceID); }
    // A tbl_server row, loaded through the manager and returned unlocked.
    QSharedPointer<CServer> addServer(const ServerOptions &options);
    quint32 addServerRow(const ServerOptions &options);

    // The local crypter's form of a URL or key, as the rows store them.
    static QByteArray encrypted(const QByteArray &plain);

private:
    bool addLocalMember(quint32 spaceID, const SpaceOptions &options);
    Member addMemberRows(quint32 spaceID, const MemberOptions &options);

    void setUp();

    std::unique_ptr<CDBFixture> m_Db;
    // Null for a kept folder.
    std::unique_ptr<QTemporaryDir> m_Home;
    QString m_Folder;
    std::unique_ptr<CSpaceManager> m_Manager;
    CSpaceManager *m_PreviousManager = nullptr;
    QString m_PreviousUserName;
    QString m_PreviousRegServerName;
    QString m_UserName;
    quint32 m_RegistrationID = 0;
    int m_Serial = 0;
    bool m_Valid = false;
    QMap<quint32, Member> m_LocalMembers;
    // tbl_host row by encoded server string.
    QMap<QString, quint32> m_HostIDs;
    bool m_SettingsTouched = false;
    QString m_PreviousInboxUser;
    QString m_PreviousMasterUser;
};
