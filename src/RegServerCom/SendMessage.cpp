#include "RegServerCom/SendMessage.h"

#include <QAtomicPointer>
#include <QGlobalStatic>

#include "RegServerCom/RegServer.h"
#include "db/DBAPI.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

Q_GLOBAL_STATIC(CSendMessageSingleton, kmSendMessage)

namespace {

QAtomicPointer<CSendMessage> sendMessageForTesting;

// Receivers as the queue stores them.
const QLatin1Char kSendMessageReceiverSeparator(',');

} // namespace

CSendMessage *CSendMessage::instance()
{
    if (CSendMessage *replacement = sendMessageForTesting.loadAcquire())
        return replacement;
    return kmSendMessage();
}

CSendMessage *CSendMessage::setInstanceForTesting(CSendMessage *sender)
{
    return sendMessageForTesting.fetchAndStoreOrdered(sender);
}

bool CSendMessage::sendEmail(NotificationType type, quint32 spaceID, quint32 fileID, quint32 versionID,
    quint32 commentID, const QString &subject, const QString &body, const QStringList &receivers, bool sendNow)
{
    if (subject.isEmpty()) {
        kmPrintAssert("!subject.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    CRegServer *server = CRegServer::instance();
    const quint32 registrationID = server ? server->getRegistrationID() : 0;
    CDBAPI api;
    if (!api.insertMessage(registrationID, quint32(type), spaceID, fileID, versionID, commentID, quint32(type),
            subject, body, receivers.join(kSendMessageReceiverSeparator))) {
        KM_CRITICAL << "Failed to queue a notification e-mail. Space:" << spaceID << "Comment:" << commentID;
        return false;
    }
    // PENDING(RegServerCom): send-message task; sendNow would schedule it
    Q_UNUSED(sendNow)
    return true;
}
