/*
 * Checks the helpers behind the shell extension: the names they build into fixed buffers, the log
 * level they read from a switch file, the lines they append to a log, and the texts for overlay
 * values. The helpers keep state for the whole process, so the base folder is redirected once
 * before the first test, and both files are deleted and the state reset before each test or data
 * row. A test then writes the switch file if it needs one, calls a helper, and judges the result
 * by its return value, its buffer or the log file on disk. The switch file has to exist before the
 * first log call, because the level is kept after that.
 */
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include "system/ShellExtUTIL.h"
#include "support/FsTestUtil.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

// The shell-extension conventions with the "/tmp" base moved into a
// temporary folder of the test's own.
class TestShellExt : public QObject
{
    Q_OBJECT

private:
    // Deleted together with its content when the test object goes, so it outlasts the tests that
    // log into it.
    QTemporaryDir m_Base;

    QString basePath(const QString &name) const { return m_Base.path() + QLatin1Char('/') + name; }
    // These two names have to equal the ones the helpers put together themselves;
    // namesAreCutToTheBuffer() compares this path with the one from getLogPath().
    QString logPath() const { return basePath(QStringLiteral("kavrimond-shell-extension.log")); }
    QString switchPath() const { return basePath(QStringLiteral("ShellExtDebugMode")); }

