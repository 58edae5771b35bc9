#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include "support/TestMain.h"
#include "support/WebGuiTestUtil.h"

// A folder inbox's public page as a visitor uses it: the Node script under
// tests/webgui starts two agents (a member and the inbox user) with the
// loopback doubles through the sandbox launcher, and drives Debian's headless
// Chromium through the inbox's address, its password, an upload of two files
// with no quota set at the server, a file sent without its comment once the
// visit's comment numbers are used up, and the member's file list (see the
// script for the steps). This test runs it and fails with its output.
class TestWebGuiInbox : public QObject
{
    Q_OBJECT

private:
    // The run's own deadline, below QtTest's watchdog (set here, read when
    // the run starts) and ctest's bound: the inbox user joins the Space at
    // its next registration-server poll and the upload crosses to the member
    // with the next log poll, each of which takes up to a minute or more on
    // a loaded machine.
    static constexpr int kRunMs = 16 * 60 * 1000;

public:
    TestWebGuiInbox() { qputenv("QTEST_FUNCTION_TIMEOUT", QByteArray::number(kRunMs + 3 * 60 * 1000)); }

private slots:
    void visitorRun()
    {
        if (!QFile::exists(WebGuiTestUtil::buildFolder() + QStringLiteral("/keys/maker-dev-private.pem")))
            QSKIP("release build: no development maker key for the sandbox's DISTRIBUTOR file");
        const QByteArray output = WebGuiTestUtil::runScript(QStringLiteral("webgui-inbox-e2e.mjs"), "webguiinbox",
                                                            QStringLiteral("webgui-inbox-screenshots"), kRunMs, 150000);
        if (QTest::currentTestFailed())
            return;

        // Both agents are gone with the launcher: their API ports are closed.
        const QRegularExpression agentLine(QStringLiteral("^webguiinbox: agent (\\w+) was http://127\\.0\\.0\\.1:(\\d+)/$"),
                                           QRegularExpression::MultilineOption);
        int agents = 0;
        for (QRegularExpressionMatchIterator it = agentLine.globalMatch(QString::fromUtf8(output)); it.hasNext();) {
            const QRegularExpressionMatch agent = it.next();
            WebGuiTestUtil::verifyClosed(quint16(agent.captured(2).toUInt()), agent.captured(1));
            if (QTest::currentTestFailed())
                return;
            ++agents;
        }
        QCOMPARE(agents, 2);

        // Every screen left its checked screenshot.
        WebGuiTestUtil::verifyScreenshots(output, "webguiinbox", 7);
    }
};

KM_TEST_MAIN(TestWebGuiInbox)
#include "tst_webguiinbox.moc"
