// docs/api.md ends with the list of the JSON functions, generated from the
// function table (name, method, session kind) and the functions' sources in
// src/api/ (the area is the file that defines the function; the parameters
// are the names it and the CJsonApi helpers it calls read). The text above
// the marker line is written by hand and kept. The test fails when the list
// differs from the code (KM_UPDATE_DOCS=1, or scripts/update-docs, writes it).

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include "api/JsonApi.h"
#include "support/GeneratedDocument.h"
#include "support/TestMain.h"

namespace {

const char kApiDocPath[] = "docs/api.md";
const char kApiDocMarker[] = "<!-- Generated below by the test api.apidoc from the function table; do not edit. -->";

// The bodies of CJsonApi's member functions in src/api/, by member name,
// with the file each is defined in.
struct ApiDocSources
{
    QHash<QString, QString> bodies;
    QHash<QString, QString> files;
    // Per file, the text constants a parameter may be named by
    // (`const QLatin1String UserName("username")`).
    QHash<QString, QHash<QString, QString>> constants;
};

ApiDocSources apiDocReadSources()
{
    ApiDocSources sources;
    const QDir folder(kmSourceRootPath(QStringLiteral("src/api")));
    // A definition starts a line and its body ends at the first closing
    // brace at the start of a line.
    const QRegularExpression definition(QStringLiteral("^[^\\n;{}]*\\bCJsonApi::(\\w+)\\([^;{]*?\\)\\s*(?:const\\s*)?\\n\\{"),
        QRegularExpression::MultilineOption);
    for (const QString &name : folder.entryList({QStringLiteral("*.cpp")}, QDir::Files, QDir::Name)) {
        QFile file(folder.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromUtf8(file.readAll());
        static const QRegularExpression constant(
            QStringLiteral("\\b(?:QLatin1String|QString)\\s+(\\w+)\\s*(?:\\(|=\\s*QStringLiteral\\()\\s*\"(\\w+)\"\\s*\\)"));
        auto constants = constant.globalMatch(text);
        while (constants.hasNext()) {
            const QRegularExpressionMatch match = constants.next();
            sources.constants[name].insert(match.captured(1), match.captured(2));
        }
        auto it = definition.globalMatch(text);
        while (it.hasNext()) {
            const QRegularExpressionMatch match = it.next();
            const int start = match.capturedEnd();
            const int end = text.indexOf(QLatin1String("\n}"), start);
            const QString member = match.captured(1);
            sources.bodies[member] += text.mid(start, end < 0 ? -1 : end - start);
            if (!sources.files.contains(member))
                sources.files.insert(member, name);
        }
    }
    return sources;
}

// The parameter names a body reads, and those of the members it calls,
// three calls deep.
void apiDocCollectParameters(const ApiDocSources &sources, const QString &member, int depth, QSet<QString> &seen,
    QSet<QString> &parameters)
{
    if (seen.contains(member) || !sources.bodies.contains(member))
        return;
    seen.insert(member);
    const QString body = sources.bodies.value(member);
    const QHash<QString, QString> constants = sources.constants.value(sources.files.value(member));
    // The name is the call's last argument: a literal or a constant of the file.
    static const QRegularExpression read(QStringLiteral(
        "[pP]arameter(?:<[^;()]*?>)?\\((?:[^()\";]*?,\\s*)?(?:(?:QStringLiteral|QLatin1String)\\(\"(\\w+)\"\\)|(?:\\w+::)*(\\w+))\\)"));
    auto it = read.globalMatch(body);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        if (!match.captured(1).isEmpty())
            parameters.insert(match.captured(1));
        else if (constants.contains(match.captured(2)))
            parameters.insert(constants.value(match.captured(2)));
    }
    if (depth == 0)
        return;
    static const QRegularExpression call(QStringLiteral("\\b(\\w+)\\("));
    auto calls = call.globalMatch(body);
    while (calls.hasNext())
        apiDocCollectParameters(sources, calls.next().captured(1), depth - 1, seen, parameters);
}

// "JsonApi_FileQueries.cpp" -> "File queries".
QString apiDocArea(const QString &file)
{
    QString topic = file;
    topic.remove(QLatin1String(".cpp"));
    topic.remove(QRegularExpression(QStringLiteral("^JsonApi_?")));
    if (topic.isEmpty())
        return QStringLiteral("General");
    QString words;
    for (int i = 0; i < topic.size(); ++i) {
        const QChar c = topic.at(i);
        if (i > 0 && c.isUpper() && !topic.at(i - 1).isUpper())
            words += QLatin1Char(' ') + c.toLower();
        else
            words += c;
    }
    return words;
}

QString apiDocSession(CJsonApi::FunctionAttributes attributes)
{
    if (attributes.testFlag(CJsonApi::FA_InboxUser))
        return QStringLiteral("none (inbox visitor)");
    if (attributes.testFlag(CJsonApi::FA_Public))
        return QStringLiteral("none");
    if ((attributes & CJsonApi::FA_LocalOnly) == CJsonApi::FA_LocalOnly)
        return QStringLiteral("session, this machine only");
    if (attributes.testFlag(CJsonApi::FA_FirstStartLocal))
        return QStringLiteral("session; before the first login none from this machine");
    if (attributes.testFlag(CJsonApi::FA_NoWebApi))
        return QStringLiteral("session, local API only");
    return QStringLiteral("session");
}

// The generated part: one table per area.
QString apiDocFunctions()
{
    const ApiDocSources sources = apiDocReadSources();
    const QMap<QString, CJsonApi::FunctionAttributes> table = CJsonApi::functionAttributes();
    QMap<QString, QStringList> rowsByArea;
    QMap<QString, QString> fileByArea;
    for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
        // Some members carry a trailing "_" where the name is taken.
        QString member = it.key();
        if (!sources.files.contains(member))
            member += QLatin1Char('_');
        const QString file = sources.files.value(member);
        const QString area = file.isEmpty() ? QStringLiteral("Other") : apiDocArea(file);
        QSet<QString> seen;
        QSet<QString> found;
        apiDocCollectParameters(sources, member, 3, seen, found);
        QStringList parameters = found.values();
        std::sort(parameters.begin(), parameters.end());
        for (QString &parameter : parameters)
            parameter = QLatin1Char('`') + parameter + QLatin1Char('`');
        rowsByArea[area].append(QStringLiteral("| `%1` | %2 | %3 | %4 |")
                                    .arg(it.key(),
                                        it.value().testFlag(CJsonApi::FA_PostOnly) ? QStringLiteral("POST")
                                                                                   : QStringLiteral("GET, POST"),
                                        apiDocSession(it.value()), parameters.join(QStringLiteral(", "))));
        fileByArea.insert(area, file);
    }
    QString text;
    for (auto it = rowsByArea.constBegin(); it != rowsByArea.constEnd(); ++it) {
        text += QStringLiteral("\n### %1\n\n").arg(it.key());
        if (!fileByArea.value(it.key()).isEmpty())
            text += QStringLiteral("`src/api/%1`\n\n").arg(fileByArea.value(it.key()));
        text += QStringLiteral("| function | method | session | parameters |\n|---|---|---|---|\n");
        text += it.value().join(QLatin1Char('\n')) + QLatin1Char('\n');
    }
    return text;
}

