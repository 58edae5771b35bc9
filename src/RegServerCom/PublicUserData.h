#pragma once

// Public data of users and devices kept for the address book: names and
// profile pictures.

#include <QtGlobal>

// PENDING(RegServerCom): public user data; only the re-encryption of the profile pictures exists
class CPublicUserData
{
public:
    // Encrypts or decrypts the stored profile pictures.
    static bool reencryptProfilePictures(bool encrypt);
    static void setReencryptProfilePicturesFailsForTesting(bool fails);
};
