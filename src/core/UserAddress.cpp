#include "core/UserAddress.h"

#include <QXmlStreamWriter>

#include "IniFile/XMLReader.h"
#include "core/UserProfile.h"
#include "db/DBQuery.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

CUserAddress::CUserAddress(const CUserAddress &other, const CUserProfile &profile)
    : CUserAddress(other)
{
    if (m_PubModCount) {
        kmPrintAssert("!m_PubModCount", __FILE__, __LINE__, nullptr);
        return;
    }
    m_FullName = profile.m_Name;
    m_ProfileEmail = profile.m_Email;
    m_Phone = profile.m_Phone;
    m_Mobile = profile.m_Mobile;
}

void CUserAddress::setAddressDetails(quint32 id, const QString &userRegName,
    const QString &regServerName, const QString &regEmail, const QString &minimumClientVersion,
    const AFlags *flags)
{
    m_AddressID = id;
    m_UserRegName = userRegName;
    m_RegServerName = regServerName;
    m_RegEmail = regEmail;
    if (!minimumClientVersion.isEmpty())
        m_MinimumClientVersion = CVersionNumber::readKernelString(minimumClientVersion);
    if (flags)
        m_AddressFlags = *flags;
    if (!m_UserRegName.isEmpty() && m_RegServerName.isEmpty())
        m_RegServerName = defaultRegServerName();
}

void CUserAddress::setAddressDetails(const CDBQuery &row)
{
    const AFlags flags(row.valueAsUInt(QStringLiteral("AddressFlags"), nullptr, true));
    setAddressDetails(row.valueAsUInt(QStringLiteral("ID"), nullptr, true),
        row.valueAsString(QStringLiteral("UserRegName"), nullptr, true),
        row.valueAsString(QStringLiteral("RegServerName"), nullptr, true),
        row.valueAsString(QStringLiteral("RegEmail"), nullptr, true),
        row.valueAsString(QStringLiteral("MinimumClientVersion"), nullptr, true), &flags);
    loadUserProfileFromDB(row.valueAsString(QStringLiteral("UserProfile"), nullptr, true));
}

void CUserAddress::clearUserProfile()
{
    m_UserID = 0;
    m_PrivModCount = 0;
    m_PubDataSecret.clear();
    m_PubModCount = 0;
    m_Initials.clear();
    m_ProfilePictureID.clear();
    m_FullName.clear();
    m_ProfileEmail.clear();
    m_Phone.clear();
    m_Mobile.clear();
}

void CUserAddress::loadUserProfileFromDB(const QString &xml)
{
    clearUserProfile();
    if (xml.isEmpty())
        return;
    CXMLReader reader;
    if (!reader.loadInXMLByString(xml)) {
        KM_CRITICAL << "Cannot load user profile data.";
        return;
    }
    m_UserID = reader.getULongLongValue(QStringLiteral("UserID"));
    m_PrivModCount = reader.getULongLongValue(QStringLiteral("PrivMod"));
    m_PubDataSecret = reader.getStringValue(QStringLiteral("PubDataSecret"));
    m_PubModCount = reader.getULongLongValue(QStringLiteral("PubMod"));
    m_Initials = reader.getStringValue(QStringLiteral("Initials"));
    m_ProfilePictureID = reader.getStringValue(QStringLiteral("ProfilePic"));
    m_FullName = reader.getStringValue(QStringLiteral("FullName"));
    m_ProfileEmail = reader.getStringValue(QStringLiteral("ProfileEmail"));
    m_Phone = reader.getStringValue(QStringLiteral("Phone"));
    m_Mobile = reader.getStringValue(QStringLiteral("Mobile"));
}

QString CUserAddress::packUserProfileForDB() const
{
    QString xml;
    QXmlStreamWriter writer(&xml);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("Profile"));
    writer.writeTextElement(QStringLiteral("UserID"), QString::number(m_UserID));
    writer.writeTextElement(QStringLiteral("PrivMod"), QString::number(m_PrivModCount));
    writer.writeTextElement(QStringLiteral("PubDataSecret"), m_PubDataSecret);
    writer.writeTextElement(QStringLiteral("PubMod"), QString::number(m_PubModCount));
    writer.writeTextElement(QStringLiteral("Initials"), m_Initials);
    writer.writeTextElement(QStringLiteral("ProfilePic"), m_ProfilePictureID);
    writer.writeTextElement(QStringLiteral("FullName"), m_FullName);
    writer.writeTextElement(QStringLiteral("ProfileEmail"), m_ProfileEmail);
    writer.writeTextElement(QStringLiteral("Phone"), m_Phone);
    writer.writeTextElement(QStringLiteral("Mobile"), m_Mobile);
    writer.writeEndElement();
    writer.writeEndDocument();
    return xml;
}
