// The table of JSON functions: name, attributes, kind and member function,
// built once per process. A handler wraps only the entry its request names.

#include "api/JsonApi.h"

#include <type_traits>

#include <QHash>

namespace {

// One row of the table. A request is served either through make, which fills the CApiFunc of a
// handler with a continuation, or through direct, a plain member pointer that the caller invokes
// itself. Rows whose member returns QVariant have both, so makeFunction can serve them as well;
// for the other return types direct stays null and make is the one way in.
struct JsonApiTableEntry
{
    // The final flags, after jsonApiEntry has added FA_Session to a row that isn't public.
    // makeFunction, directFunction and functionAttributes hand them out unchanged; nothing in this
    // table enforces them.
    CJsonApi::FunctionAttributes attributes;
    // Type-erased because the members have different return types, and with them different pointer
    // types. The lambda behind it remembers the typed pointer, so all rows fit one value type of
    // the hash.
    std::function<void(CJsonApi *, CJsonApi::CApiFunc *)> make;
    // Set for a member that answers at once with its value.
    CJsonApi::DirectFunction direct = nullptr;
};

// The kind of an entry follows from its member function: a value, a
// continuation of one, or raw bytes.
template<class R>
JsonApiTableEntry jsonApiEntry(CJsonApi::FunctionAttributes attributes, R (CJsonApi::*function)())
{
    // Only an explicitly public row goes without a session.
    if (!attributes.testFlag(CJsonApi::FA_Public))
        attributes |= CJsonApi::FA_Session;
    // The lambda holds just the member pointer; the object comes in with each call, so one row
    // serves any number of handlers. It sets exactly one of the two slots: raw for QByteArray or
    // Cont<QByteArray>, result for anything else. The choice is made at compile time because each
    // branch names a different wrap, and the one that doesn't fit R must not be instantiated.
    // direct isn't named in the braces and so starts as null.
    JsonApiTableEntry entry {attributes, [function](CJsonApi *api, CJsonApi::CApiFunc *out) {
                if constexpr (std::is_same<R, QByteArray>::value || std::is_same<R, Cont<QByteArray>>::value)
                    out->raw.reset(wrap<QByteArray, CJsonApi>(api, function));
                else
                    out->result.reset(wrap<QVariant, CJsonApi>(api, function));
            }};
    // The test has to be at compile time too: for any other R the assignment would mix unrelated
    // member pointer types and not compile. For example, getSpaceIds returns QVariant and gets a
    // direct pointer, while getSpaces returns Cont<QVariant> and keeps null, since its answer may
    // come later.
    if constexpr (std::is_same<R, QVariant>::value)
        entry.direct = function;
    return entry;
}

using JsonApiTable = QHash<QString, JsonApiTableEntry>;

// Functions that change state are POST-only, so that a plain link or an
// embedded image cannot trigger them.
const JsonApiTable &jsonApiTable()
{
    using J = CJsonApi;
    using A = CJsonApi::FunctionAttributes;
    // The public rows: the login, the app registration, the inbox visitor's
    // functions and "about". Every other row needs a session.
    const A none(J::FA_Public);
    // FA_Public keeps jsonApiEntry from adding FA_Session. The login rows depend on that, as their
    // caller has no session yet.
    const A post = J::FA_PostOnly | J::FA_Public;
    // Naming FA_Session here changes nothing in the result, since jsonApiEntry would add it to a
    // row without FA_Public anyway. It makes the demand visible in the table.
    const A session(J::FA_Session);
    const A postSession = J::FA_PostOnly | J::FA_Session;
    // For rows that read but are closed to the web API, such as getSpaceList, which answers with
    // folder paths of this device.
    const A sessionNoWeb = J::FA_Session | J::FA_NoWebApi;
    const A postSessionNoWeb = J::FA_PostOnly | J::FA_Session | J::FA_NoWebApi;
    // Adds one flag to the set above for the three functions that change the proxy or its
    // credentials. Since FA_Public is absent, these rows still carry FA_Session; what
    // FA_FirstStartLocal grants on top is up to the reader of the flags.
    const A postSessionNoWebFirstStart = postSessionNoWeb | J::FA_FirstStartLocal;
    // An inbox row is public as far as the session rule goes, so FA_Session isn't added to it.
    // FA_InboxUser is what sets it apart from rows like "about", so whoever checks the flags has
    // to look at both.
    const A inbox = J::FA_InboxUser | J::FA_Public;
    const A postInbox = J::FA_PostOnly | J::FA_InboxUser | J::FA_Public;
    // No session flag is written here, yet these rows end up with one: jsonApiEntry finds no
    // FA_Public and turns FA_PostOnly | FA_LocalOnly into FA_PostOnly | FA_LocalOnly | FA_Session.
    const A postLocal = J::FA_PostOnly | J::FA_LocalOnly;
    // Filled on the first call, under the language's guarantee that a local static is initialised
    // once even if threads race for it. The key is the name clients send and is matched exactly,
    // with case; it may differ from the member, as in getSpace and getSpace_. A name listed twice
    // would compile, and the later row would replace the earlier one. An overloaded member needs a
    // cast to pick one overload, as addComment shows, because R can't be deduced otherwise.
    static const JsonApiTable table = {
        {QStringLiteral("about"), jsonApiEntry(none, &J::about)},
        {QStringLiteral("getLoginInformation"), jsonApiEntry(none, &J::getLoginInformation)},
        {QStringLiteral("requestActivationEmail"), jsonApiEntry(post, &J::requestActivationEmail)},
        {QStringLiteral("login"), jsonApiEntry(post, &J::login)},
        {QStringLiteral("registerApp"), jsonApiEntry(post, &J::registerApp)},
        {QStringLiteral("deregisterApp"), jsonApiEntry(post, &J::deregisterApp)},
        {QStringLiteral("verifyAppRegisteration"), jsonApiEntry(post, &J::verifyAppRegisteration)},
        {QStringLiteral("tempPasswordLogin"), jsonApiEntry(post, &J::tempPasswordLogin)},
        {QStringLiteral("requestResetPassword"), jsonApiEntry(post, &J::requestResetPassword)},
        {QStringLiteral("performExternalAuthentication"),
            jsonApiEntry(post, &J::performExternalAuthentication)},
        {QStringLiteral("getServer"), jsonApiEntry(session, &J::getServer_)},
        {QStringLiteral("getSpace"), jsonApiEntry(session, &J::getSpace_)},
        {QStringLiteral("setProfilePicture"), jsonApiEntry(postSession, &J::setProfilePicture)},
        {QStringLiteral("getComments"), jsonApiEntry(session, &J::getComments)},
        {QStringLiteral("getSpaceComments"), jsonApiEntry(session, &J::getSpaceComments)},
        {QStringLiteral("getActivities"), jsonApiEntry(session, &J::getActivities)},
        {QStringLiteral("getActivityDetails"), jsonApiEntry(session, &J::getActivityDetails)},
        {QStringLiteral("getActivityMetas"), jsonApiEntry(session, &J::getActivityMetas)},
        {QStringLiteral("getAddressbook"), jsonApiEntry(session, &J::getAddressbook)},
        {QStringLiteral("getAddressbookIds"), jsonApiEntry(session, &J::getAddressbookIds)},
        {QStringLiteral("getFile"), jsonApiEntry(session, &J::getFile)},
        {QStringLiteral("getFiles"), jsonApiEntry(session, &J::getFiles)},
        {QStringLiteral("getFolderContent"), jsonApiEntry(session, &J::getFolderContent)},
        {QStringLiteral("getFolderInfo"), jsonApiEntry(session, &J::getFolderInfo)},
        {QStringLiteral("getFullAddressbook"), jsonApiEntry(session, &J::getFullAddressbook)},
        {QStringLiteral("getFullFolderContent"), jsonApiEntry(session, &J::getFullFolderContent)},
        {QStringLiteral("getMember"), jsonApiEntry(session, &J::getMember)},
        {QStringLiteral("getServerIds"), jsonApiEntry(session, &J::getServerIds)},
        {QStringLiteral("getServers"), jsonApiEntry(session, &J::getServers)},
        {QStringLiteral("getSettings"), jsonApiEntry(session, &J::getSettings)},
        {QStringLiteral("getSpaceIds"), jsonApiEntry(session, &J::getSpaceIds)},
        {QStringLiteral("findFiles"), jsonApiEntry(session, &J::findFiles)},
        {QStringLiteral("getSpaceStatistics"), jsonApiEntry(session, &J::getSpaceStatistics)},
        {QStringLiteral("getSpacePermissionLevels"),
            jsonApiEntry(session, &J::getSpacePermissionLevels)},
        {QStringLiteral("getVersion"), jsonApiEntry(session, &J::getVersion)},
        {QStringLiteral("getVersions"), jsonApiEntry(session, &J::getVersions)},
        {QStringLiteral("getSetting"), jsonApiEntry(session, &J::getSetting)},
        {QStringLiteral("getSpaceSettings"), jsonApiEntry(session, &J::getSpaceSettings)},
        {QStringLiteral("getInbox"), jsonApiEntry(session, &J::getInbox)},
        {QStringLiteral("getSnapshots"), jsonApiEntry(session, &J::getSnapshots)},
        {QStringLiteral("getReadConfirmations"), jsonApiEntry(session, &J::getReadConfirmations)},
        {QStringLiteral("findUser"), jsonApiEntry(session, &J::findUser)},
        {QStringLiteral("importLocalFile"), jsonApiEntry(postSession, &J::importLocalFile)},
        {QStringLiteral("getSpaceMemberIds"), jsonApiEntry(session, &J::getSpaceMemberIds)},
        {QStringLiteral("getSpaceMembers"), jsonApiEntry(session, &J::getSpaceMembers)},
        {QStringLiteral("getSpaces"), jsonApiEntry(session, &J::getSpaces)},
        {QStringLiteral("getProfilePicture"), jsonApiEntry(session, &J::getProfilePicture)},
        {QStringLiteral("deleteServer"), jsonApiEntry(postSession, &J::deleteServer)},
        {QStringLiteral("createSpace"), jsonApiEntry(postSession, &J::createSpace)},
        {QStringLiteral("deleteSpace"), jsonApiEntry(postSession, &J::deleteSpace)},
        {QStringLiteral("kickMember"), jsonApiEntry(postSession, &J::kickMember)},
        {QStringLiteral("setMemberPermissionLevel"),
            jsonApiEntry(postSession, &J::setMemberPermissionLevel)},
        {QStringLiteral("clearProfilePicture"), jsonApiEntry(postSession, &J::clearProfilePicture)},
        {QStringLiteral("setProfileInfo"), jsonApiEntry(postSession, &J::setProfileInfo)},
        {QStringLiteral("setLastViewTime"), jsonApiEntry(postSession, &J::setLastViewTime)},
        {QStringLiteral("setAccountEmail"), jsonApiEntry(postSession, &J::setAccountEmail)},
        {QStringLiteral("setSetting"), jsonApiEntry(postSession, &J::setSetting)},
        {QStringLiteral("setFeatureChoice"), jsonApiEntry(postSession, &J::setFeatureChoice)},
        {QStringLiteral("unsetFeatureChoice"), jsonApiEntry(postSession, &J::unsetFeatureChoice)},
        {QStringLiteral("setSpaceSetting"), jsonApiEntry(postSession, &J::setSpaceSetting)},
        {QStringLiteral("setSpaceSyncEnabled"), jsonApiEntry(postSession, &J::setSpaceSyncEnabled)},
        {QStringLiteral("logout"), jsonApiEntry(postSession, &J::logout)},
        {QStringLiteral("importSpaceKeys"), jsonApiEntry(postSession, &J::importSpaceKeys)},
        {QStringLiteral("createSnapshot"), jsonApiEntry(postSession, &J::createSnapshot)},
        {QStringLiteral("commitCurrentSnapshot"),
            jsonApiEntry(postSession, &J::commitCurrentSnapshot)},
        {QStringLiteral("deleteSnapshot"), jsonApiEntry(postSession, &J::deleteSnapshot)},
        {QStringLiteral("sendReadConfirmation"),
            jsonApiEntry(postSession, &J::sendReadConfirmation)},
        {QStringLiteral("exportRecoveryData"), jsonApiEntry(postSession, &J::exportRecoveryData)},
        {QStringLiteral("addServer"), jsonApiEntry(postSession, &J::addServer)},
        {QStringLiteral("editServer"), jsonApiEntry(postSession, &J::editServer)},
        {QStringLiteral("createFolder"), jsonApiEntry(postSession, &J::createFolder)},
        {QStringLiteral("deleteFileFromTrash"), jsonApiEntry(postSession, &J::deleteFileFromTrash)},
        {QStringLiteral("emptyTrash"), jsonApiEntry(postSession, &J::emptyTrash)},
        {QStringLiteral("inviteMember"), jsonApiEntry(postSession, &J::inviteMember)},
        {QStringLiteral("joinSpace"), jsonApiEntry(postSession, &J::joinSpace)},
        {QStringLiteral("moveFile"), jsonApiEntry(postSession, &J::moveFile)},
        {QStringLiteral("publishFile"), jsonApiEntry(postSession, &J::publishFile)},
        {QStringLiteral("setTrashed"), jsonApiEntry(postSession, &J::setTrashed)},
        {QStringLiteral("unpublishFile"), jsonApiEntry(postSession, &J::unpublishFile)},
        {QStringLiteral("setRetentionStartTime"),
            jsonApiEntry(postSession, &J::setRetentionStartTime)},
        {QStringLiteral("setAutoDelete"), jsonApiEntry(postSession, &J::setAutoDelete)},
        {QStringLiteral("lockFile"), jsonApiEntry(postSession, &J::lockFile)},
        {QStringLiteral("unlockFile"), jsonApiEntry(postSession, &J::unlockFile)},
        {QStringLiteral("addComment"),
            jsonApiEntry(postSession, static_cast<Cont<QVariant> (J::*)()>(&J::addComment))},
        {QStringLiteral("addSpaceComment"), jsonApiEntry(postSession, &J::addSpaceComment)},
        {QStringLiteral("removeComment"), jsonApiEntry(postSession, &J::removeComment)},
        {QStringLiteral("deleteVersion"), jsonApiEntry(postSession, &J::deleteVersion)},
        {QStringLiteral("setCurrentVersion"), jsonApiEntry(postSession, &J::setCurrentVersion)},
        {QStringLiteral("resolveVersionConflict"),
            jsonApiEntry(postSession, &J::resolveVersionConflict)},
        {QStringLiteral("createInbox"), jsonApiEntry(postSession, &J::createInbox)},
        {QStringLiteral("updateInbox"), jsonApiEntry(postSession, &J::updateInbox)},
        {QStringLiteral("deleteInbox"), jsonApiEntry(postSession, &J::deleteInbox)},
        {QStringLiteral("sendSupportRequest"), jsonApiEntry(postSession, &J::sendSupportRequest)},
        {QStringLiteral("setProxyCredentials"), jsonApiEntry(postSessionNoWebFirstStart, &J::setProxyCredentials)},
        {QStringLiteral("cancelProxyAuthentication"),
            jsonApiEntry(postSessionNoWebFirstStart, &J::cancelProxyAuthentication)},
        {QStringLiteral("setProxySettings"), jsonApiEntry(postSessionNoWebFirstStart, &J::setProxySettings)},
        {QStringLiteral("contextMenuAction"),
            jsonApiEntry(postSessionNoWeb, &J::contextMenuAction)},
        {QStringLiteral("contextMenuItems"), jsonApiEntry(sessionNoWeb, &J::contextMenuItems)},
        {QStringLiteral("getFolderContentState"),
            jsonApiEntry(sessionNoWeb, &J::getFolderContentState)},
        {QStringLiteral("getFileOverlay"), jsonApiEntry(sessionNoWeb, &J::getFileOverlay)},
        {QStringLiteral("fuseFileSystemAction"),
            jsonApiEntry(sessionNoWeb, &J::fuseFileSystemAction)},
        {QStringLiteral("fuseFileSystemLoad"), jsonApiEntry(sessionNoWeb, &J::fuseFileSystemLoad)},
        {QStringLiteral("fuseFileSystemStat"), jsonApiEntry(sessionNoWeb, &J::fuseFileSystemStat)},
        {QStringLiteral("getOverlayHoverText"),
            jsonApiEntry(sessionNoWeb, &J::getOverlayHoverText)},
        {QStringLiteral("getServerInfo"), jsonApiEntry(sessionNoWeb, &J::getServerInfo)},
        {QStringLiteral("getSpaceList"), jsonApiEntry(sessionNoWeb, &J::getSpaceList)},
        {QStringLiteral("getFilesWithUnconfirmedVersionsOrDelayedUploads"),
            jsonApiEntry(sessionNoWeb, &J::getFilesWithUnconfirmedVersionsOrDelayedUploads)},
        {QStringLiteral("getProxySettings"), jsonApiEntry(sessionNoWeb, &J::getProxySettings)},
        {QStringLiteral("addAddressbook"), jsonApiEntry(postSessionNoWeb, &J::addAddressbook)},
        {QStringLiteral("removeLocallyFile"),
            jsonApiEntry(postSessionNoWeb, &J::removeLocallyFile)},
        {QStringLiteral("restoreLocallyFile"),
            jsonApiEntry(postSessionNoWeb, &J::restoreLocallyFile)},
        {QStringLiteral("setSpacePath"), jsonApiEntry(postSessionNoWeb, &J::setSpacePath)},
        {QStringLiteral("quitApplication"), jsonApiEntry(postSessionNoWeb, &J::quitApplication)},
        {QStringLiteral("createBackup"), jsonApiEntry(postSessionNoWeb, &J::createBackup)},
        {QStringLiteral("setLocalEncryptionEnabled"),
            jsonApiEntry(postSessionNoWeb, &J::setLocalEncryptionEnabled)},
        {QStringLiteral("loginToInbox"), jsonApiEntry(postInbox, &J::loginToInbox)},
        {QStringLiteral("getInboxInfo"), jsonApiEntry(inbox, &J::getInboxInfo)},
        {QStringLiteral("setInboxComment"), jsonApiEntry(postInbox, &J::setInboxComment)},
        {QStringLiteral("openLocalFile"), jsonApiEntry(postLocal, &J::openLocalFile)},
        {QStringLiteral("showInFileSystem"), jsonApiEntry(postLocal, &J::showInFileSystem)},
    };
    // The reference stays valid until the process ends, and the table is const, so callers may
    // keep iterators and pointers into it.
    return table;
}

struct JsonApiTestEntry
{
    // Taken exactly as given. These entries don't pass through jsonApiEntry, so FA_Session isn't
    // added when FA_Public is missing; a test that wants the session check has to name the flag.
    CJsonApi::FunctionAttributes attributes;
    // Called with the handler's object; it has to return a continuation, which makeFunction runs.
    CJsonApi::TestFunction function;
};

// Main thread only, like the handlers.
QMap<QString, JsonApiTestEntry> &jsonApiTestEntries()
{
    // Shared by the whole process and empty until a test adds something. An entry outlives the
    // test that set it unless removeFunctionForTesting is called.
    static QMap<QString, JsonApiTestEntry> entries;
    return entries;
}

} // namespace

