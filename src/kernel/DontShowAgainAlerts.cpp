/*
 * Keeps the remembered answers in a map from Space to alert type to a short text, and mirrors that
 * map into one setting string. initialize() fills the map by parsing the setting; the setters and
 * the clear() overloads change it under m_Mutex and then write it back whole through store() and
 * toString(). The feature functions combine a fixed table of minimum versions with those answers:
 * a stored "y" or "n" decides first, and the clients' lowest version is consulted after that.
 */
#include "kernel/DontShowAgainAlerts.h"

#include <QCoreApplication>
#include <QGlobalStatic>
#include <QMetaType>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStringList>

#include "kernel/FoundationHooks.h"
#include "kernel/Global.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"

Q_GLOBAL_STATIC(CDontShowAgainAlertsSingleton, kmDontShowAgainAlerts)

namespace {

struct FeatureRow
{
    CDontShowAgainAlerts::AlertType feature;
    uint major;
    uint minor;
    uint patch;
    // Source text and disambiguation, as the translation tools collect them.
    struct
    {
        const char *source;
        const char *comment;
    } question;
};

// The macro expands to a source and comment pair, which fills `question`. Its context and both
// texts must be the ones featureUpgradeQuestion() passes to translate(), or the translation is not
// found. Alert types without a row, such as General, have no required version.
const FeatureRow kFeatures[] = {
    {CDontShowAgainAlerts::Inbox, 4, 2, 2,
        QT_TRANSLATE_NOOP3("CDontShowAgainAlerts",
            "The Inbox feature requires that all Space members upgrade to version %1 or later. "
            "Do you want to continue?",
            "SPACEFOLDER")},
    {CDontShowAgainAlerts::WebAccess, 4, 5, 1,
        QT_TRANSLATE_NOOP3("CDontShowAgainAlerts",
            "The Web Access feature requires that all Space members upgrade to version %1 or "
            "later. Do you want to continue?",
            "SPACEFOLDER")},
    {CDontShowAgainAlerts::ReadConfirmation, 4, 6, 2,
        QT_TRANSLATE_NOOP3("CDontShowAgainAlerts",
            "The Read Confirmation feature requires that all Space members upgrade to version %1 "
            "or later. Do you want to continue?",
            "SPACEFOLDER")},
    {CDontShowAgainAlerts::PublishEncryptionShortURL, 4, 6, 3,
        QT_TRANSLATE_NOOP3("CDontShowAgainAlerts",
            "New publish features like encryption and short URL require that all Space members "
            "upgrade to version %1 or later. Do you want to publish using the new features or "
            "the old features?",
            "SPACEFOLDER")},
    {CDontShowAgainAlerts::AutomaticTrashCleanup, 4, 6, 3,
        QT_TRANSLATE_NOOP3("CDontShowAgainAlerts",
            "The new Automatic Trash Cleanup feature is now synced between all clients and "
            "require that all Space members upgrade to version %1 or later. Do you want to "
            "continue?",
            "SPACEFOLDER")},
    {CDontShowAgainAlerts::DefaultJoinMode, 4, 6, 7,
        QT_TRANSLATE_NOOP3("CDontShowAgainAlerts",
            "Setting a Default Join Mode requires that all Space members upgrade to version %1 "
            "or later. Do you want to continue?",
            "SPACEFOLDER")},
};

const FeatureRow *featureRow(CDontShowAgainAlerts::AlertType feature)
{
    for (const FeatureRow &row : kFeatures) {
        if (row.feature == feature)
            return &row;
    }
    return nullptr;
}

// ASCII classes only: a stored text never depends on Unicode tables.
const QRegularExpression &entryPattern()
{
    // Group 1 is the type, group 2 the Space, group 3 the info: "101-7:y" gives 101, 7 and "y",
    // while "1" sets group 1 alone. Info with other characters, such as a space or a comma, is not
    // read back after a restart.
    static const QRegularExpression pattern(
        QStringLiteral("^([0-9]+)(?:-([0-9]+))?(?::([A-Za-z0-9_]+))?$"));
    return pattern;
}

// Decimal digits that fit 32 bits unsigned.
bool readUInt32(const QString &digits, quint32 *value)
{
    bool ok = false;
    const qulonglong number = digits.toULongLong(&ok);
    // The 64-bit parse lets a number just past the range be seen and refused rather than wrapped:
    // 4294967295 passes, 4294967296 does not. On failure `*value` stays untouched.
    if (!ok || number > 0xFFFFFFFFull)
        return false;
    *value = quint32(number);
    return true;
}

} // namespace

