// The JSON functions on the settings of one Space: getSpaceSettings answers
// them all, setSpaceSetting changes one, named by "key". Local settings
// (scan interval, transfer switch, offline availability, file-system
// locking) stay on this device and are not offered on the web API; shared
// ones go to the server as setting records, snapshot settings as a server
// command, a new server address to every Space of that server. Shared
// features older clients do not understand ask the user first (error 70).
// Each branch reads and checks its value and makes one call into the Space
// or the space manager. Main thread; the Space is looked up without its
// lock and its setters take the locks they need.

#include "api/JsonApi.h"

#include <QCoreApplication>
#include <QPointer>

#include "api/FileView.h"
#include "core/HostWork.h"
#include "core/KMPv3SpaceSetting.h"
#include "core/Space.h"
#include "core/SpaceActionValidator.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "db/RightMap.h"
#include "db/TransferUrl.h"
#include "kernel/DontShowAgainAlerts.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/Cont.h"
#include "misc/WorkThread.h"
#include "transfer/ServerTest.h"

namespace {

constexpr unsigned int kSpaceSettingsInvitationBit = 0x80000000u;
// The stored server version count that means "the server's default".
constexpr quint32 kSpaceSettingsDefaultVersionCount = 0xFFFFFFFFu;
// Shorter periodic scans would keep the disk busy.
constexpr quint64 kSpaceSettingsMinimumScanSeconds = 60;

namespace SpaceSettingsKeys {
const QLatin1String ScanInterval("scanInterval");
const QLatin1String Active("active");
const QLatin1String WebAccessEnabled("webAccessEnabled");
const QLatin1String AvailableOffline("availableOffline");
const QLatin1String FsLockingEnabled("fsLockingEnabled");
const QLatin1String ServerVersionCount("serverVersionCount");
const QLatin1String SnapshotsEnabled("snapshotsEnabled");
const QLatin1String SnapshotFrequency("snapshotFrequency");
const QLatin1String SnapshotMaxAge("snapshotMaxAge");
const QLatin1String TrashExpiry("trashExpiry");
const QLatin1String EnableReadConfirmations("enableReadConfirmations");
const QLatin1String ReadConfirmationMaxAge("readConfirmationMaxAge");
const QLatin1String ReadConfirmationMode("readConfirmationMode");
const QLatin1String DefaultJoinMode("defaultJoinMode");
const QLatin1String DataRetentionPeriod("dataRetentionPeriod");
const QLatin1String DataRetentionAutoTrash("dataRetentionAutoTrash");
const QLatin1String DataRetentionDeleteGuard("dataRetentionDeleteGuard");
const QLatin1String SpaceUrl("spaceUrl");
} // namespace SpaceSettingsKeys

QString spaceSettingsTr(const char *text, const char *disambiguation = nullptr)
{
    return QCoreApplication::translate("CJsonApi", text, disambiguation);
}

QString spaceSettingsInvalid(const QString &key, const QString &value)
{
    return spaceSettingsTr("Invalid Parameter: '%1' = %2").arg(key, value);
}

bool spaceSettingsIsAdmin(const QSharedPointer<CSpace> &space)
{
    return CRightMap::isAdmin(space->getLocalUserRights(true));
}

// What one setSpaceSetting request carries.
struct SpaceSettingsRequest
{
    CJsonApi *api = nullptr;
    QSharedPointer<CSpace> space;
    QString key;
    // "value" as text; empty when absent.
    QString value;
    // Set by a branch whose change the Space's server takes first (a shared
    // setting, the snapshot settings): run on the host work thread, so that
    // the main thread goes on serving meanwhile; a failure answers error 3
    // when `failureIsError`, else {"result": false}.
    mutable std::function<bool()> onServer;
    mutable bool failureIsError = false;
};

// Hands the change to setSpaceSetting, which answers once the server did.
QVariant spaceSettingsOnServer(const SpaceSettingsRequest &request, std::function<bool()> change, bool failureIsError)
{
    request.onServer = std::move(change);
    request.failureIsError = failureIsError;
    return QVariant();
}

// A shared setting, published on the Space's server and then stored here.
QVariant spaceSettingsShared(const SpaceSettingsRequest &request, const CKMPv3SpaceSetting &setting, bool failureIsError)
{
    const QSharedPointer<CSpace> space = request.space;
    return spaceSettingsOnServer(
        request, [space, setting] { return space->setSpaceSetting(setting, true, COptional<quint64>()); },
        failureIsError);
}

QVariant spaceSettingsInvalidValue(const SpaceSettingsRequest &request)
{
    return request.api->jsonError(
        CApiResponse::AE_InvalidParameter, spaceSettingsInvalid(QStringLiteral("value"), request.value));
}

// A setting record that only a KMPv3 server keeps (a KM2 server before it
// and a WebDAV server have none): refused with `text` before the user is
// asked or anything is sent; unset on a KMPv3 server.
COptional<QVariant> spaceSettingsKmpv3Only(const SpaceSettingsRequest &request, const QString &text)
{
    if (request.space->isKMPv3Compatible())
        return COptional<QVariant>();
    return COptional<QVariant>(QVariant(request.api->jsonError(CApiResponse::AE_UnknownError, text)));
}

// Unset when the feature may be switched on in the Space; otherwise the
// reply that asks the user (error 70).
COptional<QVariant> spaceSettingsFeatureQuestion(
    const SpaceSettingsRequest &request, CDontShowAgainAlerts::AlertType feature)
{
    const unsigned int spaceID = request.space->getSpaceID();
    CDontShowAgainAlerts *alerts = CDontShowAgainAlerts::instance();
    if (alerts && alerts->featureUpgradeAction(feature, spaceID) == CDontShowAgainAlerts::Yes)
        return COptional<QVariant>();
    CSettings *settings = CKernel::sSettings();
    if (!settings || !settings->getSettingAsBool(CSetting::HTTP_API_ENABLE_FEATURE_ALERTS))
        return COptional<QVariant>();
    return COptional<QVariant>(QVariant(request.api->featureUpgradeResponse(feature, spaceID)));
}

// {"result": true} for a change made, error 3 (default text) for one that
// was not.
QVariant spaceSettingsApplied(const SpaceSettingsRequest &request, bool applied)
{
    if (applied)
        return boolToVariant(true);
    return request.api->jsonError(CApiResponse::AE_UnknownError, QString());
}

QVariant spaceSettingsServerVersionCount(const SpaceSettingsRequest &request)
{
    if (!spaceSettingsIsAdmin(request.space))
        return request.api->missingRightsError();
    bool ok = false;
    const quint32 count = request.value.toUInt(&ok);
    if (!ok)
        return spaceSettingsInvalidValue(request);
    return boolToVariant(request.space->setServerVersionCount(
        count == 0 ? kSpaceSettingsDefaultVersionCount : count, true, nullptr));
}

QVariant spaceSettingsScanInterval(const SpaceSettingsRequest &request)
{
    if (request.space->isReadOnlySpace())
        return request.api->missingRightsError();
    bool ok = false;
    const quint64 seconds = request.value.toULongLong(&ok);
    if (!ok)
        return spaceSettingsInvalidValue(request);
    if (seconds == 0)
        return boolToVariant(request.space->setScanMode(CSpace::SM_Automatic));
    if (seconds < kSpaceSettingsMinimumScanSeconds)
        return request.api->jsonError(CApiResponse::AE_InvalidParameter,
            spaceSettingsTr("Invalid value %1s. Minimum is one minute").arg(seconds));
    request.space->setScanMode(CSpace::SM_Periodic);
    return boolToVariant(request.space->setScanInterval(seconds * 1000));
}

// How the server test of a new address ended: `failure` is the test's
// text (or the deadline's) when it did not pass.
struct SpaceSettingsServerTestOutcome
{
    bool passed = false;
    QString failure;
};

// The server test of `url` for the request of `api`, for at most the
// server-test deadline. Nothing waits: the chain goes on when the test
// ends. The test is a child of the wait's holder, so it goes (and stops)
// with the holder when the outcome is there, when the deadline passes and
// when the request goes.
Cont<SpaceSettingsServerTestOutcome> spaceSettingsServerTest(CJsonApi *api, const CTransferUrl &url)
{
    const std::function<Cont<SpaceSettingsServerTestOutcome>(QObject *)> makeWait = [url](QObject *holder) {
        CServerTest *test = new CServerTest(holder);
        const Cont<Unit> finished = waitForQObjectSignal0c(
            test, &CServerTest::testFinished, [test, url] { test->startTest(url, false); }, holder);
        return finished >> [test] {
            SpaceSettingsServerTestOutcome outcome;
            outcome.passed = test->m_Status == CServerTest::Succeeded;
            if (!outcome.passed)
                outcome.failure = test->m_ResultText;
            return pure(outcome);
        };
    };
    const std::function<Cont<SpaceSettingsServerTestOutcome>()> atDeadline = [] {
        KM_WARNING << "Failed to test a new Space address. Reason: \"deadline\"";
        SpaceSettingsServerTestOutcome outcome;
        outcome.failure = spaceSettingsTr("The server did not answer in time.");
        return pure(outcome);
    };
    return waitWithDeadline<SpaceSettingsServerTestOutcome>(
        api->response(), CJsonApi::signalWaitDeadlineMs(CJsonApi::SW_ServerTest), makeWait, atDeadline);
}

// The checks of a new server address before its test: an error reply, or
// an invalid QVariant with the URL to test and the server it moves.
QVariant spaceSettingsSpaceUrlChecked(
    const SpaceSettingsRequest &request, CTransferUrl *url, QByteArray *serverGlobalID)
{
    // The address changes in every Space on that server: the local user
    // must administer each of them, not only the one named.
    CSpaceManager *manager = CKernel::sSpaceManager();
    *serverGlobalID = request.space->getGlobalServerID();
    if (!manager || !spaceSettingsIsAdmin(request.space))
        return request.api->missingRightsError();
    const QList<quint32> affected = manager->getSpaceIDsByServerGlobalID(QString::fromLatin1(*serverGlobalID));
    for (const quint32 id : affected) {
        const QSharedPointer<CSpace> other = KM_GET_SPACE(manager, id, CSpace::LK_None);
        if (other && !spaceSettingsIsAdmin(other))
            return request.api->missingRightsError();
    }

    url->setEncodedUrl(request.value.toUtf8());
    if (!url->isValid())
        return spaceSettingsInvalidValue(request);
    // Only the kinds the server test knows can be tested.
    const CTransferUrl::TLogicalProtocolType kind = url->logicalProtocol();
    if (kind != CTransferUrl::eDAV && kind != CTransferUrl::eKMP && kind != CTransferUrl::eKM2)
        return spaceSettingsInvalidValue(request);
    return QVariant();
}

QVariant spaceSettingsActive(const SpaceSettingsRequest &request)
{
    const COptional<bool> active = request.api->getBoolParameter(QStringLiteral("value"));
    if (!active.isSet())
        return spaceSettingsInvalidValue(request);
    return boolToVariant(request.space->setTransferStateInDB(*active));
}

QVariant spaceSettingsWebAccess(const SpaceSettingsRequest &request)
{
    if (!spaceSettingsIsAdmin(request.space))
        return request.api->missingRightsError();
    const COptional<QVariant> unsupported = spaceSettingsKmpv3Only(
        request, spaceSettingsTr("The Space's server does not offer a web access setting", "SPACEFOLDER"));
    if (unsupported.isSet())
        return *unsupported;
    const COptional<QVariant> question = spaceSettingsFeatureQuestion(request, CDontShowAgainAlerts::WebAccess);
    if (question.isSet())
        return *question;
    CSpace::WebAccess access = CSpace::WA_Default;
    if (request.value == QLatin1String("true"))
        access = CSpace::WA_Enabled;
    else if (request.value == QLatin1String("false"))
        access = CSpace::WA_Disabled;
    else if (request.value != QLatin1String("default"))
        return spaceSettingsInvalidValue(request);
    return spaceSettingsShared(request, CKMPv3SpaceSetting::webAccessEnabled(uint(access)), false);
}

QVariant spaceSettingsDefaultJoinMode(const SpaceSettingsRequest &request)
{
    if (!spaceSettingsIsAdmin(request.space))
        return request.api->missingRightsError();
    CSettings *settings = CKernel::sSettings();
    const int position
        = settings ? settings->getSettingEnumValues(CSetting::DEFAULT_JOIN_MODE).indexOf(request.value) : -1;
    if (request.value.isEmpty() || position < 0)
        return spaceSettingsInvalidValue(request);
    const COptional<QVariant> unsupported = spaceSettingsKmpv3Only(
        request, spaceSettingsTr("The Space's server does not offer a default join mode", "SPACEFOLDER"));
    if (unsupported.isSet())
        return *unsupported;
    if (request.space->getDefaultJoinMode() == CSpace::JM_None) {
        const COptional<QVariant> question
            = spaceSettingsFeatureQuestion(request, CDontShowAgainAlerts::DefaultJoinMode);
        if (question.isSet())
            return *question;
    }
    return spaceSettingsShared(request, CKMPv3SpaceSetting::defaultJoinMode(uint(position)), false);
}

QVariant spaceSettingsSnapshots(const SpaceSettingsRequest &request)
{
    if (!spaceSettingsIsAdmin(request.space))
        return request.api->missingRightsError();
    // Only the named item is sent; the server keeps the other two.
    COptional<bool> enabled;
    COptional<qint64> frequency;
    COptional<qint64> maxAge;
    // A number that cannot be read would be sent as 0.
    if (request.key != SpaceSettingsKeys::SnapshotsEnabled
        && request.api->isUnreadableNumberParameter(QStringLiteral("value")))
        return spaceSettingsInvalidValue(request);
    if (request.key == SpaceSettingsKeys::SnapshotsEnabled)
        enabled = request.api->getBoolParameter(QStringLiteral("value"));
    else if (request.key == SpaceSettingsKeys::SnapshotFrequency)
        frequency = request.api->getParameter<qint64>(QStringLiteral("value"));
    else
        maxAge = request.api->getParameter<qint64>(QStringLiteral("value"));
    const QString refusal = request.api->checkSnapshotAction(request.space, CJsonApi::SA_ChangeSettings);
    if (!refusal.isEmpty())
        return request.api->jsonError(CApiResponse::AE_UnknownError, refusal);
    const QSharedPointer<CSpace> space = request.space;
    return spaceSettingsOnServer(
        request, [space, enabled, frequency, maxAge] {
            return space->setPointInTimeRecoverySnapshotSettings(enabled, frequency, maxAge);
        },
        true);
}

QVariant spaceSettingsTrashExpiry(const SpaceSettingsRequest &request)
{
    if (!request.space->getLocalUserRights(true).testFlag(CRightMap::eFileDeleteFinally))
        return request.api->missingRightsError();
    // The setting is a record on the server that only a KMPv3 server keeps
    // (a KM2 server before it and a WebDAV server have none): refused
    // before the user is asked or anything is sent.
    if (!request.space->isKMPv3Compatible())
        return request.api->jsonError(CApiResponse::AE_UnknownError,
            spaceSettingsTr("The Space's server does not offer an automatic trash clean-up", "SPACEFOLDER"));
    const COptional<QVariant> question
        = spaceSettingsFeatureQuestion(request, CDontShowAgainAlerts::AutomaticTrashCleanup);
    if (question.isSet())
        return *question;
    // A text that is no number would switch the clean-up off (0 days).
    bool readable = false;
    const uint days = request.value.toUInt(&readable);
    if (!readable)
        return spaceSettingsInvalidValue(request);
    return spaceSettingsShared(request, CKMPv3SpaceSetting::automaticTrashCleanupEnabled(days), true);
}

QVariant spaceSettingsReadConfirmations(const SpaceSettingsRequest &request)
{
    // 1.
    const COptional<QVariant> question = spaceSettingsFeatureQuestion(request, CDontShowAgainAlerts::ReadConfirmation);
    if (question.isSet())
        return *question;

    // 2. Only the named item changes; the others keep the Space's values.
    const QSharedPointer<CSpace> &space = request.space;
    bool enabled = space->isReadConfirmationEnabled();
    qint64 maxAge = space->getReadConfirmationMaxAge();
    uint mode = uint(space->getReadConfirmationMode());
    bool ok = false;
    if (request.key == SpaceSettingsKeys::EnableReadConfirmations) {
        enabled = request.api->getBoolParameter(QStringLiteral("value")).valueOr(enabled);
    } else if (request.key == SpaceSettingsKeys::ReadConfirmationMaxAge) {
        const qint64 given = request.value.toLongLong(&ok);
        // A number that cannot be read would answer success and change
        // nothing.
        if (!ok)
            return spaceSettingsInvalidValue(request);
        maxAge = given;
    } else {
        const uint given = request.value.toUInt(&ok);
        if (!ok)
            return spaceSettingsInvalidValue(request);
        mode = given;
    }

    // 3.
    QString refusal;
    if (!space->isKMPv3Compatible() || !space->isServer372orLater())
        refusal = spaceSettingsTr("Space does not support read-confirmations", "SPACEFOLDER");
    else if (!CSpaceActionValidator(space->getSpaceID()).spacePhaseActive())
        refusal = spaceSettingsTr("Space needs to be active", "SPACEFOLDER");
    else if (!spaceSettingsIsAdmin(space))
        refusal = spaceSettingsTr("Insufficient rights");
    if (!refusal.isEmpty())
        return request.api->jsonError(CApiResponse::AE_UnknownError, refusal);

    // 4.
    return spaceSettingsShared(request,
        CKMPv3SpaceSetting::readConfirmationEnabled(enabled, maxAge, mode, CClock::instance()->now().toUTC()), true);
}

QVariant spaceSettingsFlag(const SpaceSettingsRequest &request, CSpace::SpaceFlag flag, bool on)
{
    QFlags<CSpace::SpaceFlag> flags = request.space->getSpaceFlags();
    flags.setFlag(flag, on);
    return spaceSettingsApplied(request, request.space->setSpaceFlags(flags));
}

QVariant spaceSettingsAvailableOffline(const SpaceSettingsRequest &request)
{
    // An inbox user's agent keeps no Space offline.
    CRegServer *login = CKernel::sRegServer();
    const bool inboxUser = login && login->iAmInboxUser();
    const bool wanted = request.api->getBoolParameter(QStringLiteral("value")).valueOr(false);
    return spaceSettingsFlag(request, CSpace::SF_OfflineAvailable, wanted && !inboxUser);
}

QVariant spaceSettingsFsLocking(const SpaceSettingsRequest &request)
{
    const bool wanted = request.api->getBoolParameter(QStringLiteral("value")).valueOr(false);
    return spaceSettingsFlag(request, CSpace::SF_FsLocking, wanted);
}

QVariant spaceSettingsDataRetention(const SpaceSettingsRequest &request)
{
    const QSharedPointer<CSpace> &space = request.space;
    if (!space->isDataRetentionEnabled())
        return request.api->jsonError(CApiResponse::AE_InvalidParameter,
            spaceSettingsTr("Data Retention can't be enabled after the Space has been created", "SPACEFOLDER"));
    if (!spaceSettingsIsAdmin(space))
        return request.api->missingRightsError();
    const COptional<QVariant> unsupported = spaceSettingsKmpv3Only(
        request, spaceSettingsTr("The Space's server does not offer data retention settings", "SPACEFOLDER"));
    if (unsupported.isSet())
        return *unsupported;
    uint period = space->getDataRetentionPeriod();
    bool autoTrash = space->isDataRetentionAutoTrashEnabled();
    const bool deleteGuard = space->isDataRetentionDeleteGuardEnabled();
    if (request.key == SpaceSettingsKeys::DataRetentionPeriod) {
        bool readable = false;
        const uint given = request.value.toUInt(&readable);
        if (!readable)
            return spaceSettingsInvalidValue(request);
        // The period only grows: a shorter one would be kept as it is.
        if (given < period)
            return request.api->jsonError(CApiResponse::AE_InvalidParameter,
                spaceSettingsTr("The data retention period can only be extended (now %1)", "SPACEFOLDER").arg(period));
        period = given;
    } else {
        autoTrash = request.api->getBoolParameter(QStringLiteral("value")).valueOr(false);
    }
    return spaceSettingsShared(request,
        CKMPv3SpaceSetting::dataRetentionEnabled(uint(space->getDataRetentionType()), period, autoTrash, deleteGuard),
        true);
}

} // namespace

