#pragma once

#include <QByteArray>
#include <QString>

// The runs of the Node scripts under tests/webgui (see harness.mjs there):
// each starts agents through the sandbox launcher, drives Debian's headless
// Chromium, writes lines "<tag>: ..." and ends with "<tag>: passed". The
// functions fail the current test through QtTest; a caller goes on only
// while !QTest::currentTestFailed().
namespace WebGuiTestUtil
{
// The build folder, as the sandbox launcher wants it: the agent's folder's parent.
QString buildFolder();

// Runs tests/webgui/<script> with a scratch folder of its own and its
// screenshots in <build folder>/<shotsFolder> (kept for a person to look
// at), and gives what it wrote. Fails on a missing prerequisite (node, the
// npm packages, Chromium), on a run longer than `runMs` (the script,
// stopped with SIGTERM, then has `stopGraceMs` to stop what it started), and
// on an end other than exit code 0 after "<tag>: passed".
QByteArray runScript(const QString &script, const QByteArray &tag, const QString &shotsFolder, int runMs,
                     int stopGraceMs);

// Fails unless nothing listens on the loopback `port` any more.
void verifyClosed(quint16 port, const QString &what);

// Fails unless `output` names `count` screenshots ("<tag>: screenshot FILE.png ..."),
// each a PNG file.
void verifyScreenshots(const QByteArray &output, const QByteArray &tag, int count);
} // namespace WebGuiTestUtil
