#pragma once

// CJsonApi: answers one request for a JSON function of the local HTTP API,
// under the root "/api/", "/web/" or "/" (the login paths). The router
// (CHttpApi) creates one per request on the main thread and keeps no pointer
// to it; the constructor does the whole job and the object deletes itself
// when the reply is done (CHttpResponse).
//
//   URL path - root = name --> table entry --> checkFunction (method, session,
//   API type, inbox user, local) --> [POST/PUT: body read, at most 4 MiB]
//   --> the function (a continuation made by wrap) --> JSON reply or raw bytes
//
// The table (name -> attributes, kind and member function) is built once per
// process; a request wraps only the entry it names, so no function runs
// before its checks have passed. Functions read their arguments through the
// parameter getters below, which take them from the JSON body, a form body or
// the URL query (a request fills at most one of these).

#include <functional>

#include <QByteArray>
#include <QDateTime>
#include <QFlags>
#include <QMap>
#include <QPair>
#include <QSharedPointer>
#include <QString>
#include <QUrlQuery>
#include <QVariant>
#include <QVariantMap>

#include "RegServerCom/RegLogin.h"
#include "RegServerCom/RegServer.h"
#include "api/ApiResponse.h"
#include "core/SpaceRef.h"
#include "db/DBFile.h"
#include "db/DBVersion.h"
#include "db/RightMap.h"
#include "db/TransferUrl.h"
#include "kernel/DontShowAgainAlerts.h"
#include "kernel/Phrase.h"
#include "kernel/Setting.h"
#include "misc/Optional.h"
#include "misc/RegResult.h"
#include "misc/SpacePathKey.h"

class CDBInbox;
class CDBQuery;
class CInviteMember;
class CInviteeEmailLookup;
class CServerTest;
class CSpace;
class CSpaceUser;
class CUserAddress;

class CJsonApi : public CApiResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(CJsonApi)

