#pragma once

// The login data as tests set it up through the settings it reads.
namespace LoginTestUtil {

// Makes the logged-in user the configured inbox user (the setting
// inbox-user names the registration user name) or no inbox user (the
// setting removed). The login data and the user's own address-book entry
// both read it. False when there is no registration user name to name.
bool setInboxUser(bool inbox);

} // namespace LoginTestUtil
