#include "RegServerCom/PublicUserData.h"

#include <atomic>
#include <utility>

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

#include "IniFile/XMLReader.h"
#include "cryptography/EncryptedFile.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"

namespace {
std::atomic<bool> g_PublicUserDataReencryptFails {false};

// The picture store and the "server" behind it, while neither exists.
struct CPublicUserDataPictures {
    QMutex mutex;
    QMap<QString, QByteArray> server;
    bool refuse = false;
    QUrl base;
    QHash<QString, QByteArray> stored;
    QList<QString> calls;
};

CPublicUserDataPictures &publicUserDataPictures()
{
    static CPublicUserDataPictures pictures;
    return pictures;
}

// The element's text, or a null text when there is none.
QString publicUserDataElement(const CXMLReader &reader, const QString &tag)
{
    bool found = false;
    const QString text = reader.getStringValue(tag, QString(), &found);
    if (!found)
        return QString();
    // Present but empty stays distinguishable from absent.
    return text.isNull() ? QString(QLatin1String("")) : text;
}
} // namespace

bool CPublicUserData::reencryptProfilePictures(bool encrypt)
{
    if (g_PublicUserDataReencryptFails.load())
        return false;
    CEncryptedFile::reencryptDirectory(
        encrypt, CKernel::sSettings()->profilePicturePath(false), QRegularExpression());
    return true;
}

void CPublicUserData::setReencryptProfilePicturesFailsForTesting(bool fails)
{
    g_PublicUserDataReencryptFails.store(fails);
}

bool CPublicUserData::unpackPublicUserData(const QString &xml)
{
    *this = CPublicUserData();
    CXMLReader reader;
    if (!reader.loadInXMLByString(xml)) {
        // Without the text: another user wrote it.
        KM_CRITICAL << "Public User Data contains bad XML ";
        return false;
    }
    m_Initials = publicUserDataElement(reader, QStringLiteral("initials"));
    m_ProfilePic = publicUserDataElement(reader, QStringLiteral("profilepic"));
    m_FullName = publicUserDataElement(reader, QStringLiteral("fullname"));
    m_ProfileEmail = publicUserDataElement(reader, QStringLiteral("profileemail"));
    m_Phone = publicUserDataElement(reader, QStringLiteral("phone"));
    m_Mobile = publicUserDataElement(reader, QStringLiteral("mobile"));
    return true;
}

QString CPublicUserData::packPublicUserData() const
{
    if (m_Initials.isNull() && m_ProfilePic.isNull() && m_FullName.isNull() && m_ProfileEmail.isNull()
        && m_Phone.isNull() && m_Mobile.isNull())
        return QString();
    QString out = QStringLiteral("<puddata>");
    const std::pair<const char *, const QString *> members[] = {
        {"initials", &m_Initials},
        {"profilepic", &m_ProfilePic},
        {"fullname", &m_FullName},
        {"profileemail", &m_ProfileEmail},
        {"phone", &m_Phone},
        {"mobile", &m_Mobile},
    };
    for (const auto &member : members) {
        if (!member.second->isNull())
            dataTag(out, QLatin1String(member.first), *member.second);
    }
    out += QLatin1String("</puddata>");
    return out;
}

void CPublicUserData::dataTag(QString &out, const QString &tag, const QString &value) const
{
    QString text = value;
    // The ampersand first, so that the entities written after it stay.
    text.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    text.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    text.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    text.replace(QLatin1Char('"'), QLatin1String("&quot;"));
    text.replace(QLatin1Char('\''), QLatin1String("&#39;"));
    out += QLatin1Char('<') + tag + QLatin1Char('>') + text + QLatin1String("</") + tag + QLatin1Char('>');
}

QUrl CPublicUserData::getProfilePictureUrl(const QString &pictureID)
{
    CPublicUserDataPictures &pictures = publicUserDataPictures();
    QMutexLocker locker(&pictures.mutex);
    if (pictureID.isEmpty() || !pictures.base.isValid())
        return QUrl();
    return pictures.base.resolved(QUrl(pictureID));
}

QByteArray CPublicUserData::getProfilePicture(
    const QString &pictureID, const QString &regServerName, const QString &secret, bool &refused)
{
    refused = false;
    if (pictureID.isEmpty())
        return QByteArray();
    {
        CPublicUserDataPictures &pictures = publicUserDataPictures();
        QMutexLocker locker(&pictures.mutex);
        const auto it = pictures.stored.constFind(pictureID);
        if (it != pictures.stored.constEnd())
            return *it;
    }
    if (!downloadProfilePicture(pictureID, regServerName, secret, refused))
        return QByteArray();
    CPublicUserDataPictures &pictures = publicUserDataPictures();
    QMutexLocker locker(&pictures.mutex);
    return pictures.stored.value(pictureID);
}

bool CPublicUserData::downloadProfilePicture(
    const QString &pictureID, const QString &regServerName, const QString &secret, bool &refused)
{
    refused = false;
    CPublicUserDataPictures &pictures = publicUserDataPictures();
    QMutexLocker locker(&pictures.mutex);
    pictures.calls.append(QStringLiteral("download %1 %2").arg(pictureID, regServerName));
    if (pictureID.isEmpty() || secret.isEmpty())
        return false;
    if (pictures.refuse) {
        refused = true;
        return false;
    }
    const auto it = pictures.server.constFind(pictureID);
    if (it == pictures.server.constEnd())
        return false;
    pictures.stored.insert(pictureID, *it);
    return true;
}

void CPublicUserData::deleteProfilePicture(const QString &pictureID)
{
    CPublicUserDataPictures &pictures = publicUserDataPictures();
    QMutexLocker locker(&pictures.mutex);
    pictures.calls.append(QStringLiteral("delete %1").arg(pictureID));
    pictures.stored.remove(pictureID);
}

void CPublicUserData::setServerPicturesForTesting(const QMap<QString, QByteArray> &server, bool refuse)
{
    CPublicUserDataPictures &pictures = publicUserDataPictures();
    QMutexLocker locker(&pictures.mutex);
    pictures.server = server;
    pictures.refuse = refuse;
    pictures.stored.clear();
    pictures.calls.clear();
}

void CPublicUserData::setProfilePictureBaseUrlForTesting(const QUrl &base)
{
    CPublicUserDataPictures &pictures = publicUserDataPictures();
    QMutexLocker locker(&pictures.mutex);
    pictures.base = base;
}

QList<QString> CPublicUserData::pictureCallsForTesting()
{
    CPublicUserDataPictures &pictures = publicUserDataPictures();
    QMutexLocker locker(&pictures.mutex);
    return pictures.calls;
}

bool CPublicUserData::hasStoredPictureForTesting(const QString &pictureID)
{
    CPublicUserDataPictures &pictures = publicUserDataPictures();
    QMutexLocker locker(&pictures.mutex);
    return pictures.stored.contains(pictureID);
}
