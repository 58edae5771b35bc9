#pragma once

// CDontShowAgainAlerts: the user's remembered answers to alerts that can be
// silenced, per alert type and per Space, and the decision whether switching
// on a Space feature must first ask the user.
//
// The JSON API asks featureUpgradeAction() before it switches on a feature
// that needs every member's client to be new enough; on AskUser it asks the
// user and stores the choice with setFeatureUpgradeAction(). The whole map
// lives in the setting "dont-show-again-alerts", so answers survive restarts;
// the settings store calls initialize() after every load of its sources.
//
// Stored form: entries joined by ",", each "type[-space][:info]", Space 0
// first, ascending Space and type:
//     "1,101-7:y,103-7:n"  = type 1 (no Space); Space 7: type 101 "y", 103 "n"
//
// Process-wide singleton; every operation may be called from any thread.
// Lock order: m_Mutex first, then the settings store's own lock (a change
// writes the setting while holding m_Mutex).

#include <QMap>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>

#include "IniFile/VersionNumber.h"
#include "kernel/Kernel.h"

// The local ID of a Space; 0 means "not tied to a Space".
using KMSpaceID = quint32;

class CDontShowAgainAlerts : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CDontShowAgainAlerts)

public:
    enum AlertType : quint32 {
        General = 0,
        AutomaticFileDownloadWarning = 1,
        // Features: each needs a minimum client version on every member.
        Inbox = 100,
        WebAccess = 101,
        ReadConfirmation = 102,
        PublishEncryptionShortURL = 103,
        AutomaticTrashCleanup = 104,
        DefaultJoinMode = 105,
    };
    Q_ENUM(AlertType)

    enum AlertAction : quint32 {
        None = 0,
        Yes = 1,
        No = 2,
        AskUser = 3,
    };
    Q_ENUM(AlertAction)

    using AlertMap = QMap<KMSpaceID, QMap<AlertType, QString>>;

    // Created on first call; null once destroyed at process exit.
    static CDontShowAgainAlerts *instance();
    static bool exists();
    static bool isDestroyed();

    CDontShowAgainAlerts();
    ~CDontShowAgainAlerts() override;

    // Replaces the map by the one the setting holds.
    void initialize();
    // Parses a stored text; parts that cannot be read are skipped silently.
    AlertMap fromString(const QString &text) const;
    QString toString() const;

    Q_INVOKABLE void setAlert(CDontShowAgainAlerts::AlertType alertType, KMSpaceID spaceID = 0,
        const QString &info = QString());
    // A null info matches any stored answer; otherwise the stored info must
    // equal it exactly.
    Q_INVOKABLE bool hasAlert(CDontShowAgainAlerts::AlertType alertType, KMSpaceID spaceID = 0,
        QString info = QString()) const;
    Q_INVOKABLE void clear();
    Q_INVOKABLE void clear(KMSpaceID spaceID);
    Q_INVOKABLE void clear(CDontShowAgainAlerts::AlertType alertType);

    // True for the one feature whose question offers the old behaviour as
    // the alternative.
    Q_INVOKABLE bool featureHasOldBehaviour(CDontShowAgainAlerts::AlertType feature) const;
    Q_INVOKABLE CVersionNumber getFeatureVersion(CDontShowAgainAlerts::AlertType feature,
        const CVersionNumber &defaultValue = CVersionNumber::s_Empty) const;
    // The translated question, with the feature's version filled in.
    Q_INVOKABLE QString featureUpgradeQuestion(CDontShowAgainAlerts::AlertType feature) const;
    // Yes or No when an answer is remembered for exactly this Space; Yes when
    // every active device of the Space is already at the feature's version;
    // AskUser otherwise.
    Q_INVOKABLE CDontShowAgainAlerts::AlertAction featureUpgradeAction(
        CDontShowAgainAlerts::AlertType feature, KMSpaceID spaceID = 0) const;
    // Yes/No remember the answer, AskUser forgets it.
    Q_INVOKABLE void setFeatureUpgradeAction(CDontShowAgainAlerts::AlertType feature,
        KMSpaceID spaceID = 0,
        CDontShowAgainAlerts::AlertAction action = CDontShowAgainAlerts::Yes);

private:
    static QString alertActionInfoString(AlertAction action);
    // Writes toString() into the setting; the caller holds m_Mutex.
    void store();

    mutable QRecursiveMutex m_Mutex;
    // Guarded by m_Mutex:
    AlertMap m_Alerts;
};

// The type kept in the process-wide holder; adds nothing.
class CDontShowAgainAlertsSingleton : public CDontShowAgainAlerts
{
public:
    CDontShowAgainAlertsSingleton() = default;
    ~CDontShowAgainAlertsSingleton() override = default;
};
