/*
 * Pins down how an ATransfer judges and describes the outcome of a transfer: whether it counts as
 * an error, which phrase or text it shows, how it prints for debugging and which parts take part
 * in equality. Most checks are table driven: rows carry plain integers, a small helper turns them
 * into a result, and the test compares what that result answers. Several tables put two causes in
 * one row to fix which of them wins. The last parts send a fully filled result through a queued
 * signal and check the order of log positions.
 */
#include <QtTest>

#include "kernel/Phrase.h"
#include "fs/StringHelper.h"
#include "transfer/HostTransfer.h"
#include "transfer/Transfer.h"
#include "support/TestMain.h"

namespace {

// Builds a result from plain integers so that table rows can hold values without a named
// enumerator, such as code -7. The flags, code, network and http arguments are all int, so
// swapping two of them still compiles; the order is Qt network error first, HTTP status second.
// The server text is left empty, and the method defaults to GET, which matters because hasError()
// treats a log fetched by POST differently.
ATransfer transferResult(bool kmpv3, ATransfer::Job job, bool hasFlags, int flags, int code, int network, int http,
    const QString &method = QStringLiteral("GET"), ATransfer::ProtocolError protocol = ATransfer::eProtocolNoError)
{
    // The casts take the numeric values of Qt's own enum: 1 is ConnectionRefusedError, 3 is
    // HostNotFoundError and 203 is ContentNotFoundError.
    return ATransfer(kmpv3, job, hasFlags, ATransfer::HostServerStatus(flags), ATransfer::HostServerErrorCode(code),
        QString(), protocol, CHTTPImpl::CStatus(QNetworkReply::NetworkError(network), http, method));
}

// Captures what the debug stream operator writes, so it can be compared as a string.
QString transferResultDebugText(const ATransfer &result)
{
    QString text;
    // The temporary QDebug ends with this statement, so its output is complete in text before the
    // return. nospace() keeps QDebug from adding blanks that the expected texts do not contain.
    QDebug(&text).nospace() << result;
    return text;
}

// Hands results on through a queued connection, as protocols report them.
class TransferResultSender : public QObject
{
    Q_OBJECT

signals:
    // The argument is spelled exactly as the SIGNAL() string and the registered type name; a
    // different spelling here would break the string-based connection.
    void finished(ATransfer result);
};

// Keeps the delivered result for inspection after the event loop has run. The separate flag is
// needed because m_Result starts as a valid default result and cannot itself show whether anything
// came.
class TransferResultReceiver : public QObject
{
    Q_OBJECT

public:
    bool m_Arrived = false;
    ATransfer m_Result;

public slots:
    void onFinished(ATransfer result)
    {
        m_Result = result;
        m_Arrived = true;
    }
};

} // namespace

// QtTest calls a slot ending in _data first and then runs the slot of the same name once per row.
// QFETCH looks columns up by name and needs the same type as addColumn, which is why jobs travel
// as int and are cast back in the test body.
class TestTransferResult : public QObject
{
    Q_OBJECT

private slots:
    void defaultIsSuccessWithoutJob()
    {
        // A result nobody has filled in must read as success with nothing to show, so that a
        // default-constructed member raises no false error.
        const ATransfer result;
        QVERIFY(!result.hasError());
        QVERIFY(!result.isNetworkError());
        QCOMPARE(result.getJob(), ATransfer::eNoJob);
        QVERIFY(!result.hasStatusFlags());
        QVERIFY(result.toString().isEmpty());
    }

