#pragma once

// Public data of users and devices kept for the address book: names and
// profile pictures.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>
#include <QtGlobal>

// The public data of a user (initials, picture ID, full name, e-mail, phone,
// mobile) as published on the registration server in a small XML document.
// Other users write these documents: they are only read by tag here.
//
// Also the store of profile pictures, shared by the own picture and those of
// every user in the address book: one file per picture in the data folder's
// "profilePics", named by the picture ID, written once, through
// CEncryptedFile (encrypted while the installation is). Picture IDs come from
// the registration server and from other users' public data: only an ID of
// 1 to 100 letters, digits, "_" and "-" names a file, and the file must lie
// directly in the folder (no symbolic link); any other ID counts as no
// picture, with one [Warning]. The store uses no member except in
// loadProfilePicture and takes no lock; any thread.
class CPublicUserData
{
public:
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
    // Whether the ID may name a picture file (see above); logs nothing.
    static bool isValidProfilePictureID(const QString &pictureID);
    // Writes the picture under the ID, whole or not at all (the folder is
    // made when missing); false, logged, on failure.
    static bool saveProfilePicture(const QString &pictureID, const QByteArray &picture);
    // The stored picture; an empty ID stands for this object's picture ID.
    // Empty (logged) when it cannot be read; empty and quiet without an ID.
    QByteArray loadProfilePicture(const QString &pictureID) const;
    static bool profilePictureExists(const QString &pictureID);
    // The modification time (UTC) of the stored picture's file; null
    // without one.
    static QDateTime profilePictureModified(const QString &pictureID);
    static void deleteProfilePicture(const QString &pictureID);
    // The local file URL of the stored picture; empty without one.
    static QUrl getProfilePictureUrl(const QString &pictureID);
    // Fetches the picture from the named registration server with the
    // owner's public data secret, unless it is stored already (then no
    // request at all). True when it is stored afterwards; `refused`: the
    // server refused the secret (-1013).
    static bool downloadProfilePicture(
        const QString &pictureID, const QString &regServerName, const QString &secret, bool &refused);
    // downloadProfilePicture, then the stored picture; empty on failure.
    static QByteArray getProfilePicture(
        const QString &pictureID, const QString &regServerName, const QString &secret, bool &refused);
    // Encrypts or decrypts every stored picture after a switch of the local
    // encryption.
    static bool reencryptProfilePictures(bool encrypt);

private:
    QString m_Initials;
    QString m_ProfilePic;
    QString m_FullName;
    QString m_ProfileEmail;
    QString m_Phone;
    QString m_Mobile;
};
