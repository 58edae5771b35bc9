/*
 * Checks which entries the contextMenuItems call returns for single paths, for selections and for
 * requests it has to refuse, under each combination of the two run flags. initTestCase reads the
 * flag state from the environment and sets the flags before the fixture world comes up. The
 * expected ids of byPath and selection then pass through visible(), so one table of rows serves
 * four flag states. A process has one state for its whole life, so otherFlagStates starts this
 * program again with the variable set and judges the child by its exit code and output. The rows
 * name places by short keys, which resolve() turns into real paths.
 */
#include <algorithm>

#include <QProcess>
#include <QProcessEnvironment>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/ContextMenuWorld.h"
#include "support/TestMain.h"

namespace {

// The run flags of the process: unset, the agent's own (daemon only);
// otherwise a child of the test runs with "none", "web" or "both".
const char kContextMenuItemsFlags[] = "KM_TEST_CONTEXTMENU_FLAGS";

// A variable that is not set gives "daemon", so a plain run of the program tests the agent's own
// state. The value is compared with fixed words in initTestCase; one that matches none of them
// turns on neither flag, just like "none".
QString contextMenuItemsFlagState()
{
    return qEnvironmentVariable(kContextMenuItemsFlags, QStringLiteral("daemon"));
}

// The visibility groups as the shell extension's documentation lists them.
bool contextMenuItemsVisible(int action, bool daemon, bool webGui)
{
    // These need both flags off. Action 5, for instance, is gone for the daemon and also for a web
    // GUI client.
    static const QList<int> groupA {5, 6, 8, 14, 22, 23};
    static const QList<int> groupB {0, 1, 2, 3, 4, 7, 15};
    if (groupA.contains(action))
        return !daemon && !webGui;
    // The web flag makes no difference here: action 2 is listed for "none" and "web" and dropped
    // for "daemon" and "both".
    if (groupB.contains(action))
        return !daemon;
    // The one action that needs the web flag. In state "web" the ids {17, 2, 4, 13, 14} become
    // {17, 2, 4, 13}, while in state "none" they become {17, 2, 4, 14}.
    if (action == 13)
        return !daemon && webGui;
    // Ids of no group, such as 9, 11, 17, 18 and 26, do not depend on the flags.
    return true;
}

// Keeps the order of the reply, which byPath compares as well. A reply that is no list gives an
// empty result, and an entry without an id would count as 0, which is also the id of a real
// action.
QList<int> contextMenuItemsIds(const CApiTestReply &reply)
{
    QList<int> ids;
    for (const QVariant &item : reply.json.toList())
        ids << item.toMap().value(QStringLiteral("id")).toInt();
    return ids;
}

} // namespace

// contextMenuItems over loopback with a real "api" session, on Spaces of the
// scenario fixture. Each row names everything a path offers; the process's
// run flags decide what the reply may list. The agent's own flag state runs
// here, the others in a child of this program.
class TestContextMenuItems : public QObject
{
    Q_OBJECT

private:
    CContextMenuWorld m_World;
    // A folder of no Space, with nothing inside.
    QTemporaryDir m_Elsewhere;
    // Both values are overwritten in initTestCase before the first row runs.
    bool m_Daemon = true;
    bool m_WebGui = false;

    // Filters a row's full list down to what this process may list, without changing the order. In
    // the daemon state {17, 2, 4, 13, 14} shrinks to {17}, and {0, 15, 13} to an empty list.
    QList<int> visible(const QList<int> &all) const
    {
        QList<int> shown;
        for (const int action : all) {
            if (contextMenuItemsVisible(action, m_Daemon, m_WebGui))
                shown << action;
        }
        return shown;
    }

    // Returns the reply unjudged, because noValue expects an error where the other tests expect a
    // list.
    CApiTestReply items(const QVariantMap &parameters) const
    {
        return m_World.client->postJson(QStringLiteral("contextMenuItems"), parameters);
    }

    // Translates the short keys of the data rows into native paths. The rows are built from such
    // keys so that they do not have to spell out folders that exist only at run time.
    QString resolve(const QString &where) const
    {
        if (where == QLatin1String("spaces"))
            return m_World.spacesPath().toNative();
        if (where == QLatin1String("link"))
            return m_World.linkPath();
        if (where == QLatin1String("outside root"))
            return m_World.local(m_World.outside);
        if (where == QLatin1String("nowhere"))
            return m_Elsewhere.path();
        if (where == QLatin1String("missing"))
            return m_World.outsideFolder.path() + QStringLiteral("/no/such/entry");
        if (where == QLatin1String("frozen root"))
            return m_World.local(m_World.frozen);
        if (where == QLatin1String("old x"))
            return m_World.local(m_World.old, QStringLiteral("/x.txt"));
        if (where == QLatin1String("root"))
            return m_World.local(m_World.team);
        // Whatever is no key counts as a path relative to the fixture's default place, such as
        // "/box/inner.txt". A misspelled key ends up here too and is not reported as such.
        return m_World.local(where);
    }

