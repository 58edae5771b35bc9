// Every command a document shows runs as written on a fresh clone: the
// fenced shell lines of README.md and docs/*.md that call a script of
// scripts/ name a script that exists, is executable and takes the options
// shown (read from the script's own text: its usage lines and its option
// cases); the agent options after `scripts/run <folder>` are settings the
// command line may set; fuzz targets and benchmarks named exist. Nothing is
// run.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtTest>

#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "support/GeneratedDocument.h"
#include "support/TestMain.h"

namespace {

// One script call found in a document. docCommandsOf() stores it with at least one word, the
// script's path from the source root, and docCommandFault() calls words.first() without testing
// for an empty list.
struct DocCommand
{
    QString where; // "README.md:12"
    QStringList words;
};

// Shell words of one command line: quotes removed, no expansion.
QStringList docCommandWords(const QString &line)
{
    QStringList words;
    QString word;
    bool inWord = false;
    // Null outside quotes; inside, it holds the mark that must close them, so the other kind of
    // mark counts as text: "it's" becomes the word it's.
    QChar quote;
    for (const QChar c : line) {
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
            else
                word += c;
            continue;
        }
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            quote = c;
            // An opening quote starts a word even when nothing stands between the marks, so ''
            // gives an empty word rather than none.
            inWord = true;
        } else if (c.isSpace()) {
            if (inWord)
                words.append(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    // The last word has no space behind it to end it, so it is added here.
    if (inWord)
        words.append(word);
    return words;
}

// The commands of one document's fenced blocks that call scripts/.
QList<DocCommand> docCommandsOf(const QString &relative)
{
    QList<DocCommand> commands;
    QFile file(kmSourceRootPath(relative));
    // A document that cannot be opened yields no commands instead of an error.
    if (!file.open(QIODevice::ReadOnly))
        return commands;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    bool fenced = false;
    QString pending;
    int pendingLine = 0;
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines.at(i).trimmed();
        if (line.startsWith(QLatin1String("```"))) {
            fenced = !fenced;
            continue;
        }
        if (!fenced)
            continue;
        // Only the first physical line of a continued command sets the number. After a backslash,
        // pending holds at least a space, so later lines leave the number alone and the fault
        // points to where the command starts.
        if (pending.isEmpty())
            pendingLine = i + 1;
        pending += line;
        // The line was trimmed, so blanks after the backslash do not hide it. The backslash
        // becomes a space, which keeps the last word of this line apart from the first word of the
        // next.
        if (pending.endsWith(QLatin1Char('\\'))) {
            pending.chop(1);
            pending += QLatin1Char(' ');
            continue;
        }
        QString text = pending;
        pending.clear();
        // A comment after the command ("  # then open ...").
        const int comment = text.indexOf(QLatin1String(" #"));
        // The space in front of # is part of the search, so a # within a word, as in a#b, stays.
        if (comment >= 0)
            text.truncate(comment);
        // Each part of a chain or pipe is looked at by itself: "cd x && scripts/test | tee log"
        // gives three parts, of which scripts/test alone is kept.
        for (const QString &part : text.split(QRegularExpression(QStringLiteral("&&|;|\\|\\|?")))) {
            QStringList words = docCommandWords(part);
            // Environment assignments and a CPU pinning in front.
            while (!words.isEmpty() && words.first().contains(QLatin1Char('='))
                && !words.first().startsWith(QLatin1Char('-')))
                words.removeFirst();
            // Drops the word taskset and the two words after it: "A=1 taskset -c 2 scripts/bench
            // x" first loses A=1, then three words, and leaves "scripts/bench x".
            if (words.size() >= 3 && words.first() == QLatin1String("taskset"))
                words = words.mid(3);
            if (!words.isEmpty() && words.first().startsWith(QLatin1String("scripts/")))
                commands.append({QStringLiteral("%1:%2").arg(relative).arg(pendingLine), words});
        }
    }
    return commands;
}

bool docIsPlaceholder(const QString &word)
{
    // Words such as <folder>, [options] or name... stand for something the reader fills in, so
    // docCommandFault() skips them instead of checking them.
    return word.startsWith(QLatin1Char('<')) || word.startsWith(QLatin1Char('[')) || word.contains(QLatin1String("..."));
}

// Whether the setting `--name` may come from the command line.
bool docIsCommandLineSetting(const QString &name)
{
    // The name comes without its dashes and without a value. The first row with that key decides;
    // rows without a key are passed over, and a name found in no row is refused.
    for (int i = 0; i < CSetting::SETTING_COUNT; ++i) {
        const CSetting::SettingData &row = CSetting::g_SettingData[i];
        if (row.key && name == QLatin1String(row.key))
            return CSettings::isAcceptedFrom(static_cast<CSetting::ID>(row.ID), CSetting::ProgramArgs);
    }
    return false;
}

// Empty when the command is fine, else what is wrong.
QString docCommandFault(const DocCommand &command)
{
    const QString script = command.words.first();
    const QFileInfo info(kmSourceRootPath(script));
    if (!info.isFile())
        return QStringLiteral("%1: no script %2").arg(command.where, script);
    if (!info.isExecutable())
        return QStringLiteral("%1: %2 is not executable").arg(command.where, script);
    QFile file(info.filePath());
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("%1: cannot read %2").arg(command.where, script);
    const QString text = QString::fromUtf8(file.readAll());

    // From here the words are split in two: arguments are checked against the script's text,
    // agentOptions against the settings table.
    QStringList arguments = command.words.mid(1);
    QStringList agentOptions;
    if (script == QLatin1String("scripts/run")) {
        // scripts/run [--sandbox] [folder [agent options]]
        int folder = !arguments.isEmpty() && arguments.first() == QLatin1String("--sandbox") ? 1 : 0;
        // After this step folder counts the leading words that belong to the script itself. For
        // "scripts/run --sandbox home --x=1" it goes from 1 to 2, so --sandbox and home stay in
        // arguments and --x=1 becomes an agent option. Without a folder, "scripts/run --x=1"
        // leaves it at 0.
        if (arguments.size() > folder && !arguments.at(folder).startsWith(QLatin1Char('-')))
            ++folder;
        agentOptions = arguments.mid(folder);
        arguments = arguments.mid(0, folder);
    }
    QStringList positionals;
    for (const QString &argument : qAsConst(arguments)) {
        if (docIsPlaceholder(argument))
            continue;
        // Words behind a bare -- are neither checked nor collected as positionals.
        if (argument == QLatin1String("--"))
            break;
        if (!argument.startsWith(QLatin1String("--"))) {
            positionals.append(argument);
            continue;
        }
        const QString option = argument.section(QLatin1Char('='), 0, 0);
        if (!text.contains(option))
            return QStringLiteral("%1: %2 takes no option %3").arg(command.where, script, option);
        // A value the script matches in a case list (--sanitize=thread).
        const QString value = argument.section(QLatin1Char('='), 1);
        // A value is refused only if the script handles the option with a pattern like
        // --sanitize=*) and the value is followed nowhere in its text by ) or |, as a case label
        // would be. Without such a pattern the value passes unchecked.
        if (!value.isEmpty() && text.contains(option + QLatin1String("=*)")) && !text.contains(value + QLatin1Char(')'))
            && !text.contains(value + QLatin1Char('|')))
            return QStringLiteral("%1: %2 takes no value %3").arg(command.where, option, value);
    }
    for (const QString &option : qAsConst(agentOptions)) {
        if (docIsPlaceholder(option))
            continue;
        if (!option.startsWith(QLatin1String("--")))
            return QStringLiteral("%1: the agent takes no argument %2").arg(command.where, option);
        // For --poll-interval=5 the name looked up is poll-interval.
        if (!docIsCommandLineSetting(option.mid(2).section(QLatin1Char('='), 0, 0)))
            return QStringLiteral("%1: the agent has no command-line setting %2").arg(command.where, option);
    }
    // The fuzz target or benchmark a command names.
    if (!positionals.isEmpty() && positionals.first() != QLatin1String("all")
        && positionals.first() != QLatin1String("build")) {
        // Only the first positional names a target, so the 60 in "scripts/fuzz name 60" is not
        // looked at. The name maps to a source file: fuzz/fuzz_name.cpp or bench/bench_name.cpp.
        const QString name = positionals.first();
        if (script == QLatin1String("scripts/fuzz") && !QFile::exists(kmSourceRootPath(QStringLiteral("fuzz/fuzz_%1.cpp").arg(name))))
            return QStringLiteral("%1: no fuzz target %2").arg(command.where, name);
        if (script == QLatin1String("scripts/bench") && !QFile::exists(kmSourceRootPath(QStringLiteral("bench/bench_%1.cpp").arg(name))))
            return QStringLiteral("%1: no benchmark %2").arg(command.where, name);
    }
    return QString();
}

QList<DocCommand> docAllCommands()
{
    // README.md comes first, then the files directly in docs by name, so the test rows keep a
    // stable order.
    QStringList documents {QStringLiteral("README.md")};
    const QDir docs(kmSourceRootPath(QStringLiteral("docs")));
    for (const QString &name : docs.entryList({QStringLiteral("*.md")}, QDir::Files, QDir::Name))
        documents.append(QStringLiteral("docs/") + name);
    QList<DocCommand> commands;
    for (const QString &document : qAsConst(documents))
        commands += docCommandsOf(document);
    return commands;
}

} // namespace

