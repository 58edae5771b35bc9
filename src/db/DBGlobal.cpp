/*
 * Turns driver errors into a log line plus a yes/no answer, and search text into LIKE or GLOB
 * clauses for SQL statements. The case sensitivity picks both the operator and the escaping rules,
 * so the escaper and the clause builder have to be given the same value. A bound clause leaves a
 * question mark for a pattern the caller escapes separately, while an unbound one runs the escaper
 * itself and quotes the result. Nothing is kept between calls.
 */
#include "db/DBGlobal.h"

#include <QSqlError>
#include <QString>

#include "kernel/Global.h"
#include "kernel/Logging.h"

namespace {

// Runs after escaping, so the wildcard added here stays live while those in the search text are
// already neutral: 50^% with StartsWith becomes 50^%%. Empty text with Contains gives two
// wildcards and matches every non-null value; with Exact it matches only the empty string.
QString addWildcards(const QString &escaped, CDBGlobal::Location location, QChar wildcard)
{
    switch (location) {
    case CDBGlobal::Exact:
        return escaped;
    case CDBGlobal::StartsWith:
        return escaped + wildcard;
    case CDBGlobal::EndsWith:
        return wildcard + escaped;
    case CDBGlobal::Contains:
        return wildcard + escaped + wildcard;
    }
    // Reached only by a value outside the enumeration; the text is then treated as Exact.
    kmPrintAssert("false", __FILE__, __LINE__, nullptr);
    return escaped;
}

} // namespace

bool CDBGlobal::checkSqlError(const QSqlError &error)
{
    // isValid() on a QSqlError means that an error is present, so the negation is the success
    // case.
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
    // A native code that is not a number prints as 0. Passing all three texts in one arg() call
    // keeps a "%1" in the driver's message from being replaced.
    KM_CRITICAL << QStringLiteral("%1: [%2] %3")
                       .arg(kind, QString::number(error.nativeErrorCode().toInt()), error.text());
    return false;
}

QString CDBGlobal::escapeForLike(const QString &text, Location location, bool bound)
{
    QString escaped = text;
    // The escape character first, so the escapes added below stay single.
    escaped.replace(QLatin1Char('^'), QLatin1String("^^"));
    // Only a quoted literal needs doubled quotes; in a bound value both would be searched for.
    if (!bound)
        escaped.replace(QLatin1Char('\''), QLatin1String("''"));
    escaped.replace(QLatin1Char('%'), QLatin1String("^%"));
    escaped.replace(QLatin1Char('_'), QLatin1String("^_"));
    return addWildcards(escaped, location, QLatin1Char('%'));
}

QString CDBGlobal::escapeForGlob(const QString &text, Location location, bool bound)
{
    // GLOB has no escape character: each special character becomes a class
    // that holds only itself, and everything else, backslashes included,
    // stands for itself. One pass, so no class written here is taken apart
    // again: the text a\*b gives a\[*]b.
    QString escaped;
    escaped.reserve(text.size() + 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '*':
            escaped += QLatin1String("[*]");
            break;
        case '?':
            escaped += QLatin1String("[?]");
            break;
        case '[':
            escaped += QLatin1String("[[]");
            break;
        case ']':
            escaped += QLatin1String("[]]");
            break;
        case '\'':
            escaped += bound ? QLatin1String("'") : QLatin1String("''");
            break;
        default:
            escaped += c;
            break;
        }
    }
    return addWildcards(escaped, location, QLatin1Char('*'));
}

QString CDBGlobal::escapeLikePattern(
    const QString &text, Location location, bool bound, Qt::CaseSensitivity cs)
{
    return cs == Qt::CaseSensitive ? escapeForGlob(text, location, bound)
                                   : escapeForLike(text, location, bound);
}

QString CDBGlobal::makeBindedLike(const QString &column, bool negate, Qt::CaseSensitivity cs)
{
    if (cs == Qt::CaseSensitive)
        return QStringLiteral(" %1 %2 ? ")
            .arg(column, negate ? QStringLiteral("NOT GLOB") : QStringLiteral("GLOB"));
    // The character named after ESCAPE must be the one escapeForLike() writes.
    return QStringLiteral(" %1 %2 ? ESCAPE '^' ")
        .arg(column, negate ? QStringLiteral("NOT LIKE") : QStringLiteral("LIKE"));
}

QString CDBGlobal::makeUnbindedLike(const QString &column, const QString &pattern,
    Location location, bool negate, Qt::CaseSensitivity cs)
{
    // Column and operator first, the pattern appended last: its "%" signs
    // must never be read as placeholders.
    if (cs == Qt::CaseSensitive) {
        return QStringLiteral(" %1 %2 '")
                   .arg(column, negate ? QStringLiteral("NOT GLOB") : QStringLiteral("GLOB"))
            + escapeForGlob(pattern, location, false) + QStringLiteral("' ");
    }
    return QStringLiteral(" %1 %2 '")
               .arg(column, negate ? QStringLiteral("NOT LIKE") : QStringLiteral("LIKE"))
        + escapeForLike(pattern, location, false) + QStringLiteral("' ESCAPE '^' ");
}