    // Turns the creation of Spaces on or off for the rows that depend on it. With creation off,
    // the Spaces folder and a folder of no Space offer nothing at all.
    static void setCreateSpaceEnabled(bool on)
    {
        CSettings *settings = CKernel::sSettings();
        // All four settings are written each time, so the result does not depend on earlier
        // values: "on" leaves exactly ENABLE_KMPS true, "off" leaves none. A failed QVERIFY in
        // here records the failure and leaves this helper, but the calling function goes on.
        for (const CSetting::ID id : {CSetting::ENABLE_ENTERPRISE_SERVER, CSetting::ENABLE_KMPS,
                 CSetting::ENABLE_WEBDAV, CSetting::ENABLE_IMPORT_SERVER})
            QVERIFY(settings->setSetting(id, on && id == CSetting::ENABLE_KMPS ? QStringLiteral("true")
                                                                               : QStringLiteral("false")));
    }

private slots:
    // The order matters: the flags are set first, then the world is set up under them, and the
    // creation setting is written last.
    void initTestCase()
    {
        const QString state = contextMenuItemsFlagState();
        CSettings *settings = CKernel::sSettings();
        m_Daemon = state == QLatin1String("daemon") || state == QLatin1String("both");
        m_WebGui = state == QLatin1String("web") || state == QLatin1String("both");
        // The flags are only ever switched on here, never off again, which is why each further
        // state needs a process of its own.
        if (m_Daemon)
            settings->setIsDaemon();
        if (m_WebGui)
            settings->setIsWebGuiClient();
        QString error;
        QVERIFY2(m_World.setUp(&error, true), qPrintable(error));
        // Confirms that the flags still hold after the setup, since visible() filters by the
        // members and not by the kernel's own values.
        QCOMPARE(CKernel::sSettings()->isDaemon(), m_Daemon);
        QCOMPARE(CKernel::sSettings()->isWebGuiClient(), m_WebGui);
        setCreateSpaceEnabled(true);
        // otherFlagStates searches the child's output for this text, so the wording here and there
        // must stay the same.
        qInfo("flag state %s", qPrintable(state));
    }

    // Runs after each row, also after a failed one, so a row with creation disabled cannot change
    // what the next test sees.
    void cleanup() { setCreateSpaceEnabled(true); }

    void byPath_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<bool>("createSpaces");
        // Everything the path offers, in reply order, before the run flags
        // filter it.
        QTest::addColumn<QList<int>>("all");

