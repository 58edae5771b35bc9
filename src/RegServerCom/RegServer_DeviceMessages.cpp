// Device messages to other devices: until the message builders and senders
// exist, the stand-ins here record their calls.

#include "RegServerCom/RegServer.h"

#include <QXmlStreamWriter>

CRegResult::Code CRegServer::sendNotifyParcelChange(const QString &parcels)
{
    return recordInvitationCall(QStringLiteral("sendNotifyParcelChange"), parcels) ? CRegResult::Success
                                                                                    : CRegResult::Failed;
}

void CRegServer::createRefuseMessage(QString spaceName, QString globalSpaceID, QString &document) const
{
    QString body;
    QXmlStreamWriter writer(&body);
    writer.writeTextElement(QStringLiteral("Command"), QStringLiteral("103"));
    writer.writeTextElement(QStringLiteral("UserName"), getRegUserName());
    writer.writeTextElement(QStringLiteral("RegServerName"), getRegServerName());
    writer.writeTextElement(QStringLiteral("GlobalSpaceID"), globalSpaceID);
    writer.writeTextElement(QStringLiteral("SpaceName"), spaceName);
    createInvitationDocument(body, document);
}

bool CRegServer::sendDepotDataChanged(unsigned int addressID, QString globalServerID, QString serverURL,
    unsigned int logPageSize, const QStringList &globalSpaceIDs)
{
    Q_UNUSED(serverURL)
    return recordInvitationCall(QStringLiteral("sendDepotDataChanged"),
        QStringLiteral("%1 %2 %3 %4").arg(addressID).arg(globalServerID).arg(logPageSize).arg(globalSpaceIDs.join(QLatin1Char(','))));
}
