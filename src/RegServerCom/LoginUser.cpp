/*
 * Turns registration rows into login entries, each of which rejects or unpacks its own row, and
 * keeps count of those that log in without an external authentication service.
 */
#include "RegServerCom/LoginUser.h"

#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "kernel/Phrase.h"

CLoginUser::CLoginUser()
    : m_LoginData(new CLoginData)
{
}

CLoginUser::CLoginUser(quint32 regID, const QSharedPointer<CLoginData> &loginData)
    : m_RegID(regID)
    , m_LoginData(loginData ? loginData : QSharedPointer<CLoginData>(new CLoginData))
{
}

CLoginUser::~CLoginUser() = default;

bool CLoginUser::loadLoginUserFromQuery(CDBQuery &query)
{
    if (query.value(QStringLiteral("Current")).toUInt() & CLoginData::WipeOutPending)
        return false;
    m_RegID = query.value(QStringLiteral("ID")).toUInt();
    CPhrase dropped;
    return m_LoginData->unpackLoginData(query.value(QStringLiteral("LoginData")).toByteArray(), dropped);
}

void CLoginUserList::loadList()
{
    m_Entries.clear();
    m_InternalCount = 0;
    CDBQuery rows = CDBAPI().getRegistration(0);
    while (rows.next()) {
        // A new object for each row: copies share their login data, so a single reused object
        // would leave every list entry showing the row read last.
        CLoginUser user;
        if (user.loadLoginUserFromQuery(rows))
            append(user);
    }
}

void CLoginUserList::append(const CLoginUser &user)
{
    m_Entries.append(user);
    if (!user.isUseAuthService())
        ++m_InternalCount;
}
