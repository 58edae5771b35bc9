/*
 * Builds settings stores over two throw-away directories and compares the paths, file names and
 * platform words they derive with strings put together here. initTestCase points HOME and the
 * static program directory at those directories, so it has to run before a store is asked for a
 * path; cleanupTestCase takes the program directory back. The slots make their own CSettings, feed
 * it through set() where a value matters, and build expectations with kmHome() and program(). Some
 * slots also change process-wide state, such as the login singleton, the kernel's own store or an
 * environment variable, and put it back for the slots that follow.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

// The folders and file names the settings store derives, under a temporary
// home folder and a temporary program directory.
class TestFolders : public QObject
{
    Q_OBJECT

private:
    // Both directories live as long as the test object and are deleted with their contents when it
    // goes, which is after cleanupTestCase.
    QTemporaryDir m_Home;
    QTemporaryDir m_Program;
    // Absolute forms of the two directories, filled by initTestCase. They are compared as plain
    // text with absolutePathAndName(), so they must have the same form.
    QString m_HomePath;
    QString m_ProgramPath;

    // The default home folder below the temporary user home.
    QString kmHome(const QString &tail = QString()) const
    {
        // kmHome("logs") gives <home>/.palvorine/logs. An empty tail gives the folder without a
        // trailing slash, which is how the store reports folders.
        const QString home = m_HomePath + QStringLiteral("/.palvorine");
        return tail.isEmpty() ? home : home + QLatin1Char('/') + tail;
    }

    QString program(const QString &tail) const { return m_ProgramPath + QLatin1Char('/') + tail; }

    // Replaces the file's content and gives false if it can't be opened or takes fewer bytes than
    // asked. The QFile closes on return, so the store reads the full content afterwards.
    static bool writeFile(const QString &path, const QByteArray &content)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            && file.write(content) == content.size();
    }

    // A value as a source gives it, so the store's rules apply.
    static void set(CSettings &store, const char *key, const QString &value,
        CSetting::Origin origin = CSetting::ProgramArgs)
    {
        // A failing QVERIFY returns from this helper, not from the slot that called it; the slot
        // is still marked as failed.
        QVERIFY(store.initSetting(QLatin1String(key), true, value, false, true, origin));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(m_Program.isValid());
        // absolutePath() makes the text comparable but does not resolve symbolic links, so the
        // expected paths keep the form of the temporary directory's own name.
        m_HomePath = QDir(m_Home.path()).absolutePath();
        m_ProgramPath = QDir(m_Program.path()).absolutePath();
        qputenv("HOME", QFile::encodeName(m_HomePath));
        // The override is static and so holds for all stores made by the slots, with no need to
        // pass it to them.
        CSettings::setProgramDirectoryForTesting(CPath(m_ProgramPath));
    }

    // The static override outlives this object, so it is emptied before m_Program deletes the
    // directory it names.
    void cleanupTestCase() { CSettings::setProgramDirectoryForTesting(CPath()); }

    void machineFolders()
    {
        CSettings store;
        QCOMPARE(store.getUserHome().absolutePathAndName(), m_HomePath);
        QCOMPARE(CSettings::getDefaultKavrimondHome().absolutePathAndName(), kmHome());
        QCOMPARE(store.getResourcePath().absolutePathAndName(), m_ProgramPath);
        QCOMPARE(store.getLanguagesPath().absolutePathAndName(), m_ProgramPath);
        // With no data-path given, the data path is the default home folder itself.
        QCOMPARE(store.getDataPath().absolutePathAndName(), kmHome());
    }

    void dataFolderAtDefault()
    {
        CSettings store;
        QCOMPARE(store.localLogsFolder().absolutePathAndName(), kmHome("logs"));
        QCOMPARE(store.DBDataBaseName(), kmHome("kavrimond.sqlite"));
        QCOMPARE(store.localSQLTempFolder().absolutePathAndName(), kmHome("sqltemp"));
        // The connect options carry the sqltemp path as text, so they depend on the data folder
        // just as the folder getters do.
        QCOMPARE(store.DBConnectOptions(),
            QStringLiteral("QSQLITE_OPEN_NOMUTEX;QSQLITE_TEMP_DIRECTORY=") + kmHome("sqltemp"));
        QCOMPARE(store.localLogsForSend().absolutePathAndName(), kmHome("logsForSend"));
        QCOMPARE(store.getPath2TempUpdate().absolutePathAndName(), kmHome("update"));
        QCOMPARE(store.getLocalTransferInFolder().absolutePathAndName(), kmHome("transferIn"));
        QCOMPARE(store.getLocalTransferOutFolder().absolutePathAndName(), kmHome("transferOut"));
        // A number passed to the transfer getters becomes a subfolder: 7 gives transferIn/7. The
        // tmp folder checked below sits beside these and can't collide with a number.
        QCOMPARE(store.getLocalTransferInFolder(7).absolutePathAndName(), kmHome("transferIn/7"));
        QCOMPARE(
            store.getLocalTransferOutFolder(12).absolutePathAndName(), kmHome("transferOut/12"));
        QCOMPARE(
            store.getLocalTransferInTmpFolder().absolutePathAndName(), kmHome("transferIn/tmp"));
        QCOMPARE(store.getOfflineCacheFolder().absolutePathAndName(), kmHome("offlineCache"));
        QCOMPARE(store.fuseDataBasePath().absolutePathAndName(), kmHome("fuse.sqlite"));
        QCOMPARE(
            store.getDefaultVirtualSpacesDirectory().absolutePathAndName(), kmHome("virtualData"));
        QCOMPARE(store.profilePicturePath(false).absolutePathAndName(), kmHome("profilePics"));
        // With false the getter works out the path and leaves the disk alone. This holds as long
        // as no other slot creates profilePics below the default home.
        QVERIFY(!QFileInfo::exists(kmHome("profilePics")));
        // The default media come from the program directory, unlike the local media path, which
        // lies in the data folder.
        QCOMPARE(store.defaultMediaPath(QStringLiteral("x.png")).absolutePathAndName(),
            program("media/x.png"));
        // The database is a local file, so there is no server login. A null QString equals an
        // empty one in QCOMPARE, so either answer passes.
        QCOMPARE(store.DBUserName(), QString());
        QCOMPARE(store.DBPassword(), QString());
        QCOMPARE(store.DBHostName(), QString());
        QCOMPARE(store.DBPort(), 0);
    }

    // The data folder is only ever moved by the settings file.
    void dataFolderFollowsTheSetting()
    {
        CSettings store;
        // The slot does not create this folder: the names follow the setting whether or not it
        // exists.
        const QString data = m_HomePath + QStringLiteral("/elsewhere");
        set(store, "data-path", data, CSetting::SettingsFile);
        QCOMPARE(store.localLogsFolder().absolutePathAndName(), data + QStringLiteral("/logs"));
        QCOMPARE(store.DBDataBaseName(), data + QStringLiteral("/kavrimond.sqlite"));
        QCOMPARE(store.getOfflineCacheFolder().absolutePathAndName(),
            data + QStringLiteral("/offlineCache"));
        QCOMPARE(store.DBConnectOptions(),
            QStringLiteral("QSQLITE_OPEN_NOMUTEX;QSQLITE_TEMP_DIRECTORY=") + data
                + QStringLiteral("/sqltemp"));
    }

    void foldersCreatedOnRequest()
    {
        CSettings store;
        // A data folder of its own keeps the directories made here out of the default home, where
        // dataFolderAtDefault checks that profilePics is absent.
        const QString data = m_HomePath + QStringLiteral("/created");
        set(store, "data-path", data, CSetting::SettingsFile);
        QCOMPARE(store.profilePicturePath(true).absolutePathAndName(),
            data + QStringLiteral("/profilePics"));
        QVERIFY(QFileInfo(data + QStringLiteral("/profilePics")).isDir());

        // The distributor is a level of the local media path, so logo.png becomes
        // media/ACME/logo.png. It is held by a singleton and must be set before the path is asked
        // for.
        CRegServer::instance()->setDistributor(QStringLiteral("ACME"));
        QCOMPARE(store.localMediaPath(QStringLiteral("logo.png"), false).absolutePathAndName(),
            data + QStringLiteral("/media/ACME/logo.png"));
        // Asking with false did not even create the parent folder.
        QVERIFY(!QFileInfo::exists(data + QStringLiteral("/media")));
        // An empty file name stands for the folder itself, without a trailing slash. With true the
        // missing parent, media, is created along with it.
        QCOMPARE(store.localMediaPath(QString(), true).absolutePathAndName(),
            data + QStringLiteral("/media/ACME"));
        QVERIFY(QFileInfo(data + QStringLiteral("/media/ACME")).isDir());
        CRegServer::instance()->setDistributor(QString());
    }

    void fileNames()
    {
        CSettings store;
        QCOMPARE(CSettings::getRegistrationFileName(), QStringLiteral("registration.kavrimond"));
        QCOMPARE(CSettings::getSQLiteFileName(), QStringLiteral("kavrimond.sqlite"));
        QCOMPARE(CSettings::getUserSettingsFileName(), QStringLiteral("kavrimond.settings"));
        QCOMPARE(CSettings::getSuperPinFileName(), QStringLiteral("kavrimond.spin"));
        QCOMPARE(CSettings::getIniFileName(), QStringLiteral("kavrimond.ini"));
        QCOMPARE(CSettings::getConsolePipeName(), QStringLiteral("kavrimond.pipe"));
        QCOMPARE(CSettings::getFsFilterFileName(), QStringLiteral("kavrimond.fsfilter"));
        QCOMPARE(CSettings::getCompressionFilterFileName(), QStringLiteral("kavrimond.xfilter"));
        QCOMPARE(CSettings::getFuseSqliteName(), QStringLiteral("fuse.sqlite"));
        QCOMPARE(store.getDefaultWebDavStartDir(), QStringLiteral("kavrimond2"));
        // Of the two names given, the first is the one returned here.
        QCOMPARE(
            labelDependantFileName(QStringLiteral("a"), QStringLiteral("b")), QStringLiteral("a"));
    }

    void possibleFilesInTheDataPath()
    {
        CSettings store;
        // The comparison is sensitive to order, so a new entry needs the same position here and in
        // the store's list. Folders end in a slash and files do not. The SQLite side files (-shm,
        // -wal, -journal) are separate entries because they can lie beside a database.
        const QStringList expected = {"dbBackup/", "logs/", "logsForSend/", "sqltemp/",
            "kavrimond.sqlite", "kavrimond.sqlite-shm", "kavrimond.sqlite-wal", "transferIn/",
            "transferOut/", "update/", "versionCache/", "snapshots/", "offlineCache/",
            "profilePics/", "virtualData/", "fuse.sqlite", "fuse.sqlite-shm", "fuse.sqlite-wal",
            "fuse.sqlite-journal"};
        QCOMPARE(store.getAListOfPossibleFilesInTheDataPath(), expected);
    }

    void iconPaths()
    {
        CSettings store;
        const QList<QPair<CPath, QString>> icons = {
            {store.getApplicationIconPath(), "Kavrimond2.ico"},
            {store.getDefaultSpacesIconPath(), "defaultSpacesFolder.png"},
            {store.getLinuxFolderIconPath(), "folderLinux.png"},
            {store.getLinuxFolderReadOnlyIconPath(), "folderLinuxReadOnly.png"},
            {store.getLinuxFolderMetaIconPath(), "folderLinuxMeta.png"},
            {store.getMacFolderIconPath(), "folderMac.icns"},
            {store.getMacFolderReadOnlyIconPath(), "folderMacReadOnly.icns"},
            {store.getMacFolderMetaIconPath(), "folderMacMeta.icns"},
            {store.getWinVistaFolderIconPath(), "vista/folder.ico"},
            {store.getWinVistaFolderReadOnlyIconPath(), "vista/folderReadOnly.ico"},
            {store.getWinVistaFolderMetaIconPath(), "vista/folderMeta.ico"},
        };
        // None of these icons exist in the temporary program directory, so the getters must build
        // the path without looking for the file.
        for (const auto &icon : icons)
            QCOMPARE(icon.first.absolutePathAndName(), program(icon.second));
    }

    void fixedAnswers()
    {
        CSettings store;
        // Stricter than a check for emptiness: an empty but non-null value would fail.
        QVERIFY(CSettings::getHardwareID().isNull());
        QVERIFY(!store.canMountFileSystem());
        QVERIFY(store.localOne2OneTool().isEmpty());
    }

    void installType()
    {
        CSettings store;
        // remove() gives false when there is no file, so the second half accepts that case. The
        // line fails if a leftover file can't be deleted.
        QVERIFY(QFile::remove(program("INSTALLTYPE")) || !QFile::exists(program("INSTALLTYPE")));
        QCOMPARE(store.getLinuxInstallType(), QString());
        // The same store has just answered with an empty string, so this also shows that a missing
        // file is not remembered. The blanks and the newline around the word are trimmed.
        QVERIFY(writeFile(program("INSTALLTYPE"), " deb-system \n"));
        QCOMPARE(store.getLinuxInstallType(), QStringLiteral("deb-system"));
        QVERIFY(QFile::remove(program("INSTALLTYPE")));
    }

    void platformCode_data()
    {
        QTest::addColumn<QString>("prettyName");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("code");

        // The code is "Lin", the first letter of the name and the first digit of the version:
        // "Ubuntu 22.04 LTS" with "22.04" gives U and 2, so LinU2. In the next row the v of "v12"
        // is skipped and 1 is taken.
        QTest::newRow("digit") << "Ubuntu 22.04 LTS"
                               << "22.04"
                               << "LinU2";
        QTest::newRow("digit later") << "Debian GNU/Linux 12"
                                     << "v12"
                                     << "LinD1";
        // U+0665 is a digit in Unicode but not in ASCII. It counts as the version digit and goes
        // into the code unchanged.
        QTest::newRow("non-ASCII digit")
            << "Arch" << QString::fromUtf8("r\u0665") << QString::fromUtf8("LinA\u0665");
        // Without a digit in the version the name supplies two letters: "Gentoo" gives Ge. An
        // empty version, as in the last row, takes the same way.
        QTest::newRow("no digit") << "Gentoo"
                                  << "rolling"
                                  << "LinGe";
        QTest::newRow("empty version") << "Arch Linux"
                                       << ""
                                       << "LinAr";
    }

    void platformCode()
    {
        QFETCH(QString, prettyName);
        QFETCH(QString, version);
        QFETCH(QString, code);
        QCOMPARE(CSettings::getPlatformCode(prettyName, version), code);
    }

    void platformOfTheRunningSystem()
    {
        // The expectation is computed from the host's own name and version, so the slot works on
        // different distributions.
        const QString base
            = CSettings::getPlatformCode(QSysInfo::prettyProductName(), QSysInfo::productVersion());
        QVERIFY(base.startsWith(QStringLiteral("Lin")));

        CSettings desktop;
        QString description;
        // Starts at a value other than the expected one, so the check below proves that
        // getPlatform wrote to it.
        CSettings::DevCat category = CSettings::DevCatNone;
        QCOMPARE(desktop.getPlatform(&description, &category), base);
        QCOMPARE(description, QStringLiteral("Linux ") + QSysInfo::prettyProductName());
        QCOMPARE(int(category), 1);
        QCOMPARE(desktop.getPlatform(), base);

        CSettings agent;
        agent.setIsDaemon();
        // A null category is accepted, and the description is still filled. The daemon flag adds
        // the suffix to both the code and the description.
        QCOMPARE(agent.getPlatform(&description, nullptr), base + QStringLiteral("-Agent"));
        QCOMPARE(description,
            QStringLiteral("Linux ") + QSysInfo::prettyProductName() + QStringLiteral(" Agent"));
        set(agent, "agent-type", QStringLiteral("webportal"));
        QVERIFY(agent.isWebportalAgent());
        // The suffix changes from -Agent to -Web on the same store, so it follows the current
        // settings and is not fixed by the first call.
        QCOMPARE(agent.getPlatform(&description), base + QStringLiteral("-Web"));
        QVERIFY(description.endsWith(QStringLiteral(" Webportal")));
    }

    void clientType()
    {
        CSettings desktop;
        QCOMPARE(desktop.getClientType(), QStringLiteral("desktop"));
        set(desktop, "installation-type", QStringLiteral("PortableApps"));
        QVERIFY(desktop.runsAsPortableApp());
        QCOMPARE(desktop.getClientType(), QStringLiteral("portable"));
        // Not a daemon: the agent type does not count.
        set(desktop, "agent-type", QStringLiteral("webportal"));
        QVERIFY(!desktop.isWebportalAgent());
        QCOMPARE(desktop.getClientType(), QStringLiteral("portable"));

        CSettings agent;
        agent.setIsDaemon();
        QCOMPARE(agent.getClientType(), QStringLiteral("agent"));
        set(agent, "agent-type", QStringLiteral("webportal"));
        QCOMPARE(agent.getClientType(), QStringLiteral("webportal"));

        // The logged-in user named as the inbox user.
        CRegServer *login = CRegServer::instance();
        // The login is shared by the whole process, so its user name is kept and put back below.
        const QString userName = login->getRegUserName();
        login->setRegUserName(QStringLiteral("folders-inbox"));
        // The inbox user goes into the kernel's store, not into the two local ones, yet both of
        // them answer "inbox". It outranks both the webportal and the portable answer.
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::INBOX_USER, "folders-inbox"));
        QCOMPARE(agent.getClientType(), QStringLiteral("inbox"));
        QCOMPARE(desktop.getClientType(), QStringLiteral("inbox"));
        CKernel::sSettings()->removeSetting(CSetting::INBOX_USER);
        login->setRegUserName(userName);
        // With the setting and the user name back, the earlier answer returns at once: the type is
        // worked out anew on the call.
        QCOMPARE(agent.getClientType(), QStringLiteral("webportal"));
    }

    void csvSeparator_data()
    {
        QTest::addColumn<QString>("separator");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");

        // "default" leaves the choice to the language. de_DE gives a semicolon, while de_AT gives
        // a comma, so the full language code decides and not its "de" part. The explicit words win
        // over the language.
        QTest::newRow("default, German") << "default"
                                         << "de_DE"
                                         << ";";
        QTest::newRow("default, English") << "default"
                                          << "en_US"
                                          << ",";
        QTest::newRow("default, Austrian") << "default"
                                           << "de_AT"
                                           << ",";
        QTest::newRow("semicolon, English") << "semicolon"
                                            << "en_US"
                                            << ";";
        QTest::newRow("comma, German") << "comma"
                                       << "de_DE"
                                       << ",";
    }

    void csvSeparator()
    {
        QFETCH(QString, separator);
        QFETCH(QString, language);
        QFETCH(QString, expected);
        CSettings store;
        set(store, "csv-separator", separator);
        set(store, "language", language);
        QCOMPARE(store.getCsvSeparator(), expected);
    }

    void csvSeparatorOutsideItsWords()
    {
        CSettings store;
        set(store, "csv-separator", QStringLiteral("tab"));
        // set() has already passed, so the store accepts the unknown word when it is given.
        // Capturing from here on counts just what getCsvSeparator reports: one assertion, with the
        // comma as fallback.
        CLogCapture capture;
        QCOMPARE(store.getCsvSeparator(), QStringLiteral(","));
        QCOMPARE(capture.withTag(QStringLiteral("[Assert]")).size(), 1);
    }

    void imageFormats_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("image");

        // The rows fit taking the last non-empty part between dots and ignoring case. "a.tar.png"
        // gives png, "x.webp." gives webp, "png" without a dot is its own extension, and "..." has
        // no part left.
        QTest::newRow("capitals") << "Photo.JPG" << true;
        QTest::newRow("several dots") << "a.tar.png" << true;
        QTest::newRow("text") << "notes.txt" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("dots only") << "..." << false;
        QTest::newRow("no dot, an extension") << "png" << true;
        QTest::newRow("no dot, no extension") << "README" << false;
        QTest::newRow("trailing dot") << "x.webp." << true;
        QTest::newRow("wbpm") << "x.wbpm" << true;
        QTest::newRow("tiff") << "scan.TiFf" << true;
    }

    void imageFormats()
    {
        QFETCH(QString, name);
        QFETCH(bool, image);
        QCOMPARE(CSettings::isQtSupportedImageFormat(name), image);
    }

    void kdeSession()
    {
        const QByteArray saved = qgetenv("KDE_FULL_SESSION");
        // An unset variable and an empty one both read as empty, so this flag is needed to restore
        // the right state at the end.
        const bool had = qEnvironmentVariableIsSet("KDE_FULL_SESSION");
        qunsetenv("KDE_FULL_SESSION");
        QVERIFY(!CSettings::isKdeSession());
        // Set but empty counts as no KDE session, the same as unset.
        qputenv("KDE_FULL_SESSION", "");
        QVERIFY(!CSettings::isKdeSession());
        qputenv("KDE_FULL_SESSION", "true");
        QVERIFY(CSettings::isKdeSession());
        if (had)
            qputenv("KDE_FULL_SESSION", saved);
        else
            qunsetenv("KDE_FULL_SESSION");
    }

    void installedComponents()
    {
        // Written before the store exists. The section has both spellings of yes, "true" and "1",
        // one "false", and no entry for "unknown".
        QVERIFY(writeFile(program(".install.ini"),
            "[Components]\nfuse=true\nshellext=true\nextras=false\nsync=1\n"));
        CSettings store;
        {
            // Asked before the start-up load has opened the DISTRIBUTOR file.
            CLogCapture capture;
            QVERIFY(!store.hasInstalledFeature(QStringLiteral("fuse")));
            QCOMPARE(capture.withTag(QStringLiteral("[Assert]")).size(), 1);
        }
        {
            // Creates the file object even though the program directory has none.
            CLogCapture capture;
            QVERIFY(!store.openDistributorFile());
            QVERIFY(capture.contains(QStringLiteral("Failed to open DISTRIBUTOR file")));
        }
        // The DISTRIBUTOR file could not be opened, yet features are now answered from
        // .install.ini, so what counts is that the opening was tried and not that it worked.
        QVERIFY(store.hasInstalledFeature(QStringLiteral("fuse")));
        QVERIFY(store.hasInstalledFeature(QStringLiteral("shellext")));
        QVERIFY(store.hasInstalledFeature(QStringLiteral("sync")));
        QVERIFY(!store.hasInstalledFeature(QStringLiteral("extras")));
        QVERIFY(!store.hasInstalledFeature(QStringLiteral("unknown")));
        {
            CLogCapture capture;
            // An empty feature name gives false and one assertion, whereas an unknown name such as
            // the one above is a normal question with the answer no.
            QVERIFY(!store.hasInstalledFeature(QString()));
            QCOMPARE(capture.withTag(QStringLiteral("[Assert]")).size(), 1);
        }
        // A portable installation has neither of the two.
        set(store, "installation-type", QStringLiteral("PortableApps"));
        // The file still says true for both, so the installation type overrides it. The entry for
        // sync is read as before.
        QVERIFY(!store.hasInstalledFeature(QStringLiteral("fuse")));
        QVERIFY(!store.hasInstalledFeature(QStringLiteral("shellext")));
        QVERIFY(store.hasInstalledFeature(QStringLiteral("sync")));
        QVERIFY(QFile::remove(program(".install.ini")));
    }

    void defaultSpacesFolder()
    {
        CSettings store;
        QCOMPARE(store.getDefaultSpacesDirectory().absolutePathAndName(),
            m_HomePath + QStringLiteral("/Spaces"));
        set(store, "spaces-replacement", QStringLiteral("Shared"));
        set(store, "installation-type", QStringLiteral("PortableApps"));
        // A portable installation puts the folder beside the program directory, not below the home
        // folder: for a program directory /tmp/p it would be /tmp/Shared. The replacement setting
        // supplies the last part of the name.
        QCOMPARE(store.getDefaultSpacesDirectory().absolutePathAndName(),
            QFileInfo(m_ProgramPath).absolutePath() + QStringLiteral("/Shared"));
    }
};

// The class with Q_OBJECT is declared in a source file, so its moc output has to be included after
// it; without that the meta-object that lists the slots would be missing at link time.
KM_TEST_MAIN(TestFolders)
#include "tst_folders.moc"