QVariant CJsonApi::getSpaceSettings()
{
    const unsigned int id = getParameter<unsigned int>(QStringLiteral("id")).valueOr(0);
    // An invitation has no settings yet.
    if (id & kSpaceSettingsInvitationBit)
        return QVariantMap();
    const bool local = m_ApiType != AT_Web;
    return getSpaceNoLockByID(id, [local](const QSharedPointer<CSpace> &space) {
        using namespace SpaceSettingsKeys;
        QVariantMap map;
        const QFlags<CSpace::SpaceFlag> flags = space->getSpaceFlags();
        if (local) {
            const quint64 interval
                = space->getScanMode() == CSpace::SM_Periodic ? space->getScanInterval() / 1000 : 0;
            map.insert(ScanInterval, interval);
            map.insert(Active, space->getTransferEnabled(true));
            map.insert(WebAccessEnabled, webAccessToVariant(space->getWebAccess()));
            map.insert(AvailableOffline, flags.testFlag(CSpace::SF_OfflineAvailable));
            map.insert(FsLockingEnabled, flags.testFlag(CSpace::SF_FsLocking));
        }
        const quint32 versionCount = space->getServerVersionCount();
        map.insert(ServerVersionCount, versionCount == kSpaceSettingsDefaultVersionCount ? 0u : versionCount);
        map.insert(SnapshotsEnabled, space->isPITRecoveryEnabled());
        map.insert(SnapshotFrequency, space->getPITRecoverySnapshotFrequency());
        map.insert(SnapshotMaxAge, space->getPITRecoverySnapshotMaxAge());
        map.insert(TrashExpiry, space->getTrashExpiry(nullptr));
        map.insert(EnableReadConfirmations, space->isReadConfirmationEnabled());
        map.insert(ReadConfirmationMaxAge, space->getReadConfirmationMaxAge());
        map.insert(ReadConfirmationMode, int(space->getReadConfirmationMode()));
        const int joinMode = int(space->getDefaultJoinMode());
        CSettings *settings = sSettings();
        const QStringList joinModes
            = settings ? settings->getSettingEnumValues(CSetting::DEFAULT_JOIN_MODE) : QStringList();
        map.insert(DefaultJoinMode, joinMode >= 0 ? joinModes.value(joinMode) : QString());
        if (space->isDataRetentionEnabled()) {
            map.insert(DataRetentionPeriod, space->getDataRetentionPeriod());
            map.insert(DataRetentionAutoTrash, flags.testFlag(CSpace::SF_DataRetentionAutoTrash));
            map.insert(DataRetentionDeleteGuard, flags.testFlag(CSpace::SF_DataRetentionDeleteGuard));
        }
        return QVariant(map);
    });
}

