#pragma once

#include <QString>

// A person's own profile as the user keeps it: five texts, in this order.
// Filled from the settings file's group "UserProfile" and carried into the
// address book (CUserAddress, which takes the first four) and the login
// data. A plain value.
class CUserProfile
{
public:
    QString m_Name;
    QString m_Email;
    QString m_Phone;
    QString m_Mobile;
    QString m_Notes;

    bool operator==(const CUserProfile &other) const
    {
        return m_Name == other.m_Name && m_Email == other.m_Email && m_Phone == other.m_Phone
            && m_Mobile == other.m_Mobile && m_Notes == other.m_Notes;
    }
    bool operator!=(const CUserProfile &other) const { return !(*this == other); }
};
