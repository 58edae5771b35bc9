#pragma once

// Public data of users and devices kept for the address book: names and
// profile pictures.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>
#include <QtGlobal>

// PENDING(RegServerCom): public user data; the re-encryption of the profile pictures, the decoding of public data and a picture store in memory answering what tests set
class CPublicUserData
{
public:
    // Encrypts or decrypts the stored profile pictures.
    static bool reencryptProfilePictures(bool encrypt);
    static void setReencryptProfilePicturesFailsForTesting(bool fails);

    // ---- Public data of a person
    // Reads the public data XML ("initials", "profilepic", "fullname",
    // "profileemail", "phone", "mobile"); an absent element stays null.
    // False, everything null, when the text does not parse.
    bool unpackPublicUserData(const QString &xml);
    QString getInitials() const { return m_Initials; }
    QString getProfilePic() const { return m_ProfilePic; }
    QString getFullName() const { return m_FullName; }
    QString getProfileEmail() const { return m_ProfileEmail; }
    QString getPhone() const { return m_Phone; }
    QString getMobile() const { return m_Mobile; }

    // ---- Profile pictures
    // PENDING(RegServerCom): download addresses, the download and the encrypted picture store; until then pictures in memory that tests put on the "server"
    // The download address of a picture; empty for an empty ID.
    static QUrl getProfilePictureUrl(const QString &pictureID);
    // The stored picture, downloaded first when missing. `refused`: the
    // server refused the secret (code -1013).
    static QByteArray getProfilePicture(
        const QString &pictureID, const QString &regServerName, const QString &secret, bool &refused);
    static bool downloadProfilePicture(
        const QString &pictureID, const QString &regServerName, const QString &secret, bool &refused);
    static void deleteProfilePicture(const QString &pictureID);

    // The server's pictures and whether it refuses every secret; clears the
    // store and the recorded calls.
    static void setServerPicturesForTesting(const QMap<QString, QByteArray> &pictures, bool refuse);
    static void setProfilePictureBaseUrlForTesting(const QUrl &base);
    // "download <id> <server>", "delete <id>", in order (no secrets).
    static QList<QString> pictureCallsForTesting();
    static bool hasStoredPictureForTesting(const QString &pictureID);

private:
    QString m_Initials;
    QString m_ProfilePic;
    QString m_FullName;
    QString m_ProfileEmail;
    QString m_Phone;
    QString m_Mobile;
};
