#pragma once

#include <QHash>
#include <QMutex>
#include <QPair>
#include <QString>

// The members of every Space with their devices and user names, for the
// whole process. Any thread.
// PENDING(core): user manager; only the user-name lookup by device that new events need and the start of the address book exist
class CUserManager
{
    Q_DISABLE_COPY(CUserManager)

public:
    static CUserManager *instance();
    static bool exists();
    static bool isDestroyed();

    // Loads the address book of the logged-in user (login-dependent start).
    void initAddressBook();
    // The user name of the owner of the Space's member device with that
    // global ID; false, leaving `name` unchanged, when the device or its
    // user is not known in the Space.
    // PENDING(core): looked up in the Space's members and devices under the Space's read lock
    bool getUserNameByGlobalDeviceID(
        unsigned int spaceID, const QString &deviceGlobalID, QString &name) const;

    // The local user's own address-book entry marks an inbox user and not a
    // Master-User.
    // PENDING(core): the address book's own entry; until then the login data's inbox-user mark
    bool iAmInboxUser() const;

    void setUserNameByGlobalDeviceIDForTesting(
        unsigned int spaceID, const QString &deviceGlobalID, const QString &name);
    void clearForTesting();

protected:
    CUserManager() = default;
    virtual ~CUserManager() = default;

private:
    mutable QMutex m_Mutex;
    // Guarded by m_Mutex: user names by Space and device global ID (Latin-1).
    QHash<QPair<unsigned int, QByteArray>, QString> m_UserNames;
};

// The type kept in the process-wide holder; adds nothing.
class CUserManagerSingleton : public CUserManager
{
public:
    CUserManagerSingleton() = default;
    ~CUserManagerSingleton() override = default;
};
