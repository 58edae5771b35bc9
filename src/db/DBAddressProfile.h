#pragma once

#include <QString>
#include <QtGlobal>

// The profile part of an address-book row, stored together as XML in the
// column UserProfile:
//
//     <Profile><UserID>…</UserID><PrivMod>…</PrivMod>
//     <PubDataSecret enc="local">…</PubDataSecret><PubMod>…</PubMod>
//     <Initials>…</Initials><ProfilePic>…</ProfilePic><FullName>…</FullName>
//     <ProfileEmail>…</ProfileEmail><Phone>…</Phone><Mobile>…</Mobile></Profile>
//
// The public-data secret is key material: the column holds it encrypted with
// the local crypter (marked by the attribute). CUserAddress holds one of these;
// the start-up conversions read and write it without the engine's address
// class. A plain value; any thread.
class CDBAddressProfile
{
public:
    quint64 UserID = 0;
    // The secret's counter.
    quint64 PrivModCount = 0;
    QString PubDataSecret;
    // 0: the public profile was never loaded.
    quint64 PubModCount = 0;
    QString Initials;
    QString ProfilePic;
    QString FullName;
    QString ProfileEmail;
    QString Phone;
    QString Mobile;
    // A stored secret that could not be decrypted (the installation was
    // locked): written back as it was, and PubDataSecret stays empty.
    QString SealedPubDataSecret;

    void clear();
    // Replaces the fields by those of the stored text; an empty text leaves
    // them cleared. `addressID` names the row in the log.
    void load(const QString &xml, quint32 addressID);
    // The stored text; false when the secret could not be encrypted (the
    // text then carries none).
    bool pack(QString &text, quint32 addressID) const;
    // True when the stored text carries a sealed secret.
    static bool hasSealedSecret(const QString &xml);
};
