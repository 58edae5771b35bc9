// The address book as the JSON API offers it: one entry, the IDs of the
// visible entries, all visible entries, and adding a person through a lookup
// on the registration server. Entries marked invisible (A_Invisible) are
// hidden from the client everywhere here. The user manager hands out
// copies; the views are built from them. Main thread; the lookup of a name
// the address book lacks waits in the registration's line.

#include "api/JsonApi.h"

#include <QCoreApplication>

#include "api/FileView.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "misc/Cont.h"

namespace {

QString addressBookTr(const char *text)
{
    return QCoreApplication::translate("CJsonApi", text);
}

// {"result": found, "id": the entry's ID when there is one}.
QVariant addressBookAddedReply(bool found, quint32 addressID)
{
    QVariantMap result = boolToVariant(found).toMap();
    if (addressID != 0)
        result.insert(QStringLiteral("id"), addressID);
    return result;
}

} // namespace

QVariant CJsonApi::getAddressbook()
{
    // 1.
    const unsigned int id = getParameter<unsigned int>(QStringLiteral("id")).valueOr(0);
    if (id == 0)
        return jsonError(AE_MissingParameter, addressBookTr("Missing Parameter: '%1'").arg(QStringLiteral("id")));

    // 2.
    CUserManager *users = sUserManager();
    const CUserAddress address = users ? users->getAddress(id) : CUserAddress();
    if (address.getAddressID() == 0 || address.getFlags().testFlag(CUserAddress::A_Invisible))
        return jsonError(AE_UnknownAddressId,
            addressBookTr("Invalid Parameter: '%1' = %2").arg(QStringLiteral("id"), QString::number(id)));

    // 3.
    return addressToVariant(address);
}

QVariant CJsonApi::getAddressbookIds()
{
    CUserManager *users = sUserManager();
    const QList<quint32> ids = users ? users->getAllAddressIDs(CUserAddress::A_Invisible, QString()) : QList<quint32>();
    return containerToVariant(ids);
}

QVariant CJsonApi::getFullAddressbook()
{
    CUserManager *users = sUserManager();
    QList<CUserAddress> visible;
    if (users) {
        for (const CUserAddress &address : users->getAllAddressEntries()) {
            if (!address.getFlags().testFlag(CUserAddress::A_Invisible))
                visible << address;
        }
    }
    return mapToVariant<CUserAddress>(
        [this](const CUserAddress &address) { return QVariant(addressToVariant(address)); }, visible);
}

Cont<QVariant> CJsonApi::addAddressbook()
{
    // 1.
    const QString name = getStringParameter(QStringLiteral("name")).valueOr(QString());
    if (name.isEmpty())
        return jsonErrorCont<QVariant>(
            AE_MissingParameter, addressBookTr("Missing Parameter: '%1'").arg(QStringLiteral("name")));

    // 2. A name the address book holds is answered at once.
    CUserManager *users = sUserManager();
    if (!users)
        return pure(addressBookAddedReply(false, 0));
    const quint32 known = users->getAddress(name).getAddressID();
    if (known != 0)
        return pure(addressBookAddedReply(true, known));

    // 3. Any other is asked of the registration servers in the
    // registration's line; the answer is stored on the main thread, which
    // looks at the address book again first. Once asked, the entry is
    // stored whether the client still waits or not.
    return withRegistrationTurn([name] {
        const CUserManager::ServerUserLookup answer = CUserManager::askServersForUser(name);
        return RegistrationAnswer([name, answer](CJsonApi *api) -> QVariant {
            CUserManager *manager = sUserManager();
            quint32 addressID = 0;
            const bool found = manager && manager->storeLookedUpUser(name, answer, addressID);
            if (!api)
                return QVariant();
            return addressBookAddedReply(found, addressID);
        });
    });
}
