/*
 * Tests how CFileBrowser opens and reveals files and detects the desktop, and how CUrlHelper
 * converts and relays URLs, without starting a real desktop program. PATH holds a single temporary
 * folder, so a case finds only the tools it puts there with addTool(). A typical case adds a tool,
 * asks the browser to open a file, waits with waitForLaunches() for the detached script, and
 * compares launches() with the expected name and arguments. Refusals are checked through the
 * return value and, in several cases, the captured log. The cases share the folders, the record
 * file and the process environment, so init() clears the tools, the record and the desktop
 * variables before each one.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "app/FileBrowser.h"
#include "app/UrlHelper.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "support/FsTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

// Opening files through fake desktop launchers: scripts in a PATH of the
// test's own that append their arguments, one per line between < >, to a
// record file. The launcher and the desktop name are process-wide, so every
// case starts from CFileBrowser::resetForTesting().
class TestFileBrowser : public QObject
{
    Q_OBJECT

private:
    // Owns the whole tree on disk and removes it when the test object goes. The three paths below
    // lie inside it and are set in initTestCase().
    QTemporaryDir m_Temp;
    QString m_Bin;
    QString m_Files;
    QString m_Record;
    // The PATH from before the test, put back in cleanupTestCase().
    QByteArray m_SavedPath;

    QString file(const QString &name) const { return m_Files + QLatin1Char('/') + name; }

    static bool writeFile(const QString &path, const QByteArray &content)
    {
        // The local QFile closes on return, so the full content is on disk before a caller changes
        // the mode or starts the script. A short write counts as failure.
        QFile out(path);
        return out.open(QIODevice::WriteOnly | QIODevice::Truncate)
            && out.write(content) == content.size();
    }

    // A fake tool that records its name and arguments, using shell built-ins only.
    void addTool(const QString &name)
    {
        const QString path = m_Bin + QLatin1Char('/') + name;
        // One launch is recorded as the tool's name, a line for each argument and a closing "end".
        // The braces let a single append redirection take the whole group. The angle brackets keep
        // an empty argument visible as <>, since launches() drops empty lines. Built-ins are
        // needed because PATH offers no other programs.
        const QByteArray script = "#!/bin/sh\n"
                                  "{ printf '%s\\n' \"" + name.toLatin1() + "\"\n"
                                  "  for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n"
                                  "  printf 'end\\n'; } >> \"$KM_TEST_LAUNCH_RECORD\"\n";
        QVERIFY(writeFile(path, script));
        // The script needs the execute bit to be started as a program. A failed QVERIFY in this
        // helper returns from the helper only; the calling case runs on but is reported as failed.
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                | QFileDevice::ExeOwner));
    }

    void removeTools()
    {
        QDir bin(m_Bin);
        for (const QString &name : bin.entryList(QDir::Files))
            QVERIFY(bin.remove(name));
    }

    // The launches recorded so far: each is the tool's name and its arguments.
    QList<QStringList> launches() const
    {
        // No record file means that nothing was launched yet, which is an empty list and not an
        // error.
        QFile in(m_Record);
        QList<QStringList> result;
        if (!in.open(QIODevice::ReadOnly))
            return result;
        QStringList current;
        for (const QString &line : QString::fromUtf8(in.readAll()).split(QLatin1Char('\n'))) {
            if (line == QLatin1String("end")) {
                result << current;
                current.clear();
            } else if (!line.isEmpty()) {
                current << line;
            }
        }
        return result;
    }

    // Detached launches finish on their own time: wait for the count.
    bool waitForLaunches(int count) const
    {
        // Polls every 20 ms for up to ten seconds and reads the whole record each time. It returns
        // as soon as at least count launches are complete, so a case that allows no further launch
        // has to compare the size itself.
        QDeadlineTimer deadline(10000);
        while (launches().size() < count) {
            if (deadline.hasExpired())
                return false;
            QTest::qWait(20);
        }
        return true;
    }

    static QString encodedUrl(const QString &path)
    {
        // The form in which a launcher is expected to receive a path: a space becomes %20 and a #
        // becomes %23.
        return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Temp.isValid());
        m_Bin = m_Temp.path() + QStringLiteral("/bin");
        m_Files = m_Temp.path() + QStringLiteral("/files");
        m_Record = m_Temp.path() + QStringLiteral("/record");
        QVERIFY(QDir().mkpath(m_Bin));
        QVERIFY(QDir().mkpath(m_Files));
        // PATH must be saved before the next line replaces it. From then on a real xdg-open on the
        // machine cannot be found by name.
        m_SavedPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(m_Bin));
        // The fake tools inherit this variable and append to the file it names.
        qputenv("KM_TEST_LAUNCH_RECORD", QFile::encodeName(m_Record));
        // A hostile name run through a shell would leave its files here.
        QVERIFY(QDir::setCurrent(m_Files));
    }

    void cleanupTestCase() { qputenv("PATH", m_SavedPath); }

    void init()
    {
        removeTools();
        QFile::remove(m_Record);
        // The session running the tests may set these variables, and they would steer the choice
        // of launcher and the detected desktop.
        for (const char *name : {"XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION",
                                 "GNOME_DESKTOP_SESSION_ID", "DESKTOP_SESSION"})
            qunsetenv(name);
        // The launcher and the desktop name are kept once found, so without this reset a case
        // would work with the results of an earlier one.
        CFileBrowser::resetForTesting();
    }

    void openFileReadOnly()
    {
        addTool(QStringLiteral("xdg-open"));
        const QString path = file(QStringLiteral("report.txt"));
        QVERIFY(writeFile(path, "r"));
        // Qt's flags use one hex digit each for owner, user, group and others, so 0x6664 is mode
        // 0664 on disk. Opening with true must turn it into 0444: the write bits of owner and
        // group go, the read bits stay.
        QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions(0x6664)));
        CFileBrowser browser;
        QVERIFY(browser.openFile(CPath(path), true));
        // The launch is detached, so the record may not exist yet when openFile() returns.
        QVERIFY(waitForLaunches(1));
        QCOMPARE(launches().first(),
                 (QStringList {"xdg-open", QLatin1Char('<') + encodedUrl(path) + QLatin1Char('>')}));
        // The mode bits themselves: Qt reports root's own access as writable anyway.
        QCOMPARE(fsModeOf(path), 0444);
    }

    void hostileNameIsOneArgument()
    {
        addTool(QStringLiteral("xdg-open"));
        // Quotes, semicolons, a space and a command substitution would each mean something to a
        // shell. The name has to reach the tool as plain characters of one URL.
        const QString name = QStringLiteral("a;touch pwned;'$(id)'.txt");
        const QString path = file(name);
        QVERIFY(writeFile(path, "x"));
        CFileBrowser browser;
        QVERIFY(browser.openFile(CPath(path), false));
        QVERIFY(waitForLaunches(1));
        const QStringList launch = launches().first();
        // Two entries are the tool's name and a single argument; a name split at its space would
        // give more.
        QCOMPARE(launch.size(), 2);
        QString argument = launch.at(1);
        QVERIFY(argument.startsWith(QLatin1Char('<')) && argument.endsWith(QLatin1Char('>')));
        // Takes off the < and > that the fake tool put around the argument.
        argument = argument.mid(1, argument.size() - 2);
        QCOMPARE(argument, encodedUrl(path));
        QVERIFY(argument.contains(QLatin1String("%20")));
        // Decoding the URL must give back the exact path, which shows that no character was lost
        // or changed on the way.
        QCOMPARE(QUrl(argument).toLocalFile(), path);
        QVERIFY(!QFile::exists(file(QStringLiteral("pwned"))));
        QVERIFY(!QFile::exists(QStringLiteral("pwned")));
        // Without write access asked for, the file keeps it.
        QCOMPARE(fsModeOf(path) & 0200, 0200);
    }

    void folderOpensNothing()
    {
        // The tool is there, so the refusals below cannot come from a missing launcher.
        addTool(QStringLiteral("xdg-open"));
        CFileBrowser browser;
        QVERIFY(!browser.openFile(CPath(m_Files), false));
        QVERIFY(!browser.revealInFileSystem(CPath(m_Files)));
        // Revealing a file shows its folder, which does not open either.
        const QString path = file(QStringLiteral("shown.txt"));
        QVERIFY(writeFile(path, "s"));
        QVERIFY(!browser.revealInFileSystem(CPath(path)));
        // A file opened afterwards is the only launch on record.
        QVERIFY(browser.openFile(CPath(path), false));
        QVERIFY(waitForLaunches(1));
        // A launch that should not happen gives no event to wait for. The file is therefore opened
        // last: the count shows whether anything else was recorded by then, and the URL below
        // shows that the entry belongs to the file and not to the folder.
        QCOMPARE(launches().size(), 1);
        QCOMPARE(launches().first().at(1), QLatin1Char('<') + encodedUrl(path) + QLatin1Char('>'));
    }

    void noLauncherIsLookedUpAgain()
    {
        const QString path = file(QStringLiteral("later.txt"));
        QVERIFY(writeFile(path, "l"));
        CFileBrowser browser;
        {
            // The capture lives only in this block, around the failing call. With no tool in PATH,
            // exactly one warning is expected.
            CLogCapture log;
            QVERIFY(!browser.openFile(CPath(path), false));
            const QList<CLogCapture::Entry> warnings = log.withTag(QStringLiteral("[Warning]"));
            QCOMPARE(warnings.size(), 1);
            const QString text = warnings.first().text;
            QVERIFY2(text.contains(QLatin1String("Unable to detect a launcher for '")), qPrintable(text));
            QVERIFY2(text.contains(QUrl::fromLocalFile(path).toString()), qPrintable(text));
        }
        // The same browser object finds the tool that has now appeared, so a failed lookup must
        // not be remembered.
        addTool(QStringLiteral("xdg-open"));
        QVERIFY(browser.openFile(CPath(path), false));
        QVERIFY(waitForLaunches(1));
    }

    void launcherIsKeptOnceFound()
    {
        addTool(QStringLiteral("xdg-open"));
        const QString path = file(QStringLiteral("kept.txt"));
        QVERIFY(writeFile(path, "k"));
        CFileBrowser browser;
        QVERIFY(browser.openFile(CPath(path), false));
        // Waiting also makes sure that the script has finished before removeTools() deletes it.
        QVERIFY(waitForLaunches(1));
        // The tool moves away: the launcher found first is still used, and
        // its start now fails.
        removeTools();
        CLogCapture log;
        QVERIFY(!browser.openFile(CPath(path), false));
        // This message shows that a start was tried with the remembered launcher. A new lookup
        // would have found nothing and logged "Unable to detect a launcher" instead, as in
        // noLauncherIsLookedUpAgain().
        QVERIFY(log.contains(QStringLiteral("Launch failed (")));
    }

    void desktopTools_data()
    {
        QTest::addColumn<QByteArray>("desktop");
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QStringList>("fixedArguments");
        // The fixed arguments are written as the fake tool records them, so <exec> stands for a
        // plain exec passed before the URL. The desktop name is in lower case here and must still
        // select the KDE tool.
        QTest::newRow("kde") << QByteArray("kde") << QStringLiteral("kfmclient")
                             << QStringList {"<exec>"};
        QTest::newRow("gnome") << QByteArray("GNOME") << QStringLiteral("gnome-open")
                               << QStringList();
    }

    void desktopTools()
    {
        QFETCH(QByteArray, desktop);
        QFETCH(QString, tool);
        QFETCH(QStringList, fixedArguments);
        qputenv("XDG_CURRENT_DESKTOP", desktop);
        // Both tools are present in both rows, so the choice has to come from the desktop name and
        // not from what happens to be installed.
        addTool(QStringLiteral("kfmclient"));
        addTool(QStringLiteral("gnome-open"));
        const QString path = file(QStringLiteral("desk top.txt"));
        QVERIFY(writeFile(path, "d"));
        CFileBrowser browser;
        QVERIFY(browser.openFile(CPath(path), false));
        QVERIFY(waitForLaunches(1));
        // For KDE the expected entry is kfmclient, <exec> and the URL ending in desk%20top.txt>;
        // for GNOME it is gnome-open and the URL.
        QCOMPARE(launches().first(), QStringList(tool) + fixedArguments
                     + QStringList(QLatin1Char('<') + encodedUrl(path) + QLatin1Char('>')));
    }

    void missingPathChangesNothing()
    {
        addTool(QStringLiteral("xdg-open"));
        CFileBrowser browser;
        CLogCapture log;
        // Read-only is asked for on a file that is not there; the call must fail without creating
        // it.
        QVERIFY(!browser.openFile(CPath(file(QStringLiteral("gone.txt"))), true));
        QVERIFY(!browser.revealInFileSystem(CPath(file(QStringLiteral("gone.txt")))));
        const QList<CLogCapture::Entry> critical = log.withTag(QStringLiteral("[Critical]"));
        // One critical message for each of the two calls above, openFile() and
        // revealInFileSystem().
        QCOMPARE(critical.size(), 2);
        QVERIFY(critical.first().text.endsWith(QLatin1String("does not exist")));
        QVERIFY(!QFile::exists(file(QStringLiteral("gone.txt"))));
        QVERIFY(!browser.openFile(CPath(), false));
        // An empty path is reported differently: it logs an assertion, not a critical message, and
        // the call still returns false.
        QCOMPARE(log.withTag(QStringLiteral("[Assert]")).size(), 1);
    }

    void desktopDetection_data()
    {
        // Each entry is NAME=value, and an @ in it stands for the row's temporary folder. A
        // non-empty desktopFile is written next to the path in DESKTOP_SESSION, with .desktop
        // added.
        QTest::addColumn<QByteArrayList>("environment");
        QTest::addColumn<QByteArray>("desktopFile");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("xdg upper-cased") << QByteArrayList {"XDG_CURRENT_DESKTOP=kde", "KDE_FULL_SESSION=1"}
                                         << QByteArray() << QByteArray("KDE");
        // With both session variables set, KDE wins over GNOME.
        QTest::newRow("kde session") << QByteArrayList {"KDE_FULL_SESSION=true",
                                                        "GNOME_DESKTOP_SESSION_ID=x"}
                                     << QByteArray() << QByteArray("KDE");
        QTest::newRow("gnome session") << QByteArrayList {"GNOME_DESKTOP_SESSION_ID=this-is-deprecated"}
                                       << QByteArray() << QByteArray("GNOME");
        QTest::newRow("session gnome") << QByteArrayList {"DESKTOP_SESSION=gnome"} << QByteArray()
                                       << QByteArray("GNOME");
        QTest::newRow("session xfce") << QByteArrayList {"DESKTOP_SESSION=xfce"} << QByteArray()
                                      << QByteArray("XFCE");
        QTest::newRow("session kde") << QByteArrayList {"DESKTOP_SESSION=kde"} << QByteArray()
                                     << QByteArray("KDE");
        // A session name that is not recognised gives UNKNOWN, not its upper-cased form.
        QTest::newRow("session other") << QByteArrayList {"DESKTOP_SESSION=lxqt"} << QByteArray()
                                       << QByteArray("UNKNOWN");
        QTest::newRow("nothing") << QByteArrayList() << QByteArray() << QByteArray("UNKNOWN");
        // The path ends in plasma but the result is KDE, so it comes from the file's DesktopNames
        // entry.
        QTest::newRow("session file names")
            << QByteArrayList {"DESKTOP_SESSION=@/sessions/plasma"}
            << QByteArray("[Desktop Entry]\nName=Plasma\nDesktopNames=KDE\n") << QByteArray("KDE");
        QTest::newRow("session file without names")
            << QByteArrayList {"DESKTOP_SESSION=@/sessions/xfce"}
            << QByteArray("[Desktop Entry]\nName=Xfce\n") << QByteArray("XFCE");
        // No file exists at this path, so its last part, gnome, has to be enough.
        QTest::newRow("session path without file")
            << QByteArrayList {"DESKTOP_SESSION=@/none/gnome"} << QByteArray()
            << QByteArray("GNOME");
    }

    void desktopDetection()
    {
        QFETCH(QByteArrayList, environment);
        QFETCH(QByteArray, desktopFile);
        QFETCH(QByteArray, expected);
        // A new folder for each row, so a session file of an earlier row cannot be found. The
        // variables set below are removed by init() before the next row.
        QTemporaryDir sessions;
        const QByteArray root = QFile::encodeName(sessions.path());
        for (QByteArray assignment : environment) {
            assignment.replace('@', root);
            // Splits at the first =. With the folder /tmp/x, DESKTOP_SESSION=@/sessions/plasma
            // sets the value /tmp/x/sessions/plasma, and the file goes to
            // /tmp/x/sessions/plasma.desktop. It has to exist before the detection below runs.
            const int equals = assignment.indexOf('=');
            qputenv(assignment.left(equals).constData(), assignment.mid(equals + 1));
            if (!desktopFile.isEmpty() && assignment.startsWith("DESKTOP_SESSION=")) {
                const QString path = QFile::decodeName(assignment.mid(equals + 1) + ".desktop");
                QVERIFY(QDir().mkpath(QFileInfo(path).path()));
                QVERIFY(writeFile(path, desktopFile));
            }
        }
        QCOMPARE(CFileBrowser::detectDesktopEnvironment(), expected);
        // Kept for the process: a changed environment is not read again.
        qputenv("XDG_CURRENT_DESKTOP", "changed");
        QCOMPARE(CFileBrowser::detectDesktopEnvironment(), expected);
    }

    void urlConversions_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QVariant>("input");
        QTest::addColumn<QVariant>("expected");
        // The source text of the condition expected in the assertion message; an empty string
        // means that no assertion may be logged.
        QTest::addColumn<QString>("assertion");
        // A path with a space and a #. Unencoded, the # would begin a fragment and cut the file
        // name short.
        const QUrl spaced = QUrl::fromLocalFile(QStringLiteral("/home/a b/x#1.txt"));
        QTest::newRow("fully encoded") << "toFullyEncodedString" << QVariant(spaced)
                                       << QVariant(QStringLiteral("file:///home/a%20b/x%231.txt"))
                                       << QString();
        QTest::newRow("local path") << "localFileUrlToString" << QVariant(spaced)
                                    << QVariant(QStringLiteral("/home/a b/x#1.txt")) << QString();
        // A URL that is not a local file gives an empty string and one logged assertion; an empty
        // URL does the same.
        QTest::newRow("not local") << "localFileUrlToString"
                                   << QVariant(QUrl(QStringLiteral("https://example.org/x")))
                                   << QVariant(QString())
                                   << QStringLiteral("!url.isEmpty() && url.isLocalFile()");
        QTest::newRow("empty url") << "localFileUrlToString" << QVariant(QUrl()) << QVariant(QString())
                                   << QStringLiteral("!url.isEmpty() && url.isLocalFile()");
        QTest::newRow("gui trailing slash") << "localFileUrlToGuiString"
                                            << QVariant(QUrl(QStringLiteral("file:///home/a%20b/")))
                                            << QVariant(QStringLiteral("/home/a b")) << QString();
        // The text for display is also normalised: in /home//x/../y the double slash collapses and
        // x/.. cancels out, leaving /home/y.
        QTest::newRow("gui cleaned") << "localFileUrlToGuiString"
                                     << QVariant(QUrl(QStringLiteral("file:///home//x/../y")))
                                     << QVariant(QStringLiteral("/home/y")) << QString();
        QTest::newRow("from string") << "localFileUrlFromString"
                                     << QVariant(QStringLiteral("/srv/a b#c"))
                                     << QVariant(QUrl(QStringLiteral("file:///srv/a%20b%23c")))
                                     << QString();
        QTest::newRow("from empty string") << "localFileUrlFromString" << QVariant(QString())
                                           << QVariant(QUrl()) << QStringLiteral("!str.isEmpty()");
    }

    void urlConversions()
    {
        QFETCH(QString, operation);
        QFETCH(QVariant, input);
        QFETCH(QVariant, expected);
        QFETCH(QString, assertion);
        CUrlHelper helper;
        // Must exist before the conversion runs, or its assertion would be missed.
        CLogCapture log;
        QVariant result;
        if (operation == QLatin1String("toFullyEncodedString"))
            result = helper.toFullyEncodedString(input.toUrl());
        else if (operation == QLatin1String("localFileUrlToString"))
            result = helper.localFileUrlToString(input.toUrl());
        else if (operation == QLatin1String("localFileUrlToGuiString"))
            result = helper.localFileUrlToGuiString(input.toUrl());
        else if (operation == QLatin1String("localFileUrlFromString"))
            result = helper.localFileUrlFromString(input.toString());
        QCOMPARE(result, expected);
        const QList<CLogCapture::Entry> asserts = log.withTag(QStringLiteral("[Assert]"));
        if (assertion.isEmpty()) {
            QVERIFY(asserts.isEmpty());
        } else {
            // The assertion is only logged, so the call still returns and its result was compared
            // above. The quotes around the text make the whole condition match, not just a part of
            // a longer one.
            QCOMPARE(asserts.size(), 1);
            QVERIFY2(asserts.first().text.contains(QLatin1Char('"') + assertion + QLatin1Char('"')),
                     qPrintable(asserts.first().text));
        }
    }

    void urlListsAndSignals()
    {
        CUrlHelper helper;
        QCOMPARE(helper.localFileUrlsToString({QUrl::fromLocalFile(QStringLiteral("/a")),
                                               QUrl::fromLocalFile(QStringLiteral("/b c"))}),
                 (QStringList {"/a", "/b c"}));
        QVERIFY(!helper.openUrl(QUrl::fromLocalFile(QStringLiteral("/a"))));
        const QUrl documents = helper.getDocumentsFolder();
        QCOMPARE(documents,
                 QUrl::fromLocalFile(
                     QStandardPaths::standardLocations(QStandardPaths::DocumentsLocation).first()));

        // The spy is connected before handleUrl() so that it cannot miss the signal. wait()
        // succeeds only for an emission that comes while it is waiting, so this case expects the
        // relay to arrive through the event loop after handleUrl() has returned. The minute is an
        // upper limit; the wait ends with the signal.
        QSignalSpy relayed(CSwitchBoard::instance(), &CSwitchBoard::incomingUrlReceived);
        helper.handleUrl(QUrl(QStringLiteral("kavrimond://open")));
        QVERIFY(relayed.wait(60000));
        QCOMPARE(relayed.first().first().toUrl(), QUrl(QStringLiteral("kavrimond://open")));
    }
};

KM_TEST_MAIN(TestFileBrowser)
#include "tst_filebrowser.moc"