// Looks a name up and fills in the attributes and the continuation to run. Test entries come
// first, so a test can replace a real function or add a new name. An unknown name gives false and
// leaves *function untouched, so the caller must check the return value before using it.
bool CJsonApi::makeFunction(const QString &name, CApiFunc *function)
{
    const auto test = jsonApiTestEntries().constFind(name);
    if (test != jsonApiTestEntries().constEnd()) {
        // A copy, because the continuation below may run after the entry has been replaced or
        // removed, when a reference into the map would dangle.
        const TestFunction call = test.value().function;
        function->attributes = test.value().attributes;
        // The test's function is called when the continuation is run, not here, so building the
        // entry has no side effects of the test's own. Its outcome goes to result; a test entry
        // can't answer with raw bytes.
        function->result.reset(Cont<QVariant>(this,
            [this, call](Cont<QVariant>::Callback callback) { call(this).runCont1(callback); }));
        return true;
    }
    const JsonApiTable &table = jsonApiTable();
    const auto found = table.constFind(name);
    if (found == table.constEnd())
        return false;
    function->attributes = found.value().attributes;
    // Sets raw or result, depending on the return type the row was built from.
    found.value().make(this, function);
    return true;
}

// The short way for functions that answer at once: the caller gets the member pointer and needs no
// continuation. Null doesn't mean that the name is unknown. It also covers members that answer
// with a continuation or bytes, and names taken by a test; for those makeFunction has to be asked.
// *attributes is written only along with a non-null result.
CJsonApi::DirectFunction CJsonApi::directFunction(const QString &name, FunctionAttributes *attributes)
{
    // Must come before the table. Otherwise a test that replaces, say, getSpaceIds would be
    // bypassed here and the real member would answer.
    if (jsonApiTestEntries().contains(name))
        return nullptr;
    const JsonApiTable &table = jsonApiTable();
    const auto found = table.constFind(name);
    if (found == table.constEnd() || !found.value().direct)
        return nullptr;
    *attributes = found.value().attributes;
    // A pointer to member, not bound to an object: the caller has to supply the CJsonApi it runs
    // on.
    return found.value().direct;
}

