#pragma once

// Public data of users and devices kept for the address book: names and
// profile pictures.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>
#include <QtGlobal>

// The public data of a user (initials, picture ID, full name, e-mail, phone,
// mobile) as published on the registration server in a small XML document.
// Other users write these documents: they are only read by tag here.
// PENDING(RegServerCom): profile pictures; their re-encryption and a picture store in memory answering what tests set
class CPublicUserData
{
public:
    // Encrypts or decrypts the stored profile pictures.
    static bool reencryptProfilePictures(bool encrypt);
    static void setReencryptProfilePicturesFailsForTesting(bool fails);

    // ---- Public data of a person
    // Reads the public data XML ("initials", "profilepic", "fullname",
    // "profileemail", "phone", "mobile", the first of each anywhere); an
    // absent element stays null. False, everything null and a [Critical]
    // line without the text, when the text does not parse.
    bool unpackPublicUserData(const QString &xml);
    // "<puddata>", one element per member that is not null (an empty member
    // gives an empty element), "</puddata>"; no declaration, no white space.
    // A null string when every member is null.
    QString packPublicUserData() const;
    // Appends "<tag>value</tag>" to `out`, the value entity-escaped.
    void dataTag(QString &out, const QString &tag, const QString &value) const;

    QString getInitials() const { return m_Initials; }
    void setInitials(const QString &initials) { m_Initials = initials; }
    QString getProfilePic() const { return m_ProfilePic; }
    void setProfilePic(const QString &pictureID) { m_ProfilePic = pictureID; }
    QString getFullName() const { return m_FullName; }
    void setFullName(const QString &name) { m_FullName = name; }
    QString getProfileEmail() const { return m_ProfileEmail; }
    void setProfileEmail(const QString &email) { m_ProfileEmail = email; }
    QString getPhone() const { return m_Phone; }
    void setPhone(const QString &phone) { m_Phone = phone; }
    QString getMobile() const { return m_Mobile; }
    void setMobile(const QString &mobile) { m_Mobile = mobile; }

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