// QtTest needs the metatype to carry a DocCommand in a data column, and the macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(DocCommand)

class TestDocCommands : public QObject
{
    Q_OBJECT

private slots:
    // The documents show the commands a user needs first.
    void documentsShowCommands()
    {
        // Holds each script alone and also with its first argument, so "scripts/run --sandbox" is
        // found only where --sandbox comes right after the script. If parsing found no commands at
        // all, this case would fail.
        QStringList shown;
        for (const DocCommand &command : docAllCommands())
            shown << command.words.first() << command.words.mid(0, 2).join(QLatin1Char(' '));
        for (const char *wanted : {"scripts/run", "scripts/run --sandbox", "scripts/test", "scripts/fuzz"})
            QVERIFY2(shown.contains(QLatin1String(wanted)), wanted);
    }

    void commandRuns_data()
    {
        QTest::addColumn<DocCommand>("command");
        // The row name carries document, line and command, so a failure tells which line to look
        // at.
        for (const DocCommand &command : docAllCommands())
            QTest::newRow(qPrintable(command.where + QLatin1Char(' ') + command.words.join(QLatin1Char(' '))))
                << command;
    }

    void commandRuns()
    {
        QFETCH(DocCommand, command);
        const QString fault = docCommandFault(command);
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
    }

    // The checker itself refuses what does not run.
    void faultsFound_data()
    {
        // Each row is aimed at one check of docCommandFault(), but faultsFound() accepts any
        // fault, so a row also passes when an earlier check refuses it.
        QTest::addColumn<QString>("line");
        QTest::newRow("missing script") << QStringLiteral("scripts/no-such-script");
        QTest::newRow("unknown option") << QStringLiteral("scripts/test --no-such-option");
        QTest::newRow("unknown sanitizer") << QStringLiteral("scripts/test --sanitize=memory");
        QTest::newRow("unknown agent setting") << QStringLiteral("scripts/run home --no-such-setting=1");
        QTest::newRow("server-only setting") << QStringLiteral("scripts/run home --poll-interval=5");
        QTest::newRow("unknown fuzz target") << QStringLiteral("scripts/fuzz no-such-target 60");
        QTest::newRow("unknown benchmark") << QStringLiteral("scripts/bench no-such-bench");
    }

    void faultsFound()
    {
        QFETCH(QString, line);
        // The line goes straight to docCommandWords(), past the fence, comment and prefix handling
        // of docCommandsOf(), so rows must begin with the script.
        QVERIFY(!docCommandFault({QStringLiteral("line"), docCommandWords(line)}).isEmpty());
    }
};

KM_TEST_MAIN(TestDocCommands)
#include "tst_doccommands.moc"
