#include "RegServerCom/LoginUser.h"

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

void CLoginUserList::append(const CLoginUser &user)
{
    m_Entries.append(user);
    if (!user.isUseAuthService())
        ++m_InternalCount;
}
