/*
 * Checks how ATransfer turns a server's answer into a result: XML bodies go through
 * parseHostServerReply, decoded JSON maps through parseJsonReply, and single JSON records through
 * the fromVariantMap readers. Helpers at the top build those inputs in memory, and the HTTP
 * outcome is passed beside them as a CStatus, so no server is needed. Several tests come in pairs:
 * a slot ending in _data fills a table, and Qt Test runs the slot of the same name once per row.
 * The log is shared by the whole process, so tests that look at it hold a CLogCapture, and
 * cleanup() sets the log level again after each run.
 */
#include <QtTest>

#include <limits>

#include "kernel/Log.h"
#include "platform/qtjson/QtJson.h"
#include "transfer/Transfer.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// 38 bytes long. The rows below that place a marker or a zero byte at an exact offset count from
// this length.
const char kHostServerReplyDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// A Host Server status document with the given elements, in order.
QByteArray hostServerReplyDocument(const QList<QPair<QByteArray, QByteArray>> &elements)
{
    // Names and values are pasted in without escaping, so a caller must not pass text holding < or
    // &. The list keeps its order and may name an element twice, which a map could not do.
    QByteArray xml = kHostServerReplyDeclaration;
    xml += "<tessarovinde>";
    for (const auto &element : elements)
        xml += "<" + element.first + ">" + element.second + "</" + element.first + ">";
    xml += "</tessarovinde>";
    return xml;
}

QByteArray hostServerReplyCode(const QByteArray &code)
{
    return hostServerReplyDocument({{"errorcode", code}});
}

// The network error stays NoError even for a code such as 302, so a test that passes one shows
// what the HTTP number alone causes. The method is PUT so that the tests can see it carried
// through to the result.
CHTTPImpl::CStatus hostServerReplyStatus(int http = 200)
{
    return CHTTPImpl::CStatus(QNetworkReply::NoError, http, QStringLiteral("PUT"));
}

// The variant map a KMPv3 reply decodes to, read by the platform's reader
// as the client reads it.
QVariantMap hostServerReplyJson(const char *json)
{
    // A typo in a literal must stop the run: without the qFatal a failed parse could pass on as an
    // empty map, which is itself a valid input in these tests.
    bool ok = false;
    const QVariant value = QtJson::parse(QByteArray(json), ok);
    if (!ok)
        qFatal("bad JSON in test: %s", json);
    // toMap() gives an empty map for JSON that is not an object, so literals need braces at the
    // outermost level.
    return value.toMap();
}

// Expected times are built in UTC, so the comparisons do not depend on the time zone of the
// machine that runs them.
QDateTime hostServerReplyUtc(int year, int month, int day, int hour, int minute, int second, int msec)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, msec), Qt::UTC);
}

} // namespace

// Qt Test finds the tests through the meta object, so a test has to be a private slot. A slot
// ending in _data, and cleanup(), are called around the tests and are not tests themselves.
class TestHostServerReply : public QObject
{
    Q_OBJECT

private slots:
    // Rows run from the guards that discard a body, through the search for HTML markers, to the
    // rules for the status and errorcode elements.
    void guardsAndStatus_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("http");
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<bool>("htmlIsNetworkError");
        // What the reply was read as: the protocol error, the flags (-1 for
        // none), the code and the text.
        QTest::addColumn<int>("protocolError");
        // -1 is needed beside 0 because a result without flags differs from one whose flags are
        // all zero.
        QTest::addColumn<int>("flags");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");

        const QString xmlType = QStringLiteral("text/xml");
        // A body that parses to flags 0x4 and code -25010. Where a row using it expects -1 and 0
        // instead, a guard must have dropped the body before its elements counted.
        const QByteArray spaceGone = hostServerReplyDocument({{"status", "4"}, {"errorcode", "-25010"}});
        // The redirect wins over a well-formed body: the protocol error is set, and neither the
        // status nor the errorcode is taken over.
        QTest::newRow("redirect with XML") << spaceGone << 302 << xmlType << false
                                           << int(ATransfer::eProtocolRedirected) << -1 << 0 << QString();
        QTest::newRow("octet-stream") << spaceGone << 200 << QStringLiteral("application/octet-stream") << false
                                      << 0 << -1 << 0 << QString();
        // The content type is compared with regard to case, so this spelling does not match the
        // guard and the body is read as XML.
        QTest::newRow("octet-stream in other case is text")
            << spaceGone << 200 << QStringLiteral("Application/Octet-Stream") << false << 0 << 0x4 << -25010
            << QString();
        // The copy is needed because spaceGone is const and shared with other rows. A single
        // trailing zero byte is enough to have the whole body ignored.
        QTest::newRow("zero byte") << QByteArray(spaceGone).append('\0') << 200 << xmlType << false << 0 << -1 << 0
                                   << QString();
        // The declaration takes 38 bytes and the root's opening tag the next 14, so offset 50 puts
        // the zero byte inside that tag's name.
        QTest::newRow("zero byte inside") << QByteArray(spaceGone).insert(50, '\0') << 200 << xmlType << false << 0
                                          << -1 << 0 << QString();