    // The verdict depends on protocol version, job, flags, code, network error and HTTP method
    // together. Neighbouring rows mostly change one of these, so a failing row points at the rule
    // that moved.
    void hasError_data()
    {
        QTest::addColumn<bool>("kmpv3");
        QTest::addColumn<int>("job");
        QTest::addColumn<bool>("hasFlags");
        QTest::addColumn<int>("flags");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("network");
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("error");
        const QString get = QStringLiteral("GET");
        // For a log fetched by GET, a missing page (203) is a normal answer. The next two rows
        // keep 203 but change the job or the method, and each becomes an error.
        QTest::newRow("log page missing") << false << int(ATransfer::eGetLog) << false << 0 << 0 << 203 << get << false;
        QTest::newRow("log put missing") << false << int(ATransfer::ePutLog) << false << 0 << 0 << 203 << get << true;
        QTest::newRow("log fetch by POST") << false << int(ATransfer::eGetLog) << false << 0 << 0 << 203
                                           << QStringLiteral("POST") << true;
        QTest::newRow("log with flags") << false << int(ATransfer::eGetLog) << true << 0x20 << 0 << 0 << get << true;
        // Deleting a space succeeds if the space is already gone, told either by code -25010 or by
        // flag bit 0x4. In the second row the bit outweighs code -1; the third row has the same
        // code without the bit and is an error.
        QTest::newRow("delete space gone") << false << int(ATransfer::eDeleteSpace) << false << 0 << -25010 << 0
                                           << get << false;
        QTest::newRow("delete space deleted bit") << false << int(ATransfer::eDeleteSpace) << true << 0x4 << -1 << 0
                                                  << get << false;
        QTest::newRow("delete space code") << false << int(ATransfer::eDeleteSpace) << false << 0 << -1 << 0 << get
                                           << true;
        // Deleting a blob that no longer exists counts as done: codes -25015, 2 and -4 are
        // accepted just like 0. Codes that leave the outcome open or refuse the request, such as
        // -24952, -25012 and -1, stay errors.
        QTest::newRow("delete blob with code") << false << int(ATransfer::eDeleteBlob) << false << 0 << -25015 << 0
                                               << get << false;
        QTest::newRow("delete blob done") << false << int(ATransfer::eDeleteBlob) << false << 0 << 0 << 0 << get
                                          << false;
        QTest::newRow("delete blob file or dir gone") << false << int(ATransfer::eDeleteBlob) << false << 0 << 2 << 0
                                                      << get << false;
        QTest::newRow("delete blob S3 clean") << false << int(ATransfer::eDeleteBlob) << false << 0 << -4 << 0 << get
                                              << false;
        QTest::newRow("delete blob gone, not found") << false << int(ATransfer::eDeleteBlob) << false << 0 << -25015
                                                     << 203 << get << false;
        QTest::newRow("delete blob password incorrect") << false << int(ATransfer::eDeleteBlob) << false << 0
                                                        << -24952 << 0 << get << true;
        QTest::newRow("delete blob access denied") << false << int(ATransfer::eDeleteBlob) << false << 0 << -25012
                                                   << 0 << get << true;
        // The 203 does not excuse code -1 here, whereas the row with -25015 and 203 passes. The
        // server's code decides, not the network's "not found".
        QTest::newRow("delete blob unknown error") << false << int(ATransfer::eDeleteBlob) << false << 0 << -1 << 203
                                                   << get << true;
        QTest::newRow("delete public access denied") << false << int(ATransfer::eDeletePublic) << false << 0
                                                     << -25012 << 0 << get << true;
        QTest::newRow("delete public gone") << false << int(ATransfer::eDeletePublic) << false << 0 << -25015 << 0
                                            << get << false;
        QTest::newRow("delete blob with flags") << false << int(ATransfer::eDeleteBlob) << true << 0x1 << 0 << 0
                                                << get << true;
        // With code 0, network error 3 makes the delete fail. The next row has the same network
        // error but code -4, and the accepted code wins.
        QTest::newRow("delete blob network") << false << int(ATransfer::eDeleteBlob) << false << 0 << 0 << 3 << get
                                             << true;
        QTest::newRow("delete blob network, S3") << false << int(ATransfer::eDeleteBlob) << false << 0 << -4 << 3
                                                 << get << false;
        // Flags alone are no error in a KMPv3 result, while the last row shows that they are one
        // otherwise. The leniency for a missing log page is the reverse: it does not extend to
        // KMPv3, so 203 is an error in the next row.
        QTest::newRow("kmpv3 flags only") << true << int(ATransfer::eGetLog) << true << 0x10 << 0 << 0 << get << false;
        QTest::newRow("kmpv3 content not found") << true << int(ATransfer::eGetLog) << false << 0 << 0 << 203 << get
                                                 << true;
        QTest::newRow("statistics flags") << false << int(ATransfer::eStatistic) << true << 0x10 << 0 << 0 << get
                                          << true;
    }

