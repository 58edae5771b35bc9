/*
 * Checks a text built by a test against the UTF-8 bytes of a file in the checkout, or writes that
 * file when KM_UPDATE_DOCS is exactly "1", and escapes text for Markdown tables.
 */
#include "support/GeneratedDocument.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

QString kmSourceRootPath(const QString &relative)
{
    return QDir::cleanPath(QStringLiteral(KM_TEST_SOURCE_DIR "/../") + relative);
}

bool kmGeneratedDocumentIsCurrent(const QString &relative, const QString &text, QString *why)
{
    const QString path = kmSourceRootPath(relative);
    const QByteArray wanted = text.toUtf8();
    if (qgetenv("KM_UPDATE_DOCS") == "1") {
        // QSaveFile replaces the document only on commit(), so a failed or short write leaves the
        // old one in place.
        QSaveFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(wanted) != wanted.size() || !out.commit()) {
            *why = QStringLiteral("cannot write %1").arg(path);
            return false;
        }
        return true;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("%1 is missing: run scripts/update-docs").arg(relative);
        return false;
    }
    const QByteArray present = file.readAll();
    if (present == wanted)
        return true;
    // The first line that differs, to see what changed.
    const QList<QByteArray> have = present.split('\n');
    const QList<QByteArray> want = wanted.split('\n');
    int line = 0;
    while (line < have.size() && line < want.size() && have.at(line) == want.at(line))
        ++line;
    *why = QStringLiteral("%1 is out of date (line %2: has \"%3\", the code gives \"%4\"): run scripts/update-docs")
               .arg(relative)
               .arg(line + 1)
               .arg(QString::fromUtf8(have.value(line)), QString::fromUtf8(want.value(line)));
    return false;
}

QString kmMarkdownCell(QString text)
{
    // Backslashes go first, or the one put before a pipe would be doubled.
    text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    text.replace(QLatin1Char('|'), QStringLiteral("\\|"));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}
