/*
 * Turns phrase IDs into translated text for display. A constexpr table, sorted by ID, holds for
 * each phrase its translation context, its source text and the way its argument and count are
 * used. findRow() searches the table, and the three-argument translate() looks the text up in the
 * Qt catalogue and then fills in the markers. The other two overloads sit on top of it: the
 * KMPhrase one decodes the raw structure into a CPhrase, and the CPhrase one settles whether the
 * result ends in a full stop. The order of the table is checked at compile time, because the
 * search depends on it.
 */
#include "kernel/KernelPhrase.h"

#include <algorithm>
#include <iterator>

#include <QCoreApplication>

#include "core/NotificationManager.h"

namespace {

// The translation contexts the rows belong to. The value in a row must agree with the first
// argument of its QT_TRANSLATE_NOOP3: in C++ the macro drops that argument, which only the
// extraction tool reads, so the compiler does not notice a difference. A message looked up in a
// context where it was not filed is not found, and the source text is shown instead. IDs 1 to 156
// and 208 to 213 are kernel phrases, 157 to 206 transfer phrases and 214 to 257 settings phrases.
enum Context { KernelContext, TransferContext, SettingContext };

// Tells translate() how to fill the markers of a row once its text has been looked up. A new value
// here needs its own case in the switch there, or the text comes back with its markers unfilled.
enum Argument {
    NoArgument,  // an argument given with the phrase is ignored
    // Row 42 with the argument "6" gives "Username must be at least 6 characters long."
    OneArgument, // the phrase's argument replaces "%1"
    ReportTimes, // "%1" and "%2" are the daily report window; the argument is not used
};

// One phrase of the table. It is a plain aggregate of numbers and pointers to string literals,
// which is what lets the whole table be constexpr, with no constructor to run at start-up. The
// rows fill the members by position, so a change to the order of the members has to be made in
// each row as well.
struct PhraseRow
{
    // The number callers pass as KMPhraseID, and the key of the search. It must be unique and rise
    // from row to row. Gaps such as 31, 70, 91 and 207 are allowed, so the position of a row does
    // not follow from its ID: row 32 sits at index 30.
    quint32 id;
    // Selects the catalogue context in which the source text is looked up. The same wording in two
    // contexts counts as two messages, each with its own translation.
    Context context;
    // A OneArgument row needs a "%1" in its source text and in its translations: QString::arg()
    // finds nothing to replace in a text without a marker and only prints a warning, so the
    // argument would be lost.
    Argument argument;
    // Set in rows 2 and 3, whose texts speak of one or more servers. The count chooses the wording
    // there and the argument supplies what is put after the colon. Neither is derived from the
    // other, so a caller has to pass both, and in agreement.
    bool plural; // the phrase's count picks the plural form
    // Source text and disambiguation ("" for none): the catalogue key, and
    // the text shown when no catalogue has the message.
    struct
    {
        // Has to match the catalogue character by character, with punctuation and markers. A text
        // edited here loses its existing translations until the catalogues are updated, and users
        // see the new source text meanwhile. Rows with the same text, comment and context share
        // one catalogue message, as rows 23 and 94 do, and rows 170 and 171.
        const char *source;
        // Belongs to the catalogue key beside the source text and is passed to Qt as the
        // disambiguation, so that equal wordings with different meanings can be translated
        // differently. Changing "SPACEFOLDER" or "OTHER" in a row therefore makes its message a
        // different one for the catalogue, even if the visible text stays the same.
        const char *comment;
    } text;
};

// Sorted by ID. The numbers without a row are not in use.
constexpr PhraseRow kPhraseRows[] = {
    {1, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Connecting to Registration Server...", "")},
    {2, KernelContext, OneArgument, true,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Not authorized to contact Registration Server(s): %1.", "")},
    {3, KernelContext, OneArgument, true,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Access denied by Registration Server(s): %1.", "")},
    {4, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "File cannot be decrypted or decompressed", "")},
    {5, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Download Canceled", "")},
    {6, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Resource not found on server", "")},
    {7, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Unable to verify event transfer", "")},
    {8, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Failed to read registration information.", "")},
    {9, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Failed to read or decrypt registration information.", "")},
    {10, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Your device has been removed on the server.", "")},
    {11, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Your user has been removed on the server.", "")},
    {12, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Your authorization has expired. Please login again.", "")},
    {13, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Your password is incorrect or has changed on the server. Please enter the correct password.", "")},
    {14, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "External login not available for this application.", "")},
    {15, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Requesting Activation email...", "")},
    {16, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Another activation email has been sent to your registered email address.", "")},
    {17, KernelContext, OneArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Another activation email has been sent to <b>%1</b>.", "")},
    {18, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Saving profile information...", "")},
    {19, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "An Activation email has been sent to your registered email address. Please click on the Activation Link in the email, and then press the button below.", "")},
    {20, KernelContext, OneArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "An Activation email has been sent to <b>%1</b>. Please click on the Activation Link in the email, and then press the button below.", "")},
    {21, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "A username is required.", "")},
    {22, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "An email address is required.", "")},
    {23, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Email address is invalid.", "")},
    {24, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Checking activation status...", "")},
    {25, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Your installation has not been activated.", "")},
    {26, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Your installation has been successfully activated.", "")},
    {27, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Please enter your user profile.", "")},
    {28, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Connection to Registration Server failed. Please check your internet connection and proxy settings.", "")},
    {29, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Select user...", "")},
    {30, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Enter username...", "")},
    {32, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Welcome to Kavrimond", "")},
    {33, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Kavrimond Login", "")},
    {34, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Kavrimond Registration", "")},
    {35, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Account Activation", "")},
    {36, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Login and Set Password", "")},
    {37, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "User Profile", "")},
    {38, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "<< Login", "")},
    {39, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "<< Registration", "")},
    {40, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Please enter a username.", "")},
    {41, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Please select a username.", "")},
    {42, KernelContext, OneArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Username must be at least %1 characters long.", "")},
    {43, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Sending request for temporary password...", "")},
    {44, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "A temporary password has been sent to your registered email address. Enter the temporary password in the field above, and then specify a new password.", "")},
    {45, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "A number of users are registered with the given email. Please select the correct user.", "")},
    {46, KernelContext, OneArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "User \"%1\" is unknown.", "")},
    {47, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Checking authentication credentials...", "")},
    {48, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Authentication successful.", "")},
    {49, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Please enter a Provider Code.", "")},
    {50, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Login in progress...", "")},
    {51, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Login successful.", "")},
    {52, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "The temporary password you entered is incorrect.", "")},
    {53, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Password incorrect.", "")},
    {54, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Temporary password incorrect.", "")},
    {55, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Incorrect PIN.", "")},
    {56, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Super PIN incorrect.", "")},
    {57, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Recovery code incorrect.", "")},
    {58, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Super PIN or recovery code required.", "")},
    {59, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Registration in progress...", "")},
    {60, KernelContext, OneArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Please login as user: %1.", "")},
    {61, KernelContext, OneArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Already registered as user: %1.", "")},
    {62, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Internal error: incorrect state for pre-login", "")},
    {63, KernelContext, OneArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Failed to obtain the URL of the Registration Server: \"%1\".", "")},
    {64, KernelContext, OneArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Not authorized to access Registration Server: \"%1\".", "")},
    {65, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Registration is not permitted.", "")},
    {66, KernelContext, OneArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "The user \"%1\" already exists locally, please login.", "")},
    {67, KernelContext, OneArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Failed to obtain the URL of the Registration Server belonging to user \"%1\".", "")},
    {68, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Unable to save registration information to disk.", "")},
    {69, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Failed to add registration data to database.", "")},
    {71, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Usernames may only contain: A-Z, a-z, 0-9, '_', '.' or '-'.", "")},
    {72, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Spaces are not allowed in usernames.", "OTHER")},
    {73, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Only US-ASCII characters are allowed in usernames.", "")},
    {74, KernelContext, OneArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Control characters are not allowed in usernames (0x%1).", "")},
    {75, KernelContext, OneArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "The username contains an unprintable character (0x%1).", "")},
    {76, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "The '$' and ';' characters are not allowed in usernames.", "")},
    {77, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Unable to remove current registration.", "")},
    {78, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Invalid reply from Registration Server.", "")},
    {79, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "A Registration Server internal error occurred.", "")},
    {80, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Password check failed, user not logged-in.", "")},
    {81, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "This device is not registered.", "")},
    {82, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "The specified user is already in use, please select another username.", "")},
    {83, KernelContext, OneArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "The username, \"%1\", is already in use, please select another username.", "")},
    {84, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Unknown user.", "")},
    {85, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "The Activation code in your Activation Email is incorrect.", "")},
    {88, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Device already exists.", "")},
    {89, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "A user is already registered with your chosen email address. Please use a different email address.", "")},
    {90, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Your chosen email address is in use by a foreign Registration Server. Please use a different email address.", "")},
    {92, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Maximum failed login attempts exceeded, please wait before trying again.", "")},
    {93, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Registration limit exceeded.", "")},
    {94, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Email address is invalid.", "")},
    {95, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Your registration has been cancelled.", "")},
    {96, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Device not found.", "")},
    {97, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "The user has no active devices.", "")},
    {98, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "The specified user is registered on a different Registration Server.", "")},
    {99, KernelContext, OneArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "The user, \"%1\", is registered on a different Registration Server.", "")},
    {100, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Login or registration not permitted with this client. Please download the latest software from your Distributor's website.", "")},
    {101, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Your user account has been deactivated on the Registration Server.", "")},
    {102, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "This device has been deactivated on the Registration Server.", "")},
    {103, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Your user account has been reset on the Registration Server.", "")},
    {104, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Invalid or corrupted message received by the server.", "")},
    {105, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Incorrect client software version.", "")},
    {106, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "This device has been reset on the Registration Server.", "")},
    {107, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Your version of Kavrimond has expired. Please use an up-to-date version for your installation.", "")},
    {108, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Login failed: unknown status.", "")},
    {109, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Your password must be changed before you can login.", "")},
    {110, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Your account is locked because you have not yet confirmed registration.", "")},
    {111, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Your account has been locked because several login attempts failed.", "")},
    {112, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Your account has been explicitly locked, please contact your service provider.", "")},
    {113, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Registration not yet activated.", "")},
    {114, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Failed to contact Registration Server.", "")},
    {115, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Failed to import key from the Registration Server.", "")},
    {116, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Failed to encrypt message for the Registration Server.", "")},
    {117, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Failed to decrypt message from the Registration Server.", "")},
    {118, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Reply cannot be encrypted.", "")},
    {119, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Failed to connect to the Registration Server.", "")},
    {120, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Registration Server unknown.", "")},
    {121, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Your device has been removed.", "")},
    {122, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Product not found.", "")},
    {123, KernelContext, OneArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Select a user with the email address: \"%1\".", "")},
    {124, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Select a user with the given email address.", "")},
    {125, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "The email address is used by a number of users, please enter a username.", "")},
    {126, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Host Server authorization failed.", "")},
    {127, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "No banner available.", "")},
    {128, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Registration Server does not support this function.", "")},
    {129, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Access denied by Registration Server.", "")},
    {130, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Space is not active.", "SPACEFOLDER")},
    {131, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Internal error.", "")},
    {132, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "This client is not authorized to contact foreign Registration Servers.", "")},
    {133, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "No public key found.", "")},
    {134, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Unknown Registration Server.", "")},
    {135, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Unable to verify authentication. Please contact the administrator of your login server.", "")},
    {136, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "The key repository on your Registration Server is not enabled.", "")},
    {137, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "An error occurred when accessing the Registration Server key repository.", "")},
    {138, KernelContext, OneArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Unknown Provider/Promotion Code: %1", "")},
    {139, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Unable to identify the program origin. Please download the latest software from your Distributor's website.", "")},
    {140, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Username contains reserved characters.", "")},
    {141, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "The user account has been deleted.", "")},
    {143, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Insufficient privileges on Host Server", "")},
    {144, KernelContext, OneArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "An unknown error has occurred (%1).", "")},
    {145, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Registration Server not specified.", "")},
    {146, KernelContext, OneArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Unknown Registration Server: %1.", "")},
    {147, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Please enter a password.", "")},
    {148, KernelContext, OneArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Password must be at least %1 characters long.", "")},
    {149, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Please verify the password.", "")},
    {150, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "The verification password does not match the new password.", "")},
    {151, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Please enter the temporary password you received via email.", "")},
    {152, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Temporary password is incorrect.", "")},
    {153, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "<< Back", "")},
    {154, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Operation Timed Out", "")},
    {155, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Your login has expired, please login again", "")},
    {156, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Super PIN may not be used as a password", "")},
    {157, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "The password you entered is different to the one you defined for KMPS", "")},
    {158, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "AES key length incorrect", "")},
    {159, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Access denied: 403 Forbidden", "")},
    {160, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Bad HTTP header", "")},
    {161, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "File does not match MD5 checksum", "")},
    {162, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Checksum failed on posted message", "")},
    {163, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Space disabled, client side recovery required", "SPACEFOLDER")},
    {164, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Please update your Client software", "")},
    {165, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Service currently not available", "")},
    {167, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Decryption failed due to unknown version", "")},
    {168, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Device not found", "")},
    {169, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Encrypted message too short", "")},
    {170, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "File not found", "")},
    {171, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "File not found", "")},
    {172, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "You are not permitted to create a Space on this Host Server, contact your administrator %1, to enable Space creation", "SPACEFOLDER")},
    {173, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Depot has been disabled", "")},
    {174, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Invalid UTF-8 character sequence", "")},
    {175, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Network error", "")},
    {176, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "No active host server found, please contact the provider", "")},
    {177, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "No Space specified in URL", "SPACEFOLDER")},
    {178, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Out of memory during encryption/decryption", "")},
    {179, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Out of memory while parsing XML request", "")},
    {180, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Password incorrect", "")},
    {181, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Timeout while waiting for request", "")},
    {182, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Depot not found", "")},
    {183, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Request URL is incorrect", "")},
    {184, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "S3 access failed", "")},
    {186, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Server current overloaded", "")},
    {187, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Depot size limit exceeded", "OTHER")},
    {188, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Space has been disabled", "SPACEFOLDER")},
    {189, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Space does not exist", "SPACEFOLDER")},
    {190, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Too few bytes written", "")},
    {191, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Unknown error", "")},
    {192, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Unknown HTTP method", "")},
    {193, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Unknown user", "")},
    {194, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "System time differs from Server time", "")},
    {195, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Feature disabled", "")},
    {196, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Space disabled by owner", "SPACEFOLDER")},
    {197, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Space disabled by service provider", "SPACEFOLDER")},
    {198, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Space disabled for maintenance", "SPACEFOLDER")},
    {199, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Space disabled", "SPACEFOLDER")},
    {200, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Space host is missing", "SPACEFOLDER")},
    {201, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Out of physical disk space on Server", "OTHER")},
    {202, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Out of disk space on Server", "OTHER")},
    {203, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Traffic limit reached", "")},
    {204, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Restore in progress on Server", "")},
    {205, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Restore on Server: recover required", "SPACEFOLDER")},
    {206, TransferContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("ATransfer", "Space deleted on Server", "SPACEFOLDER")},
    {208, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Possible reasons for failure: no internet connection, the server is not reachable or you have the wrong username/password.", "")},
    {209, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Server response is empty. Check KMPS log file.", "")},
    {210, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Error: failed to decrypt request from the KMPS server.", "")},
    {211, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Encryption Error: failed to encrypt request for the KMPS server.", "")},
    {212, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Unknown Network Error", "")},
    {213, KernelContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CKernelPhrase", "Timeout", "")},
    {214, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Set Kavrimond applicaton data path", "")},
    {215, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Kavrimond Cache, Temporary Transfer and Data Settings (requires restart)", "")},
    {216, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Data path", "")},
    {217, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Default path for newly created Spaces by the user", "SPACEFOLDER")},
    {218, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Spaces path", "SPACEFOLDER")},
    {219, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Default host server to create Spaces on", "SPACEFOLDER")},
    {220, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Default server", "")},
    {221, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Enable / Disable creation of Backups", "")},
    {222, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Perform backup", "")},
    {223, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Set the Backup path", "")},
    {224, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Backup path", "")},
    {225, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Automatically join Invitations", "SPACEFOLDER")},
    {226, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Auto-Accept Invitations", "SPACEFOLDER")},
    {227, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Select the mode to automatically join spaces", "SPACEFOLDER")},
    {228, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Auto-Accept Invitation Mode", "SPACEFOLDER")},
    {229, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Set the HTTP user agent", "")},
    {230, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Set the HTTP timeout in miliseconds", "")},
    {231, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Scan Spaces on startup", "SPACEFOLDER")},
    {232, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Scan on startup", "")},
    {233, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Default unix file permissions", "")},
    {234, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Default unix directory permissions", "")},
    {235, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Set the user interface language", "")},
    {236, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Set a port to enable http api.", "")},
    {237, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Only relevant if http-api-port is set, http-api-port + 1 by default", "")},
    {238, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "SSL-Server only: certificate for the api (PEM format)", "")},
    {239, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "SSL-Server only: RSA private for the certificate (PEM format)", "")},
    {240, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Delay background tasks to speedup system startup time", "")},
    {241, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Delay after Autostart", "")},
    {242, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Maximum cache size", "")},
    {243, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Total working set size", "")},
    {244, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Enable / Disable the Key Repository.", "")},
    {245, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Enable key repository", "")},
    {246, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Select event categories for which a notification will be displayed", "")},
    {247, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Notification center", "")},
    {248, SettingContext, ReportTimes, false,
     QT_TRANSLATE_NOOP3("CSetting", "\"Once a day\" notifications will be sent as a daily report between %1 and %2 (local time). If the application is not running at this time the daily report will be sent after starting the application on the next calendar day.", "")},
    {249, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "E-mail notifications", "")},
    {250, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "E-mail notifications will also be sent to all administrators in the Space", "SPACEFOLDER")},
    {251, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Admin e-mail notifications", "")},
    {252, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Select default mode to join a Space", "SPACEFOLDER")},
    {253, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Default Space join mode", "SPACEFOLDER")},
    {254, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Whether new Spaces should be accessible from the WebPortal by default", "SPACEFOLDER")},
    {255, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Default Space Web Access", "SPACEFOLDER")},
    {256, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Enable Write Protection in File System", "")},
    {257, SettingContext, NoArgument, false,
     QT_TRANSLATE_NOOP3("CSetting", "Soft-locked files will be marked as read-only in the file system", "")},
};

// Checks what findRow() takes for granted, that the IDs strictly rise. Being constexpr, it can be
// evaluated in the static_assert below it, so a misplaced row stops the build instead of making
// some lookups fail at run time.
constexpr bool rowsSortedByID()
{
    // Starts at the second row because each step looks back by one. Comparing neighbours is
    // enough: when each ID is greater than the one before it, the whole table is in order.
    for (size_t i = 1; i < std::size(kPhraseRows); ++i) {
        // The comparison is >= and not >, so a repeated ID is rejected as well as a falling one.
        // The neighbours 30 and 32 pass, since a gap does no harm; 32 followed by 31, or 30
        // followed by 30, makes the check fail. If a duplicate were let through, the search would
        // stop at the first of the two rows and the second could never be reached.
        if (kPhraseRows[i - 1].id >= kPhraseRows[i].id)
            return false;
    }
    return true;
}
// The lookup is a binary search.
static_assert(rowsSortedByID(), "phrase rows must be sorted by ID");

// Finds the row of an ID, or null when the ID has none. The pointer refers to the static table, so
// it stays valid while the program runs and nobody has to free it. The gaps rule out using the ID
// as an index; the binary search needs about eight comparisons for the roughly 250 rows.
const PhraseRow *findRow(quint32 id)
{
    // One past the last row. It closes the search range and is also what lower_bound gives back
    // when all IDs are smaller than the wanted one.
    const PhraseRow *end = std::end(kPhraseRows);
    // Gives the first row whose ID is not less than the wanted one, which need not be the wanted
    // row itself. The lambda compares a row directly with a number, so no dummy PhraseRow has to
    // be built as a search key. It must use the same rising order that rowsSortedByID() checks, or
    // the halving of the range goes the wrong way.
    const PhraseRow *row = std::lower_bound(
        std::begin(kPhraseRows), end, id,
        [](const PhraseRow &r, quint32 wanted) { return r.id < wanted; });
    // Both tests are needed, and in this order. For 300, which is above the last ID 257, row
    // equals end and must not be dereferenced. For 31 the search stops at row 32, whose ID
    // differs, so the result is null. For 46 the row found carries that very ID and is returned.
    return row != end && row->id == id ? row : nullptr;
}

// Gives the context in the form QCoreApplication::translate() takes. The names have to be spelled
// exactly like the first macro arguments in the table, because the extraction tool files the
// messages under those. The pointers refer to string literals, so they remain valid after the
// call.
const char *contextName(Context context)
{
    // The switch has no default label, which lets a compiler with switch warnings turned on point
    // out a value added to Context without a name here.
    switch (context) {
    case KernelContext:
        return "CKernelPhrase";
    case TransferContext:
        return "ATransfer";
    case SettingContext:
        return "CSetting";
    }
    // Reached only when the value is none of the three enumerators. Without a return on this path
    // the function would end without a value, which is undefined behaviour.
    return "";
}

} // namespace

// Ownership follows the QObject rule: an object created with a parent is deleted by that parent.
// Nothing is prepared here, because the phrase table is a compile-time constant and texts are
// looked up when they are asked for.
CKernelPhrase::CKernelPhrase(QObject *parent) : QObject(parent)
{
}

CKernelPhrase::~CKernelPhrase() = default;

// The overload the other two end in: it finds the row, looks its text up in the catalogue and then
// fills the markers. The lookup is repeated on each call, so the result follows the translators
// installed at that moment, while a string returned earlier keeps its language. The punctuation is
// left as the catalogue has it; a caller that wants the full stop settled has to use the CPhrase
// overload.
QString CKernelPhrase::translate(KMPhraseID id, QString argument, int count) const
{
    // Having no phrase is a regular case. It is answered before the search, so it takes a
    // different path from an ID the table does not know.
    if (id == KMPhraseIDNone)
        return QStringLiteral("");
    const PhraseRow *row = findRow(id);
    // An ID without a row, such as 31 or 300, gives a null QString. No assertion or log entry is
    // made here, so a row forgotten for a new ID is not reported. The test has to stand before the
    // lines below, which dereference row without asking again.
    if (!row)
        return QString();

    // Turns the table's mark for no comment into a null pointer, which is the default Qt's own
    // functions use for no disambiguation. Row 72 passes "OTHER" on and row 130 "SPACEFOLDER".
    // Reading the first character requires a non-null pointer, so a new row has to give a comment
    // string even when it has nothing to say.
    const char *disambiguation = *row->text.comment ? row->text.comment : nullptr;
    // -1 is Qt's value for a message without plural forms. Row 2 with a count of 3 is looked up
    // with n = 3, and the rules of the target language pick the form; row 46 gets -1 whatever
    // count the caller passed. If no translation is found, the same source text serves for all
    // counts.
    const int n = row->plural ? count : -1;
    // The lookup has to come before the markers are filled, because the source text with its
    // literal "%1" is the catalogue key; a text that already held a username would match nothing.
    // tr() brings the context of its class along, whereas the transfer and settings rows belong to
    // other contexts, which have to be named. Either way Qt returns the source text when no
    // installed translator has the message, so a missing translation still leaves something
    // readable.
    QString text = row->context == KernelContext
                       ? tr(row->text.source, disambiguation, n)
                       : QCoreApplication::translate(contextName(row->context), row->text.source,
                                                     disambiguation, n);
    // Works on the translated text. The markers are numbered, so a translation may move them or
    // change their order and still receive the right values.
    switch (row->argument) {
    case NoArgument:
        break;
    case OneArgument:
        // Replaces the lowest-numbered marker, here "%1", wherever it occurs in the text. Row 46
        // with the argument "guest" gives: User "guest" is unknown. An empty argument is inserted
        // like any other, so the quotes would then stand with nothing between them.
        text = text.arg(argument);
        break;
    case ReportTimes:
        // Each arg() call fills the lowest-numbered marker still present: the first sets "%1", the
        // start of the window, and the second "%2", its end, so swapping the calls would swap the
        // times. The second call scans the result of the first, which must therefore not contain a
        // marker of its own. If the two functions return 18:00 and 20:00, row 248 reads "between
        // 18:00 and 20:00". Both are asked on each call, so no time is stored in this code.
        text = text.arg(CNotificationManager::getMinEmailSendTimeString())
                   .arg(CNotificationManager::getMaxEmailSendTimeString());
        break;
    }
    return text;
}

// Translates a phrase and then settles its full stop. The table holds texts with and without one,
// and translators may differ too, so the ending is made uniform here according to the caller's
// noFullStop. ID, argument and count go to the three-argument overload; the rest works on its
// finished result.
QString CKernelPhrase::translate(const CPhrase &phrase) const
{
    // The markers are already filled when the ending is examined, so an argument at the end of the
    // text counts too. Row 138 with the argument "X7" ends in "X7" and is given a stop below; with
    // the argument "X7." it has one already and gets no second.
    QString text = translate(phrase.phraseID, phrase.argument, phrase.count);
    // The two branches are opposites: one takes away a stop that is there, the other adds one that
    // is missing. Row 53, "Password incorrect.", loses its stop with noFullStop and is unchanged
    // without it. Row 5, "Download Canceled", is unchanged with noFullStop and becomes "Download
    // Canceled." without it.
    if (phrase.noFullStop) {
        // The test keeps chop() from cutting off the last letter of a text that has no stop, such
        // as row 154, "Operation Timed Out".
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
    } else if (phrase.phraseID != KMPhraseIDNone && !text.endsWith(QLatin1Char('.'))) {
        // Not reached for KMPhraseIDNone, so having no phrase does not show up as a lone full
        // stop. Nor is it reached for a text that ends in a stop already, which covers the dots of
        // row 50, "Login in progress...".
        text += QLatin1Char('.');
    }
    return text;
}

// Takes the raw KMPhrase form, whose argument is a char pointer. It is converted to a CPhrase and
// handed to the overload above, so both forms follow the same rules for markers, plural and full
// stop, and a change to those rules is made in one place.
QString CKernelPhrase::translate(const KMPhrase &phrase) const
{
    // A null argument becomes a null QString. Any other must be UTF-8 and end in a zero byte,
    // since no length is given; bytes in another encoding would come out garbled beyond ASCII.
    // fromUtf8() decodes into storage of its own, so the caller's buffer is not needed once this
    // statement has run.
    CPhrase decoded(phrase.phraseID,
                    phrase.argument ? QString::fromUtf8(phrase.argument) : QString());
    // The constructor was given only the ID and the argument, so the remaining fields are copied
    // one by one. Without the count, rows 2 and 3 would be worded for whatever number a new
    // CPhrase holds and not for the caller's.
    decoded.count = phrase.count;
    // Carries over the caller's choice about the ending, which the CPhrase overload reads. A field
    // added to KMPhrase that is meant to influence the text needs a line like this as well, since
    // nothing else transfers it.
    decoded.noFullStop = phrase.noFullStop;
    // The type of decoded selects the CPhrase overload, so this is not a recursion. Calling the
    // three-argument overload here instead would skip the handling of the full stop.
    return translate(decoded);
}