    void hasError()
    {
        QFETCH(bool, kmpv3);
        QFETCH(int, job);
        QFETCH(bool, hasFlags);
        QFETCH(int, flags);
        QFETCH(int, code);
        QFETCH(int, network);
        QFETCH(QString, method);
        QFETCH(bool, error);
        // The HTTP status is held at 200 for each row, so redirect handling cannot influence the
        // verdict and the network column alone stands for transport trouble.
        QCOMPARE(transferResult(kmpv3, ATransfer::Job(job), hasFlags, flags, code, network, 200, method).hasError(),
            error);
    }

    void redirectIsANetworkError()
    {
        // The helper passes eProtocolNoError, yet the result reports eProtocolRedirected: the
        // error is derived from HTTP status 301, not from what the caller supplied.
        const ATransfer redirected = transferResult(false, ATransfer::eStatistic, false, 0, 0, 0, 301);
        QCOMPARE(redirected.getProtocolError(), ATransfer::eProtocolRedirected);
        QVERIFY(redirected.hasError());
        QVERIFY(redirected.isNetworkError());
        const ATransfer refused = transferResult(false, ATransfer::eStatistic, false, 0, 0, 1, 0);
        QVERIFY(refused.isNetworkError());
        // Content not found is an error but not a network error, since the server did answer. Code
        // that tells a broken connection from a missing resource relies on this split.
        const ATransfer notFound = transferResult(false, ATransfer::eStatistic, false, 0, 0, 203, 404);
        QVERIFY(notFound.hasError());
        QVERIFY(!notFound.isNetworkError());
    }

    void equality()
    {
        // Reference value for the comparisons below. Presence of flags, job and HTTP status each
        // make a difference; even 204 against 200 is unequal, though both are HTTP success codes.
        const ATransfer a = transferResult(false, ATransfer::eGetLog, true, 0x20, 0, 0, 200);
        QVERIFY(a == transferResult(false, ATransfer::eGetLog, true, 0x20, 0, 0, 200));
        QVERIFY(a != transferResult(false, ATransfer::eGetLog, false, 0, 0, 0, 200));
        QVERIFY(a != transferResult(false, ATransfer::ePutLog, true, 0x20, 0, 0, 200));
        QVERIFY(a != transferResult(false, ATransfer::eGetLog, true, 0x20, 0, 0, 204));
        // Restore details do not count.
        ATransfer::CRestoreStatus restore;
        restore.mRestoreID = 5;
        // Repeats the values of the reference result, so the restore details are the only
        // difference left.
        const ATransfer withRestore(false, ATransfer::eGetLog, true, ATransfer::HostServerStatus(0x20),
            ATransfer::eHostServerErrorNoError, QString(), ATransfer::eProtocolNoError,
            CHTTPImpl::CStatus(QNetworkReply::NoError, 200, QStringLiteral("GET")), restore);
        QVERIFY(a == withRestore);
    }