public:
    enum FunctionAttribute : quint32 {
        FA_None = 0,
        FA_PostOnly = 1, // the method must be POST
        FA_Session = 2, // a valid web session or Basic authorization
        FA_NoWebApi = 4, // hidden on the web API (API type 1)
        FA_InboxUser = 8, // only while the local user is an inbox user
        FA_LocalOnly = 22, // session, no web API and a request from this machine
        // Needs no session. The table adds FA_Session to every row without
        // it, so that a forgotten attribute closes a function, never opens it.
        FA_Public = 32,
        // With FA_Session: also without a session while no login exists yet,
        // for a request of this machine's own user. A proxy may be needed to
        // reach the registration server before the first login.
        FA_FirstStartLocal = 64,
    };
    Q_DECLARE_FLAGS(FunctionAttributes, FunctionAttribute)

    enum ApiType : qint32 {
        AT_Local = 0,
        AT_Web = 1,
    };

    // One table entry: exactly one of the continuations is set.
    struct CApiFunc
    {
        FunctionAttributes attributes;
        COptional<Cont<QVariant>> result;
        COptional<Cont<QByteArray>> raw;
    };

    // The entries the desktop shell extension shows in the file manager's
    // context menu (CShellMenuItem holds their texts and submenus).
    enum ContextMenuAction : quint32 {
        CreateSpace = 0,
        ConvertToSpace = 1,
        InviteMember = 2,
        ShowFileInfo = 3,
        ShowSpaceInfo = 4,
        ShowFileVersions = 5,
        ShowFileActivities = 6,
        ShowFileComments = 7,
        PublishFile = 8,
        UnpublishCurrentVersion = 9,
        UnpublishAllVersions = 10,
        CopyPublicUrl = 11,
        EmailPublicUrl = 12,
        ShowActivities = 13,
        ShowSpaceActivities = 14,
        ShowInvitations = 15,
        ShowSpaceTrash = 16,
        CommitLocalChanges = 17,
        LockFile = 18,
        DownloadCurrentVersion = 19,
        RemoveLocally = 20,
        UnlockFile = 21,
        CreateInbox = 22,
        UpdateInbox = 23,
        CopyInboxUrl = 24,
        EmailInboxUrl = 25,
        ConfirmRead = 26,
    };

    // Body bytes a JSON function accepts.
    static constexpr qint64 MaxBodySize = 4 * 1024 * 1024;
    // Body bytes a function without a session accepts: nobody unknown may
    // make the agent buffer more.
    static constexpr qint64 MaxPublicBodySize = 64 * 1024;

    CJsonApi(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response,
        const QString &apiRoot, CHttpApi *api, ApiType type, bool shellExtension);
    ~CJsonApi() override;

    void execute(QMap<QString, CApiFunc> functions);
    Cont<Unit> executeFunction(QMap<QString, CApiFunc> functions);
    // Delivers when every check passes; otherwise writes the error reply.
    Cont<Unit> checkFunction(FunctionAttributes attributes);

    QString root() const { return m_ApiRoot; }
    ApiType apiType() const { return m_ApiType; }
    // The function name the request URL names.
    QString functionName() const;
    // The function name of a URL under `apiRoot` ("/api/", "/web/", "/"),
    // as the handler dispatches on it: from the fully decoded path, so that
    // the router's checks see what the handler will run.
    static QString functionNameOf(const QUrl &url, const QString &apiRoot);

    // The table entry of `name` for this handler; false when there is none.
    bool makeFunction(const QString &name, CApiFunc *function);
    // A member that answers at once with its value.
    using DirectFunction = QVariant (CJsonApi::*)();
    // The member of `name` when its table row answers at once (no
    // continuation, no raw bytes, no test entry over it), with the row's
    // attributes; else nullptr.
    static DirectFunction directFunction(const QString &name, FunctionAttributes *attributes);
    // The names and attributes of the process-wide table (with test entries).
    static QMap<QString, FunctionAttributes> functionAttributes();

    // Test entries, answered like table entries; an entry of the same name
    // is hidden while the test entry exists.
    using TestFunction = std::function<Cont<QVariant>(CJsonApi *)>;
    static void setFunctionForTesting(
        const QString &name, FunctionAttributes attributes, TestFunction function);
    static void removeFunctionForTesting(const QString &name);

    // ---- Request parameters (JsonApi_Parameters.cpp) -----------------------
    COptional<bool> getBoolParameter(const QString &name) const;
    COptional<QString> getStringParameter(const QString &name) const;
    COptional<QDateTime> getDateTimeParameter(const QString &name) const;
    // The typed getters. Source: a body map with entries is the only one
    // (even when it lacks the key); only without one the query, its value
    // pretty-decoded (a plus sign stays a plus sign). A value QVariant can
    // convert to T is set, also when the conversion fails (then T()); a
    // number outside T's range is such a failure, never a wrapped value.
    // Dates are ISO 8601 texts; an alert type converts like its meta type.
    // Instances: bool, QString (the getters above), int, unsigned int,
    // qint64, quint64, QDateTime, CDontShowAgainAlerts::AlertType.
    template<class T>
    COptional<T> getParameter(const QString &name) const;
    // A list: from the body only a JSON array, from the query the value
    // split at "," (empty parts dropped, nothing trimmed). An element that
    // does not convert (a nested array or object) leaves the whole list
    // unset. Instances: QString, unsigned int.
    template<class T>
    COptional<QList<T>> getListParameter(const QString &name) const;

    CSpacePathKey getFileKeyParameter(bool native) const;
    // A parameter that is present but cannot be read as what it must be:
    // a non-empty text that is no ISO 8601 date and time, or a value that
    // is no integer (the getters above would hand on an invalid date or 0).
    // A function that changes state refuses such a value rather than take
    // it as "no expiry" or 0.
    bool isUnreadableDateParameter(const QString &name) const;
    bool isUnreadableNumberParameter(const QString &name) const;
    // A number parameter that a field of the range [lowest, highest] cannot
    // hold: unreadable, or beyond the range (the getters would hand on 0 for
    // it). Null reads as not given and an empty text as 0: neither is
    // refused. A fraction counts as rounded, as the getters round it.
    bool isUnfitNumberParameter(const QString &name, qint64 lowest, quint64 highest) const;
    // Error 21 "Invalid Parameter: '%1' = %2" with the name and its text.
    QVariantMap invalidParameterError(const QString &name);

    // The same readings on given sources, for callers without a request.
    // A body starting with "{" or "[" is JSON, anything else form pairs;
    // false for JSON that does not parse (the sources then stay empty).
    static bool readBodyParameters(const QByteArray &body, QUrlQuery *query, QVariant *json);
    static COptional<bool> boolParameter(
        const QUrlQuery &query, const QVariant &json, const QString &name);
    static COptional<QString> stringParameter(
        const QUrlQuery &query, const QVariant &json, const QString &name);
    static COptional<QDateTime> dateTimeParameter(
        const QUrlQuery &query, const QVariant &json, const QString &name);
    static CSpacePathKey fileKeyParameter(
        const QUrlQuery &query, const QVariant &json, bool native);
    // The typed getters on given sources (instances in JsonApi_Parameters.cpp:
    // int, unsigned int, qint64, quint64, QDateTime, QString).
    template<class T>
    static COptional<T> typedParameter(
        const QUrlQuery &query, const QVariant &json, const QString &name);

    // Lookups: the found object goes to the next step, a failure gives the
    // error object (value forms) or writes it and ends the chain (Cont forms).
    bool checkFileKey(CSpacePathKey key);
    QVariant checkFileKey(CSpacePathKey key, std::function<QVariant(CSpacePathKey)> f);
    QVariant withFileKey(std::function<QVariant(CSpacePathKey)> f, bool native);
    Cont<CSpacePathKey> withFileKeyCont();
    QVariant getSpaceNoLockByID(
        unsigned int id, std::function<QVariant(const QSharedPointer<CSpace> &)> f);
    Cont<QSharedPointer<CSpace>> getSpaceNoLockByIDCont(unsigned int id);
    QVariant getFileByID(unsigned int id, std::function<QVariant(const CDBFile &)> f);
    Cont<CDBFile> getFileByIDCont(COptional<unsigned int> id);
    Cont<CDBVersion> getVersionByVersionId();
    QVariantMap regResultToVariant(
        CRegResult::Code code, CPhrase message, CApiResponse::ApiError error);
    // "busy, try again": another exchange holds the registration's turn.
    static QString registrationBusyText();
    // "busy, try again": the request waited past the bound of its Host
    // Server's line (core/HostWork.h).
    static QString hostLineBusyText();
    // The `overdue` step of a request in a host line: error 60 with
    // hostLineBusyText(), written while this handler lives.
    std::function<void()> hostLineOverdue();
    // A function that needs the registration server: `work` runs on the
    // exchange thread once this request holds the agent's one registration
    // turn (CRegExchangeTurn); the main thread goes on meanwhile. It must not
    // touch the request nor objects of the main thread: it reads what it
    // needs before and returns the step that answers. That step runs on the
    // main thread, with the handler, or with null when the client left
    // meanwhile: it records what must be recorded anyway (the back-off) and
    // answers only with a handler. A request that waits past the turn's
    // bound is answered "busy" (error 60). `changesPassword`: the exchange
    // may change the password stored here (a login decided on this device
    // waits behind it).
    using RegistrationAnswer = std::function<QVariant(CJsonApi *)>;
    using RegistrationWork = std::function<RegistrationAnswer()>;
    Cont<QVariant> withRegistrationTurn(RegistrationWork work, bool changesPassword = false);
    // The one user name registered under the e-mail address `name`, for
    // registerApp; empty otherwise (several: `phrase` asks to select one).
    QString findAltName(QString name, CPhrase &phrase);
    // The version "versionId" names, at once: the value form never waits.
    QVariant getVersionByVersionId(std::function<QVariant(const CDBVersion &)> f);

    // ---- Views that depend on the handler (JsonApi_Views.cpp) --------------
    // The web file object, plus "isOfflineAvailable", "isInFileSystem" and
    // "hasInvalidPathOrName" unless this is the web API.
    QVariant fileToVariant(const CDBFile &file);
    // The Space object (local keys unless web API), or for an ID with the
    // top bit set the received invitation's object; else the error object.
    QVariant spaceToVariant(unsigned int id);
    // Schedules the entry's check for remote updates.
    QVariantMap addressToVariant(const CUserAddress &address);
    QVariantMap rightFlagsToVariant(QFlags<CRightMap::ERightFlag> flags);
    // `ignored` is not used by the view.
    QVariantMap commentToVariant(const QString &text, unsigned int commentID, unsigned int ignored,
        unsigned int spaceID, unsigned int creatorDeviceID, unsigned int deleterID, QDateTime created);
    // A tbl_comment row (ID, SpaceID, CreatorID, DeleterID, Comment, CreateTime).
    QVariantMap commentToVariant(const CDBQuery &row);
    QVariantMap readConfirmationToVariant(const CDBQuery &row, const QSharedPointer<CSpace> &space);
    static QVariant webAccessToVariant(CSpaceEnums::WebAccess access);
    // The "icon" text of an address-book symbol; invalid for an unknown one.
    static QVariant addressIconToVariant(int icon);

    // ---- Steps of the file functions (JsonApi_FileSteps.cpp) ---------------
    // {"result": true, "file": the API file object}
    QVariant fileResult(const CDBFile &file);
    // The success object once the events' group has been processed (also
    // the step after moving a file and after removing a comment).
    Cont<QVariant> successAfter(Cont<QByteArray> processed);
    Cont<QVariant> createFolderStep(CSpacePathKey key);
    // The one entry at the key goes on to moveFileImpl.
    Cont<QVariant> moveFileByPathStep(CSpacePathKey key);
    Cont<QVariant> setTrashedStep(CDBFile file);
    Cont<QVariant> deleteFileFromTrashStep(CDBFile file);
    Cont<QVariant> emptyTrashStep(QSharedPointer<CSpace> space);
    // After the publish events: the file result with "publicUrl".
    Cont<QVariant> publishedStep(unsigned int fileID, QString publicUrl);
    Cont<QVariant> publishQueuedStep(CGenerateEvent &generator, unsigned int fileID, const QString &publicUrl);
    Cont<QVariant> unpublishFileStep(CDBFile file);
    // lockFile (true) and unlockFile (false): no events, the Space's soft
    // lock changes at once.
    Cont<QVariant> fileLockStep(CDBFile file, bool lock);
    // Who holds the soft lock of `file`, as lockFile, unlockFile and the
    // context menu's lock actions judge it. A lock marked deleted only waits
    // for the server to hear of it and counts as none; a Space that is not
    // KMPv3-compatible keeps no soft locks at all.
    enum FileLockHolder {
        FLH_Unsupported,
        FLH_Nobody,
        FLH_LocalUser,
        FLH_OtherMember,
    };
    static FileLockHolder fileLockHolder(const CSpace &space, const CDBFile &file);
    // The error text for FLH_Unsupported, translated.
    static QString fileLocksUnsupportedText();
    Cont<QVariant> setRetentionStartTimeStep(QSharedPointer<CSpace> space, unsigned int fileID, QDateTime startTime);
    Cont<QVariant> setAutoDeleteStep(QSharedPointer<CSpace> space, unsigned int fileID, bool autoDelete);
    // After the import events: the file result with "newVersionId".
    Cont<QVariant> importedStep(unsigned int spaceID, CPath path);

    // ---- Steps of the version and comment functions (JsonApi_VersionSteps.cpp)
    Cont<QVariant> getVersionStep(CDBVersion version);
    Cont<QVariant> deleteVersionStep(CDBVersion version);
    Cont<QVariant> setCurrentVersionImpl(bool resolve, CDBVersion version);
    // The file's current version goes on to addComment(Space, version).
    Cont<QVariant> addCommentOnFileStep(CDBFile file);
    Cont<QVariant> addCommentStep(unsigned int spaceID, unsigned int versionID, QString text, bool notifyMembers,
        QList<QSharedPointer<CSpaceUser>> members);

    // ---- Views of settings, login state, servers, inboxes (JsonApi_SettingViews.cpp)
    // Secret and fixed settings show an empty "value".
    QVariantMap settingToVariant(CSetting::ID id);
    // settingToVariant as if the setting were of `type` (CSetting::Type or another number).
    QVariantMap settingToVariantOfType(CSetting::ID id, int type);
    // The user's own keys only without a required login and for a request
    // with a valid "api" web session or Basic authorization.
    QVariantMap loginInfoToVariant(CRegServer::Status status, bool loginRequired, bool superPinActive);
    // The server object, or (the reply marked failed) the error object of
    // code 20 for an unknown ID.
    QVariant serverToVariant(unsigned int id);
    // `restricted`: without "id", "path", "hasPassword" and "space".
    QVariantMap inboxToVariant(const CDBInbox &inbox, bool restricted);
    bool isSuperPinActive(bool checkStatus);
    // The settings a client may change through setSetting, in the order
    // getSettings lists them; fewer on the web API (JsonApi_Settings.cpp).
    QList<CSetting::ID> getEditableSettings() const;

    // ---- Steps of the member, server, inbox and Space-list functions
    // (JsonApi_MemberSteps.cpp)
    // The members' address IDs in input order.
    Cont<QVariant> getSpaceMemberIdsStep(QList<QSharedPointer<CSpaceUser>> members);
    // The member objects, under the Space's read lock.
    Cont<QVariant> getSpaceMembersStep(unsigned int spaceID, QList<QSharedPointer<CSpaceUser>> members);
    // After the server test: the URL when the test passed (result 2), else
    // error 3 with the test's text.
    Cont<CTransferUrl> serverTestedStep(int testResult, QString resultText, CTransferUrl url);
    // Stores the tested URL as a new server and writes the reply at once.
    Cont<QVariant> addServerStep(QString name, QString type, CTransferUrl url);
    // Gives the server record its new URL and writes the reply at once.
    Cont<QVariant> editServerStep(unsigned int serverID, CTransferUrl url);
    // After the new inbox's events: the success object with "inbox".
    Cont<QVariant> createInboxStep(QByteArray inboxGlobalID);
    // The final step of updateInbox and deleteInbox: the success object.
    Cont<QVariant> inboxChangedStep();
    // The Spaces, then the received invitations (IDs with the top bit).
    Cont<QVariant> getSpacesStep();
    // A user lookup's outcome: a phrase set when it failed, else the entries found.
    using UserLookupResult = QPair<CPhrase, QList<CUserAddress>>;
    // The entries found as address objects, or the error object as the value.
    Cont<QVariant> findUserStep(UserLookupResult lookup);
    // The one entry found for `text`, or a new invitee by e-mail address.
    Cont<CInviteMember> findUnknownUserLookedUpStep(
        QString text, CRightMap::ERightFlags rights, UserLookupResult lookup);
    // "sendEmail" of the invitee's map, when given, sets the member's flag.
    Cont<CInviteMember> findUnknownUserSendEmailStep(QVariantMap invitee, CInviteMember member);
    // Looks up the known invitees, then the others, and invites them all in
    // that order; the first failed invitation ends the chain. Invitees
    // known only by e-mail are first asked for at the registration server,
    // in the registration's line (inviteMembersQueueStep).
    Cont<QVariant> inviteMembersStep(unsigned int spaceId, QList<QVariantMap> known, QList<QVariantMap> others,
        QString text, QString password);
    // The same with the look-ups and the invitation handed in; the step
    // above hands in findKnownUser, findUnknownUser,
    // CRegServer::lookUpInviteeEmail and inviteOneMember.
    using InviteeLookup = std::function<Cont<CInviteMember>(QVariantMap)>;
    // The registration server's answer for one e-mail address; runs on the
    // exchange thread.
    using EmailLookup = std::function<CInviteeEmailLookup(QString)>;
    // Queues one invitation, with the e-mail lookup's answer for an
    // invitee known only by e-mail; main thread, the client there or not.
    using InviteOne = std::function<bool(unsigned int, CInviteMember, CInviteeEmailLookup, QString, QString)>;
    Cont<QVariant> inviteMembersStepWith(InviteeLookup findKnown, InviteeLookup findOther, EmailLookup lookUpEmail,
        InviteOne inviteOne, unsigned int spaceId, QList<QVariantMap> known, QList<QVariantMap> others, QString text,
        QString password);
    // Queues the invitations of `members` in order. Without invitees known
    // only by e-mail at once; otherwise their addresses are asked for in
    // the registration's line first (one turn for all), and the invitations
    // are queued on the main thread once the answers came, whether the
    // client still waits or not (a request whose client left before its
    // turn queues nothing). Waiting past the line's bound: error 60.
    Cont<QVariant> inviteMembersQueueStep(EmailLookup lookUpEmail, InviteOne inviteOne, unsigned int spaceId,
        QList<CInviteMember> members, QString text, QString password);

    // ---- Helpers of the member and invitation functions (JsonApi_Members.cpp)
    // The rights of an invitee or member entry: its "permissionLevel" when
    // the key is there (false, `rights` untouched, for a text that names no
    // level, an empty one included), else the setting
    // "default-invitation-rights".
    static bool getRights(const QVariantMap &entry, CRightMap::ERightFlags &rights);
    // The one answer for a local user who lacks a right: error 30 with its
    // default text "Insufficient rights"; marks the reply as failed.
    QVariant missingRightsError();
    // The members of a Space the local user may see, in user-ID order:
    // without U_NOT_IN_SPACE members and members whose address-book entry is
    // invisible, and only the local user itself without right bit 0x001.
    // An ID above 2147483647 ends the chain with error 21, an unknown one
    // (0 included) with error 40 "Invalid Parameter: 'spaceId' = <ID>".
    // The Space's read lock is held while the members are delivered, so the
    // steps bound after this one run under it, in the delivery's call stack.
    // A bound step reads what it needs of the members (IDs, names, views)
    // before it waits for anything: after its first asynchronous step the
    // lock is gone and a reload of the Space may have replaced the members
    // (a kept pointer stays valid but no longer changes with the Space).
    Cont<QList<QSharedPointer<CSpaceUser>>> getSpaceUsers(unsigned int spaceId);

    // The raw request body (POST and PUT).
    const QByteArray &requestBody() const { return m_RequestBody; }

    // Deadlines of the JSON functions that wait for a signal
    // (waitWithDeadline); each function says what it answers when one passes.
    enum SignalWait {
        SW_KeyRepository, // the key repository's first work (Space lists)
        SW_SpaceActivation, // a joined Space leaving its start phases
        SW_UserSearch, // the invitee search of the registration server
        SW_ServerTest, // the test of a new or changed server
    };
    static int signalWaitDeadlineMs(SignalWait wait);
    // `ms` <= 0 puts the built-in deadline back.
    static void setSignalWaitDeadlineForTesting(SignalWait wait, int ms);
    // What createSpace hands to CSpaceManager::createSpace, in its order,
    // and what the creation gives back. A test may answer the call in the
    // manager's place (JsonApi_Spaces.cpp); null puts the manager back.
    struct CreateSpaceCall
    {
        QString name;
        CPath path;
        unsigned int serverID = 0;
        bool importExisting = false;
        bool inviteOwnDevices = false;
        unsigned int versionCount = 0;
        CSpaceEnums::WebAccess webAccess = CSpaceEnums::WA_Default;
        CSpaceEnums::DefaultJoinMode defaultJoinMode = CSpaceEnums::JM_None;
        unsigned int dataRetentionPeriod = 0;
        bool dataRetentionAutoTrash = false;
        bool dataRetentionDeleteGuard = false;
        COptional<bool> fileSystem;
        COptional<bool> mountVirtual;
        // Out:
        bool created = false;
        QString errorText;
        bool networkError = false;
        unsigned int spaceID = 0;
    };
    using CreateSpaceHook = std::function<bool(CreateSpaceCall &call)>;
    static void setCreateSpaceForTesting(CreateSpaceHook hook);
    // What joinSpace and setSpacePath hand to the acceptance of an
    // invitation (CRegServer::acceptInvitation) or to the restore of a Space
    // (CSpaceManager::restoreSpace), and what comes back. A test may answer
    // the call in their place (JsonApi_SpaceJoin.cpp); null puts them back.
    struct JoinSpaceCall
    {
        // An acceptance of the invitation `id`, else a restore of the Space `id`.
        bool invitation = false;
        unsigned int id = 0;
        QString name;
        CPath path;
        CPath backupPath;
        COptional<bool> fileSystem;
        COptional<bool> mountVirtual;
        bool fullRestore = false;
        quint64 snapshotID = 0;
        // Out:
        QString errorText;
        unsigned int spaceID = 0;
    };
    using JoinSpaceHook = std::function<bool(JoinSpaceCall &call)>;
    static void setJoinSpaceForTesting(JoinSpaceHook hook);
    // Stands in for CServerTest::startTest in the server test of addServer
    // and editServer (JsonApi_Servers.cpp): called with the test object and
    // the URL to test, it ends the test itself (testFinishedWith), at once,
    // later or never. Null puts the real test back.
    using ServerTestHook = std::function<void(CServerTest *test, const CTransferUrl &url)>;
    static void setServerTestForTesting(ServerTestHook hook);

    // ---- Servers (JsonApi_Servers.cpp)
    // The URL built from the request's texts, once its server test passed.
    // Type "WebDAV" (schemes dav, davs) appends `path` as a folder, "KMPS"
    // (kmp, kmps) ignores it. An unknown type, a URL that does not parse
    // into one of the type's schemes or an unsafe path end the chain with
    // error 21 before any test; a failed test with error 3 and its text;
    // no outcome within signalWaitDeadlineMs(SW_ServerTest) with error 3.
    Cont<CTransferUrl> createAndTestTransferURL(
        QString urlText, QString type, QString userName, QString password, QString path);

    // ---- The JSON functions ----
    // Reply value at once
    QVariant about();
    QVariant getServer_();
    QVariant getSpace_();
    QVariant setProfilePicture();
    QVariant getComments();
    QVariant getSpaceComments();
    QVariant getActivities();
    QVariant getActivityDetails();
    QVariant getActivityMetas();
    QVariant getAddressbook();
    QVariant getAddressbookIds();
    QVariant getFile();
    QVariant getFiles();
    QVariant getFolderContent();
    QVariant getFolderInfo();
    QVariant getFullAddressbook();
    QVariant getFullFolderContent();
    QVariant getMember();
    QVariant getServerIds();
    QVariant getServers();
    QVariant getSettings();
    QVariant getSpaceIds();
    QVariant findFiles();
    Cont<QVariant> getSpaceStatistics();
    QVariant getSpacePermissionLevels();
    QVariant getVersion();
    QVariant getVersions();
    QVariant getSetting();
    QVariant getSpaceSettings();
    QVariant getInbox();
    Cont<QVariant> getSnapshots();
    QVariant getReadConfirmations();
    QVariant deleteServer();
    QVariant deleteSpace();
    QVariant setMemberPermissionLevel();
    QVariant clearProfilePicture();
    QVariant setProfileInfo();
    QVariant setLastViewTime();
    QVariant setSetting();
    QVariant setFeatureChoice();
    QVariant unsetFeatureChoice();
    QVariant setSpaceSyncEnabled();
    QVariant logout();
    Cont<QVariant> importSpaceKeys();
    Cont<QVariant> createSnapshot();
    QVariant commitCurrentSnapshot();
    Cont<QVariant> deleteSnapshot();
    QVariant sendReadConfirmation();
    Cont<QVariant> exportRecoveryData();
    QVariant cancelProxyAuthentication();
    QVariant contextMenuAction();
    QVariant contextMenuItems();
    QVariant getFolderContentState();
    QVariant getFileOverlay();
    QVariant fuseFileSystemAction();
    QVariant fuseFileSystemLoad();
    QVariant fuseFileSystemStat();
    QVariant getOverlayHoverText();
    QVariant getServerInfo();
    QVariant getSpaceList();
    QVariant getFilesWithUnconfirmedVersionsOrDelayedUploads();
    QVariant getProxySettings();
    QVariant removeLocallyFile();
    QVariant restoreLocallyFile();
    QVariant setSpacePath();
    QVariant quitApplication();
    Cont<QVariant> setLocalEncryptionEnabled();
    QVariant loginToInbox();
    QVariant getInboxInfo();
    QVariant setInboxComment();
    QVariant openLocalFile();
    QVariant showInFileSystem();
    // Reply value later
    // Ask the registration server: continue when its answer comes
    // (withRegistrationTurn).
    Cont<QVariant> login();
    Cont<QVariant> tempPasswordLogin();
    Cont<QVariant> requestResetPassword();
    Cont<QVariant> requestActivationEmail();
    Cont<QVariant> setAccountEmail();
    Cont<QVariant> performExternalAuthentication();
    // Asks the server only while the account is not activated or the
    // super-PIN state is undetermined.
    Cont<QVariant> getLoginInformation();
    Cont<QVariant> registerApp();
    Cont<QVariant> deregisterApp();
    Cont<QVariant> verifyAppRegisteration();
    Cont<QVariant> findUser();
    // A name the address book lacks is looked up in the registration's line.
    Cont<QVariant> addAddressbook();
    // A backup under the super PIN whose package is not loaded here has it
    // loaded in the registration's line first.
    Cont<QVariant> createBackup();
    Cont<QVariant> importLocalFile();
    Cont<QVariant> getSpaceMemberIds();
    Cont<QVariant> getSpaceMembers();
    Cont<QVariant> getSpaces();
    // Answers once the creation has ended (JsonApi_Spaces.cpp).
    Cont<QVariant> createSpace();
    Cont<QVariant> addServer();
    Cont<QVariant> editServer();
    Cont<QVariant> createFolder();
    Cont<QVariant> deleteFileFromTrash();
    Cont<QVariant> emptyTrash();
    Cont<QVariant> inviteMember();
    // Answers once the registration server has been asked; a client that
    // leaves during the wait gets nothing and its request is not touched.
    Cont<QVariant> kickMember();
    Cont<QVariant> joinSpace();
    Cont<QVariant> moveFile();
    Cont<QVariant> publishFile();
    Cont<QVariant> setTrashed();
    Cont<QVariant> unpublishFile();
    Cont<QVariant> setRetentionStartTime();
    Cont<QVariant> setAutoDelete();
    Cont<QVariant> lockFile();
    Cont<QVariant> unlockFile();
    Cont<QVariant> addComment();
    Cont<QVariant> addSpaceComment();
    Cont<QVariant> removeComment();
    Cont<QVariant> deleteVersion();
    Cont<QVariant> setCurrentVersion();
    Cont<QVariant> resolveVersionConflict();
    Cont<QVariant> createInbox();
    Cont<QVariant> updateInbox();
    Cont<QVariant> deleteInbox();
    Cont<QVariant> sendSupportRequest();
    Cont<QVariant> setProxyCredentials();
    Cont<QVariant> setProxySettings();
    Cont<QVariant> setSpaceSetting();
    // Raw reply bytes
    Cont<QByteArray> getProfilePicture();
    // getProfilePicture's reply: the picture with its headers, or error 1
    // "Empty picture" without one.
    QByteArray profilePictureReply(const QByteArray &picture, bool self, const QDateTime &modified);
    QByteArray profilePictureError(ApiError code, const QString &message);

    // Steps the functions above use.
    Cont<QVariant> moveFileImpl(const CDBFile &file);
    Cont<QVariant> addComment(unsigned int spaceId, unsigned int versionId);
    Cont<QVariant> publishFileImpl(const CDBFile &file);
    Cont<CInviteMember> findKnownUser(QVariantMap invitee);
    Cont<CInviteMember> findUnknownUser(QVariantMap invitee);
    // Queues one invitation; checks the inviter's rights again first (the
    // Space may have changed while the invitees were looked up).
    static bool inviteOneMember(unsigned int spaceId, CInviteMember invitee, CInviteeEmailLookup emailLookup,
        QString text, QString password);
    // joinSpace's two kinds of join and deleteSpace's work; each gives the
    // answer, an error object on failure (JsonApi_SpaceJoin.cpp). With
    // `deferred`, a call that passed the checks is not made but handed back
    // there, with an invalid answer (joinSpace makes it outside its frames).
    QVariant acceptInvitation(unsigned int invitationId, QString const &name, CPath const &spacePath,
        CPath const &backupPath, COptional<bool> const &fileSystem, COptional<bool> const &mountVirtual,
        COptional<QString> const &password, JoinSpaceCall *deferred = nullptr);
    QVariant restoreSpace(unsigned int spaceId, QString const &name, CPath const &spacePath, CPath const &backupPath,
        COptional<bool> const &fileSystem, COptional<bool> const &mountVirtual, bool fullRestore,
        unsigned long long snapshotId, JoinSpaceCall *deferred = nullptr);
    QVariant deleteSpaceOrRejectInv(unsigned int id, bool delInFs, bool delOnServer, bool delInDB);
    // Activity objects by "dateTime", earliest first; not stable. An element
    // without a date-time is not earlier than any other.
    static void sortActivitiesByTime(QVariantList &activities);

    // ---- Context menus of the desktop shell extension
    // (JsonApi_ContextMenu.cpp, JsonApi_ContextFileActions.cpp)
    // The actions offered for one local path; `selected` allows
    // ConvertToSpace.
    QList<ContextMenuAction> contextMenuItemsByPath(CPath const &path, bool selected);
    QList<ContextMenuAction> contextMenuItemsforFile(QSharedPointer<CSpace> const &space, CDBFile const &file);
    // One action on one path: {"result": bool}, a URL object or an error
    // object (then the reply is marked failed).
    QVariant contextMenuActionByPath(CPath const &path, ContextMenuAction action);
    QVariant contextMenuSpaceActionByPath(CPath const &path, ContextMenuAction action);
    QVariant contextMenuNewSpaceActionByPath(CPath const &path, ContextMenuAction action);
    QVariant contextFileMenuActionByPath(CPath const &path, ContextMenuAction action);
    // A clicked path below the Spaces folder whose canonical form (links
    // resolved) lies outside it is taken as that canonical form.
    static CPath contextMenuTargetPath(const CPath &path, const CPath &spacesPath);
    // Runs between finding a Space by its folder and fetching it, so that
    // a test can make the Space go in between; null removes it.
    static void setSpaceLookupGapForTesting(std::function<void(quint32 spaceID)> gap);

    // ---- Login (JsonApi_Login.cpp)
    enum LoginType {
        LT_Password = 0, // login
        LT_TempPassword = 1, // tempPasswordLogin
    };
    // The common login of login and tempPasswordLogin: on success the "api"
    // web session with its access-protection value and the login
    // information.
    Cont<QVariant> loginImpl(LoginType type);
    // The answer of a login's result (on success the session is opened).
    QVariant loginAnswer(const CRegLogin::Result &result, bool superPinActive);
    // The login-information reply; `loggedInNow` right after a login.
    // Never asks the server: `superPinActive` is what the caller learned
    // (from the server where the state here is undetermined).
    QVariant getLoginInformationImpl(bool loggedInNow, bool superPinActive);

    // ---- Point-in-time snapshots (JsonApi_Snapshots.cpp)
    enum SnapshotAction {
        SA_ChangeSettings = 0,
        SA_Create = 1,
        SA_Restore = 2,
        SA_Delete = 3,
        SA_Commit = 4, // committing the previewed snapshot
    };
    // The translated reason why `action` is not possible for the Space, or
    // an empty text when it is. Reads the Space without its lock and
    // changes nothing.
    QString checkSnapshotAction(QSharedPointer<CSpace> space, SnapshotAction action) const;

