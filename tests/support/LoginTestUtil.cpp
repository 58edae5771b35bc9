#include "support/LoginTestUtil.h"

#include "RegServerCom/RegServer.h"
#include "kernel/Kernel.h"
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

} // namespace LoginTestUtil