        const QByteArray page = "<!DOCTYPE html>\n<html><body>Proxy error</body></html>";
        // With the flag clear a page is reported as a protocol error of its own. With the flag
        // set, as in the next row, no protocol error is set and the HTTP status is left to decide.
        QTest::newRow("doctype, flag clear") << page << 200 << QStringLiteral("text/html") << false
                                             << int(ATransfer::eProtocolUnexpectedHTMLPage) << -1 << 0 << QString();
        QTest::newRow("doctype, flag set") << page << 200 << QStringLiteral("text/html") << true << 0 << -1 << 0
                                           << QString();
        // XML whose first kilobyte holds markup of a page.
        QByteArray bodyEarly = kHostServerReplyDeclaration;
        // The search works on the raw bytes, not on parsed XML: a tag inside a comment counts, and
        // the well-formed errorcode after it is not read.
        bodyEarly += "<!-- <BODY> --><tessarovinde><errorcode>-25010</errorcode></tessarovinde>";
        QTest::newRow("body tag in a comment") << bodyEarly << 200 << xmlType << false
                                               << int(ATransfer::eProtocolUnexpectedHTMLPage) << -1 << 0 << QString();
        // The marker starts at byte 1024: past the part that is looked at.
        QByteArray late = kHostServerReplyDeclaration;
        late += "<tessarovinde><errorcode>-25010</errorcode><!--";
        // 85 bytes are in place by now, 38 of declaration and 47 of markup, so 939 filler bytes
        // bring the size to 1024 and the next append starts there. A longer prefix would need a
        // new look at this sum.
        late += QByteArray(1024 - late.size(), 'x');
        late += "<!DOCTYPE--></tessarovinde>";
        // Checks the row's own arithmetic, so that an edit to the text above fails here and does
        // not quietly move the marker to another offset.
        QCOMPARE(late.indexOf("<!DOCTYPE"), 1024);
        QTest::newRow("doctype at byte 1024, flag clear") << late << 200 << xmlType << false << 0 << -1 << -25010
                                                          << QString();
        // With no marker found, the flag makes no difference: the body is parsed and gives -25010
        // just as in the row before.
        QTest::newRow("doctype at byte 1024, flag set") << late << 200 << xmlType << true << 0 << -1 << -25010
                                                        << QString();
        // A marker counts only when it lies wholly in the first kilobyte.
        QByteArray lastFit = late;
        // Taking 9 filler bytes out moves the 9-byte marker from 1024 to 1015, so it ends exactly
        // at 1024, the last place where it still counts.
        lastFit.remove(lastFit.indexOf("<!--") + 4, 9);
        QCOMPARE(lastFit.indexOf("<!DOCTYPE") + 9, 1024);
        QTest::newRow("doctype ending at byte 1024") << lastFit << 200 << xmlType << false
                                                     << int(ATransfer::eProtocolUnexpectedHTMLPage) << -1 << 0
                                                     << QString();
        QByteArray crossing = late;
        // One filler byte more than in lastFit: the marker covers 1016 to 1024, its last byte
        // falls outside the first 1024, and the body is read as XML.
        crossing.remove(crossing.indexOf("<!--") + 4, 8);
        QCOMPARE(crossing.indexOf("<!DOCTYPE") + 9, 1025);
        QTest::newRow("doctype crossing byte 1024") << crossing << 200 << xmlType << false << 0 << -1 << -25010
                                                    << QString();

        // An XML declaration must be the very first thing in a document. The leading blank makes
        // the reply count as no XML at all, and no assertion is logged for it.
        QTest::newRow("blank before declaration") << QByteArray(" ") + spaceGone << 200 << xmlType << false << 0
                                                  << -1 << 0 << QString();
        QTest::newRow("not XML") << QByteArray("errorcode=-25010") << 200 << xmlType << false << 0 << -1 << 0
                                 << QString();
        QTest::newRow("empty") << QByteArray() << 200 << xmlType << false << 0 << -1 << 0 << QString();

