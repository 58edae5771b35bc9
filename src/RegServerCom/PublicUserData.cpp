#include "RegServerCom/PublicUserData.h"

#include <cstdio>
#include <utility>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "IniFile/XMLReader.h"
#include "RegServerCom/Registration.h"
#include "cryptography/EncryptedFile.h"
#include "fs/File.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Path.h"

namespace {
// A refused ID is named in the log this far, percent-encoded.
const int kPublicUserDataLoggedIDLength = 120;
// -1013: the registration server refused the public data secret.
const int kPublicUserDataAccessDenied = -1013;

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

// ---- Picture store ----------------------------------------------------------

namespace {

// The file of a picture ID in the picture folder (made when `create`), or
// an empty path for an ID that names no file there; a refused ID that is
// not empty is logged once.
CPath publicUserDataPicturePath(const QString &pictureID, bool create)
{
    if (pictureID.isEmpty())
        return CPath();
    CSettings *settings = CKernel::sSettings();
    const bool valid = CPublicUserData::isValidProfilePictureID(pictureID);
    if (valid && settings) {
        const CPath folder = settings->profilePicturePath(create);
        const QString folderText = QDir(folder.absolutePathAndName()).absolutePath();
        const QString fileText = folderText + QLatin1Char('/') + pictureID;
        const QFileInfo info(fileText);
        // A link placed in the folder could lead anywhere.
        bool inside = !info.isSymLink();
        if (inside && info.exists()) {
            const QString canonicalFolder = QFileInfo(folderText).canonicalFilePath();
            inside = !canonicalFolder.isEmpty()
                && info.canonicalFilePath() == canonicalFolder + QLatin1Char('/') + pictureID;
        }
        if (inside)
            return CPath(fileText);
    }
    if (!settings)
        return CPath();
    const QByteArray shown = pictureID.left(kPublicUserDataLoggedIDLength).toUtf8().toPercentEncoding();
    KM_WARNING << "Refused a profile picture ID. ID:" << QString::fromLatin1(shown);
    return CPath();
}

} // namespace

bool CPublicUserData::isValidProfilePictureID(const QString &pictureID)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{1,100}$"));
    return pattern.match(pictureID).hasMatch();
}

bool CPublicUserData::saveProfilePicture(const QString &pictureID, const QByteArray &picture)
{
    const CPath path = publicUserDataPicturePath(pictureID, true);
    if (path.isEmpty()) {
        KM_CRITICAL << "Error saving profile picture:" << "no file for the picture ID";
        return false;
    }
    const QString target = path.absolutePathAndName();
    // Written under a name no picture ID can have, then moved into place:
    // a picture is there whole or not at all.
    const QString work = target + QStringLiteral(".~km.tmp");
    QFile::remove(work);
    CEncryptedFile out(work);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        KM_CRITICAL << "Error saving profile picture:" << out.errorString() << path;
        return false;
    }
    const qint64 written = out.write(picture);
    const bool closed = out.closeChecked();
    if (written != picture.size() || !closed
        || ::rename(QFile::encodeName(work).constData(), QFile::encodeName(target).constData()) != 0) {
        KM_CRITICAL << "Error saving profile picture:" << out.errorString() << path;
        QFile::remove(work);
        return false;
    }
    return true;
}

QByteArray CPublicUserData::loadProfilePicture(const QString &pictureID) const
{
    const QString id = pictureID.isEmpty() ? m_ProfilePic : pictureID;
    if (id.isEmpty())
        return QByteArray();
    const CPath path = publicUserDataPicturePath(id, false);
    if (path.isEmpty())
        return QByteArray();
    CEncryptedFile in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        KM_CRITICAL << "Error reading profile picture:" << path;
        return QByteArray();
    }
    const QByteArray content = in.readAll();
    in.close();
    if (content.isEmpty())
        KM_CRITICAL << "Error reading profile picture:" << path;
    return content;
}

bool CPublicUserData::profilePictureExists(const QString &pictureID)
{
    const CPath path = publicUserDataPicturePath(pictureID, false);
    return !path.isEmpty() && CFile(path).exists();
}

QDateTime CPublicUserData::profilePictureModified(const QString &pictureID)
{
    const CPath path = publicUserDataPicturePath(pictureID, false);
    if (path.isEmpty())
        return QDateTime();
    const QFileInfo info(path.absolutePathAndName());
    if (!info.exists() || !info.isFile())
        return QDateTime();
    return info.lastModified().toUTC();
}

void CPublicUserData::deleteProfilePicture(const QString &pictureID)
{
    const CPath path = publicUserDataPicturePath(pictureID, false);
    if (path.isEmpty())
        return;
    CFile file(path);
    if (file.exists())
        file.remove();
}

QUrl CPublicUserData::getProfilePictureUrl(const QString &pictureID)
{
    const CPath path = publicUserDataPicturePath(pictureID, true);
    if (path.isEmpty() || !CFile(path).exists())
        return QUrl();
    return QUrl::fromLocalFile(path.absolutePathAndName());
}

bool CPublicUserData::downloadProfilePicture(
    const QString &pictureID, const QString &regServerName, const QString &secret, bool &refused)
{
    refused = false;
    if (pictureID.isEmpty())
        return false;
    const CPath path = publicUserDataPicturePath(pictureID, false);
    if (path.isEmpty())
        return false;
    // Written once under its ID: a stored picture is never fetched again,
    // so it is served whatever the secret (an own picture, set here, may be
    // stored while no secret is held).
    if (CFile(path).exists())
        return true;
    if (regServerName.isEmpty() || secret.isEmpty())
        return false;
    QByteArray picture;
    CRegistration registration(regServerName);
    const int code = registration.getUserBlob(secret, pictureID, picture);
    if (code != 0) {
        if (code == kPublicUserDataAccessDenied)
            refused = true;
        KM_CRITICAL << "Cannot get profile picture" << code;
        return false;
    }
    // A reply without content is no picture: stored, it would never be
    // fetched again.
    if (picture.isEmpty()) {
        KM_CRITICAL << "Cannot get profile picture" << code << "Reason: no content";
        return false;
    }
    return saveProfilePicture(pictureID, picture);
}

QByteArray CPublicUserData::getProfilePicture(
    const QString &pictureID, const QString &regServerName, const QString &secret, bool &refused)
{
    if (!downloadProfilePicture(pictureID, regServerName, secret, refused))
        return QByteArray();
    return CPublicUserData().loadProfilePicture(pictureID);
}

bool CPublicUserData::reencryptProfilePictures(bool encrypt)
{
    // Every file: the store holds nothing but pictures.
    CEncryptedFile::reencryptDirectory(
        encrypt, CKernel::sSettings()->profilePicturePath(true), QRegularExpression());
    return true;
}
