#include "support/LoginTestUtil.h"

#include "RegServerCom/RegServer.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"

namespace LoginTestUtil {

bool setInboxUser(bool inbox)
{
    CSettings *settings = CKernel::sSettings();
    if (!settings)
        return false;
    if (!inbox) {
        settings->removeSetting(CSetting::INBOX_USER);
        return true;
    }
    const CRegServer *login = CKernel::sRegServer();
    const QString name = login ? login->getRegUserName() : QString();
    return !name.isEmpty() && settings->setSetting(CSetting::INBOX_USER, name);
}

unsigned int storeCurrentRegistration(const QString &userName)
{
    CRegServer *login = CKernel::sRegServer();
    if (!login)
        return 0;
    if (!userName.isEmpty())
        login->setRegUserName(userName);
    unsigned int id = 0;
    if (!CDBAPI().insertRegistration(id, login->getRegUserName(), login->getRegEmail(), CLoginData::CurrentLogin,
            login->packLoginData(), login->packRegServerList(), QByteArray())
        || !CDBAPI().setCurrentLogin(id) || !loadRegistration(id))
        return 0;
    return id;
}

bool loadRegistration(unsigned int id)
{
    CRegServer *login = CKernel::sRegServer();
    CDBQuery row = CDBAPI().getRegistration(id);
    CPhrase reason;
    return login && row.next() && login->loadRegDataFromQuery(row, reason);
}

void dropRegistration()
{
    if (CRegServer *login = CKernel::sRegServer())
        login->resetPreLoginRegData();
}

} // namespace LoginTestUtil
