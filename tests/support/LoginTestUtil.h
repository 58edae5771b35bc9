#pragma once

// The login data as tests set it up through the settings it reads, and
// stored registration rows.

#include <QString>

namespace LoginTestUtil {

// Settings for a registration test below `root`: "<root>/home" becomes HOME
// and kavrimond-home, "<root>/program" the program folder (undo with
// CSettings::setProgramDirectoryForTesting(CPath())). The home path; empty
// when it cannot be made.
QString initSettingsIn(const QString &root);

// Makes the logged-in user the configured inbox user (the setting
// inbox-user names the registration user name) or no inbox user (the
// setting removed). The login data and the user's own address-book entry
// both read it. False when there is no registration user name to name.
bool setInboxUser(bool inbox);

// Stores the registration service's login data (under the user name, when
// one is given) as a new current row of tbl_registration on this thread's
// database and loads that row, so that the service's registration ID is
// the row's. The row ID; 0 on failure.
unsigned int storeCurrentRegistration(const QString &userName = QString());
// Loads an existing registration row; false when it cannot be read.
bool loadRegistration(unsigned int id);
// Back to no registration (registration ID 0, no user).
void dropRegistration();

// Sets the login data (and, for 6 and 7, the super PIN's lock state and the
// once-off login flags) so that the registration service computes the
// status; the user and the profile stay. Call before a start-up controller
// exists: a change of the once-off flags reports the login status.
void setRegistrationStatus(int status);
// Makes the stored registration `registrationID` the current login and
// computes status 5 (logged in), so that the API's session checks pass.
void logInRegistration(unsigned int registrationID);

// A recovery code the registration service could issue (nine fixed digits,
// the letter and check digit that make it valid).
QString recoveryCode();

} // namespace LoginTestUtil