CDontShowAgainAlerts *CDontShowAgainAlerts::instance()
{
    return kmDontShowAgainAlerts();
}

bool CDontShowAgainAlerts::exists()
{
    // Asks without creating the object, which instance() would do on first use.
    return kmDontShowAgainAlerts.exists() && !kmDontShowAgainAlerts.isDestroyed();
}

bool CDontShowAgainAlerts::isDestroyed()
{
    return kmDontShowAgainAlerts.isDestroyed();
}

CDontShowAgainAlerts::CDontShowAgainAlerts()
    : QObject(nullptr)
{
    // The invokable operations name these types; the meta-object system
    // must know them under exactly these names.
    qRegisterMetaType<KMSpaceID>("KMSpaceID");
    qRegisterMetaType<CDontShowAgainAlerts::AlertType>("CDontShowAgainAlerts::AlertType");
    qRegisterMetaType<CDontShowAgainAlerts::AlertAction>("CDontShowAgainAlerts::AlertAction");
    qRegisterMetaType<CVersionNumber>("CVersionNumber");
}

CDontShowAgainAlerts::~CDontShowAgainAlerts() = default;

void CDontShowAgainAlerts::initialize()
{
    // Held from the read to the assignment, so that no setAlert() on another thread can store a
    // change in between and have it overwritten by the older text.
    QMutexLocker locker(&m_Mutex);
    CSettings *settings = sSettings();
    KM_ASSERT_RETURN_VOID(settings);
    m_Alerts = fromString(settings->getSettingAsString(CSetting::DONT_SHOW_AGAIN_ALERTS));
}

CDontShowAgainAlerts::AlertMap CDontShowAgainAlerts::fromString(const QString &text) const
{
    AlertMap alerts;
    if (text.isEmpty())
        return alerts;
    const QStringList parts = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const QRegularExpressionMatch match = entryPattern().match(part);
        if (!match.hasMatch())
            continue;
        quint32 type = 0;
        if (!readUInt32(match.captured(1), &type))
            continue;
        // Stays 0 when the part names no Space, so "1" and "1-0" land in the same place. A Space
        // number that is too large drops the whole part instead of falling back to 0.
        quint32 spaceID = 0;
        if (match.lastCapturedIndex() >= 2 && !match.captured(2).isEmpty()
            && !readUInt32(match.captured(2), &spaceID))
            continue;
        QString info;
        if (match.lastCapturedIndex() >= 3 && !match.captured(3).isEmpty())
            info = match.captured(3);
        // A type number unknown to the enum is kept too and goes back into the setting with the
        // next store(). When a type and Space occur twice, the later part wins.
        alerts[spaceID].insert(AlertType(type), info);
    }
    return alerts;
}

QString CDontShowAgainAlerts::toString() const
{
    // store() comes here with m_Mutex already held by its caller, so the mutex has to be
    // recursive.
    QMutexLocker locker(&m_Mutex);
    QStringList entries;
    for (auto space = m_Alerts.cbegin(); space != m_Alerts.cend(); ++space) {
        for (auto alert = space.value().cbegin(); alert != space.value().cend(); ++alert) {
            QString entry = QString::number(quint32(alert.key()));
            // Space 0 is left out of the text, as is an empty info: type 1 without a Space becomes
            // "1", type 101 in Space 7 with "y" becomes "101-7:y".
            if (space.key() != 0)
                entry += QLatin1Char('-') + QString::number(space.key());
            if (!alert.value().isEmpty())
                entry += QLatin1Char(':') + alert.value();
            entries.append(entry);
        }
    }
    return entries.join(QLatin1Char(','));
}

void CDontShowAgainAlerts::store()
{
    CSettings *settings = sSettings();
    KM_ASSERT_RETURN_VOID(settings);
    settings->setSetting(CSetting::DONT_SHOW_AGAIN_ALERTS, toString());
}

void CDontShowAgainAlerts::setAlert(AlertType alertType, KMSpaceID spaceID, const QString &info)
{
    QMutexLocker locker(&m_Mutex);
    m_Alerts[spaceID].insert(alertType, info);
    store();
}

bool CDontShowAgainAlerts::hasAlert(AlertType alertType, KMSpaceID spaceID, QString info) const
{
    QMutexLocker locker(&m_Mutex);
    const auto space = m_Alerts.constFind(spaceID);
    if (space == m_Alerts.cend())
        return false;
    const auto alert = space.value().constFind(alertType);
    if (alert == space.value().cend())
        return false;
    if (info.isNull())
        return true;
    // An empty but non-null info also matches an entry stored without info, because QString
    // compares null and empty as equal.
    return alert.value() == info;
}

