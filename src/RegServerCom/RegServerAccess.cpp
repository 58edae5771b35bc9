#include "RegServerCom/RegServerAccess.h"

#include "IniFile/XMLReader.h"
#include "kernel/Logging.h"

bool CRegServerAccess::hasException(CXMLReader *reply, CRegResult::Code &code)
{
    if (!reply)
        return false;
    const QString primary = reply->getStringValue(QStringLiteral("primarycode"));
    if (primary.isEmpty())
        return false;
    KM_CRITICAL << "SERVER EXCEPTION" << primary << "(" << reply->getStringValue(QStringLiteral("secondarycode"))
                << ")" << reply->getStringValue(QStringLiteral("message"));
    code = CRegResult::Code(primary.toInt());
    return true;
}
