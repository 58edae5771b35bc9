// Device messages to the user's other devices.

#include "RegServerCom/RegServer.h"

CRegResult::Code CRegServer::sendNotifyParcelChange(const QString &parcels)
{
    return recordInvitationCall(QStringLiteral("sendNotifyParcelChange"), parcels) ? CRegResult::Success
                                                                                    : CRegResult::Failed;
}
