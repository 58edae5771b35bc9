// The JSON functions on the agent's own settings and on the remembered
// answers to feature-upgrade questions: getSettings, getSetting, setSetting,
// setFeatureChoice and unsetFeatureChoice. A client edits only the settings
// getEditableSettings names for its endpoint; any setting may be read, and
// the view hides the value of every secret one. Main thread.

#include "api/JsonApi.h"

#include <QCoreApplication>

#include "api/FileView.h"
#include "core/PathValidator.h"
#include "kernel/DontShowAgainAlerts.h"
#include "kernel/Settings.h"
#include "misc/Cont.h"
#include "misc/Path.h"

namespace {

QString agentSettingsTr(const char *text)
{
    return QCoreApplication::translate("CJsonApi", text);
}

QString agentSettingsInvalid(const QString &what)
{
    return agentSettingsTr("Invalid Parameter: '%1'").arg(what);
}

// Offered on every endpoint, in the order clients list them.
const CSetting::ID kAgentSettingsAlways[] = {CSetting::ENABLE_KEY_REPOSITORY, CSetting::DEFAULT_SERVER,
    CSetting::NOTIFICATION_TYPES, CSetting::IMMEDIATE_EMAIL_NOTIFICATION_TYPES,
    CSetting::DAILY_EMAIL_NOTIFICATION_TYPES, CSetting::ADMIN_EMAIL_NOTIFICATION, CSetting::AUTO_ACCEPT_INVITATION,
    CSetting::HTTP_API_ENABLE_FEATURE_ALERTS, CSetting::DEFAULT_JOIN_MODE};

// Settings of this device's folders and start-up: never from the web.
const CSetting::ID kAgentSettingsLocal[] = {CSetting::WORKING_SET_SIZE, CSetting::DATA_PATH,
    CSetting::SPACES_PATH, CSetting::PERFORM_BACKUP, CSetting::BACKUP_PATH, CSetting::SCAN_ENABLED,
    CSetting::AUTOSTART_DELAY, CSetting::AUTO_ACCEPT_INVITATION_MODE, CSetting::SYNC_NETWORK_CONNECTION,
    CSetting::ENABLE_FS_LOCKING};

// The validator's message when `value` is no usable path for the setting;
// empty when it is.
QString agentSettingsPathError(CSetting::ID id, const QString &value)
{
    CPathValidator validator(CPath(value), false);
    bool valid = false;
    if (id == CSetting::DATA_PATH)
        valid = validator.checkDataDir();
    else if (id == CSetting::SPACES_PATH)
        valid = validator.checkSpacesPath({CSetting::SPACES_PATH, CSetting::BACKUP_PATH}, false);
    else
        valid = validator.checkValidFileSystem();
    return valid ? QString() : validator.getErrorMsg();
}

// Whether `value` suits a setting of a type other than path.
bool agentSettingsValueValid(CSettings *settings, CSetting::ID id, CSetting::Type type, const QString &value)
{
    // Booleans and integers: every text converts (a text that is no number
    // reads as 0); the store has the last word on the form.
    if (type == CSetting::Enum && !settings->getSettingEnumValues(id).contains(value))
        return false;
    if (id == CSetting::WORKING_SET_SIZE) {
        // -1: no limit.
        const qint64 size = value.toLongLong();
        return size >= 0 || size == -1;
    }
    if (id == CSetting::AUTOSTART_DELAY)
        return value.toLongLong() >= 0;
    return true;
}

} // namespace

QList<CSetting::ID> CJsonApi::getEditableSettings() const
{
    QList<CSetting::ID> ids;
    for (const CSetting::ID id : kAgentSettingsAlways)
        ids << id;
    if (m_ApiType == AT_Web)
        return ids;
    for (const CSetting::ID id : kAgentSettingsLocal)
        ids << id;
    // The default web access of new Spaces is the user's choice only while
    // the agent-wide setting leaves it to the user.
    CSettings *settings = sSettings();
    if (settings
        && settings->getSettingAsString(CSetting::ENABLE_SPACE_WEBACCESS).startsWith(QLatin1String("user-")))
        ids << CSetting::DEFAULT_SPACE_WEBACCESS;
    return ids;
}

QVariant CJsonApi::getSettings()
{
    return mapToVariant<CSetting::ID>(
        [this](const CSetting::ID &id) { return QVariant(settingToVariant(id)); }, getEditableSettings());
}

QVariant CJsonApi::getSetting()
{
    const QString key = getStringParameter(QStringLiteral("key")).valueOr(QString());
    CSettings *settings = sSettings();
    const CSetting::ID id = settings ? settings->getSettingID(key) : CSetting::INVALID_SETTING;
    if (id == CSetting::INVALID_SETTING)
        return jsonError(AE_InvalidParameter, agentSettingsInvalid(key));
    return settingToVariant(id);
}

QVariant CJsonApi::setSetting()
{
    // 1.
    const QString key = getStringParameter(QStringLiteral("key")).valueOr(QString());
    const QString value = getStringParameter(QStringLiteral("value")).valueOr(QString());
    CSettings *settings = sSettings();
    const CSetting::ID id = settings ? settings->getSettingID(key) : CSetting::INVALID_SETTING;

    // 2.
    if (id == CSetting::INVALID_SETTING || !getEditableSettings().contains(id))
        return jsonError(AE_InvalidParameter, agentSettingsInvalid(key));

    // 3. - 5.
    const CSetting::Type type = settings->getSettingType(id);
    if (type == CSetting::Path) {
        const QString error = agentSettingsPathError(id, value);
        if (!error.isEmpty())
            return jsonError(AE_InvalidParameter, agentSettingsTr("Invalid path: %1").arg(error));
    } else if (!agentSettingsValueValid(settings, id, type, value)) {
        return jsonError(AE_InvalidParameter, agentSettingsInvalid(value));
    }

    // 6.
    return boolToVariant(settings->setSetting(id, value));
}

QVariant CJsonApi::setFeatureChoice()
{
    const CDontShowAgainAlerts::AlertType feature
        = getParameter<CDontShowAgainAlerts::AlertType>(QStringLiteral("featureId")).valueOr(CDontShowAgainAlerts::General);
    const bool useNewFeature = getParameter<bool>(QStringLiteral("useNewFeature")).valueOr(false);
    const unsigned int spaceId = getParameter<unsigned int>(QStringLiteral("spaceId")).valueOr(0);
    if (feature == CDontShowAgainAlerts::General)
        return jsonError(
            AE_MissingParameter, agentSettingsTr("Missing Parameter: '%1'").arg(QStringLiteral("featureId")));
    CDontShowAgainAlerts::instance()->setFeatureUpgradeAction(
        feature, spaceId, useNewFeature ? CDontShowAgainAlerts::Yes : CDontShowAgainAlerts::No);
    return boolToVariant(true);
}

QVariant CJsonApi::unsetFeatureChoice()
{
    const CDontShowAgainAlerts::AlertType feature
        = getParameter<CDontShowAgainAlerts::AlertType>(QStringLiteral("featureId")).valueOr(CDontShowAgainAlerts::General);
    const unsigned int spaceId = getParameter<unsigned int>(QStringLiteral("spaceId")).valueOr(0);
    CDontShowAgainAlerts::instance()->setFeatureUpgradeAction(feature, spaceId, CDontShowAgainAlerts::AskUser);
    return boolToVariant(true);
}
