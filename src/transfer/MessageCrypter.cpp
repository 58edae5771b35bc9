#include "transfer/MessageCrypter.h"

#include "db/DBQuery.h"
#include "kernel/Logging.h"

QPair<bool, QSet<unsigned int>> CMessageCrypter::convertFromOldTransferIn()
{
    bool made = false;
    CDBQuery table = CDBQuery::mkQuery(
        QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'tbl_transferin'"),
        &made);
    if (!made || !table.execute())
        return qMakePair(false, QSet<unsigned int>());
    if (!table.next())
        return qMakePair(true, QSet<unsigned int>());
    CDBQuery rows = CDBQuery::mkQuery(QStringLiteral("SELECT COUNT(*) FROM tbl_transferin"), &made);
    if (!made || !rows.execute() || !rows.next())
        return qMakePair(false, QSet<unsigned int>());
    const qlonglong count = rows.valueAsLongLong(0, nullptr, true);
    if (count == 0)
        return qMakePair(true, QSet<unsigned int>());
    KM_CRITICAL << "Failed to convert old incoming messages. Rows:" << count
                << "Reason: \"conversion of tbl_transferin not available\"";
    return qMakePair(false, QSet<unsigned int>());
}

bool CMessageCrypter::processMessageData(std::function<bool()> keepGoing, unsigned int spaceId, QIODevice *message,
    QByteArray messageId, QString logPosition, QSharedPointer<CSpace> &space, std::function<bool()> check,
    CTransferTypes::Type type, const COptional<QString> &nextLogPosition)
{
    Q_UNUSED(keepGoing)
    Q_UNUSED(spaceId)
    Q_UNUSED(message)
    Q_UNUSED(messageId)
    Q_UNUSED(logPosition)
    Q_UNUSED(space)
    Q_UNUSED(check)
    Q_UNUSED(type)
    Q_UNUSED(nextLogPosition)
    return true;
}