signals:
    void menuAction(quint32 spaceID, quint32 fileID, QString action);
    void fileEntryChanged(CDBFile fileEntry);
    void fuseStarted();

private:
    // Rights to change files and data retention on (setRetentionStartTime,
    // setAutoDelete); delivers nothing useful, fails with the error reply.
    Cont<QVariant> checkRetentionChange(const QSharedPointer<CSpace> &space);
    // The body has arrived: keep it and read the parameters from it.
    void readBody();
    // The first check of `attributes` this request fails, as the error to
    // answer; false when every check passes.
    bool failedCheck(FunctionAttributes attributes, ApiError *code, QString *message);
    // A function without a body that answers at once, answered without the
    // continuation chain: the same checks, the same reply. False when the
    // request is not of that kind (nothing done then).
    bool executeDirect();
    Cont<Unit> runFunction(CApiFunc function);
    // The typed getters' source: the body map's entry when the map has
    // entries, else the query's text pretty-decoded (a plus sign stays);
    // `found` false when absent.
    static QVariant rawParameter(
        const QUrlQuery &query, const QVariant &json, const QString &name, bool *found);
    template<class T>
    static COptional<QList<T>> listParameter(
        const QUrlQuery &query, const QVariant &json, const QString &name);
    // Both forms of getVersionByVersionId: empty when found, else the text
    // of error 20 (absent or 0; no valid version with that ID).
    QString lookUpVersionByVersionId(CDBVersion *version) const;

    QUrlQuery m_QueryParameters;
    QVariant m_JsonParameters;
    QByteArray m_RequestBody;
    const QString m_ApiRoot;
    // The decoded path after the root, read once.
    QString m_FunctionName;
    // performExternalAuthentication replaces it for its own request.
    QString m_ExternalLoginUrl;
    const ApiType m_ApiType;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CJsonApi::FunctionAttributes)

template<>
COptional<bool> CJsonApi::getParameter<bool>(const QString &name) const;
template<>
COptional<QString> CJsonApi::getParameter<QString>(const QString &name) const;
template<>
COptional<int> CJsonApi::getParameter<int>(const QString &name) const;
template<>
COptional<unsigned int> CJsonApi::getParameter<unsigned int>(const QString &name) const;
template<>
COptional<qint64> CJsonApi::getParameter<qint64>(const QString &name) const;
template<>
COptional<quint64> CJsonApi::getParameter<quint64>(const QString &name) const;
template<>
COptional<QDateTime> CJsonApi::getParameter<QDateTime>(const QString &name) const;
template<>
COptional<CDontShowAgainAlerts::AlertType> CJsonApi::getParameter<CDontShowAgainAlerts::AlertType>(
    const QString &name) const;
template<>
COptional<QList<QString>> CJsonApi::getListParameter<QString>(const QString &name) const;
template<>
COptional<QList<unsigned int>> CJsonApi::getListParameter<unsigned int>(
    const QString &name) const;
