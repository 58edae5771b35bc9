#include "RegServerCom/PublicUserData.h"

#include <atomic>

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

#include "IniFile/XMLReader.h"
#include "cryptography/EncryptedFile.h"
#include "kernel/Kernel.h"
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
    if (!reader.loadInXMLByString(xml))
        return false;
    m_Initials = publicUserDataElement(reader, QStringLiteral("initials"));
    m_ProfilePic = publicUserDataElement(reader, QStringLiteral("profilepic"));
    m_FullName = publicUserDataElement(reader, QStringLiteral("fullname"));
    m_ProfileEmail = publicUserDataElement(reader, QStringLiteral("profileemail"));
    m_Phone = publicUserDataElement(reader, QStringLiteral("phone"));
    m_Mobile = publicUserDataElement(reader, QStringLiteral("mobile"));
    return true;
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
