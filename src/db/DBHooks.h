#pragma once

#include <functional>

#include <QByteArray>
#include <QPair>
#include <QSet>
#include <QString>

#include "db/DBLogType.h"
#include "db/KeyParcel.h"
#include "db/TransferUrl.h"

class CSpace;

// Which notification channels an activity-log entry still has to serve: the
// notification manager's answer, asked by CDBLogFlags::notificationFlags.
class ILogNotificationPolicy
{
public:
    virtual ~ILogNotificationPolicy() = default;
    virtual bool ignoreNotification(quint32 spaceID, CDBLogType::LogType type) const = 0;
    virtual bool ignoreImmediateEmailNotification(quint32 spaceID, CDBLogType::LogType type) const = 0;
    virtual bool ignoreDailyEmailNotification(quint32 spaceID, CDBLogType::LogType type) const = 0;
    virtual bool ignoreNotification(CSpace *space, CDBLogType::LogType type) const = 0;
    virtual bool ignoreImmediateEmailNotification(CSpace *space, CDBLogType::LogType type) const = 0;
    virtual bool ignoreDailyEmailNotification(CSpace *space, CDBLogType::LogType type) const = 0;
};

// What the database layer asks of the engine above it. The engine fills the
// table when its library loads (core/EngineHooks_DB.cpp), before any thread
// runs; afterwards it is only read, from any thread. An unset entry gives
// the answer the database layer gives when the engine's service is already
// gone at exit (noted at each entry).
class CDBHooks
{
public:
    static CDBHooks &get();

    // A log entry of the Space was written on that day. Unset: nobody told.
    std::function<void(quint32 spaceID, qint64 julianDay)> activityChanged;
    // The notification manager, or null when there is none (then every
    // channel is still to serve). Unset: as null.
    std::function<const ILogNotificationPolicy *()> notificationPolicy;
    // The Space's global ID; *ok false when the Space is unknown. Unset: unknown.
    std::function<QByteArray(quint32 spaceID, bool *ok)> spaceGlobalID;
    // A Space's key parcel changed; called inside the caller's transaction,
    // before it commits. Unset: not recorded.
    std::function<void(const QString &globalID, ParcelAction action, ParcelStatus status)> keyParcelChanged;
    // Start-up conversion of the old incoming-transfer queue: success and the
    // Spaces to repair. Unset: the conversion fails.
    std::function<QPair<bool, QSet<unsigned int>>()> convertOldTransferIn;
    // The registration server's base URLs for program updates and log
    // uploads. Unset: an empty URL.
    std::function<CTransferUrl()> updateProgramUrl;
    std::function<CTransferUrl()> logUploadUrl;
    // For the own address-book entry (`userRegName` is the logged-in user):
    // true, with the login's full name, phone and mobile, which that entry
    // shows instead of its stored ones. Unset: nobody is logged in.
    std::function<bool(const QString &userRegName, QString &fullName, QString &phone, QString &mobile)>
        ownAddressProfile;

private:
    CDBHooks() = default;
};
