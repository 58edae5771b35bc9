/*
 * Cuts, trims and decodes strings without keeping state between calls. The four separator cuts and
 * removeTrailing return a new string and leave the caller's text alone, while chopAfter and
 * removeDirChar edit the caller's string in place. removeTrailing is built on lastLeft.
 */
#include "kernel/Util.h"

#include <QLatin1String>

#include "misc/SBase64.h"
#include "misc/SVarbin.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

QString CUtil::left(QString text, QString separator, Qt::CaseSensitivity cs)
{
    const int index = text.indexOf(separator, 0, cs);
    if (index < 0)
        return text;
    return text.left(index);
}

QString CUtil::right(QString text, QString separator, Qt::CaseSensitivity cs)
{
    const int index = text.indexOf(separator, 0, cs);
    if (index < 0)
        return QStringLiteral("");
    return text.mid(index + separator.size());
}

QString CUtil::lastLeft(QString text, QString separator, Qt::CaseSensitivity cs)
{
    const int index = text.lastIndexOf(separator, -1, cs);
    if (index < 0)
        return QStringLiteral("");
    return text.left(index);
}

QString CUtil::lastRight(QString text, QString separator, Qt::CaseSensitivity cs)
{
    const int index = text.lastIndexOf(separator, -1, cs);
    if (index < 0)
        return text;
    return text.mid(index + separator.size());
}

QString CUtil::removeTrailing(QString text, QString suffix, Qt::CaseSensitivity cs)
{
    // Once the text is known to end with the suffix, the last match is that ending, so lastLeft
    // cuts there and earlier matches stay.
    if (text.endsWith(suffix, cs))
        return lastLeft(text, suffix, cs);
    return text;
}

void CUtil::chopAfter(QString &text, const char *marker)
{
    KM_ASSERT_RETURN_VOID(marker);
    const QLatin1String latin1(marker);
    const int index = text.indexOf(latin1);
    // The marker itself is kept: "<a></a>xy" with "</a>" matches at 3 and is cut to 3 + 4 = 7
    // characters.
    if (index >= 0)
        text.truncate(index + latin1.size());
}

QByteArray CUtil::fromBase64(const QString &text)
{
    if (text.isEmpty())
        return QByteArray();

    // Named so that the bytes behind constData() outlive the decode call.
    const QByteArray utf8 = text.toUtf8();
    CSBase64 decoder;
    CSVarbin decoded = decoder.base64_decode(utf8.constData());
    if (decoded.getData()) {
        // Copies the bytes, so the result does not depend on the decoder's buffer.
        const QByteArray result(
            reinterpret_cast<const char *>(decoded.getData()), decoded.getSize());
        decoded.setNull(false);
        return result;
    }
    KM_CRITICAL << "ERROR" << decoder.getError().getCode() << ":"
                << decoder.getError().getMessage();
    return QByteArray("");
}

void CUtil::removeDirChar(QString &text)
{
    // The size test keeps a lone "/", so "//" ends as "/", and it stops at once on empty text.
    while (text.size() > 1 && text.endsWith(QLatin1Char('/')))
        text.chop(1);
}
