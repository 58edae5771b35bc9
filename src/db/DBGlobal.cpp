#include "db/DBGlobal.h"

#include <QSqlError>
#include <QString>

#include "kernel/Logging.h"

bool CDBGlobal::checkSqlError(const QSqlError &error)
{
    if (!error.isValid())
        return true;
    QString kind;
    switch (error.type()) {
    case QSqlError::ConnectionError:
        kind = QStringLiteral("ConnectionError");
        break;
    case QSqlError::StatementError:
        kind = QStringLiteral("StatementError");
        break;
    case QSqlError::TransactionError:
        kind = QStringLiteral("TransactionError");
        break;
    default:
        kind = QStringLiteral("UnknownError");
        break;
    }
    KM_CRITICAL << QStringLiteral("%1: [%2] %3")
                       .arg(kind, QString::number(error.nativeErrorCode().toInt()), error.text());
    return false;
}
