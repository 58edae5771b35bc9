/*
 * Decides a local login by comparing a name and a password hash with the values that this object's
 * own getters return.
 */
#include "RegServerCom/RegServer.h"

#include <openssl/crypto.h>

bool CRegServer::checkLoginNameAndPassword(const QString &name, const QString &password) const
{
    // Either name is enough. An empty configured name is left out, so an empty input cannot match
    // it.
    const QString loginName = getLoginName();
    const QString userName = getRegUserName();
    const bool nameMatches = (!loginName.isEmpty() && name.compare(loginName, Qt::CaseInsensitive) == 0)
                             || (!userName.isEmpty() && name.compare(userName, Qt::CaseInsensitive) == 0);
    const QByteArray stored = getLocalUserPasswordMD5().toLatin1();
    if (!nameMatches || stored.isEmpty())
        return false;
    const QByteArray given = getMD6Hash(password, nullptr).toLatin1();
    // The hash is the account's credential: compared in constant time.
    return given.size() == stored.size()
           && CRYPTO_memcmp(given.constData(), stored.constData(), size_t(stored.size())) == 0;
}
