/*
 * Stores notification e-mails as queue rows and turns receiver names into the row's text and back.
 * sendEmail() checks the texts, writes the row under the current registration ID and, if asked,
 * has the server schedule its send task; it makes no request itself. Code that reads a row back
 * takes its receivers apart with splitReceivers(), which undoes receiversText().
 */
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

// The receivers text: the prefix, then the names with their separator.
const QLatin1String kSendMessageReceiversPrefix(":.:");
const QLatin1String kSendMessageReceiverSeparator(";,;");
// Separator of a receivers text without the prefix.
const QLatin1Char kSendMessagePlainSeparator(';');

} // namespace

CSendMessage *CSendMessage::instance()
{
    // The replacement is looked up at each call, so a newly installed one takes effect at once,
    // while pointers fetched earlier still lead to the old object.
    if (CSendMessage *replacement = sendMessageForTesting.loadAcquire())
        return replacement;
    return kmSendMessage();
}

CSendMessage *CSendMessage::setInstanceForTesting(CSendMessage *sender)
{
    return sendMessageForTesting.fetchAndStoreOrdered(sender);
}

QString CSendMessage::receiversText(const QStringList &receivers)
{
    return kSendMessageReceiversPrefix + receivers.join(kSendMessageReceiverSeparator);
}

QStringList CSendMessage::splitReceivers(const QString &text)
{
    // ":.:bob;,; carol;,;" gives "bob" and "carol": the last part is empty and dropped. An empty
    // text gives an empty list.
    const QStringList parts = text.startsWith(kSendMessageReceiversPrefix)
        ? text.mid(kSendMessageReceiversPrefix.size()).split(kSendMessageReceiverSeparator)
        : text.split(kSendMessagePlainSeparator);
    QStringList receivers;
    for (const QString &part : parts) {
        const QString name = part.trimmed();
        if (!name.isEmpty())
            receivers.append(name);
    }
    return receivers;
}

bool CSendMessage::sendEmail(NotificationType type, quint32 spaceID, quint32 fileID, quint32 versionID,
    quint32 commentID, const QString &subject, const QString &body, const QStringList &receivers, bool sendNow)
{
    if (subject.isEmpty()) {
        kmPrintAssert("!subject.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (body.isEmpty()) {
        kmPrintAssert("!message.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    CRegServer *server = CRegServer::instance();
    // ID 0 stands in when there is no server; the row is stored all the same, but no task is
    // scheduled.
    const quint32 registrationID = server ? server->getRegistrationID() : 0;
    CDBAPI api;
    if (!api.insertMessage(registrationID, quint32(type), spaceID, fileID, versionID, commentID,
            quint32(T_Notification), subject, body, receiversText(receivers))) {
        KM_CRITICAL << "Failed to queue a notification e-mail. Space:" << spaceID << "Comment:" << commentID;
        return false;
    }
    if (sendNow && server)
        server->scheduleSendMessageAsap();
    return true;
}
