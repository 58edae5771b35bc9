/*
 * Reads wildcard patterns line by line and turns them into case-insensitive regular expressions,
 * kept in file order without duplicates.
 */
#include "fs/FSFilterFile.h"

#include <QTextStream>

#include "fs/File.h"
#include "kernel/Logging.h"
#include "misc/Path.h"
#include "fs/StringHelper.h"

QString errorMessage(const QRegularExpression &expression)
{
    return QStringLiteral("invalid filter expression: %1 - %2")
        .arg(expression.pattern(), expression.errorString());
}

bool CFSFilterFile::load(const CPath &file)
{
    CFile input(file);
    if (!input.exists() || !input.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;

    // Cleared only once the file is open, so a failed open leaves the expressions of an earlier
    // load in place.
    m_Filters.clear();
    QTextStream stream(&input);
    stream.setCodec("UTF-8");
    stream.setAutoDetectUnicode(true);
    QString line;
    bool firstLine = true;
    while (stream.readLineInto(&line)) {
        // Qt keeps a UTF-16 byte-order mark as U+FEFF at the start of the
        // text; it selected the encoding and is no part of the pattern.
        if (firstLine && line.startsWith(QChar(0xFEFF)))
            line.remove(0, 1);
        firstLine = false;
        // Trimming comes first, so an indented "  # note" still counts as a comment and a line of
        // blanks as empty.
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QRegularExpression expression(
            CStringHelper::wildcardToRegExpSyntax(line), QRegularExpression::CaseInsensitiveOption);
        if (!expression.isValid()) {
            KM_WARNING << errorMessage(expression);
            continue;
        }
        if (!m_Filters.contains(expression))
            m_Filters.append(expression);
    }
    // A file with only comments or invalid lines gives false, and the earlier expressions are gone
    // by then.
    return !m_Filters.isEmpty();
}
