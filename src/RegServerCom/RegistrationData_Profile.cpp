/*
 * Changes the user's own profile and picture so that memory, registration row and activity log
 * agree. Each change runs under two guards, one for the login data and one for the database. The
 * new values are set in memory first, then saveRegistrationData() and the log entries write them,
 * and the database is committed before the memory guard. Leaving early ends the uncommitted guards
 * and drops the change. Picture files lie outside both guards, so they are written before and
 * deleted after them.
 */
#include "RegServerCom/RegistrationData.h"

#include <QDateTime>

#include "RegServerCom/PublicUserData.h"
#include "core/GlobalIDGenerator.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "db/DBLog.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "misc/TransactionGuard.h"
#include "misc/UserProfile.h"

namespace {

// The own address-book entry's ID; 0 while the address book has none.
quint32 registrationProfileOwnAddressID()
{
    CUserManager *users = CKernel::sUserManager();
    return users ? users->getSelf().getAddressID() : 0;
}

// A local activity entry about the own profile, tied to the own entry.
CDBLog registrationProfileEntry(CDBLogType::LogType type, quint32 addressID, const QDateTime &time)
{
    // Space, user and device are 0 because the entry belongs to none of them. The address ID is
    // stored both as a field and as meta data.
    CDBLog entry;
    entry.setTimestamp(time);
    entry.setType(type);
    entry.setFlags(CDBLogFlags::LF_Local);
    entry.setSpaceID(0);
    entry.setUserID(0);
    entry.setDeviceID(0);
    entry.setAddressID(addressID);
    entry.addMeta(CDBLogMetaType::LMT_AddressID, addressID);
    return entry;
}

} // namespace

bool CRegistrationData::saveProfileData(const CUserProfile &profile)
{
    const quint32 addressID = registrationProfileOwnAddressID();
    // The edit is applied inside the transaction, so that a failure below
    // takes it back out of memory too.
    CTransactionGuard guard(this);
    if (!guard.begin())
        return false;
    // The profile is read back after setProfile() and compared with the earlier copy, so what was
    // really stored decides, not the argument. When both are equal, nothing is written or
    // signalled.
    const CUserProfile before = getUserProfile();
    setProfile(profile);
    const CUserProfile after = getUserProfile();
    if (before == after)
        return true;

    // One time is taken for all entries, so fields edited together carry the same timestamp.
    const QDateTime now = CClock::instance()->now();
    // Pairs each log type with its old and new text. If only the phone goes from "1" to "2", the
    // loop skips four rows and inserts one entry with "1" as detail 0 and "2" as detail 1.
    const struct
    {
        CDBLogType::LogType type;
        QString oldValue;
        QString newValue;
    } fields[] = {
        {CDBLogType::LT_UserProfileUserNameChanged, before.m_Name, after.m_Name},
        {CDBLogType::LT_UserProfileEmailChanged, before.m_Email, after.m_Email},
        {CDBLogType::LT_UserProfilePhoneChanged, before.m_Phone, after.m_Phone},
        {CDBLogType::LT_UserProfileMobileChanged, before.m_Mobile, after.m_Mobile},
        {CDBLogType::LT_UserProfileNotesChanged, before.m_Notes, after.m_Notes},
    };
    // Entries and row in one database transaction: none stays without the
    // other.
    CDBTransactionGuard dbGuard;
    if (!dbGuard.begin())
        return false;
    for (const auto &field : fields) {
        if (field.oldValue == field.newValue)
            continue;
        CDBLog entry = registrationProfileEntry(field.type, addressID, now);
        entry.setDetailString(0, field.oldValue);
        entry.setDetailString(1, field.newValue);
        const bool ok = entry.insert();
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
    }
    // The order matters: && stops at the first failure, so memory is committed only once the
    // database has been.
    return saveRegistrationData(true) && dbGuard.commit() && guard.commit();
}

bool CRegistrationData::setProfilePicture(const QByteArray &picture)
{
    // Read before the change, because the old file can be deleted only at the end, when the login
    // data already holds the new ID.
    const QString oldID = getProfilePicureID();
    const QString newID = picture.isEmpty()
        ? QString()
        : QString::fromLatin1(CGlobalIDGenerator::instance()->createGlobalID());
    // The file is written before its ID enters the login data, so a stored ID does not point to a
    // picture that failed to save.
    if (!picture.isEmpty() && !CPublicUserData::saveProfilePicture(newID, picture))
        return false;
    const quint32 addressID = registrationProfileOwnAddressID();
    // Declared outside the block so that the outcome is still known after both guards have ended
    // and any rollback is done.
    bool saved = false;
    {
        CTransactionGuard guard(this);
        const bool begun = guard.begin();
        // Before the database lock: a local change schedules the upload.
        if (begun)
            setProfilePictureID(newID, false);
        CDBTransactionGuard dbGuard;
        if (begun && dbGuard.begin()) {
            CDBLog entry = registrationProfileEntry(
                CDBLogType::LT_UserProfilePictureChanged, addressID, CClock::instance()->now());
            saved = saveRegistrationData(true) && entry.insert() && dbGuard.commit()
                && guard.commit();
        }
    }
    if (!saved) {
        // Rolled back: the old ID is in the login data again.
        KM_ERROR << "Failed to store the profile picture.";
        CPublicUserData::deleteProfilePicture(newID);
        return false;
    }
    // Removing a picture when there was none leaves both IDs empty and skips this. Replacing "A"
    // by "B" deletes the file of "A".
    if (oldID != newID)
        CPublicUserData::deleteProfilePicture(oldID);
    return true;
}

QByteArray CRegistrationData::getProfilePicture()
{
    bool refused = false;
    const QByteArray picture = CPublicUserData::getProfilePicture(
        getProfilePicureID(), getRegServerName(), getPubDataSecret(), refused);
    // An empty result alone is not enough, since it also occurs when no picture exists; the secret
    // is dropped only if the download was refused.
    if (picture.isEmpty() && refused)
        setPubDataSecret(QString());
    return picture;
}

QDateTime CRegistrationData::getProfilePictureModified() const
{
    return CPublicUserData::profilePictureModified(getProfilePicureID());
}