        // The lists are in reply order and byPath does not sort, so the order of the numbers is
        // part of the expectation. Compared with the next row, 17 is the only id that depends on
        // the right to commit.
        QTest::newRow("Space root") << "root" << false << true << QList<int> {17, 2, 4, 13, 14};
        QTest::newRow("Space that may not commit") << "frozen root" << false << true << QList<int> {2, 4, 13, 14};
        QTest::newRow("folder with inbox") << "/box" << false << true << QList<int> {3, 23, 24, 25};
        QTest::newRow("folder without inbox") << "/empty" << false << true << QList<int> {3, 22};
        // A publication of the current version brings 11, 12 and 9 and takes away 8. When an older
        // version is published, 8 stays and 10 is added instead.
        QTest::newRow("published current version")
            << "/doc.txt" << false << true << QList<int> {3, 5, 6, 7, 11, 12, 9, 18, 26};
        QTest::newRow("encrypted publication")
            << "/secret.txt" << false << true << QList<int> {3, 5, 6, 7, 11, 12, 9, 18, 26};
        QTest::newRow("older version published")
            << "/old.txt" << false << true << QList<int> {3, 5, 6, 7, 8, 10, 18, 26};
        // The base case for files; the rows around it differ from it by a few ids. A lock, for
        // example, replaces 18 by 21, no matter who holds it.
        QTest::newRow("plain file") << "/plain.txt" << false << true << QList<int> {3, 5, 6, 7, 8, 18, 26};
        QTest::newRow("locked by another member")
            << "/locked.txt" << false << true << QList<int> {3, 5, 6, 7, 8, 21, 26};
        QTest::newRow("locked by me") << "/mine.txt" << false << true << QList<int> {3, 5, 6, 7, 8, 21, 26};
        QTest::newRow("invalid name, no publication")
            << "/bad.txt" << false << true << QList<int> {3, 5, 6, 7, 18, 26};
        QTest::newRow("current version not on disk")
            << "/behind.txt" << false << true << QList<int> {3, 5, 6, 7, 8, 18};
        QTest::newRow("file below a folder") << "/box/inner.txt" << false << true << QList<int> {3, 5, 6, 7, 8, 18, 26};
        QTest::newRow("no soft locks, no read confirmations") << "old x" << false << true << QList<int> {3, 5, 6, 7, 8};
        QTest::newRow("Spaces folder") << "spaces" << false << true << QList<int> {0, 15, 13};
        // Nothing to offer is still a successful reply: byPath expects status 200 with an empty
        // list, unlike the errors in noValue.
        QTest::newRow("Spaces folder, create disabled") << "spaces" << false << false << QList<int>();
        QTest::newRow("folder of no Space") << "nowhere" << false << true << QList<int> {0};
        // The "selected" parameter alone turns 0 into 1 for the same folder.
        QTest::newRow("folder of no Space, selected") << "nowhere" << true << true << QList<int> {1};
        QTest::newRow("folder of no Space, create disabled") << "nowhere" << true << false << QList<int>();
        QTest::newRow("missing path") << "missing" << false << true << QList<int>();
        QTest::newRow("link to a Space outside the Spaces folder") << "link" << false << true
                                                                   << QList<int> {17, 2, 4, 13, 14};
    }

    void byPath()
    {
        QFETCH(QString, where);
        QFETCH(bool, selected);
        QFETCH(bool, createSpaces);
        QFETCH(QList<int>, all);
        setCreateSpaceEnabled(createSpaces);
        const QString path = resolve(where);
        const CApiTestReply reply = items({{"path", path}, {"selected", selected}});
        QCOMPARE(reply.status, 200);
        QVERIFY2(contextMenuItemsIds(reply) == visible(all), reply.body.constData());
        // A one-entry selection is the same request.
        QCOMPARE(items({{"selection", QStringList {path}}, {"selected", selected}}).json, reply.json);
        // Every item carries its text, and a submenu only where it has one.
        for (const QVariant &item : reply.json.toList()) {
            const QVariantMap map = item.toMap();
            QVERIFY(!map.value(QStringLiteral("text")).toString().isEmpty());
            const int id = map.value(QStringLiteral("id")).toInt();
            // Checked in both directions: 3 without a submenu fails, and so does 17 with one.
            const bool submenu = QList<int> {3, 4, 5, 6, 7, 8, 9, 10, 13, 14, 15, 16}.contains(id);
            QCOMPARE(map.contains(QStringLiteral("submenu")), submenu);
        }
    }

    // Compares the complete JSON, so texts and order must agree as well as ids. The last check
    // makes sure that the path really is a link; otherwise the equality would say nothing about
    // following one.
    void linkIsItsTarget()
    {
        const CApiTestReply link = items({{"path", m_World.linkPath()}});
        const CApiTestReply target = items({{"path", resolve(QStringLiteral("outside root"))}});
        QCOMPARE(link.json, target.json);
        QVERIFY(QFileInfo(m_World.linkPath()).isSymLink());
    }

    // The ids looked at, 9, 11 and 26, belong to no visibility group, so this test also holds in
    // the children with other flags.
    void texts()
    {
        const CApiTestReply reply = items({{"path", m_World.local(QStringLiteral("/doc.txt"))}});
        QVariantMap byId;
        for (const QVariant &item : reply.json.toList())
            byId.insert(item.toMap().value(QStringLiteral("id")).toString(), item);
        // Whole maps are compared, so an additional key fails too; 11, for instance, must come
        // without "submenu".
        QCOMPARE(byId.value(QStringLiteral("9")).toMap(),
            (QVariantMap {{"id", 9}, {"text", "Current Version"}, {"submenu", "Unpublish"}}));
        QCOMPARE(byId.value(QStringLiteral("11")).toMap(), (QVariantMap {{"id", 11}, {"text", "Copy URL"}}));
        QCOMPARE(byId.value(QStringLiteral("26")).toMap(), (QVariantMap {{"id", 26}, {"text", "Confirm read"}}));
    }

    void selection_data()
    {
        // The expected ids must be in ascending order, because selection() sorts the reply before
        // it compares.
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QList<int>>("common");
        // 9 and 18 against 8 and 21.
        QTest::newRow("nothing in common") << QStringList {"second /a.txt", "second /b.txt"} << QList<int>();
        // Being offered for each file is not enough. Alone, both files offer 3, 5, 6, 7, 18 and
        // 26, but the selection keeps just 18 and 26.
        QTest::newRow("lock and read confirmation") << QStringList {"/doc.txt", "/plain.txt"} << QList<int> {18, 26};
        // 11 and 12 are interactive: never for several paths.
        QTest::newRow("two publications") << QStringList {"/doc.txt", "/secret.txt"} << QList<int> {9, 18, 26};
        // The locked file offers 21 where the others offer 18, so only 26 is left.
        QTest::newRow("three files") << QStringList {"/doc.txt", "/plain.txt", "/locked.txt"} << QList<int> {26};
        QTest::newRow("a folder") << QStringList {"/doc.txt", "/box"} << QList<int>();
    }

    void selection()
    {
        QFETCH(QStringList, paths);
        QFETCH(QList<int>, common);
        QStringList local;
        for (const QString &path : paths) {
            // The prefix "second " has seven characters, so mid(7) turns "second /a.txt" into
            // "/a.txt" inside the other Space.
            if (path.startsWith(QLatin1String("second ")))
                local << m_World.local(m_World.second, path.mid(7));
            else
                local << m_World.local(path);
        }
        const CApiTestReply reply = items({{"selection", local}});
        QCOMPARE(reply.status, 200);
        QList<int> ids = contextMenuItemsIds(reply);
        std::sort(ids.begin(), ids.end());
        QCOMPARE(ids, visible(common));
    }

    void noValue_data()
    {
        QTest::addColumn<QVariantMap>("parameters");
        QTest::addColumn<bool>("wiped");
        QTest::addColumn<bool>("disabled");
        // Only the presence of the key counts. noValue replaces the value with the real path of a
        // file that normally gets a list.
        const QVariantMap doc {{"path", QStringLiteral("placeholder")}};
        QTest::newRow("neither path nor selection") << QVariantMap() << false << false;
        QTest::newRow("empty selection") << QVariantMap {{"selection", QStringList()}} << false << false;
        QTest::newRow("wiped device") << doc << true << false;
        QTest::newRow("disabled user") << doc << false << true;
    }

    void noValue()
    {
        QFETCH(QVariantMap, parameters);
        QFETCH(bool, wiped);
        QFETCH(bool, disabled);
        if (parameters.contains(QStringLiteral("path")))
            parameters.insert(QStringLiteral("path"), m_World.local(QStringLiteral("/doc.txt")));
        CRegServer *server = CRegServer::instance();
        QVERIFY(server->setAndSaveDeviceWipedOut(wiped));
        QVERIFY(server->setAndSaveUserDisabled(disabled));
        const CApiTestReply reply = items(parameters);
        // The device state is put back before the reply is checked. A failed check leaves the
        // function at once and would otherwise keep the device wiped or the user disabled for the
        // tests that follow.
        QVERIFY(server->setAndSaveDeviceWipedOut(false));
        QVERIFY(server->setAndSaveUserDisabled(false));
        QCOMPARE(reply.error(), 1);
        QCOMPARE(reply.errorMessage(), QStringLiteral("ResultVariant Null"));
        // The same request answers again once the device is usable.
        if (wiped || disabled)
            QCOMPARE(items(parameters).status, 200);
    }

    // The parameters are the ones that work on the other root, so the error comes from the root
    // and not from the request.
    void notOnTheWebApi()
    {
        const CApiTestReply reply = m_World.client->postJson(QStringLiteral("contextMenuItems"),
            QVariantMap {{"path", m_World.local(QStringLiteral("/doc.txt"))}}, CApiTestClient::WebRoot);
        QCOMPARE(reply.error(), 3);
        QCOMPARE(reply.errorMessage(), QStringLiteral("Unknown function"));
    }

    // The other run flags: the same rows in a child of this program.
    void otherFlagStates_data()
    {
        QTest::addColumn<QString>("state");
        // Keeps a child from starting children of its own.
        if (qEnvironmentVariableIsSet(kContextMenuItemsFlags))
            QSKIP("runs in the parent");
        QTest::newRow("neither flag") << "none";
        QTest::newRow("web GUI client") << "web";
        QTest::newRow("both flags") << "both";
    }

    // The child runs only the tests whose results are worth repeating per state; initTestCase runs
    // in it as well, because QtTest always calls it.
    void otherFlagStates()
    {
        QFETCH(QString, state);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kContextMenuItemsFlags), state);
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
            kmTestSelfArguments({QStringLiteral("byPath"), QStringLiteral("selection"), QStringLiteral("texts")}));
        // Allows five minutes. A child that could not be started fails here too, as
        // waitForFinished then returns false.
        QVERIFY(child.waitForFinished(300000));
        const QString output = QString::fromUtf8(child.readAll());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(output));
        // An exit code of 0 alone does not show what was tested. These checks make sure that the
        // child took over the requested state and that it really ran the rows of byPath.
        QVERIFY2(output.contains(QStringLiteral("flag state ") + state), qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("PASS   : TestContextMenuItems::byPath(Space root)")), qPrintable(output));
        QVERIFY2(!output.contains(QStringLiteral("FAIL!")), qPrintable(output));
    }
};

KM_TEST_MAIN(TestContextMenuItems)
#include "tst_contextmenuitems.moc"