// A merged copy of the flags by name, with the same precedence as makeFunction. Later changes to
// the test entries don't show in it.
QMap<QString, CJsonApi::FunctionAttributes> CJsonApi::functionAttributes()
{
    QMap<QString, FunctionAttributes> attributes;
    const JsonApiTable &table = jsonApiTable();
    // The hash has no fixed order; inserting into the QMap sorts the result by name.
    for (auto it = table.constBegin(); it != table.constEnd(); ++it)
        attributes.insert(it.key(), it.value().attributes);
    const QMap<QString, JsonApiTestEntry> &tests = jsonApiTestEntries();
    // Runs after the table on purpose: insert overwrites an existing key, so a name in both places
    // ends with the test's flags. In the other order the list would disagree with what
    // makeFunction hands out.
    for (auto it = tests.constBegin(); it != tests.constEnd(); ++it)
        attributes.insert(it.key(), it.value().attributes);
    return attributes;
}

void CJsonApi::setFunctionForTesting(
    const QString &name, FunctionAttributes attributes, TestFunction function)
{
    // Setting the same name again replaces the earlier entry. Handlers already filled by
    // makeFunction keep the function they copied.
    jsonApiTestEntries().insert(name, {attributes, function});
}

void CJsonApi::removeFunctionForTesting(const QString &name)
{
    // If the name is also in the table, the real function is reachable again from the next lookup
    // on. Removing a name that was never set does nothing.
    jsonApiTestEntries().remove(name);
}
