#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QPair>
#include <QString>

#include "IniFile/VersionNumber.h"
#include "core/UserAddress.h"

// The members of every Space with their devices and user names, for the
// whole process. Any thread.
// PENDING(core): user manager; only the user-name lookup by device that new events need, the start of the address book and the address-book reads and writes Space members need exist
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

    // ---- Address book (least forms) ----------------------------------------

    // A copy of the entry; an empty entry (ID 0) when unknown.
    // PENDING(core): the address book loaded at login; until then the entries stored through updateAddressBook
    CUserAddress getAddress(quint32 addressID) const;
    // The entry a name or, without name, an e-mail (ignoring case) stands
    // for: names match only entries with that name, e-mails only entries
    // without name. 0 when none.
    quint32 getAddressBook(const QString &userRegName, const QString &regEmail) const;
    // Inserts or updates the tbl_addressbook row and the entry.
    // PENDING(core): visibility policy, public secret, change detection, signals and backup
    bool updateAddressBook(QString userRegName, QString regServerName, QString regEmail,
        QString minimumClientVersion, CUserAddress::VisibilityChangePolicy policy, quint32 &addressID,
        bool &changed, bool backup, bool updateOnly, const QString &publicSecret);
    // The entry's full name; null for an unknown ID.
    QString getFullNameByAdressID(quint32 addressID) const;
    // The lowest minimum client version of the entries, never above the
    // running agent's; empty when one of them has none or is unknown.
    CVersionNumber getMinimumClientVersionNumber(const QList<quint32> &addressIDs) const;

    void setUserNameByGlobalDeviceIDForTesting(
        unsigned int spaceID, const QString &deviceGlobalID, const QString &name);
    // Forgets the user names set for testing and the address book.
    void clearForTesting();

protected:
    CUserManager() = default;
    virtual ~CUserManager() = default;

private:
    mutable QMutex m_Mutex;
    // Guarded by m_Mutex: user names by Space and device global ID (Latin-1).
    QHash<QPair<unsigned int, QByteArray>, QString> m_UserNames;
    // Guarded by m_AddressMutex, taken after the database lock:
    mutable QRecursiveMutex m_AddressMutex;
    QMap<quint32, CUserAddress> m_AddressBook;
};

// The type kept in the process-wide holder; adds nothing.
class CUserManagerSingleton : public CUserManager
{
public:
    CUserManagerSingleton() = default;
    ~CUserManagerSingleton() override = default;
};