    // True only if the file opened and took the whole content. Truncating matters when a test
    // rewrites the switch file, as no byte of a longer old content may remain.
    static bool writeFile(const QString &path, const QByteArray &content)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            && file.write(content) == content.size();
    }

    // A missing or unreadable file gives an empty array, so a caller can't tell it from an empty
    // file.
    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Skipping empty parts drops the piece behind the last newline: "a\nb\n" counts as two lines,
    // not three.
    QStringList logLines() const
    {
        return QString::fromUtf8(readFile(logPath())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Base.isValid());
        ShellExtUTIL::setBaseFolderForTesting(QFile::encodeName(m_Base.path()).constData());
    }

    // Runs before each data row too. Removing a path that is a link deletes the link and not its
    // target, which clears away what the two link tests leave behind.
    void init()
    {
        QFile::remove(logPath());
        QFile::remove(switchPath());
        ShellExtUTIL::resetForTesting();
    }

    // QByteArray() is null and means "not given" for the user and "not set" for a variable. The
    // rows drop one source at a time: alice wins over bob and carol, then bob over carol, then
    // carol, and at last the fixed name is used.
    void namedPipe_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("envUserName");
        QTest::addColumn<QByteArray>("envUser");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("given user") << QByteArray("alice") << QByteArray("bob") << QByteArray("carol")
                                    << QByteArray("kavrimond-alice-shell-extension");
        QTest::newRow("USERNAME first") << QByteArray() << QByteArray("bob") << QByteArray("carol")
                                        << QByteArray("kavrimond-bob-shell-extension");
        QTest::newRow("then USER") << QByteArray() << QByteArray() << QByteArray("carol")
                                   << QByteArray("kavrimond-carol-shell-extension");
        QTest::newRow("nobody") << QByteArray() << QByteArray() << QByteArray()
                                << QByteArray("kavrimond-anonymous-shell-extension");
    }

    void namedPipe()
    {
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, envUserName);
        QFETCH(QByteArray, envUser);
        QFETCH(QByteArray, expected);
        const QByteArray savedUserName = qgetenv("USERNAME");
        const QByteArray savedUser = qgetenv("USER");
        if (envUserName.isNull())
            qunsetenv("USERNAME");
        else
            qputenv("USERNAME", envUserName);
        if (envUser.isNull())
            qunsetenv("USER");
        else
            qputenv("USER", envUser);
        char buffer[128];
        // With the buffer full of 'x', the comparison can match only if the helper puts its own
        // terminator right behind the name.
        memset(buffer, 'x', sizeof(buffer));
        ShellExtUTIL::getNamedPipe(buffer, sizeof(buffer), user.isNull() ? nullptr : user.constData(),
                                   true);
        // The environment is put back before the comparison, since a failing QCOMPARE returns at
        // once and later rows would see the changed variables.
        qputenv("USERNAME", savedUserName);
        qputenv("USER", savedUser);
        QCOMPARE(QByteArray(buffer), expected);
    }

    void namesAreCutToTheBuffer()
    {
        // One byte goes to the terminator: 12 bytes hold the 11 characters of "kavrimond-a", and
        // the 5 bytes of the title below hold "kavr".
        char buffer[12];
        memset(buffer, 'x', sizeof(buffer));
        ShellExtUTIL::getNamedPipe(buffer, sizeof(buffer), "alice", false);
        QCOMPARE(QByteArray(buffer), QByteArray("kavrimond-a"));

        char title[5];
        ShellExtUTIL::getMainMenuTitle(title, sizeof(title));
        QCOMPARE(QByteArray(title), QByteArray("kavr"));
        char full[64];
        ShellExtUTIL::getMainMenuTitle(full, sizeof(full));
        QCOMPARE(QByteArray(full), QByteArray("kavrimond"));

        // The log path is appended to what the buffer holds.
        char path[256] = "pre:";
        ShellExtUTIL::getLogPath(path, sizeof(path));
        QCOMPARE(QString::fromLocal8Bit(path), QStringLiteral("pre:") + logPath());
        // The size is that of the whole buffer, text already there included: 8 bytes less 2 for
        // "ab" and 1 for the terminator leave 5 characters of the path.
        char shortPath[8] = "ab";
        ShellExtUTIL::getLogPath(shortPath, sizeof(shortPath));
        QCOMPARE(QByteArray(shortPath), QByteArray("ab") + QFile::encodeName(m_Base.path()).left(5));
    }

    void loggingLevel_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("present");
        QTest::addColumn<int>("level");
        QTest::newRow("no file") << QByteArray() << false << 0;
        QTest::newRow("empty file") << QByteArray() << true << 0;
        // The literal is split because "\02" would be read as one octal escape, and the length is
        // given because the array would otherwise end at the zero byte.
        QTest::newRow("zero byte first") << QByteArray("\0" "2", 2) << true << 0;
        QTest::newRow("0") << QByteArray("0") << true << 0;
        QTest::newRow("1") << QByteArray("1\n") << true << 1;
        QTest::newRow("2") << QByteArray("2") << true << 2;
        QTest::newRow("7") << QByteArray("7") << true << 3;
        QTest::newRow("letter first") << QByteArray("x2") << true << 0;
        QTest::newRow("digits then text") << QByteArray("2abc") << true << 2;
        // Only four bytes are read: 12345 is 1234.
        QTest::newRow("long number") << QByteArray("12345") << true << 3;
        // A negative number ends at the highest level, just as 7 does, and not at 0.
        QTest::newRow("negative") << QByteArray("-1") << true << 3;
    }

    void loggingLevel()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, present);
        QFETCH(int, level);
        if (present)
            QVERIFY(writeFile(switchPath(), content));
        QCOMPARE(ShellExtUTIL::getLoggingLevel(), level);
    }

    // The target holds 3, so a result of 0 shows that the link was not followed.
    void switchFileThroughLinkIsIgnored()
    {
        QTemporaryDir elsewhere;
        const QString target = elsewhere.path() + QStringLiteral("/level");
        QVERIFY(writeFile(target, "3"));
        QVERIFY(QFile::link(target, switchPath()));
        QCOMPARE(ShellExtUTIL::getLoggingLevel(), 0);
    }

    // Error and Info are written even at level 0. Level 1 adds Network, 2 adds Debug and 3 adds
    // Trace; the 7 in the last row counts as 3. The lists follow the order in which the test logs
    // the kinds.
    void kindsFollowTheLevel_data()
    {
        QTest::addColumn<QByteArray>("level");
        QTest::addColumn<QStringList>("written");
        QTest::newRow("off") << QByteArray("0") << QStringList {"Error", "Info"};
        QTest::newRow("1") << QByteArray("1") << QStringList {"Network", "Error", "Info"};
        QTest::newRow("2") << QByteArray("2") << QStringList {"Network", "Error", "Info", "Debug"};
        QTest::newRow("7") << QByteArray("7")
                           << QStringList {"Network", "Error", "Info", "Debug", "Trace"};
    }

    void kindsFollowTheLevel()
    {
        QFETCH(QByteArray, level);
        QFETCH(QStringList, written);
        QVERIFY(writeFile(switchPath(), level));
        // Relies on the enum values being consecutive and in the order of the expected lists, from
        // Network to Trace.
        for (int kind = MsgNetwork; kind <= MsgTrace; ++kind)
            logit(false, ShellExtLoggingMsgType(kind), "kind %d", kind);
        QStringList kinds;
        const QRegularExpression line(QStringLiteral("^\\d+\\([^ ]+ [^ ]+ (\\w+)\\):kind \\d$"));
        for (const QString &text : logLines()) {
            const QRegularExpressionMatch match = line.match(text);
            QVERIFY2(match.hasMatch(), qPrintable(text));
            kinds << match.captured(1);
        }
        QCOMPARE(kinds, written);

        // The level was read once: a changed switch file does not matter any more.
        QVERIFY(writeFile(switchPath(), "0"));
        logit(false, MsgTrace, "late");
        // In the row with 7, "late" must still appear although the file now says 0. In the other
        // rows Trace was off from the start, so the last line stays one of the earlier ones.
        QCOMPARE(logLines().last().endsWith(QLatin1String(":late")), written.contains("Trace"));
    }

    void lineFormat()
    {
        // 2030-03-04 05:06:07 local time.
        const QDateTime when(QDate(2030, 3, 4), QTime(5, 6, 7, 800), Qt::LocalTime);
        // The 800 ms must not round the second up: 06:07.8 is logged as 06:07.
        CFakeClock clock(when.toMSecsSinceEpoch());
        logit(true, MsgError, "%s has %d items", "folder", 42);
        const QByteArray expected = QByteArray::number(qint64(getpid()))
            + "(30-03-04 05:06:07 Error):folder has 42 items\n";
        QCOMPARE(readFile(logPath()), expected);
        QCOMPARE(fsModeOf(logPath()), 0600);
    }

    void overflowWindow()
    {
        CFakeClock clock;
        for (int i = 1; i <= 150; ++i) {
            logit(false, MsgInfo, "message %d", i);
            // Moves messages 76 to 150 to second 30 of the same window. Had the count started anew
            // there, neither half would reach 100 and nothing would be suppressed.
            if (i == 75)
                clock.advance(30000);
        }
        QStringList lines = logLines();
        // 100 messages, one notice and three ".." lines: that is what remains of 150 calls, 50 of
        // them over the limit.
        QCOMPARE(lines.size(), 104);
        QVERIFY(lines.at(99).endsWith(QLatin1String(":message 100")));
        QCOMPARE(lines.at(100),
                 QStringLiteral("Log overflow: detected excesive logging, messages being ignored."));
        QCOMPARE(lines.mid(101), (QStringList {"..", "..", ".."}));

        // The window closes 60 s after its first message: the next one logs again.
        clock.advance(31000);
        logit(false, MsgInfo, "after the window");
        lines = logLines();
        QCOMPARE(lines.size(), 105);
        QVERIFY(lines.last().endsWith(QLatin1String(":after the window")));
    }

    // The message is dropped: the target keeps its content, and the link is still a link, so it
    // was not replaced by a new log file either.
    void plantedLogLinkIsNotFollowed()
    {
        QTemporaryDir elsewhere;
        const QString target = elsewhere.path() + QStringLiteral("/victim");
        QVERIFY(writeFile(target, "precious\n"));
        QVERIFY(QFile::link(target, logPath()));
        logit(false, MsgError, "attack");
        QCOMPARE(readFile(target), QByteArray("precious\n"));
        QVERIFY(QFileInfo(logPath()).isSymLink());
    }

    void overlayNames_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<QByteArray>("name");
        // The index is the enum value, so the order counts, and the spelling has to match the
        // returned text letter by letter. Value 10 gives its own name, while "unknown" is kept for
        // values outside 0 to 11.
        const char *names[] = {"KM_OVERLAY_NONE", "KM_OVERLAY_UNSYNCED", "KM_OVERLAY_SYNCED",
                               "KM_OVERLAY_WARNNING", "KM_OVERLAY_TRASHED", "KM_OVERLAY_PUBLISHED",
                               "KM_OVERLAY_LOCKED", "KM_OVERLAY_OLD", "KM_OVERLAY_DOWNLOAD",
                               "KM_OVERLAY_READCONF", "KM_OVERLAY_UNKNOWN", "KM_MAX_OVERLAY"};
        for (int i = 0; i < 12; ++i)
            QTest::addRow("%d", i) << i << QByteArray(names[i]);
        QTest::newRow("12") << 12 << QByteArray("unknown");
        QTest::newRow("-1") << -1 << QByteArray("unknown");
    }

    void overlayNames()
    {
        QFETCH(int, value);
        QFETCH(QByteArray, name);
        QCOMPARE(QByteArray(overlayToString(KMOverlay(value))), name);
    }
};

KM_TEST_MAIN(TestShellExt)
#include "tst_shellext.moc"
