/*
 * Runs CFolderDecoration against fake command line tools and checks three kinds of evidence: the
 * ".directory" file in the folder, the argument lines the scripts append to record files, and the
 * tool starts reported through a hook. initTestCase points PATH, HOME and the program directory
 * into one temporary tree, and init empties the tool directory and the records before every test
 * function and data row. A test then adds the tools if it needs them, makes a new folder, calls
 * the decoration code and reads the results back. Set calls are polled for, since a script may
 * still be running when the decoration call has returned.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/LogCapture.h"
#include "system/FolderDecoration.h"
#include "support/TestMain.h"

namespace {

// The tools the decoration code was about to start, in order.
QStringList g_FolderDecorationTestStarted;

// The hook is a plain function pointer with no context argument, so the record lives in a global
// instead of in the test object. It is called in the test process, which gives the order of the
// starts even when the scripts write their lines in another order.
void folderdecorationRecordStart(const QString &program)
{
    g_FolderDecorationTestStarted << program;
}

} // namespace

// Folder icons with fake gvfs tools: scripts in a PATH of the test's own.
// The fake gvfs-info prints the file named by KM_TEST_GVFS_INFO_OUTPUT and
// records its call; gvfs-set-attribute records its arguments.
class TestFolderDecoration : public QObject
{
    Q_OBJECT

private:
    // Owns the whole tree; the directories and files named by the strings below lie inside it and
    // go when it is destroyed.
    QTemporaryDir m_Temp;
    QString m_Bin;
    QString m_Program;
    QString m_InfoOutput;
    QString m_InfoRecord;
    QString m_SetRecord;
    // PATH as it was before initTestCase replaced it; cleanupTestCase puts it back.
    QByteArray m_SavedPath;
    // Number of the last folder made by freshFolder. It is not reset between tests, so no folder
    // name comes up twice in a run.
    int m_Serial = 0;

    // False if the file cannot be opened or the write comes up short. The destructor closes the
    // file, so its content is flushed by the time the caller goes on.
    static bool writeFile(const QString &path, const QByteArray &content)
    {
        QFile out(path);
        return out.open(QIODevice::WriteOnly | QIODevice::Truncate)
            && out.write(content) == content.size();
    }

    // A missing file reads the same as an empty one. The polling relies on this: a record no
    // script has created yet has zero lines.
    static QByteArray readFile(const QString &path)
    {
        QFile in(path);
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    }

    // A failed QVERIFY marks the running test as failed but returns only from this helper, so the
    // calling test still carries on.
    void addTool(const QString &name, const QByteArray &body)
    {
        const QString path = m_Bin + QLatin1Char('/') + name;
        QVERIFY(writeFile(path, "#!/bin/sh\n" + body));
        // The execute bit lets the script be started, and the read bit is needed too because
        // /bin/sh opens the file itself.
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    }

    // The scripts use only what the shell has built in, such as printf and read: PATH holds
    // nothing but the fakes, so even cat would not be found. Each call adds one line with every
    // argument in angle brackets, so the arguments -a and /x become "<-a></x>" and an empty
    // argument shows as "<>". The final "exit 0" matters when there is no output file, as the
    // failed -f test would otherwise become the exit status. A last output line without a newline
    // would be dropped by the read loop, so test outputs must end with one.
    void addGvfsTools()
    {
        addTool(QStringLiteral("gvfs-info"),
                "{ for a in \"$@\"; do printf '<%s>' \"$a\"; done; printf '\\n'; } >> \"$KM_TEST_GVFS_INFO_RECORD\"\n"
                "[ -f \"$KM_TEST_GVFS_INFO_OUTPUT\" ] && while IFS= read -r l; do printf '%s\\n' \"$l\"; done < \"$KM_TEST_GVFS_INFO_OUTPUT\"\n"
                "exit 0\n");
        addTool(QStringLiteral("gvfs-set-attribute"),
                "{ for a in \"$@\"; do printf '<%s>' \"$a\"; done; printf '\\n'; } >> \"$KM_TEST_GVFS_SET_RECORD\"\n");
    }

    void removeTools()
    {
        QDir bin(m_Bin);
        for (const QString &name : bin.entryList(QDir::Files))
            QVERIFY(bin.remove(name));
    }

    // Gives a new empty folder, "/space1", then "/space2" and so on, or a null string if it cannot
    // be made.
    QString freshFolder()
    {
        const QString path = m_Temp.path() + QStringLiteral("/space%1").arg(++m_Serial);
        return QDir().mkpath(path) ? path : QString();
    }

    QString icon(const QString &name) const { return m_Program + QLatin1Char('/') + name; }

    // The exact bytes expected in ".directory", final newline included, as the tests compare the
    // whole file.
    static QByteArray kdeFile(const QString &iconPath)
    {
        return "[Desktop Entry]\nIcon=" + iconPath.toUtf8() + "\n";
    }

    // Empty parts are skipped so that the final newline does not count: "a\nb\n" gives two lines,
    // not three.
    QStringList lines(const QString &path) const
    {
        return QString::fromUtf8(readFile(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // True as soon as there are at least count lines, false after ten seconds. More lines also
    // pass, so tests that need an exact number compare the size afterwards. qWait keeps the event
    // loop running between the looks.
    bool waitForLines(const QString &path, int count) const
    {
        QDeadlineTimer deadline(10000);
        while (lines(path).size() < count) {
            if (deadline.hasExpired())
                return false;
            QTest::qWait(20);
        }
        return true;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Temp.isValid());
        m_Bin = m_Temp.path() + QStringLiteral("/bin");
        m_Program = m_Temp.path() + QStringLiteral("/program");
        m_InfoOutput = m_Temp.path() + QStringLiteral("/info-output");
        m_InfoRecord = m_Temp.path() + QStringLiteral("/info-record");
        m_SetRecord = m_Temp.path() + QStringLiteral("/set-record");
        QVERIFY(QDir().mkpath(m_Bin));
        QVERIFY(QDir().mkpath(m_Program));
        QVERIFY(QDir().mkpath(m_Temp.path() + QStringLiteral("/home")));
        qputenv("HOME", QFile::encodeName(m_Temp.path() + QStringLiteral("/home")));
        CSettings::setProgramDirectoryForTesting(CPath(m_Program));
        // Only the presence and path of the icons matter here, so three bytes stand in for an
        // image.
        for (const char *name : {"folderLinux.png", "folderLinuxReadOnly.png", "folderLinuxMeta.png",
                                 "defaultSpacesFolder.png"})
            QVERIFY(writeFile(icon(QLatin1String(name)), "png"));
        m_SavedPath = qgetenv("PATH");
        // PATH is replaced, not extended, so that gvfs tools installed on the machine cannot be
        // picked up.
        qputenv("PATH", QFile::encodeName(m_Bin));
        // The scripts inherit these variables; it is how they learn which files to read and append
        // to.
        qputenv("KM_TEST_GVFS_INFO_OUTPUT", QFile::encodeName(m_InfoOutput));
        qputenv("KM_TEST_GVFS_INFO_RECORD", QFile::encodeName(m_InfoRecord));
        qputenv("KM_TEST_GVFS_SET_RECORD", QFile::encodeName(m_SetRecord));
        CFolderDecoration::setToolStartHookForTesting(&folderdecorationRecordStart);
    }

    void cleanupTestCase()
    {
        CFolderDecoration::setToolStartHookForTesting(nullptr);
        qputenv("PATH", m_SavedPath);
        CSettings::setProgramDirectoryForTesting(CPath());
    }

    // Tests count record lines from zero, and the setting must come back on because
    // disabledChangesNothing turns it off.
    void init()
    {
        removeTools();
        QFile::remove(m_InfoOutput);
        QFile::remove(m_InfoRecord);
        QFile::remove(m_SetRecord);
        g_FolderDecorationTestStarted.clear();
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ENABLE_FOLDER_DECORATION, true));
    }

    void iconPaths_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("name");
        QTest::newRow("space") << int(CFolderDecoration::DT_Space) << "folderLinux.png";
        QTest::newRow("read-only") << int(CFolderDecoration::DT_ReadOnlySpace)
                                   << "folderLinuxReadOnly.png";
        QTest::newRow("archived") << int(CFolderDecoration::DT_ArchivedSpace) << "folderLinuxMeta.png";
        QTest::newRow("meta") << int(CFolderDecoration::DT_Meta) << "folderLinuxMeta.png";
        QTest::newRow("spaces folder") << int(CFolderDecoration::DT_SpacesFolder)
                                       << "defaultSpacesFolder.png";
        // The values 0 and 6 have no icon; an empty name marks the rows in which decorating must
        // fail.
        QTest::newRow("none") << 0 << QString();
        QTest::newRow("beyond") << 6 << QString();
    }

    void iconPaths()
    {
        QFETCH(int, type);
        QFETCH(QString, name);
        const CPath path = CFolderDecoration::getIconPath(CFolderDecoration::_DecorationType_(type));
        QCOMPARE(path.absolutePathAndName(), name.isEmpty() ? QString() : icon(name));
        if (name.isEmpty()) {
            const QString folder = freshFolder();
            QVERIFY(!CFolderDecoration::setDecoration(
                CPath(folder), CFolderDecoration::_DecorationType_(type)));
            // QDir::Hidden is needed, since a stray ".directory" would otherwise not be seen.
            QVERIFY(QDir(folder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
        }
    }

    void kdeFileBytesAndGnomeAttribute()
    {
        addGvfsTools();
        const QString folder = freshFolder();
        QVERIFY(CFolderDecoration::setDecoration(CPath(folder), CFolderDecoration::DT_Space));
        QCOMPARE(readFile(folder + QStringLiteral("/.directory")),
                 kdeFile(icon(QStringLiteral("folderLinux.png"))));
        // First the attribute is cleared, then set to the icon's file URL.
        QVERIFY(waitForLines(m_SetRecord, 2));
        QStringList set = lines(m_SetRecord);
        // The two scripts may write in either order, so the lines are sorted before they are
        // compared. The clearing call comes first, because after the common
        // "<metadata::custom-icon><" its ">" sorts before the "f" of "file:".
        set.sort();
        const QString folderArg = QLatin1Char('<') + folder + QLatin1Char('>');
        QCOMPARE(set.at(0), folderArg + QStringLiteral("<metadata::custom-icon><>"));
        QCOMPARE(set.at(1), folderArg + QStringLiteral("<metadata::custom-icon><")
                     + QUrl::fromLocalFile(icon(QStringLiteral("folderLinux.png"))).toString()
                     + QLatin1Char('>'));
        // Only contains is checked, as decorating runs gvfs-info more than once.
        QVERIFY(lines(m_InfoRecord).contains(QStringLiteral("<-a><metadata::custom-icon>")
                                             + folderArg));
    }

    void disabledChangesNothing()
    {
        addGvfsTools();
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ENABLE_FOLDER_DECORATION, false));
        QVERIFY(!CFolderDecoration::isEnabled());
        const QString folder = freshFolder();
        // Being switched off is not an error: the call returns true without touching the folder.
        QVERIFY(CFolderDecoration::setDecoration(CPath(folder), CFolderDecoration::DT_Space));
        QVERIFY(!QFile::exists(folder + QStringLiteral("/.directory")));
        QVERIFY(!QFile::exists(m_InfoRecord));
        // The setting is back on: the first tool call of this folder is the
        // one of the next decoration, so the disabled call started none.
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ENABLE_FOLDER_DECORATION, true));
        QVERIFY(CFolderDecoration::setDecoration(CPath(folder), CFolderDecoration::DT_Space));
        QVERIFY(waitForLines(m_SetRecord, 2));
        // One decoration makes two set calls, a clear and a set, so a larger number would come
        // from the disabled call.
        QCOMPARE(lines(m_SetRecord).size(), 2);
    }

    void missingIcon()
    {
        addGvfsTools();
        const QString iconPath = icon(QStringLiteral("folderLinuxReadOnly.png"));
        QVERIFY(QFile::rename(iconPath, iconPath + QStringLiteral(".away")));
        const QString folder = freshFolder();
        CLogCapture log;
        // The result is kept and checked only after the icon is back in place. A failing QVERIFY
        // returns at once and would leave the icon renamed for the tests that follow.
        const bool decorated = CFolderDecoration::setDecoration(CPath(folder),
                                                                CFolderDecoration::DT_ReadOnlySpace);
        QVERIFY(QFile::rename(iconPath + QStringLiteral(".away"), iconPath));
        QVERIFY(!decorated);
        const QList<CLogCapture::Entry> critical = log.withTag(QStringLiteral("[Critical]"));
        QCOMPARE(critical.size(), 1);
        QVERIFY(critical.first().text.contains(
            QLatin1String("Space Icon does not exist -> cannot decorate")));
        QVERIFY(QDir(folder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
        // No gvfs-info call on record: the missing icon ends the attempt before the folder is
        // tested.
        QVERIFY(!QFile::exists(m_InfoRecord));
    }

    void secondTypeReplacesTheFirst_data()
    {
        QTest::addColumn<bool>("tools");
        QTest::newRow("without gvfs") << false;
        QTest::newRow("with gvfs") << true;
    }

    // The last check asks about DT_Space although the folder then carries the DT_ArchivedSpace
    // icon. With the tools present the answer is still true, so it does not depend on the type
    // asked for.
    void secondTypeReplacesTheFirst()
    {
        QFETCH(bool, tools);
        if (tools)
            addGvfsTools();
        const QString folder = freshFolder();
        QVERIFY(CFolderDecoration::setDecoration(CPath(folder), CFolderDecoration::DT_Space));
        QVERIFY(CFolderDecoration::setDecoration(CPath(folder), CFolderDecoration::DT_ArchivedSpace));
        // The second decoration must overwrite the file and leave nothing else behind, hidden
        // entries included.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList {".directory"});
        QCOMPARE(readFile(folder + QStringLiteral("/.directory")),
                 kdeFile(icon(QStringLiteral("folderLinuxMeta.png"))));
        // Without gvfs-info nothing counts as decorated; with a silent one the
        // ".directory" file decides.
        QCOMPARE(CFolderDecoration::isDecorated(CPath(folder), CFolderDecoration::DT_Space), tools);
    }

    // A tool that is not installed is not started at all (no child forked
    // only to fail its exec); one that is runs from the path found.
    void toolsStartedOnlyWhenInstalled_data()
    {
        QTest::addColumn<bool>("tools");
        QTest::newRow("not installed") << false;
        QTest::newRow("installed") << true;
    }

    void toolsStartedOnlyWhenInstalled()
    {
        QFETCH(bool, tools);
        if (tools)
            addGvfsTools();
        const QString folder = freshFolder();
        QVERIFY(CFolderDecoration::setDecoration(CPath(folder), CFolderDecoration::DT_Space));
        QCOMPARE(readFile(folder + QStringLiteral("/.directory")),
                 kdeFile(icon(QStringLiteral("folderLinux.png"))));
        QCOMPARE(CFolderDecoration::isDecorated(CPath(folder), CFolderDecoration::DT_Space), tools);
        QVERIFY(CFolderDecoration::resetDecoration(CPath(folder)));
        // The hook receives the full path of the tool as found in PATH, not its bare name.
        const QString info = m_Bin + QStringLiteral("/gvfs-info");
        const QString set = m_Bin + QStringLiteral("/gvfs-set-attribute");
        if (!tools) {
            QCOMPARE(g_FolderDecorationTestStarted, QStringList());
            // Not decorated as far as the test can tell: the file stays.
            QVERIFY(QFile::exists(folder + QStringLiteral("/.directory")));
            return;
        }
        // Decorate: test, clear the attribute, test, set it; test; reset:
        // test, (the file removed) clear the attribute.
        QCOMPARE(g_FolderDecorationTestStarted, (QStringList {info, set, info, set, info, info, set}));
        QVERIFY(!QFile::exists(folder + QStringLiteral("/.directory")));
        // Two lines from decorating, clear and set, and one from the reset.
        QVERIFY(waitForLines(m_SetRecord, 3));
    }

    // In these rows a folder counts as decorated only if ".directory" exists and gvfs-info either
    // prints nothing but white space or lists the attribute. So "attribute listed, no file" is
    // false, and so is "other output", even though its file is there.
    void decorationTest_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<bool>("kdeFile");
        QTest::addColumn<bool>("decorated");
        QTest::newRow("silent, file") << QByteArray() << true << true;
        QTest::newRow("silent, no file") << QByteArray() << false << false;
        QTest::newRow("attribute listed")
            << QByteArray("uri: file:///x\nattributes:\n  metadata::custom-icon: file:///i.png\n")
            << true << true;
        QTest::newRow("attribute listed, no file")
            << QByteArray("attributes:\n  metadata::custom-icon: file:///i.png\n") << false << false;
        QTest::newRow("other output")
            << QByteArray("uri: file:///x\nattributes:\n") << true << false;
        QTest::newRow("white space only") << QByteArray(" \n\t\n") << true << true;
    }

    void decorationTest()
    {
        QFETCH(QByteArray, output);
        // This local hides the kdeFile helper; the file written below has no Icon entry, so its
        // presence alone is tested.
        QFETCH(bool, kdeFile);
        QFETCH(bool, decorated);
        addGvfsTools();
        // For empty output the file stays absent, as init removed it, and the fake tool prints
        // nothing.
        if (!output.isEmpty())
            QVERIFY(writeFile(m_InfoOutput, output));
        const QString folder = freshFolder();
        if (kdeFile)
            QVERIFY(writeFile(folder + QStringLiteral("/.directory"), "[Desktop Entry]\n"));
        QCOMPARE(CFolderDecoration::isDecorated(CPath(folder), CFolderDecoration::DT_Meta), decorated);
    }

    void resetDecoration()
    {
        addGvfsTools();
        // Nothing at the path: true, and no tool runs.
        QVERIFY(CFolderDecoration::resetDecoration(CPath(m_Temp.path() + QStringLiteral("/none"))));
        QVERIFY(!QFile::exists(m_InfoRecord));

        const QString folder = freshFolder();
        QVERIFY(CFolderDecoration::setDecoration(CPath(folder), CFolderDecoration::DT_SpacesFolder));
        // Waiting for both lines of the decoration first means that the third one can only come
        // from the reset.
        QVERIFY(waitForLines(m_SetRecord, 2));
        QVERIFY(CFolderDecoration::resetDecoration(CPath(folder)));
        QVERIFY(!QFile::exists(folder + QStringLiteral("/.directory")));
        QVERIFY(waitForLines(m_SetRecord, 3));
        QCOMPARE(lines(m_SetRecord).size(), 3);
    }

    void undeletableKdeFileKeepsTheAttribute()
    {
        addGvfsTools();
        const QString folder = freshFolder();
        // A folder in its place cannot be removed as a file, not even by root.
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/.directory/inner")));
        CLogCapture log;
        QVERIFY(!CFolderDecoration::resetDecoration(CPath(folder)));
        QVERIFY(log.contains(QStringLiteral("failed to remove: ")));
        QVERIFY(QFileInfo(folder + QStringLiteral("/.directory")).isDir());
        // The attribute was left alone: the only set call on record is that
        // of the decoration that follows, which removes nothing.
        QVERIFY(QDir(folder + QStringLiteral("/.directory")).removeRecursively());
        QVERIFY(CFolderDecoration::setDecoration(CPath(folder), CFolderDecoration::DT_Space));
        QVERIFY(waitForLines(m_SetRecord, 2));
        QVERIFY(!lines(m_SetRecord).isEmpty());
        // Clear and set from the decoration make two; a clear by the failed reset would have made
        // it three.
        QCOMPARE(lines(m_SetRecord).size(), 2);
    }
};

// The class with Q_OBJECT is defined in this source file, so the moc output has to be included
// here, after the definition.
KM_TEST_MAIN(TestFolderDecoration)
#include "tst_folderdecoration.moc"
