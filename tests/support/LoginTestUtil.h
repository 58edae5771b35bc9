#pragma once

// The login data as tests set it up through the settings it reads, and
// stored registration rows.

#include <QString>

namespace LoginTestUtil {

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

} // namespace LoginTestUtil
