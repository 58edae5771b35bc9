#pragma once

#include <QFlags>
#include <QString>
#include <QtGlobal>

#include "IniFile/VersionNumber.h"

class CDBQuery;
class CUserProfile;

// A person in the address book of a registration (a tbl_addressbook row): the
// registration identity, the address flags, the minimum client version and
// the public profile, whose ten fields travel together as one XML text in
// the column UserProfile. A plain value, copied freely.
// PENDING(core): address book entry; only the stored fields, loading from a row, the stored-profile XML and the conversion copy exist
class CUserAddress
{
public:
    enum AFlagsEnum {
        A_None = 0,
        A_Invisible = 1,
        A_DupEmail = 2,
        // Due for a check of its registration data (unless invisible).
        A_CheckForModification = 4,
    };
    Q_DECLARE_FLAGS(AFlags, AFlagsEnum)

    CUserAddress() = default;
    // A copy that takes full name, profile e-mail, phone and mobile from the
    // profile (notes are not kept). Meant for an entry whose public profile
    // was never loaded: one that has a public profile keeps its own values.
    CUserAddress(const CUserAddress &other, const CUserProfile &profile);

    // An empty version text keeps the current version; a null flags pointer
    // keeps the flags. A user name without server name gets the master
    // server's name.
    void setAddressDetails(quint32 id, const QString &userRegName, const QString &regServerName,
        const QString &regEmail, const QString &minimumClientVersion, const AFlags *flags);
    // From a tbl_addressbook row, profile included.
    void setAddressDetails(const CDBQuery &row);
    // An unparsable text logs and leaves the profile cleared.
    void loadUserProfileFromDB(const QString &xml);
    // The stored-profile XML of the current fields.
    QString packUserProfileForDB() const;
    void clearUserProfile();

    quint32 getAddressID() const { return m_AddressID; }
    QString getUserRegName() const { return m_UserRegName; }
    QString getRegServerName() const { return m_RegServerName; }
    QString getRegEmail() const { return m_RegEmail; }
    AFlags getAddressFlags() const { return m_AddressFlags; }
    CVersionNumber getMinimumClientVersionNumber() const { return m_MinimumClientVersion; }
    quint64 getUserID() const { return m_UserID; }
    quint64 getPrivModCount() const { return m_PrivModCount; }
    // 0: the public profile was never loaded.
    quint64 getPubModCount() const { return m_PubModCount; }
    QString getInitials() const { return m_Initials; }
    QString getProfilePicureID() const { return m_ProfilePictureID; }
    // PENDING(core): the local user's own entry answers from the login data
    QString getFullName() const { return m_FullName; }
    QString getProfileEmail() const { return m_ProfileEmail.isEmpty() ? m_RegEmail : m_ProfileEmail; }
    QString getPhone() const { return m_Phone; }
    QString getMobile() const { return m_Mobile; }

    // The name of the registration server of users that name none.
    static QString defaultRegServerName() { return QStringLiteral("KavrimondMaster"); }

private:
    quint32 m_AddressID = 0;
    QString m_UserRegName;
    QString m_RegServerName;
    QString m_RegEmail;
    AFlags m_AddressFlags = A_None;
    CVersionNumber m_MinimumClientVersion = CVersionNumber::s_Empty;
    // The public profile (column UserProfile).
    quint64 m_UserID = 0;
    quint64 m_PrivModCount = 0;
    QString m_PubDataSecret;
    quint64 m_PubModCount = 0;
    QString m_Initials;
    QString m_ProfilePictureID;
    QString m_FullName;
    QString m_ProfileEmail;
    QString m_Phone;
    QString m_Mobile;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CUserAddress::AFlags)
