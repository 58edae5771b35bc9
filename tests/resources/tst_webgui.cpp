#include <QRegularExpression>
#include <QtTest>

#include "support/TestMain.h"
#include "support/WebGuiTestUtil.h"

// The web GUI as a person uses it: the Node script under tests/webgui starts
// the agent with the loopback doubles through the sandbox launcher and drives
// Debian's headless Chromium through every screen (see the script for the
// steps). This test runs it and fails with its output.
class TestWebGuiBrowser : public QObject
{
    Q_OBJECT

private slots:
    void browserRun()
    {
        // The run takes well under two minutes; the deadline is a safety net
        // for a loaded machine.
        const QByteArray output = WebGuiTestUtil::runScript(QStringLiteral("webgui-e2e.mjs"), "webgui",
                                                            QStringLiteral("webgui-screenshots"), 8 * 60 * 1000, 120000);
        if (QTest::currentTestFailed())
            return;

        // The agent is gone with the launcher: its API port is closed again.
        const QRegularExpressionMatch api =
            QRegularExpression(QStringLiteral("API http://127\\.0\\.0\\.1:(\\d+),")).match(QString::fromUtf8(output));
        QVERIFY2(api.hasMatch(), output.constData());
        WebGuiTestUtil::verifyClosed(quint16(api.captured(1).toUInt()), QStringLiteral("the agent"));
        if (QTest::currentTestFailed())
            return;

        // Every screen left its checked screenshot.
        WebGuiTestUtil::verifyScreenshots(output, "webgui", 8);
    }
};

KM_TEST_MAIN(TestWebGuiBrowser)
#include "tst_webgui.moc"
