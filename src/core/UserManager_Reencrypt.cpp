/*
 * Re-seals the stored profiles of one registration's address-book entries. All rows are first read
 * into memory, then each profile is passed to CUserAddress::resealStoredProfile, and only the rows
 * it could re-seal are written back. The database lock and the manager's mutex are held from the
 * read to the last write.
 */
#include "core/UserManager.h"

#include <QList>

#include "core/UserAddress.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "kernel/Logging.h"

namespace {

// The process-wide database lock for the walk: address-book writers take it
// before the address book's lock, so no row changes between read and write.
class CUserManagerReencryptLock
{
    // A copy would call unlockDatabase a second time for one lockDatabase.
    Q_DISABLE_COPY(CUserManagerReencryptLock)

public:
    CUserManagerReencryptLock() { CDBConnection::lockDatabase(); }
    ~CUserManagerReencryptLock() { CDBConnection::unlockDatabase(); }
};

struct SUserManagerReencryptRow
{
    quint32 id = 0;
    QString userRegName;
    QString regServerName;
    QString regEmail;
    QString minimumClientVersion;
    QString userProfile;
};

} // namespace

bool CUserManager::reencryptAddressSecrets(quint32 registrationID)
{
    CUserManagerReencryptLock databaseLock;
    // Taken after the database lock and, as locals are destroyed in reverse, released before it.
    QMutexLocker locker(&m_Mutex);
    CDBAPI api;
    QList<SUserManagerReencryptRow> rows;
    {
        // The enclosing block destroys the query before the updates begin.
        CDBQuery query = api.getAllAddresses(registrationID);
        if (!query.isActive()) {
            KM_CRITICAL << "Encryption of address book secrets failed, when encrypting local installation"
                        << "Reason: the address book could not be read";
            return false;
        }
        while (query.next()) {
            SUserManagerReencryptRow row;
            row.id = query.valueAsUInt(QStringLiteral("ID"), nullptr, true);
            row.userRegName = query.valueAsString(QStringLiteral("UserRegName"), nullptr, true);
            row.regServerName = query.valueAsString(QStringLiteral("RegServerName"), nullptr, true);
            row.regEmail = query.valueAsString(QStringLiteral("RegEmail"), nullptr, true);
            row.minimumClientVersion = query.valueAsString(QStringLiteral("MinimumClientVersion"), nullptr, true);
            row.userProfile = query.valueAsString(QStringLiteral("UserProfile"), nullptr, true);
            rows << row;
        }
    }
    // One failed row does not stop the walk. If of three rows one is re-sealed, one fails and one
    // has nothing sealed, one row is written and the result is false.
    bool ok = true;
    for (const SUserManagerReencryptRow &row : rows) {
        QString resealed;
        switch (CUserAddress::resealStoredProfile(row.id, row.userProfile, resealed)) {
        // Neither of these two cases counts as a failure: the row stays as it is and the result is
        // not changed.
        case CUserAddress::RS_NothingSealed:
        case CUserAddress::RS_Unreadable:
            continue;
        case CUserAddress::RS_Failed:
            // Left under the key kind it had.
            ok = false;
            continue;
        case CUserAddress::RS_Resealed:
            break;
        }
        // The other columns are written back as they were read.
        if (!api.updateAddress(row.id, row.userRegName, row.regServerName, row.regEmail, row.minimumClientVersion,
                nullptr, &resealed)) {
            KM_CRITICAL << "Encryption of address book secrets failed, when encrypting local installation"
                        << "Address:" << row.id;
            ok = false;
        }
    }
    return ok;
}