void CDontShowAgainAlerts::clear()
{
    QMutexLocker locker(&m_Mutex);
    m_Alerts.clear();
    store();
}

void CDontShowAgainAlerts::clear(KMSpaceID spaceID)
{
    QMutexLocker locker(&m_Mutex);
    m_Alerts.remove(spaceID);
    store();
}

void CDontShowAgainAlerts::clear(AlertType alertType)
{
    QMutexLocker locker(&m_Mutex);
    // Covers Space 0 as well. A Space whose last alert goes stays in the map with no entries,
    // which adds nothing to the stored text.
    for (auto space = m_Alerts.begin(); space != m_Alerts.end(); ++space)
        space.value().remove(alertType);
    store();
}

bool CDontShowAgainAlerts::featureHasOldBehaviour(AlertType feature) const
{
    return feature == PublishEncryptionShortURL;
}

CVersionNumber CDontShowAgainAlerts::getFeatureVersion(
    AlertType feature, const CVersionNumber &defaultValue) const
{
    const FeatureRow *row = featureRow(feature);
    KM_ASSERT_RETURN(row, defaultValue);
    return CVersionNumber(row->major, row->minor, row->patch);
}

QString CDontShowAgainAlerts::featureUpgradeQuestion(AlertType feature) const
{
    const CVersionNumber version = getFeatureVersion(feature);
    const FeatureRow *row = featureRow(feature);
    KM_ASSERT_RETURN(row, QString());
    return QCoreApplication::translate(
        "CDontShowAgainAlerts", row->question.source, row->question.comment)
        .replace(QLatin1String("%1"), version.toGuiString(false));
}

// Tries the remembered answer, then the Space's lowest client version. For WebAccess (4.5.1), a
// lowest version of 4.6.0 gives Yes and 4.5.0 gives AskUser. The result is not stored, so the
// version is looked up again on the next call.
CDontShowAgainAlerts::AlertAction CDontShowAgainAlerts::featureUpgradeAction(
    AlertType feature, KMSpaceID spaceID) const
{
    if (hasAlert(feature, spaceID, QStringLiteral("y")))
        return Yes;
    if (hasAlert(feature, spaceID, QStringLiteral("n")))
        return No;

    const CVersionNumber required = getFeatureVersion(feature, CVersionNumber::s_Empty);
    // Without a Space there are no members to compare, so the user decides.
    if (required.toInt() == 0 || spaceID == 0)
        return AskUser;

    // The Spaces live in the engine, which answers through the hook.
    const CFoundationHooks &hooks = CFoundationHooks::get();
    const CVersionNumber minimum = hooks.minimumClientVersionOfSpace
        ? hooks.minimumClientVersionOfSpace(spaceID)
        : CVersionNumber::s_Empty;
    // Covers both a hook that is not set and one that reports no version; neither may count as new
    // enough.
    if (minimum.toInt() == 0)
        return AskUser;
    // Whole versions: CVersionNumber's equality compares build numbers only,
    // so a device at 4.0.0 build 0 would "equal" any feature version.
    if (!(minimum < required))
        return Yes;
    return AskUser;
}

void CDontShowAgainAlerts::setFeatureUpgradeAction(
    AlertType feature, KMSpaceID spaceID, AlertAction action)
{
    QMutexLocker locker(&m_Mutex);
    switch (action) {
    case Yes:
    case No:
        m_Alerts[spaceID].insert(feature, alertActionInfoString(action));
        store();
        return;
    case AskUser: {
        auto space = m_Alerts.find(spaceID);
        // Looking up with find() avoids the empty Space entry that operator[] would create, and
        // with nothing to forget the setting is not rewritten.
        if (space == m_Alerts.end() || !space.value().contains(feature))
            return;
        space.value().remove(feature);
        store();
        return;
    }
    case None:
        break;
    }
    // Reached with None or a value outside the enum; the map and the setting stay as they were.
    kmPrintAssert("action != None", __FILE__, __LINE__, nullptr);
}

// The letters must match those featureUpgradeAction() looks for, and are what the setting holds.
// AskUser has no letter, since it is represented by the absence of an entry.
QString CDontShowAgainAlerts::alertActionInfoString(AlertAction action)
{
    switch (action) {
    case Yes:
        return QStringLiteral("y");
    case No:
        return QStringLiteral("n");
    default:
        break;
    }
    kmPrintAssert("false", __FILE__, __LINE__, nullptr);
    return QString();
}