        // An errorcode of 0 still makes the status count, so the flags are there although the code
        // reports no error.
        QTest::newRow("status 4 with errorcode 0")
            << hostServerReplyDocument({{"status", "4"}, {"errorcode", "0"}}) << 200 << xmlType << false << 0 << 0x4
            << 0 << QString();
        QTest::newRow("errorcode alone") << hostServerReplyCode("-25010") << 200 << xmlType << false << 0 << -1
                                         << -25010 << QString();
        // A status is dropped when no errorcode comes with it: the flags are absent, not 4. The
        // row before shows that the reverse, a code without a status, is accepted.
        QTest::newRow("status alone") << hostServerReplyDocument({{"status", "4"}}) << 200 << xmlType << false << 0
                                      << -1 << 0 << QString();
        QTest::newRow("neither") << hostServerReplyDocument({{"message", "hello"}}) << 200 << xmlType << false << 0
                                 << -1 << 0 << QString();
        QTest::newRow("message") << hostServerReplyDocument({{"errorcode", "-25012"}, {"message", "Forbidden"}})
                                 << 200 << xmlType << false << 0 << -1 << -25012 << QStringLiteral("Forbidden");
        // Status bits pass through unmasked: 128 comes back as 0x80.
        QTest::newRow("unnamed status bit")
            << hostServerReplyDocument({{"status", "128"}, {"errorcode", "0"}}) << 200 << xmlType << false << 0
            << 0x80 << 0 << QString();
        // What counts is that the errorcode element is there. Its text cannot be read as a number
        // and becomes 0, while status 2 is kept.
        QTest::newRow("code that is no number")
            << hostServerReplyDocument({{"status", "2"}, {"errorcode", "abc"}}) << 200 << xmlType << false << 0 << 0x2
            << 0 << QString();
        // The errorcode is found below another element too, so it need not be a direct child of
        // the root.
        QTest::newRow("nested elements count")
            << QByteArray(kHostServerReplyDeclaration)
                   + "<tessarovinde><a><errorcode>-25015</errorcode></a></tessarovinde>"
            << 200 << xmlType << false << 0 << -1 << -25015 << QString();