// The hand-written head of the document, up to and with the marker line.
QString apiDocHead()
{
    QFile file(kmSourceRootPath(QLatin1String(kApiDocPath)));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QString text = QString::fromUtf8(file.readAll());
    const int at = text.indexOf(QLatin1String(kApiDocMarker));
    return at < 0 ? QString() : text.left(at + int(qstrlen(kApiDocMarker))) + QLatin1Char('\n');
}

} // namespace

class TestApiDoc : public QObject
{
    Q_OBJECT

private slots:
    // Every function of the table is in the document, with the parameters
    // its code reads, under the area of the file that defines it.
    void documentIsCurrent()
    {
        const QString head = apiDocHead();
        QVERIFY2(!head.isEmpty(), "docs/api.md lacks its marker line");
        const QString functions = apiDocFunctions();
        QVERIFY(functions.contains(QLatin1String("| `about` | GET, POST | none |")));
        QVERIFY(functions.contains(QLatin1String("| `getServer` | GET, POST | session | `id` |")));
        QVERIFY(!functions.contains(QLatin1String("### Other")));
        QString why;
        QVERIFY2(kmGeneratedDocumentIsCurrent(QLatin1String(kApiDocPath), head + functions, &why), qPrintable(why));
    }
};

KM_TEST_MAIN(TestApiDoc)
#include "tst_apidoc.moc"
