#pragma once

// The known logins of this device: one entry per registration row, each with
// its own login data, for the user picker of the login.

#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QtGlobal>

#include "RegServerCom/LoginData.h"

class CDBQuery;

class CLoginUser
{
public:
    // A new, empty login data of its own.
    CLoginUser();
    CLoginUser(quint32 regID, const QSharedPointer<CLoginData> &loginData);
    virtual ~CLoginUser();

    // Loads a tbl_registration row into this entry's own login data; false
    // for a row marked for wipe-out and for login data that cannot be read.
    bool loadLoginUserFromQuery(CDBQuery &query);

    // The row ID of the registration.
    quint32 getRegID() const { return m_RegID; }
    // Shared with every copy of the entry.
    QSharedPointer<CLoginData> getLoginData() const { return m_LoginData; }

    bool isUseAuthService() const { return m_LoginData->isUseAuthService(); }
    QString getDistributor() const { return m_LoginData->getDistributor(); }
    QString getRegServerName() const { return m_LoginData->getRegServerName(); }
    QString getRegUserName() const { return m_LoginData->getRegUserName(); }
    QString getLoginName() const { return m_LoginData->getLoginName(); }
    QString getRegEmail() const { return m_LoginData->getRegEmail(); }
    QString getExtCookie() const { return m_LoginData->getExternalCookie(); }
    QString getDisplayName() const { return m_LoginData->getDisplayName(false); }

    // The same row and the same login data object.
    bool operator==(const CLoginUser &other) const
    {
        return m_RegID == other.m_RegID && m_LoginData == other.m_LoginData;
    }
    bool operator!=(const CLoginUser &other) const { return !(*this == other); }

private:
    quint32 m_RegID = 0;
    QSharedPointer<CLoginData> m_LoginData;
};

inline uint qHash(const CLoginUser &user, uint seed = 0)
{
    Q_UNUSED(seed)
    return user.getRegID();
}

class CLoginUserList
{
public:
    CLoginUserList() = default;

    // Every registration row that loads, in query order.
    void loadList();

    QList<CLoginUser> entries() const { return m_Entries; }
    // Appends an entry; those without an external authentication service
    // count as internal.
    void append(const CLoginUser &user);

    // Entries that log in without an external authentication service.
    int internalCount() const { return m_InternalCount; }
    int externalCount() const { return m_Entries.size() - m_InternalCount; }
    // More than one internal entry, or at least one external one.
    bool enableUserPicker() const { return m_InternalCount > 1 || m_InternalCount < m_Entries.size(); }

private:
    QList<CLoginUser> m_Entries;
    int m_InternalCount = 0;
};