Cont<QVariant> CJsonApi::setSpaceSetting()
{
    // 1.
    unsigned int id = getParameter<unsigned int>(QStringLiteral("id")).valueOr(0);
    if (id == 0)
        id = getParameter<unsigned int>(QStringLiteral("spaceId")).valueOr(0);
    SpaceSettingsRequest request;
    request.api = this;
    request.key = getStringParameter(QStringLiteral("key")).valueOr(QString());
    request.value = getStringParameter(QStringLiteral("value")).valueOr(QString());

    // 2.
    if (id & kSpaceSettingsInvitationBit)
        return pure(
            QVariant(jsonError(AE_UnknownSpace, spaceSettingsInvalid(QStringLiteral("id"), QString::number(id)))));

    // 3.
    if (request.key == SpaceSettingsKeys::SpaceUrl) {
        // Nothing changes until the server answers at the new address.
        CTransferUrl url;
        QByteArray serverGlobalID;
        const QVariant refused = getSpaceNoLockByID(id, [&request, &url, &serverGlobalID](const QSharedPointer<CSpace> &space) {
            request.space = space;
            return spaceSettingsSpaceUrlChecked(request, &url, &serverGlobalID);
        });
        if (refused.isValid())
            return pure(refused);
        const QPointer<CJsonApi> self(this);
        return spaceSettingsServerTest(this, url) >>= [self, url, serverGlobalID](SpaceSettingsServerTestOutcome outcome) {
            if (CLifeGuard::isGone(self.data()))
                return neverCont<QVariant>();
            if (!outcome.passed)
                return self->jsonErrorCont<QVariant>(AE_UnknownError, outcome.failure);
            // Read again: the manager may have gone while the test ran.
            CSpaceManager *manager = sSpaceManager();
            if (!manager)
                return self->jsonErrorCont<QVariant>(AE_InternalError, QString());
            return pure(boolToVariant(
                manager->setServerAccessInSpaces(serverGlobalID, url, true, false, SUserAndRegServer())));
        };
    }
    const bool local = m_ApiType != AT_Web;
    const QVariant now = getSpaceNoLockByID(id, [this, &request, local](const QSharedPointer<CSpace> &space) {
        using namespace SpaceSettingsKeys;
        request.space = space;
        const QString &key = request.key;
        // 4.
        if (key == ServerVersionCount)
            return spaceSettingsServerVersionCount(request);
        if (local && key == ScanInterval)
            return spaceSettingsScanInterval(request);
        if (local && key == Active)
            return spaceSettingsActive(request);
        if (local && key == WebAccessEnabled)
            return spaceSettingsWebAccess(request);
        if (key == DefaultJoinMode)
            return spaceSettingsDefaultJoinMode(request);
        if (key == SnapshotsEnabled || key == SnapshotFrequency || key == SnapshotMaxAge)
            return spaceSettingsSnapshots(request);
        if (key == TrashExpiry)
            return spaceSettingsTrashExpiry(request);
        if (key == EnableReadConfirmations || key == ReadConfirmationMaxAge || key == ReadConfirmationMode)
            return spaceSettingsReadConfirmations(request);
        if (local && key == AvailableOffline)
            return spaceSettingsAvailableOffline(request);
        if (local && key == FsLockingEnabled)
            return spaceSettingsFsLocking(request);
        if (key != DataRetentionPeriod && key != DataRetentionAutoTrash)
            return QVariant(jsonError(AE_InvalidParameter, spaceSettingsInvalid(QStringLiteral("key"), key)));
        return spaceSettingsDataRetention(request);
    });
    if (!request.onServer)
        return pure(now);
    const QPointer<CJsonApi> self(this);
    const bool failureIsError = request.failureIsError;
    const QString key = request.key;
    // In the line of the Space's host: another host's slowness does not
    // hold it up.
    return runOnHostLine<bool>(request.space ? request.space->getEncodedServerString() : QString(), this,
               request.onServer,
               [key](const bool &applied) {
                   KM_WARNING << "Dropped the reply to a Space setting whose client left. Key:" << key
                              << "Applied:" << applied;
               },
               hostLineOverdue())
        >>= [self, failureIsError](bool applied) -> Cont<QVariant> {
            if (CLifeGuard::isGone(self.data()))
                return neverCont<QVariant>();
            if (applied || !failureIsError)
                return pure(boolToVariant(applied));
            return pure(QVariant(self->jsonError(AE_UnknownError, QString())));
        };
}