    // When several bits are set, one phrase is chosen by priority. 0x204 is 0x200 plus 0x4 and
    // gives 206, while 0x200 alone gives 205; 0x18 is 0x10 plus 0x8 and gives 201. Bit 0x80 alone
    // has no phrase of its own and falls back to 191, the same as no bits at all.
    void statusPhrases_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<int>("phrase");
        QTest::addColumn<bool>("disabled");
        QTest::newRow("deleted before restore") << 0x204 << 206 << false;
        QTest::newRow("restore") << 0x200 << 205 << false;
        QTest::newRow("owner before provider") << 0x102 << 196 << true;
        QTest::newRow("maintenance") << 0x41 << 198 << true;
        QTest::newRow("physical disk before depot") << 0x18 << 201 << false;
        QTest::newRow("traffic") << 0x20 << 203 << false;
        QTest::newRow("host missing") << 0x400 << 200 << false;
        QTest::newRow("none") << 0 << 191 << false;
        QTest::newRow("read-only alone") << 0x80 << 191 << false;
    }

    void statusPhrases()
    {
        QFETCH(int, flags);
        QFETCH(int, phrase);
        QFETCH(bool, disabled);
        // Starts as the opposite of the expected value, so the check below fails if the function
        // leaves the output argument untouched.
        bool isDisabled = !disabled;
        const ATransfer::PhraseIDAndText chosen
            = ATransfer::hostServerStatusToPhraseID(ATransfer::HostServerStatus(flags), &isDisabled);
        QCOMPARE(chosen.first, phrase);
        QVERIFY(chosen.second.isEmpty());
        QCOMPARE(isDisabled, disabled);
        QCOMPARE(ATransfer::hostServerStatusToString(ATransfer::HostServerStatus(flags)), CPhrase(phrase).toString());
    }

    // Phrase 0 means there is no message to show. That holds for 0 but also for -6 and -25020,
    // which are not treated as failures to report; a code without an entry, such as -7, gets the
    // general phrase 191.
    void codePhrases_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("phrase");
        QTest::newRow("none") << 0 << 0;
        QTest::newRow("verify time-out") << -6 << 0;
        QTest::newRow("redirected to S3") << -25020 << 0;
        QTest::newRow("recovery required") << -25018 << 163;
        QTest::newRow("space disabled") << -25013 << 188;
        QTest::newRow("unlisted") << -7 << 191;
        QTest::newRow("unknown error") << -1 << 191;
    }

    void codePhrases()
    {
        QFETCH(int, code);
        QFETCH(int, phrase);
        const auto value = ATransfer::HostServerErrorCode(code);
        QCOMPARE(ATransfer::hostServerErrorCodeToPhraseID(value).first, phrase);
        QVERIFY(ATransfer::hostServerErrorCodeToPhraseID(value).second.isEmpty());
        // The text must be empty exactly when the phrase is 0, which keeps the two lookups in
        // step.
        QCOMPARE(ATransfer::hostServerErrorCodeToString(value).isEmpty(), phrase == 0);
    }

    // Bit 0x10 is the one that counts; 0x18 contains it and 0x8 does not. A KMPv3 result reports
    // the limit whatever the code, while otherwise only a blob upload with code 0 does, so the
    // same bit on a log upload is ignored.
    void depotLimit_data()
    {
        QTest::addColumn<bool>("kmpv3");
        QTest::addColumn<int>("job");
        QTest::addColumn<bool>("hasFlags");
        QTest::addColumn<int>("flags");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("exceeded");
        QTest::newRow("kmpv3 flags only") << true << int(ATransfer::eGetLog) << true << 0x10 << 0 << true;
        QTest::newRow("kmpv3 with a code") << true << int(ATransfer::ePutLog) << true << 0x18 << -1 << true;
        QTest::newRow("kmpv3 other bit") << true << int(ATransfer::eGetLog) << true << 0x8 << 0 << false;
        QTest::newRow("kmpv3 without flags") << true << int(ATransfer::eGetLog) << false << 0 << 0 << false;
        QTest::newRow("clean blob upload") << false << int(ATransfer::ePutBlob) << true << 0x10 << 0 << true;
        QTest::newRow("blob upload with a code") << false << int(ATransfer::ePutBlob) << true << 0x10 << -1 << false;
        QTest::newRow("log upload") << false << int(ATransfer::ePutLog) << true << 0x10 << 0 << false;
    }

    void depotLimit()
    {
        QFETCH(bool, kmpv3);
        QFETCH(int, job);
        QFETCH(bool, hasFlags);
        QFETCH(int, flags);
        QFETCH(int, code);
        QFETCH(bool, exceeded);
        const ATransfer result = transferResult(kmpv3, ATransfer::Job(job), hasFlags, flags, code, 0, 200);
        QCOMPARE(result.isDepotLimitExceeded(), exceeded);
    }

    void depotLimitNeedsACleanUpload()
    {
        // Same job, flags and code as the "clean blob upload" row above, which does report the
        // limit. The protocol error is what turns the answer to false here.
        const ATransfer refused = transferResult(false, ATransfer::ePutBlob, true, 0x10, 0, 0, 200,
            QStringLiteral("PUT"), ATransfer::eProtocolReadingSource);
        QVERIFY(!refused.isDepotLimitExceeded());
        // A KMPv3 result with the bit is not an error by itself.
        const ATransfer kmpv3 = transferResult(true, ATransfer::ePutBlob, true, 0x10, 0, 0, 200);
        QVERIFY(kmpv3.isDepotLimitExceeded());
        QVERIFY(!kmpv3.hasError());
    }

    // A missing resource is recognised from network error 203 or from codes -4 and -25015. Code 2
    // is not among them, although hasError() accepts it for a blob delete, so the two lists must
    // not be merged. Codes -2 and -3 both count as a wrong MD5.
    void missingAndWrongData_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("network");
        QTest::addColumn<bool>("notFound");
        QTest::addColumn<bool>("wrongMd5");
        QTest::newRow("clean") << 0 << 0 << false << false;
        QTest::newRow("content not found") << 0 << 203 << true << false;
        QTest::newRow("S3 access failed") << -4 << 0 << true << false;
        QTest::newRow("file not found") << -25015 << 0 << true << false;
        QTest::newRow("file or dir not found") << 2 << 0 << false << false;
        QTest::newRow("other network error") << 0 << 1 << false << false;
        QTest::newRow("MD5 of the data") << -2 << 0 << false << true;
        QTest::newRow("checksum of a post") << -3 << 0 << false << true;
        QTest::newRow("unknown") << -1 << 0 << false << false;
    }

    void missingAndWrongData()
    {
        QFETCH(int, code);
        QFETCH(int, network);
        QFETCH(bool, notFound);
        QFETCH(bool, wrongMd5);
        const ATransfer result = transferResult(false, ATransfer::eGetBlob, false, 0, code, network, 200);
        QCOMPARE(result.isResourceNotFound(), notFound);
        QCOMPARE(result.isWrongMd5(), wrongMd5);
    }

    // Fixes the order in which a message is picked: flags, then code, then the network status
    // text. In the first row flags 0x2 give 196 even though code -25015 alone would give 170.
    void resultPhrase_data()
    {
        QTest::addColumn<bool>("hasFlags");
        QTest::addColumn<int>("flags");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("statusText");
        QTest::addColumn<int>("phrase");
        QTest::addColumn<QString>("ownText");
        const QString refused = QStringLiteral("Connection refused");
        QTest::newRow("flags first") << true << 0x2 << -25015 << refused << 196 << QString();
        QTest::newRow("code before status text") << false << 0 << -25015 << refused << 170 << QString();
        QTest::newRow("status text") << false << 0 << 0 << refused << 0 << refused;
        // Flags that are present but zero are skipped. Otherwise the general phrase 191, which the
        // status lookup returns for 0, would hide the more useful status text.
        QTest::newRow("present but empty flags") << true << 0 << 0 << refused << 0 << refused;
        QTest::newRow("code without message") << false << 0 << -6 << QString() << 0 << QString();
        QTest::newRow("nothing") << false << 0 << 0 << QString() << 0 << QString();
    }

    void resultPhrase()
    {
        QFETCH(bool, hasFlags);
        QFETCH(int, flags);
        QFETCH(int, code);
        QFETCH(QString, statusText);
        QFETCH(int, phrase);
        QFETCH(QString, ownText);
        // Each row carries the same server text and a refused connection. No row expects "server
        // text" back, and the last row expects an empty message, so neither the server text nor
        // the bare network error supplies a message.
        const ATransfer result(false, ATransfer::eGetBlob, hasFlags, ATransfer::HostServerStatus(flags),
            ATransfer::HostServerErrorCode(code), QStringLiteral("server text"), ATransfer::eProtocolNoError,
            CHTTPImpl::CStatus(QNetworkReply::ConnectionRefusedError, 0, QStringLiteral("GET"), {}, statusText));
        const ATransfer::PhraseIDAndText chosen = result.toPhraseID();
        QCOMPARE(chosen.first, phrase);
        QCOMPARE(chosen.second, ownText);
        // toPhraseID() gives either a phrase number or a ready text, and toString() must follow
        // whichever is set. With neither, it has to be empty rather than fall back to a general
        // message.
        if (!ownText.isEmpty())
            QCOMPARE(result.toString(), ownText);
        else if (phrase != 0)
            QCOMPARE(result.toString(), CPhrase(quint32(phrase)).toString());
        else
            QVERIFY(result.toString().isEmpty());
    }

    void toStringOfAStatusText()
    {
        const ATransfer result = ATransfer::makeNetworkError(false, ATransfer::eGetLog,
            CHTTPImpl::CStatus(QNetworkReply::HostNotFoundError, 0, QStringLiteral("GET"), {},
                QStringLiteral("Host hs.invalid not found")));
        QCOMPARE(result.toString(), QStringLiteral("Host hs.invalid not found"));
        // Guards the comparison below: if phrase 170 had no text, two empty strings would match
        // and the check would prove nothing.
        QVERIFY(!CPhrase(170).toString().isEmpty());
        QCOMPARE(ATransfer::makeHostServerError(false, ATransfer::eGetBlob, ATransfer::eHostServerErrorFileNotFound,
                     QString(), CHTTPImpl::CStatus(QNetworkReply::NoError, 200))
                     .toString(),
            CPhrase(170).toString());
    }

    // The printed form is the method, the HTTP status and then only those details that say
    // something. Named codes print by enumerator and others by number, as -7 does.
    void debugText_data()
    {
        QTest::addColumn<ATransfer>("result");
        QTest::addColumn<QString>("text");
        const CHTTPImpl::CStatus put(QNetworkReply::NoError, 200, QStringLiteral("PUT"));
        QTest::newRow("code") << ATransfer::makeHostServerError(
            false, ATransfer::ePutBlob, ATransfer::eHostServerErrorFileNotFound, QString(), put)
                              << "(PUT,200,ATransfer::HostServerErrorCode (eHostServerErrorFileNotFound))";
        QTest::newRow("unnamed code") << ATransfer::makeHostServerError(
            false, ATransfer::ePutBlob, ATransfer::HostServerErrorCode(-7), QString(), put)
                                      << "(PUT,200,ATransfer::HostServerErrorCode (-7))";
        // makeNoError() is given no method, so the text starts with a bare comma.
        QTest::newRow("clean") << ATransfer::makeNoError(false, ATransfer::eGetLog, 200) << "(,200)";
        QTest::newRow("network") << ATransfer::makeNetworkError(false, ATransfer::eGetLog,
            CHTTPImpl::CStatus(QNetworkReply::ConnectionRefusedError, 0, QStringLiteral("GET")))
                                 << "(GET,0,QNetworkReply::NetworkError (ConnectionRefusedError))";
        // Network error 203 is left out of the text, in line with isNetworkError() being false for
        // it; the 404 already tells the story.
        QTest::newRow("content not found is no network error")
            << ATransfer::makeNetworkError(false, ATransfer::eGetLog,
                   CHTTPImpl::CStatus(QNetworkReply::ContentNotFoundError, 404, QStringLiteral("GET")))
            << "(GET,404)";
        // Status flags print as a decimal number, so 0x4 appears as 4 and 0x80 in the next row as
        // 128. A set that is present but empty prints nothing.
        QTest::newRow("status set") << transferResult(false, ATransfer::eGetLog, true, 0x4, 0, 0, 200)
                                    << "(GET,200,ATransfer::HostServerStatus (4))";
        QTest::newRow("unnamed status bit") << transferResult(false, ATransfer::eGetLog, true, 0x80, 0, 0, 200)
                                            << "(GET,200,ATransfer::HostServerStatus (128))";
        QTest::newRow("empty status set") << transferResult(false, ATransfer::eGetLog, true, 0, 0, 0, 200)
                                          << "(GET,200)";
        ATransfer::CRestoreStatus restore;
        restore.mRestoreID = 7;
        restore.mLogPosition = QStringLiteral("12_4096");
        // With restore details, their ID and log position come before the error code. The flags
        // 0x204 are set as well but do not appear in the expected text.
        QTest::newRow("restore") << ATransfer(false, ATransfer::eGetLog, true, ATransfer::HostServerStatus(0x204),
            ATransfer::HostServerErrorCode(-25018), QString(), ATransfer::eProtocolNoError,
            CHTTPImpl::CStatus(QNetworkReply::NoError, 200, QStringLiteral("GET")), restore)
                                 << "(GET,200,Restore:7/12_4096,"
                                    "ATransfer::HostServerErrorCode (eHostServerErrorClientRecoveryRequired))";
        QTest::newRow("protocol") << transferResult(false, ATransfer::eGetLog, false, 0, 0, 0, 200,
            QStringLiteral("GET"), ATransfer::eProtocolUnexpectedHTMLPage)
                                  << "(GET,200,ATransfer::ProtocolError (eProtocolUnexpectedHTMLPage))";
        QTest::newRow("redirect") << transferResult(false, ATransfer::eGetLog, false, 0, 0, 0, 302)
                                  << "(GET,302,ATransfer::ProtocolError (eProtocolRedirected))";
        ATransfer verifying = ATransfer::makeHostServerError(
            false, ATransfer::ePutBlob, ATransfer::eHostServerErrorPutVerifyTimeout, QString(), put);
        ATransfer::CVerifyStatus verify;
        // The two sizes are printed in the opposite order to these assignments: the file length
        // 1536 comes first as 1.5 KB, then the MD5 offset 1024 as 1.0 KB.
        verify.mMD5Offset = 1024;
        verify.mFileLength = 1536;
        verifying.setVerifyStatus(verify);
        QTest::newRow("verify") << verifying
                                << "(PUT,200,ATransfer::HostServerErrorCode (eHostServerErrorPutVerifyTimeout),"
                                   "CVerifyStatus(1.5 KB,1.0 KB))";
    }

    void debugText()
    {
        QFETCH(ATransfer, result);
        QFETCH(QString, text);
        QCOMPARE(transferResultDebugText(result), text);
    }

    void verifyStatusDefaults()
    {
        const ATransfer result;
        // The default is -1 and not 0, so an offset or length of zero stays distinct from one
        // never set. A restore ID, by contrast, defaults to 0.
        QCOMPARE(result.getVerifyStatus().mMD5Offset, qint64(-1));
        QCOMPARE(result.getVerifyStatus().mFileLength, qint64(-1));
        QCOMPARE(result.getRestoreStatus().mRestoreID, quint64(0));
        QVERIFY(!result.getRestoreStatus().mHasSnapshot);
        // Verify details are no part of equality.
        ATransfer verifying = result;
        ATransfer::CVerifyStatus verify;
        verify.mMD5Offset = 5;
        verifying.setVerifyStatus(verify);
        QVERIFY(verifying == result);
    }

    void travelsThroughAQueuedSignal()
    {
        // Both types must already be known to the meta-type system by name, since nothing in this
        // test registers them. Without that, the queued connection below could not copy its
        // argument.
        QVERIFY(QMetaType::type("ATransfer") != QMetaType::UnknownType);
        QVERIFY(QMetaType::type("ATransfer::HostServerStatus") != QMetaType::UnknownType);

        // Fills the parts with values that differ from the defaults, so anything lost on the way
        // shows up at the receiver.
        ATransfer::CRestoreStatus restore;
        restore.mRestoreID = 9;
        restore.mLogPosition = QStringLiteral("3_77");
        restore.mHasSnapshot = true;
        restore.mSnapshot.mSnapshotID = 41;
        ATransfer sent(true, ATransfer::eRestSnap, true, ATransfer::HostServerStatus(0x210),
            ATransfer::eHostServerErrorAccessDenied, QStringLiteral("denied"), ATransfer::eProtocolNoError,
            CHTTPImpl::CStatus(QNetworkReply::ContentAccessDenied, 403, QStringLiteral("POST"), {}, QStringLiteral("no")),
            restore);
        ATransfer::CVerifyStatus verify;
        verify.mMD5Offset = 11;
        verify.mFileLength = 22;
        sent.setVerifyStatus(verify);

        // Connected by signature, as queued signals find their argument
        // types: by the registered name.
        TransferResultSender sender;
        TransferResultReceiver receiver;
        // The connection has to be queued explicitly: both objects live in the same thread, where
        // an automatic connection would call the slot directly and never store a copy of the
        // argument.
        QVERIFY(QObject::connect(&sender, SIGNAL(finished(ATransfer)), &receiver, SLOT(onFinished(ATransfer)),
            Qt::QueuedConnection));
        emit sender.finished(sent);
        // Nothing may have arrived straight after the emit, which proves that delivery really
        // waits for the event loop. The next check runs that loop and returns as soon as the slot
        // has been called; 60 seconds is only the upper limit.
        QVERIFY(!receiver.m_Arrived);
        QTRY_VERIFY_WITH_TIMEOUT(receiver.m_Arrived, 60000);
        const ATransfer &received = receiver.m_Result;
        QVERIFY(received == sent);
        QVERIFY(received.isKMPv3Result());
        QCOMPARE(received.getStatusFlags(), ATransfer::HostServerStatus(0x210));
        // Equality ignores restore and verify details, so they are compared one by one here; the
        // comparison with sent would pass even if they had been dropped.
        QCOMPARE(received.getRestoreStatus().mRestoreID, quint64(9));
        QCOMPARE(received.getRestoreStatus().mLogPosition, QStringLiteral("3_77"));
        QCOMPARE(received.getRestoreStatus().mSnapshot.mSnapshotID, quint64(41));
        QCOMPARE(received.getVerifyStatus().mFileLength, qint64(22));
        QCOMPARE(received.getStatus().errorString(), QStringLiteral("no"));
    }

    // A position is two numbers joined by an underscore, page first and then offset, and the
    // comparison is strict, so equal positions are not before each other.
    void logPositionOrder_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("before");
        QTest::newRow("earlier page") << "3_120" << "4_0" << true;
        QTest::newRow("same page, earlier offset") << "4_1" << "4_2" << true;
        QTest::newRow("equal") << "4_2" << "4_2" << false;
        // The numbers are compared by value. Compared as text, "10_0" would sort before "9_99" and
        // this row would give the wrong answer.
        QTest::newRow("later") << "10_0" << "9_99" << false;
        // Read as a position: page -1 (asserted), so before any page.
        QTest::newRow("not a position") << "abc" << "4_2" << true;
        // An empty text is 0_0.
        QTest::newRow("empty") << "" << "4_2" << true;
        QTest::newRow("both empty") << "" << "" << false;
    }

    void logPositionOrder()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, before);
        QCOMPARE(CHostTransfer::isLogPosBefore(a, b), before);
    }
};

// The generated moc source is included below because the classes with Q_OBJECT are defined in this
// source file and not in a header; without it their signals and meta-objects would be undefined at
// link time.
KM_TEST_MAIN(TestTransferResult)
#include "tst_transferresult.moc"