        QByteArray broken = kHostServerReplyDeclaration;
        // The last tag opens the root a second time where it should close it. This one slip is
        // tolerated and both values are read, whereas unparsableXml() leaves the closing tag out
        // altogether and is refused.
        broken += "<tessarovinde><status>4</status><errorcode>-25013</errorcode><tessarovinde>";
        QTest::newRow("closing tag repaired") << broken << 200 << xmlType << false << 0 << 0x4 << -25013 << QString();
    }

    void guardsAndStatus()
    {
        // Each QFETCH must repeat the name and type of a column added in the _data slot, or the
        // row aborts at run time.
        QFETCH(QByteArray, reply);
        QFETCH(int, http);
        QFETCH(QString, contentType);
        QFETCH(bool, htmlIsNetworkError);
        QFETCH(int, protocolError);
        QFETCH(int, flags);
        QFETCH(int, code);
        QFETCH(QString, text);

        // Created before the parse, so that messages logged during it are captured for the check
        // at the end.
        CLogCapture log;
        const CHTTPImpl::CStatus status = hostServerReplyStatus(http);
        const ATransfer result = ATransfer::parseHostServerReply(reply, status, contentType, htmlIsNetworkError);
        QCOMPARE(int(result.getProtocolError()), protocolError);
        QCOMPARE(result.hasStatusFlags(), flags >= 0);
        // A result without flags reads as 0, so the -1 of the table is raised to 0 for this
        // comparison. The line above is the one that tells the two cases apart.
        QCOMPARE(int(result.getStatusFlags()), qMax(flags, 0));
        QCOMPARE(int(result.getErrorCode()), code);
        QCOMPARE(result.getText(), text);
        // A Host Server reply is never marked as KMPv3, and the parser is not told which job the
        // reply belongs to, so the job stays eNoJob.
        QVERIFY(!result.isKMPv3Result());
        QCOMPARE(result.getJob(), ATransfer::eNoJob);
        // The HTTP outcome is kept whatever the body held.
        QCOMPARE(result.getStatus().getHttpStatusCode(), http);
        QCOMPARE(result.getStatus().getMethod(), QStringLiteral("PUT"));
        // Only unparsable XML is worth an assertion.
        QVERIFY2(log.assertConditions().isEmpty(), qPrintable(log.texts().join('\n')));
    }

    // Three bodies that yield nothing usable, each for a different reason. Every row runs against
    // a good and a failed HTTP status.
    void unusableRepliesAreDecidedByTheStatus_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("htmlIsNetworkError");
        QTest::newRow("HTML") << QByteArray("<html><body>Gateway</body></html>") << true;
        QTest::newRow("blank before declaration") << QByteArray(" ") + hostServerReplyCode("-1") << false;
        QTest::newRow("no status and no code") << hostServerReplyDocument({{"message", "x"}}) << false;
    }

    void unusableRepliesAreDecidedByTheStatus()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, htmlIsNetworkError);
        const CHTTPImpl::CStatus clean = hostServerReplyStatus(200);
        const ATransfer fine = ATransfer::parseHostServerReply(reply, clean, QString(), htmlIsNetworkError);
        // The whole result must equal the one built from the status alone, so nothing from the
        // body may leak into it. With HTTP 200 that means no error.
        QVERIFY(fine == ATransfer::makeNetworkError(false, ATransfer::eNoJob, clean));
        QVERIFY(!fine.hasError());

        const CHTTPImpl::CStatus failed(QNetworkReply::InternalServerError, 500, QStringLiteral("PUT"));
        const ATransfer broken = ATransfer::parseHostServerReply(reply, failed, QString(), htmlIsNetworkError);
        // The same body with HTTP 500 is an error, which shows that the status makes the
        // difference and not the reply.
        QVERIFY(broken == ATransfer::makeNetworkError(false, ATransfer::eNoJob, failed));
        QVERIFY(broken.hasError());
    }

    void htmlPageIsLoggedWithoutItsContent()
    {
        CLogCapture log;
        // The level is lowered to debug so that the check for the page's content also covers the
        // most detailed messages. cleanup() sets it again.
        CLog::instance()->setLogLevel(CLog::LogLevelDebug);
        const QByteArray page = "<html><body>Session P1Session=9f3c2a1b expired</body></html>";
        const ATransfer result = ATransfer::parseHostServerReply(page, hostServerReplyStatus(), QString(), false);
        QCOMPARE(result.getProtocolError(), ATransfer::eProtocolUnexpectedHTMLPage);
        QVERIFY(result.hasError());
        QVERIFY(result.isNetworkError());
        // The event itself has to be logged, while the session value inside the page must not
        // appear in any captured message.
        QVERIFY(log.contains(QStringLiteral("Received an HTML page instead of a Host Server reply.")));
        QVERIFY(!log.contains(QStringLiteral("9f3c2a1b")));
    }

    // Qt Test calls this after each test function and each data row, also when a check has failed
    // and left the function early. A reset at the end of the test itself would be skipped then.
    void cleanup() { CLog::instance()->setLogLevel(CLog::LogLevelWarning); }

    void unparsableXml()
    {
        CLogCapture log;
        // The root element is left open. The reply starts like XML and so passes the early guards,
        // but the reader fails on it.
        const QByteArray reply = QByteArray(kHostServerReplyDeclaration) + "<tessarovinde><errorcode>-1</errorcode>";
        const CHTTPImpl::CStatus status = hostServerReplyStatus();
        const ATransfer result = ATransfer::parseHostServerReply(reply, status, QStringLiteral("text/xml"), false);
        // The errorcode of -1 stands before the fault but must not be used: the result is the
        // plain one for the HTTP status.
        QVERIFY(result == ATransfer::makeNetworkError(false, ATransfer::eNoJob, status));
        bool critical = false;
        for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Critical]")))
            critical = critical || entry.text.contains(QStringLiteral("unparsable XML"));
        // Lists the captured texts on failure, since the message may have come under another tag
        // or with other wording.
        QVERIFY2(critical, qPrintable(log.texts().join('\n')));
        // Exactly one, so a single bad reply does not raise a series of assertions.
        QCOMPARE(log.assertConditions().size(), 1);
    }

    void restoreStatus_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<quint64>("restoreID");
        QTest::addColumn<QString>("position");
        // 512 is 0x200, the RestoreRequired flag. The pairs are named so that each row shows which
        // element it leaves out.
        const QPair<QByteArray, QByteArray> status {"status", "512"};
        const QPair<QByteArray, QByteArray> code {"errorcode", "0"};
        const QPair<QByteArray, QByteArray> id {"restoreid", "7"};
        const QPair<QByteArray, QByteArray> page {"lastlog", "12"};
        const QPair<QByteArray, QByteArray> offset {"logoffset", "4096"};
        // The position is the log page and the offset joined by an underscore: 12 and 4096 give
        // 12_4096.
        QTest::newRow("all three") << hostServerReplyDocument({status, code, id, page, offset}) << quint64(7)
                                   << QStringLiteral("12_4096");
        // The three details count as a set. If one is missing, the others are dropped too, and the
        // result holds id 0 and an empty position.
        QTest::newRow("no restore id") << hostServerReplyDocument({status, code, page, offset}) << quint64(0)
                                       << QString();
        QTest::newRow("no log page") << hostServerReplyDocument({status, code, id, offset}) << quint64(0) << QString();
        QTest::newRow("no offset") << hostServerReplyDocument({status, code, id, page}) << quint64(0) << QString();
        // An element that is there but empty is treated like a missing one.
        QTest::newRow("empty offset") << hostServerReplyDocument({status, code, id, page, {"logoffset", ""}})
                                      << quint64(0) << QString();
        // The id is the largest 64-bit value and the page is 2 to the power of 32, so reading
        // either through a narrower type would change it.
        QTest::newRow("large numbers")
            << hostServerReplyDocument(
                   {status, code, {"restoreid", "18446744073709551615"}, {"lastlog", "4294967296"}, offset})
            << std::numeric_limits<quint64>::max() << QStringLiteral("4294967296_4096");
    }

    void restoreStatus()
    {
        QFETCH(QByteArray, reply);
        QFETCH(quint64, restoreID);
        QFETCH(QString, position);
        const ATransfer result = ATransfer::parseHostServerReply(reply, hostServerReplyStatus(), QString(), false);
        // The flag has to survive even in the rows where the details are incomplete, so a caller
        // can see a restore request with id 0.
        QCOMPARE(result.getStatusFlags(), ATransfer::HostServerStatus(ATransfer::RestoreRequired));
        QCOMPARE(result.getRestoreStatus().mRestoreID, restoreID);
        QCOMPARE(result.getRestoreStatus().mLogPosition, position);
        QVERIFY(!result.getRestoreStatus().mHasSnapshot);
    }

    void verifyStatus_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<qint64>("md5Offset");
        QTest::addColumn<qint64>("fileLength");
        // Code -6 alone makes the details valid, and numbers the server left out then read as 0.
        QTest::newRow("-6 without details") << hostServerReplyCode("-6") << qint64(0) << qint64(0);
        QTest::newRow("-6 with details")
            << hostServerReplyDocument({{"errorcode", "-6"}, {"filelength", "300000"}, {"md5offset", "65536"}})
            << qint64(65536) << qint64(300000);
        // For any code but -6 the details are ignored even when sent, and both stay at -1. That
        // keeps not given apart from a true 0.
        QTest::newRow("other code with details")
            << hostServerReplyDocument({{"errorcode", "-2"}, {"filelength", "300000"}, {"md5offset", "65536"}})
            << qint64(-1) << qint64(-1);
        QTest::newRow("no code") << hostServerReplyDocument({{"status", "0"}, {"errorcode", "0"}}) << qint64(-1)
                                 << qint64(-1);
    }

    void verifyStatus()
    {
        QFETCH(QByteArray, reply);
        QFETCH(qint64, md5Offset);
        QFETCH(qint64, fileLength);
        const ATransfer result = ATransfer::parseHostServerReply(reply, hostServerReplyStatus(), QString(), false);
        QCOMPARE(result.getVerifyStatus().mMD5Offset, md5Offset);
        QCOMPARE(result.getVerifyStatus().mFileLength, fileLength);
    }

    void parsedResultsFollowTheJobRules()
    {
        // A blob delete that a server refuses stays queued; one it no longer
        // finds is done.
        ATransfer refused = ATransfer::parseHostServerReply(
            hostServerReplyCode("-25012"), hostServerReplyStatus(), QString(), false);
        ATransfer gone = ATransfer::parseHostServerReply(
            hostServerReplyCode("-25015"), hostServerReplyStatus(), QString(), false);
        // The parser returns eNoJob, so the result is rebuilt from its own parts with a job added.
        // hasError() takes the job into account, which is what this test is about.
        const ATransfer withJob(false, ATransfer::eDeleteBlob, refused.hasStatusFlags(), refused.getStatusFlags(),
            refused.getErrorCode(), refused.getText(), refused.getProtocolError(), refused.getStatus());
        QVERIFY(withJob.hasError());
        const ATransfer goneWithJob(false, ATransfer::eDeleteBlob, gone.hasStatusFlags(), gone.getStatusFlags(),
            gone.getErrorCode(), gone.getText(), gone.getProtocolError(), gone.getStatus());
        // For a blob delete, -25015 counts as success. The parsed result without a job still
        // reports the resource as not found.
        QVERIFY(!goneWithJob.hasError());
        QVERIFY(gone.isResourceNotFound());
    }

    // ---- KMPv3 JSON replies ----

    void jsonReply_data()
    {
        QTest::addColumn<QVariantMap>("reply");
        QTest::addColumn<int>("flags");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::addColumn<quint64>("restoreID");
        QTest::addColumn<QString>("position");
        // A stat of 0 means flags that are present and zero, in contrast to the -1 of the rows
        // that have no stat key.
        QTest::newRow("stat 0") << hostServerReplyJson("{\"stat\": 0}") << 0 << 0 << QString() << quint64(0)
                                << QString();
        QTest::newRow("err with msg") << hostServerReplyJson("{\"err\": -25015, \"msg\": \"no such blob\"}") << -1
                                      << -25015 << QStringLiteral("no such blob") << quint64(0) << QString();
        // An empty map is a valid reply without an error. It has no flags, which sets it apart
        // from stat 0.
        QTest::newRow("empty") << QVariantMap() << -1 << 0 << QString() << quint64(0) << QString();
        // 528 is 512 plus 16, so two bits are set at once: 0x210.
        QTest::newRow("stat with bits") << hostServerReplyJson("{\"stat\": 528, \"err\": 0}") << 0x210 << 0
                                        << QString() << quint64(0) << QString();
        // The id is above the signed 64-bit range and would not survive a trip through a double.
        // The position is text, and its leading zeros must stay.
        QTest::newRow("large rid") << hostServerReplyJson("{\"stat\": 512, \"rid\": 18446744073709551000, "
                                                          "\"rpos\": \"000000000000000000001234\"}")
                                   << 0x200 << 0 << QString() << quint64(18446744073709551000ull)
                                   << QStringLiteral("000000000000000000001234");
        // The id is taken over here without a stat key or a position, unlike in the XML reply,
        // where the details count as a set.
        QTest::newRow("rid as a double") << hostServerReplyJson("{\"rid\": 5e9}") << -1 << 0 << QString()
                                         << quint64(5000000000ull) << QString();
        // A number too large for the type becomes 0, not a wrapped or clamped value. The negative
        // id in the next row ends the same way.
        QTest::newRow("rid beyond 64 bits") << hostServerReplyJson("{\"rid\": 1e30}") << -1 << 0 << QString()
                                            << quint64(0) << QString();
        QTest::newRow("negative rid") << hostServerReplyJson("{\"rid\": -2.5}") << -1 << 0 << QString()
                                      << quint64(0) << QString();
        // The fraction is cut off towards zero: -25010.7 gives -25010, where rounding would give
        // -25011.
        QTest::newRow("err as a fraction") << hostServerReplyJson("{\"err\": -25010.7}") << -1 << -25010 << QString()
                                           << quint64(0) << QString();
        // A stat key with unreadable text still counts as present, so the flags are 0 and not
        // absent.
        QTest::newRow("stat of a text") << hostServerReplyJson("{\"stat\": \"abc\"}") << 0 << 0 << QString()
                                        << quint64(0) << QString();
    }

    void jsonReply()
    {
        QFETCH(QVariantMap, reply);
        QFETCH(int, flags);
        QFETCH(int, code);
        QFETCH(QString, text);
        QFETCH(quint64, restoreID);
        QFETCH(QString, position);
        const CHTTPImpl::CStatus status(QNetworkReply::NoError, 200, QStringLiteral("POST"));
        const ATransfer result = ATransfer::parseJsonReply(reply, status);
        QVERIFY(result.isKMPv3Result());
        QCOMPARE(result.getJob(), ATransfer::eNoJob);
        QCOMPARE(result.hasStatusFlags(), flags >= 0);
        QCOMPARE(int(result.getStatusFlags()), qMax(flags, 0));
        QCOMPARE(int(result.getErrorCode()), code);
        QCOMPARE(result.getText(), text);
        QCOMPARE(result.getRestoreStatus().mRestoreID, restoreID);
        QCOMPARE(result.getRestoreStatus().mLogPosition, position);
        QVERIFY(!result.getRestoreStatus().mHasSnapshot);
        QCOMPARE(result.getProtocolError(), ATransfer::eProtocolNoError);
        QCOMPARE(result.getStatus().getMethod(), QStringLiteral("POST"));
        // KMPv3 results: flags alone are no error, a code is.
        QCOMPARE(result.hasError(), code != 0);
    }

    void jsonSnapshotToRestore()
    {
        // The times are milliseconds since 1970 in UTC: 1700000000123 is 2023-11-14 22:13:20.123.
        // The two log positions differ in their last digit, so mixing up logp and slogp would
        // show.
        const QVariantMap reply = hostServerReplyJson(
            "{\"stat\": 512, \"rid\": 3, \"rpos\": \"p\", \"rson\": {\"snid\": 42, \"ctim\": 1700000000123, "
            "\"mtim\": 1700000060000, \"logp\": \"0000000000000001\", \"slogp\": \"0000000000000002\", \"flag\": 1, "
            "\"dels\": 2048}}");
        const ATransfer result = ATransfer::parseJsonReply(reply, CHTTPImpl::CStatus(QNetworkReply::NoError, 200));
        const ATransfer::CRestoreStatus &restore = result.getRestoreStatus();
        QVERIFY(restore.mHasSnapshot);
        QCOMPARE(restore.mRestoreID, quint64(3));
        QCOMPARE(restore.mSnapshot.mSnapshotID, quint64(42));
        QCOMPARE(restore.mSnapshot.mCreated, hostServerReplyUtc(2023, 11, 14, 22, 13, 20, 123));
        QCOMPARE(restore.mSnapshot.mModified, hostServerReplyUtc(2023, 11, 14, 22, 14, 20, 0));
        QCOMPARE(restore.mSnapshot.mLogPosition, QStringLiteral("0000000000000001"));
        QCOMPARE(restore.mSnapshot.mSnapshotLogPosition, QStringLiteral("0000000000000002"));
        QCOMPARE(restore.mSnapshot.mFlags, quint32(1));
        QCOMPARE(restore.mSnapshot.mSize, qint64(2048));

        // A null is no snapshot.
        const ATransfer none = ATransfer::parseJsonReply(
            hostServerReplyJson("{\"stat\": 512, \"rson\": null}"), CHTTPImpl::CStatus(QNetworkReply::NoError, 200));
        // The key is present here, so testing for the key alone would report a snapshot that does
        // not exist.
        QVERIFY(!none.getRestoreStatus().mHasSnapshot);
    }

    void jsonRedirect()
    {
        const CHTTPImpl::CStatus status(QNetworkReply::NoError, 307, QStringLiteral("POST"));
        // The body carries flags, a code and a text that would be read under HTTP 200. Under 307
        // none of them may reach the result.
        const ATransfer result = ATransfer::parseJsonReply(
            hostServerReplyJson("{\"stat\": 4, \"err\": -25010, \"msg\": \"gone\"}"), status);
        // The same factory as in the Host Server tests, but with true as its first argument, which
        // marks the result as KMPv3.
        QVERIFY(result == ATransfer::makeNetworkError(true, ATransfer::eNoJob, status));
        QCOMPARE(result.getProtocolError(), ATransfer::eProtocolRedirected);
        QVERIFY(!result.hasStatusFlags());
        QVERIFY(result.isKMPv3Result());
        QVERIFY(result.hasError());
        QVERIFY(result.isNetworkError());
    }

    // ---- Record readers ----

    void metaRecord()
    {
        // The mid is 2 to the power of 53 plus 1, the first whole number a double cannot hold, so
        // a reader going through double would return one less. The data is Base64 for hello.
        const QVariantMap full = hostServerReplyJson(
            "{\"mid\": 9007199254740993, \"gid\": \"ABCD\", \"ctim\": 1700000000123, \"mtim\": 1700000001000, "
            "\"data\": \"aGVsbG8=\", \"mtyp\": 2}");
        const ATransfer::CSpaceMetaData record = ATransfer::CSpaceMetaData::fromVariantMap(full);
        QCOMPARE(record.mMetaID, qint64(9007199254740993ll));
        QCOMPARE(record.mGid, QStringLiteral("ABCD"));
        QCOMPARE(record.mCreated, hostServerReplyUtc(2023, 11, 14, 22, 13, 20, 123));
        QCOMPARE(record.mModified, hostServerReplyUtc(2023, 11, 14, 22, 13, 21, 0));
        QCOMPARE(record.mData, QByteArray("hello"));
        QCOMPARE(record.mType, 2);

        const ATransfer::CSpaceMetaData sparse
            = ATransfer::CSpaceMetaData::fromVariantMap(hostServerReplyJson("{\"gid\": \"X\"}"));
        // The two times differ when their key is missing: the creation time stays null, while the
        // modification time becomes the start of 1970.
        QVERIFY(sparse.mCreated.isNull());
        QCOMPARE(sparse.mModified, hostServerReplyUtc(1970, 1, 1, 0, 0, 0, 0));
        QCOMPARE(sparse.mMetaID, qint64(0));
        QVERIFY(sparse.mData.isEmpty());
        QCOMPARE(sparse.mType, 0);
    }

    void snapshotRecord_data()
    {
        QTest::addColumn<QVariantMap>("map");
        QTest::addColumn<quint64>("id");
        QTest::addColumn<quint32>("flags");
        QTest::addColumn<qint64>("size");
        // A dels of 0 is a real size and stays 0. The next row shows that a missing key gives -1.
        QTest::newRow("all keys") << hostServerReplyJson("{\"snid\": 7, \"flag\": 1, \"dels\": 0}") << quint64(7)
                                  << quint32(1) << qint64(0);
        QTest::newRow("no keys") << QVariantMap() << quint64(0) << quint32(0) << qint64(-1);
        // A null reads as 0 for the id and the flags, the same as a missing key.
        QTest::newRow("nulls") << hostServerReplyJson("{\"snid\": null, \"flag\": null, \"dels\": 5}") << quint64(0)
                               << quint32(0) << qint64(5);
        QTest::newRow("texts that are no numbers")
            << hostServerReplyJson("{\"snid\": \"abc\", \"flag\": \"x\"}") << quint64(0) << quint32(0) << qint64(-1);
        // Numbers sent as text are accepted, so "12" gives 12, while the texts in the row before
        // fall back to 0.
        QTest::newRow("numbers as texts") << hostServerReplyJson("{\"snid\": \"12\", \"flag\": \"3\"}") << quint64(12)
                                          << quint32(3) << qint64(-1);
    }

    void snapshotRecord()
    {
        QFETCH(QVariantMap, map);
        QFETCH(quint64, id);
        QFETCH(quint32, flags);
        QFETCH(qint64, size);
        // No row has a ctim key, so the time check at the end runs for each of them and expects
        // the start of 1970. The meta record differs here, as its missing creation time stays
        // null.
        const ATransfer::CSpacePITSnapshotData record = ATransfer::CSpacePITSnapshotData::fromVariantMap(map);
        QCOMPARE(record.mSnapshotID, id);
        QCOMPARE(record.mFlags, flags);
        QCOMPARE(record.mSize, size);
        // Times are read whether or not they are there.
        if (!map.contains(QStringLiteral("ctim")))
            QCOMPARE(record.mCreated, hostServerReplyUtc(1970, 1, 1, 0, 0, 0, 0));
    }

    void changeRecord()
    {
        // The change itself is a nested object that is kept as a map, so its keys are looked up by
        // name and not read into fields.
        const ATransfer::CSpaceChangesData full = ATransfer::CSpaceChangesData::fromVariantMap(hostServerReplyJson(
            "{\"chid\": 5, \"what\": \"meta-options\", \"when\": 1700000000500, \"dist\": \"d\", \"user\": \"ann\", "
            "\"email\": \"ann@example.org\", \"admin\": \"\", \"chng\": {\"type\": \"restore\", \"flag\": 1}}"));
        QCOMPARE(full.mChid, quint64(5));
        QCOMPARE(full.mWhat, QStringLiteral("meta-options"));
        QCOMPARE(full.mWhen, hostServerReplyUtc(2023, 11, 14, 22, 13, 20, 500));
        QCOMPARE(full.mDist, QStringLiteral("d"));
        QCOMPARE(full.mUser, QStringLiteral("ann"));
        QCOMPARE(full.mEmail, QStringLiteral("ann@example.org"));
        QVERIFY(full.mAdmin.isEmpty());
        QCOMPARE(full.mChng.value(QStringLiteral("type")).toString(), QStringLiteral("restore"));

        const ATransfer::CSpaceChangesData sparse
            = ATransfer::CSpaceChangesData::fromVariantMap(hostServerReplyJson("{\"chid\": null, \"what\": \"x\"}"));
        QCOMPARE(sparse.mChid, quint64(0));
        // A missing chng gives an empty map, so a lookup in it yields an invalid value and needs
        // no check first.
        QVERIFY(sparse.mChng.isEmpty());
        QCOMPARE(sparse.mWhen, hostServerReplyUtc(1970, 1, 1, 0, 0, 0, 0));
    }
};

// The class is declared in a .cpp file, so the moc output has to be included here, after the
// class, for its meta object to be compiled and linked.
KM_TEST_MAIN(TestHostServerReply)
#include "tst_hostserverreply.moc"
