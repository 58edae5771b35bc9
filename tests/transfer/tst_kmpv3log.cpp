/*
 * Checks how the KMPv3 client writes and reads the message log of a Space and what becomes of the
 * result. A message goes through putLog() to the server double, comes back through getOneLog(),
 * and handleGetOneLogResult() passes its records on and moves the Space's stored log position.
 * Tests that read from the start set that position back to "0_0" first, since records and position
 * have to fit together. Others build a result by hand or call the private getlog step directly to
 * reach size limits and error replies.
 */
#include <QtTest>

#include <QCryptographicHash>

#include <memory>

#include "core/Space.h"
#include "cryptography/KeyAES.h"
#include "db/DBQuery.h"
#include "events/Event.h"
#include "fs/File.h"
#include "misc/Path.h"
#include "support/EventTestUtil.h"
#include "support/HostServerDouble.h"
#include "support/Kmpv3TestSpace.h"
#include "support/LogCapture.h"
#include "support/RecordingMessageSink.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"
#include "transfer/HostServerProtocolV3.h"
#include "transfer/HostServerProtocolV3Private.h"
#include "transfer/KM2Protocol.h"
#include "transfer/MessageCrypter.h"
#include "transfer/SpacesReply.h"
#include "transfer/V3Args.h"

namespace {
// Log positions are stored per log type, so writing, reading and the position checks must all use
// the same one. Its requests go to the path "/protolog".
const CTransferTypes::Type kKmpv3logLog = CTransferTypes::DB_TRANSFERIN_MESSAGE;
} // namespace

// One server double serves the whole run, while init() sets up a new Space with an empty log for
// each test. That is why expected positions can be computed from 0.
class TestKmpv3Log : public QObject
{
    Q_OBJECT

private:
    CHostServerDouble m_Double;
    CKmpv3TestSpace m_Kmpv3;

    unsigned spaceId() const { return m_Kmpv3.spaceId(); }

    // Returns an empty map when no such request arrived, because last() must not be called on an
    // empty list. The caller's comparison then fails in the ordinary way.
    QVariantMap lastRequest(const QString &command)
    {
        const QList<QVariantMap> requests = m_Double.kmpv3Requests(command);
        return requests.isEmpty() ? QVariantMap() : requests.last();
    }

    // A Space without a stored position gives a null pointer, which becomes a null string here.
    static QString positionOf(const QSharedPointer<CSpace> &space)
    {
        const ATransferProtocol::CLogPosPtr position = space->getLogPosition(kKmpv3logLog);
        return position ? position->toString() : QString();
    }

private slots:
    void initTestCase() { QVERIFY2(m_Double.start(), qPrintable(m_Double.lastError())); }

    void init() { QVERIFY2(m_Kmpv3.reset(m_Double, QStringLiteral("Log")), qPrintable(m_Kmpv3.lastError())); }

    void cleanup() { m_Kmpv3.clear(); }

    // A short message id is padded with zero bytes to 32; "dlen" and
    // "bmd5" describe the whole record.
    void putLogSendsTheWholeRecord()
    {
        std::unique_ptr<CHostServerProtocolV3> client = CKmpv3TestSpace::newClient();
        ATransferProtocol::CLogPosPtr next;
        // The last argument is an output: next receives the position behind the written record.
        const ATransfer result
            = client->putLog(spaceId(), "M1", "message body", m_Kmpv3.url(), {}, 0, kKmpv3logLog, next);
        QVERIFY2(!result.hasError(), qPrintable(result.toString()));
        QCOMPARE(result.getJob(), ATransfer::ePutLog);
        QVERIFY(result.isKMPv3Result());
        const QByteArray record = CLogMessage::serialize("M1", "message body");
        // "M1" has 2 bytes, so 30 zero bytes fill the id up to 32.
        QVERIFY(record.contains(QByteArray("M1") + QByteArray(30, '\0')));
        const QVariantMap request = lastRequest(QStringLiteral("putlog"));
        QCOMPARE(CHostServerDouble::kmpv3Arg(request, QStringLiteral("dlen")), QString::number(record.size()));
        QCOMPARE(CHostServerDouble::kmpv3Arg(request, QStringLiteral("bmd5")),
            QString::fromLatin1(QCryptographicHash::hash(record, QCryptographicHash::Md5).toHex()));
        QCOMPARE(CHostServerDouble::kmpv3ArgNames(request),
            QStringList({QStringLiteral("spid"), QStringLiteral("rid"), QStringLiteral("dlen"), QStringLiteral("bmd5"),
                QStringLiteral("pv"), QStringLiteral("ts")}));
        QCOMPARE(CHostServerDouble::kmpv3Arg(request, QStringLiteral("spid")), QStringLiteral("7"));
        QVERIFY(next);
        // The number after the underscore is a byte offset. The log was empty, so the position
        // behind the first record equals the record's size.
        QCOMPARE(next->toString(), QStringLiteral("0_%1").arg(record.size()));
    }

    // The log record writer builds no record for an empty id: nothing is sent.
    void putLogWithoutRecord()
    {
        std::unique_ptr<CHostServerProtocolV3> client = CKmpv3TestSpace::newClient();
        ATransferProtocol::CLogPosPtr next;
        CLogCapture log;
        const ATransfer result
            = client->putLog(spaceId(), QByteArray(), "message body", m_Kmpv3.url(), {}, 0, kKmpv3logLog, next);
        // The failure arises on the client, yet the result must still be marked as a KMPv3 one and
        // name the putlog job. The position stays null because nothing was written.
        QVERIFY(result.hasError());
        QVERIFY(result.isKMPv3Result());
        QCOMPARE(result.getJob(), ATransfer::ePutLog);
        QCOMPARE(result.getProtocolError(), ATransfer::eProtocolReadingSource);
        QVERIFY(next.isNull());
        QVERIFY(m_Double.kmpv3Requests(QStringLiteral("putlog")).isEmpty());
    }

    // A message written with putLog is read back from the start and handed
    // to the Space's message sink; the position moves to the end.
    void getOneLogReadsWhatPutLogWrote()
    {
        std::unique_ptr<CHostServerProtocolV3> client = CKmpv3TestSpace::newClient();
        // Exactly 32 characters, so the id needs no padding and comes back unchanged in the
        // comparison below.
        const QByteArray id("0123456789abcdef0123456789abcdef");
        ATransferProtocol::CLogPosPtr next;
        QVERIFY(!client->putLog(spaceId(), id, "round trip", m_Kmpv3.url(), {}, 0, kKmpv3logLog, next).hasError());
        // The position stored for the Space must equal the one the read starts from, so that the
        // result is taken as the direct continuation.
        QVERIFY(m_Kmpv3.space()->setLogPosition(kKmpv3logLog, QStringLiteral("0_0"), true, nullptr));

        // It is not passed to any call: while it exists, it receives the messages that
        // handleGetOneLogResult() hands on.
        CRecordingMessageSink sink;
        const CPath file(m_Kmpv3.filePath(QStringLiteral("log")));
        // Reading alone does not change the Space. The result carries the raw record and the new
        // position, and handling it is a separate step.
        const CHostServerProtocolV3::GetOneLogResult got
            = client->getOneLog(spaceId(), m_Kmpv3.url(), QStringLiteral("0_0"), file, {}, 0, 0, kKmpv3logLog);
        QVERIFY2(!got.transfer.hasError(), qPrintable(got.transfer.toString()));
        QCOMPARE(got.transfer.getJob(), ATransfer::eGetLog);
        QVERIFY(got.newLogPos);
        // The read ends where putLog() said the log ends, so a further read from there finds
        // nothing new.
        QCOMPARE(*got.newLogPos, next->toString());
        QCOMPARE(got.data.valueOr(QByteArray()), CLogMessage::serialize(id, "round trip"));
        bool modified = false;
        QVERIFY(CHostServerProtocolV3::handleGetOneLogResult(got, spaceId(), file, kKmpv3logLog, modified));
        QCOMPARE(sink.m_Calls.size(), 1);
        QCOMPARE(sink.m_Calls.first().messageId, id);
        QCOMPARE(sink.m_Calls.first().data, QByteArray("round trip"));
        QCOMPARE(positionOf(m_Kmpv3.space()), next->toString());

        // "rlen" 0 and no content: the new position is stored, and reported
        // as moved only when it moved.
        QVERIFY(m_Kmpv3.space()->setLogPosition(kKmpv3logLog, QStringLiteral("0_0"), true, nullptr));
        // Both rounds get the same reply, a read from the end of the log. In the first the stored
        // position still is "0_0" and moves; in the second it already is the new one, so modified
        // must become false although the call succeeds.
        for (const bool moves : {true, false}) {
            const CHostServerProtocolV3::GetOneLogResult again
                = client->getOneLog(spaceId(), m_Kmpv3.url(), next->toString(), file, {}, 0, 0, kKmpv3logLog);
            QVERIFY(!again.transfer.hasError());
            // The fallback "x" makes the check fail if the result has no data at all: an empty
            // answer must come as data that are set but empty.
            QVERIFY(again.data.valueOr(QByteArray("x")).isEmpty());
            QVERIFY(CHostServerProtocolV3::handleGetOneLogResult(again, spaceId(), file, kKmpv3logLog, modified));
            QCOMPARE(modified, moves);
            QCOMPARE(positionOf(m_Kmpv3.space()), next->toString());
        }
        // Still the one message from before: the empty reads handed nothing to the sink.
        QCOMPARE(sink.m_Calls.size(), 1);
    }

    // The message log of an active Space that uses KMPv3 belongs to the
    // multi-Space poller; while joining from a snapshot the result is only recorded.
    void messageLogOfAKmpv3Space_data()
    {
        // Phases are stored as int and cast back in the test. The column "ok" is the expected
        // return value, and its opposite says whether the error message must be logged.
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("ok");
        QTest::newRow("active") << int(CSpace::P_ACTIVE) << false;
        QTest::newRow("joining from a snapshot") << int(CSpace::P_JOINING_FROM_SNAPSHOT) << true;
        QTest::newRow("recovering from a snapshot") << int(CSpace::P_RECOVERING_FROM_SNAPSHOT) << true;
    }

    void messageLogOfAKmpv3Space()
    {
        QFETCH(int, phase);
        QFETCH(bool, ok);
        // Removes the Space from init(), since this test needs one in a given phase and creates it
        // through a fixture of its own. The later cleanup() clears a second time.
        m_Kmpv3.clear();
        CSpaceFixture fixture;
        QVERIFY(fixture.isValid());
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Polled");
        options.phase = CSpace::Phase(phase);
        const QSharedPointer<CSpace> space = fixture.addSpace(options);
        QVERIFY(space);
        // This makes useKMPv3() true, which the next line verifies; the rows are about a Space in
        // that state.
        space->setKMPv3SpaceIsCompatible(true);
        QVERIFY(space->useKMPv3());
        QVERIFY(space->setLogPosition(kKmpv3logLog, QStringLiteral("0_0"), true, nullptr));
        CHostServerProtocolV3::GetOneLogResult result;
        // The result is built by hand, so no request is involved. Its position "0_10" differs from
        // the stored "0_0", which makes an unwanted move visible.
        result.transfer = ATransfer::makeNoError(true, ATransfer::eGetLog, 200);
        result.newLogPos = QStringLiteral("0_10");
        result.data = QByteArray();
        CLogCapture log;
        // Starts as true so that the check below proves the handler sets it to false itself.
        bool modified = true;
        QCOMPARE(CHostServerProtocolV3::handleGetOneLogResult(
                     result, space->getSpaceID(), CPath(QStringLiteral("/x")), kKmpv3logLog, modified),
            ok);
        QVERIFY(!modified);
        QCOMPARE(log.contains(QStringLiteral(
                     "This should not happen. Either CLogPollerTask or CMultiGetLogTask. Not both!")),
            !ok);
        // Neither refused nor recorded results move the position.
        QCOMPARE(positionOf(space), QStringLiteral("0_0"));
    }

    // The data end at "npos": a record read with "npos" 7_(100 + its length)
    // starts at 7_100.
    void dataStartBeforeTheNewPosition()
    {
        // With an id of 32 characters and a record of n bytes, the new position is 7_(100 + n).
        // Taking the data's length off again gives 7_100, the position stored for the Space, so
        // the record follows on directly.
        const QByteArray record = CLogMessage::serialize("0123456789abcdef0123456789abcdef", "ten bytes!");
        QVERIFY(m_Kmpv3.space()->setLogPosition(kKmpv3logLog, QStringLiteral("7_100"), true, nullptr));
        CHostServerProtocolV3::GetOneLogResult result;
        result.transfer = ATransfer::makeNoError(true, ATransfer::eGetLog, 200);
        result.newLogPos = QStringLiteral("7_%1").arg(100 + record.size());
        result.data = record;
        CRecordingMessageSink sink;
        CLogCapture log;
        bool modified = false;
        QVERIFY(CHostServerProtocolV3::handleGetOneLogResult(
            result, spaceId(), CPath(m_Kmpv3.filePath(QStringLiteral("log"))), kKmpv3logLog, modified));
        QCOMPARE(sink.m_Calls.size(), 1);
        // The sink is told where the record starts and how long it is, not the position behind it.
        QCOMPARE(sink.m_Calls.first().logPosition, QStringLiteral("7_100:%1").arg(record.size()));
        QCOMPARE(sink.m_Calls.first().data, QByteArray("ten bytes!"));
        // This message would mean that the computed start did not match the stored position.
        QVERIFY(!log.contains(QStringLiteral("Stored records from another position.")));
        // After handling, the Space stands at the end of the record, 7_(100 + n).
        QCOMPARE(positionOf(m_Kmpv3.space()), *result.newLogPos);
    }

    // A getlog request of 1500 bytes is sent, one of 1501 is not.
    void requestSizeLimit_data()
    {
        // The two rows sit on either side of the limit: 1500 is still allowed, so a comparison
        // that is off by one fails in one of them.
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("sent");
        QTest::newRow("1500") << 1500 << true;
        QTest::newRow("1501") << 1501 << false;
    }

    void requestSizeLimit()
    {
        QFETCH(int, size);
        QFETCH(bool, sent);
        std::unique_ptr<CHostServerProtocolV3> client = CKmpv3TestSpace::newClient();
        // Goes to the private getlog step with one Space, since the test needs control over the
        // position text that is sent.
        CHostServerProtocolV3Private::CSpaceInfo info;
        info.spaceId = spaceId();
        info.url = m_Kmpv3.url();
        info.rid = 0;
        info.mmod = quint64(0);
        // The request's size grows with the position text, byte for byte.
        const auto sizeWith = [&](const QString &position) {
            // Must build the same arguments as the real request, down to the authentication added
            // last. Otherwise the computed size would not be the one the limit is applied to.
            CV3Args args = client->d_func()->newArgs("getlog");
            args.addPath(QStringLiteral("/protolog"));
            args.addSpidRid(info.url, info.rid);
            args.addArg("lpos", position.toUtf8());
            args.addArg("mmod", quint64(0));
            args.addAuthArg(info.url.getPassword().toUtf8(), true);
            return args.size();
        };
        // Measures the request with a position of just "0_" and fills the rest with zeros. Were
        // the base 300, a size of 1500 would take 1200 zeros. Digits need no escaping, so a
        // character adds one byte, and the offset still reads as 0.
        const int base = sizeWith(QStringLiteral("0_"));
        info.logPos = QStringLiteral("0_") + QString(size - base, QLatin1Char('0'));
        // Confirms the computed length before anything is sent; if it were wrong, the result would
        // say nothing about the limit.
        QCOMPARE(sizeWith(info.logPos), size);
        // Drops earlier requests, so the count below covers this call alone.
        QVERIFY(m_Double.clearRequests());
        CSpacesReply reply;
        QByteArray data;
        bool urlTooLong = false;
        QMap<QString, KMID> lookupId;
        client->d_func()->getlogInternal(kKmpv3logLog, {}, {info}, reply, data, urlTooLong, lookupId);
        // A request that is too large is not sent, and the caller learns of it through this
        // output.
        QCOMPARE(urlTooLong, !sent);
        QCOMPARE(m_Double.kmpv3Requests(QStringLiteral("getlog")).size(), sent ? 1 : 0);
        // The table from the URL's user name to the local Space id is filled in both rows, also
        // when the request is held back.
        QCOMPARE(lookupId.value(info.url.getUserName()).m_ID, quint64(spaceId()));
    }

    // An empty 200 is no answer to putlog: an error, nothing stored, no
    // position; the same message sent again is stored once.
    void putLogEmptyAnswerIsAnError()
    {
        std::unique_ptr<CHostServerProtocolV3> client = CKmpv3TestSpace::newClient();
        // Without a "count" the fault hits one request: the second putLog() below succeeds
        // although the faults are not cleared in between.
        QVERIFY(m_Double.addKmpv3Fault({{QStringLiteral("command"), QStringLiteral("putlog")},
                    {QStringLiteral("action"), QStringLiteral("status")}, {QStringLiteral("status"), 200},
                    {QStringLiteral("body"), QString()}, {QStringLiteral("contentType"), QStringLiteral("application/json")}})
            >= 0);
        ATransferProtocol::CLogPosPtr next;
        const ATransfer empty
            = client->putLog(spaceId(), "M1", "message body", m_Kmpv3.url(), {}, 0, kKmpv3logLog, next);
        QVERIFY(empty.hasError());
        QCOMPARE(empty.getJob(), ATransfer::ePutLog);
        // An empty body is reported with the same code as an unexpected page, even though the
        // reply is declared as JSON.
        QCOMPARE(empty.getProtocolError(), ATransfer::eProtocolUnexpectedHTMLPage);
        QVERIFY(next.isNull());
        // Asks the double anew at each call, so it can be used before and after the second
        // attempt.
        const auto records = [this]() {
            return m_Double.kmpv3State()
                .value(QStringLiteral("spaces")).toMap().value(QStringLiteral("7")).toMap()
                .value(QStringLiteral("logs")).toMap().value(QStringLiteral("protolog")).toList();
        };
        // Nothing was stored by the failed attempt, so sending the message again cannot duplicate
        // it.
        QCOMPARE(records().size(), 0);

        const ATransfer sent
            = client->putLog(spaceId(), "M1", "message body", m_Kmpv3.url(), {}, 0, kKmpv3logLog, next);
        QVERIFY2(!sent.hasError(), qPrintable(sent.toString()));
        QVERIFY(next);
        QCOMPARE(records().size(), 1);
        // One request per call: the client did not repeat the first one by itself.
        QCOMPARE(m_Double.kmpv3Requests(QStringLiteral("putlog")).size(), 2);
    }

    // A putlog reply that carries an error still moves newLogPos to its "npos".
    void putLogErrorWithPosition()
    {
        std::unique_ptr<CHostServerProtocolV3> client = CKmpv3TestSpace::newClient();
        // This fault changes the status fields of the reply and leaves "npos" in it, so error and
        // position arrive together.
        QVERIFY(m_Double.addKmpv3Fault({{QStringLiteral("command"), QStringLiteral("putlog")},
                    {QStringLiteral("action"), QStringLiteral("flags")}, {QStringLiteral("stat"), 0},
                    {QStringLiteral("err"), -25016}})
            >= 0);
        ATransferProtocol::CLogPosPtr next;
        const ATransfer result
            = client->putLog(spaceId(), "M1", "message body", m_Kmpv3.url(), {}, 0, kKmpv3logLog, next);
        QVERIFY(m_Double.clearKmpv3Faults());
        QVERIFY(result.hasError());
        QCOMPARE(result.getJob(), ATransfer::ePutLog);
        QVERIFY(result.isKMPv3Result());
        // In contrast to the empty answer, the position is set in spite of the error. A caller
        // must look at the result and must not take a set position for success.
        QVERIFY(next);
        QCOMPARE(next->toString(), QStringLiteral("0_%1").arg(CLogMessage::serialize("M1", "message body").size()));
    }

    // With two Spaces, a 502 to a request URL above 254 bytes means the URL
    // was too long; at 254 bytes it is an error reply like any other.
    void badGatewayForLongUrls_data()
    {
        // Lengths are counted without the user info in the URL. The rows sit on both sides of the
        // border, where the same 502 changes its meaning.
        QTest::addColumn<int>("urlSize");
        QTest::addColumn<bool>("tooLong");
        QTest::newRow("254") << 254 << false;
        QTest::newRow("255") << 255 << true;
    }

    void badGatewayForLongUrls()
    {
        QFETCH(int, urlSize);
        QFETCH(bool, tooLong);
        // The rule needs a request for more than one Space, so a second Space with its own key is
        // created on the server.
        QVERIFY(m_Double.createSpace(8, QStringLiteral("K8")));
        std::unique_ptr<CHostServerProtocolV3> client = CKmpv3TestSpace::newClient();
        QVector<CHostServerProtocolV3Private::CSpaceInfo> infos;
        for (const CTransferUrl &url : {m_Kmpv3.url(), CTransferUrl::fromEncoded(m_Double.spaceUrl(8).toUtf8())}) {
            CHostServerProtocolV3Private::CSpaceInfo info;
            // The second Space gets the next higher local id, so the two entries stay distinct. No
            // local Space has to exist for it, as just the request is tested.
            info.spaceId = spaceId() + uint(infos.size());
            info.url = url;
            info.rid = 0;
            info.mmod = quint64(0);
            info.logPos = QStringLiteral("0_0");
            infos << info;
        }
        // The URL's length as the server sees it grows with the last position, byte for byte.
        const auto urlSizeWith = [&](const QString &position) {
            // Repeats the layout of a request for several Spaces: their arguments follow one
            // another, and the authentication over all keys comes last.
            CV3Args args = client->d_func()->newArgs("getlog");
            args.addPath(QStringLiteral("/protolog"));
            QByteArray keys;
            for (int i = 0; i < infos.size(); ++i) {
                args.addSpidRid(infos.at(i).url, infos.at(i).rid);
                // The last Space takes the position under test; the others keep their own, so a
                // single text decides the length.
                args.addArg("lpos", (i + 1 == infos.size() ? position : infos.at(i).logPos).toUtf8());
                args.addArg("mmod", quint64(0));
                // The passwords are joined in the order of the Spaces and then authenticate the
                // request as a whole.
                keys += infos.at(i).url.getPassword().toUtf8();
            }
            args.addAuthArg(keys, true);
            // User name and password are not part of what the server receives, so they are removed
            // before counting the encoded bytes.
            return args.getUrl(infos.first().url).getUrl().toEncoded(QUrl::RemoveUserInfo).size();
        };
        const int base = urlSizeWith(QStringLiteral("0_"));
        // Filling with zeros can lengthen the URL but not shorten it, so the shortest form has to
        // lie below the target.
        QVERIFY(base < urlSize);
        // Were the base 200, the row for 254 would append 54 zeros and the row for 255 one more.
        infos.last().logPos = QStringLiteral("0_") + QString(urlSize - base, QLatin1Char('0'));
        QCOMPARE(urlSizeWith(infos.last().logPos), urlSize);
        QVERIFY(m_Double.addKmpv3Fault({{QStringLiteral("command"), QStringLiteral("getlog")},
                    {QStringLiteral("action"), QStringLiteral("status")}, {QStringLiteral("status"), 502}})
            >= 0);
        QVERIFY(m_Double.clearRequests());
        CSpacesReply reply;
        QByteArray data;
        bool urlTooLong = false;
        QMap<QString, KMID> lookupId;
        client->d_func()->getlogInternal(kKmpv3logLog, {}, infos, reply, data, urlTooLong, lookupId);
        QVERIFY(m_Double.clearKmpv3Faults());
        // Exactly one request shows that the 502 was not answered with another attempt inside this
        // call, for either length.
        QCOMPARE(m_Double.kmpv3Requests(QStringLiteral("getlog")).size(), 1);
        QCOMPARE(urlTooLong, tooLong);
        // Below the border the 502 must come back as an ordinary failed getlog. Above it, the flag
        // alone is what this test expects.
        if (!tooLong) {
            QVERIFY(reply.transfer.hasError());
            QCOMPARE(reply.transfer.getJob(), ATransfer::eGetLog);
        }
        // The body of an error reply must not be taken for log data.
        QVERIFY(data.isEmpty());
    }

    // A message of events encrypted with the Space key, written with putLog
    // and read back, lands in tbl_eventin through the message crypter.
    void messageLandsInEventIn()
    {
        // Runs the whole way of a message without a recording sink: events are encrypted,
        // uploaded, read back, decrypted and stored in the database.
        const QSharedPointer<CSpace> space = m_Kmpv3.space();
        QList<CEvent> events;
        QByteArray plain;
        for (int i = 0; i < 2; ++i) {
            // Serialized events are simply joined into one message text. The numbered paths make
            // it possible to check their order at the end.
            CEvent event = EventTestUtil::storable(CEventType::ET_CreateDirectory);
            event.m_CreateDirectoryEvent.setPath(QStringLiteral("/kmpv3log%1/").arg(i));
            plain += event.storeForWeb();
        }
        const CPath path = space->getTransferOutPath(QStringLiteral("MSGOUT1"));
        CFile file;
        CMessageCrypter writer(file);
        // The encryption step reads its input from a file, so the plain message has to be written
        // to the Space's outgoing path first.
        QVERIFY(writer.writeUnencryptedMessageFile(plain, path));
        QList<CEvent> taskEvents;
        // Encrypts with the Space's own key, which the receiving side needs to decrypt the message
        // again. An empty result means failure, hence the check before the upload.
        const QByteArray upload = CMessageCrypter::encryptMessageFromFile(
            [] { return true; }, space->getSpaceKeyBytes(), path, taskEvents);
        QVERIFY(!upload.isEmpty());

        std::unique_ptr<CHostServerProtocolV3> client = CKmpv3TestSpace::newClient();
        const QByteArray id("fedcba9876543210fedcba9876543210");
        ATransferProtocol::CLogPosPtr next;
        QVERIFY(!client->putLog(spaceId(), id, upload, m_Kmpv3.url(), {}, 0, kKmpv3logLog, next).hasError());
        QVERIFY(next);
        // Puts the Space back to the start of the log, where the uploaded message begins.
        QVERIFY(space->setLogPosition(kKmpv3logLog, QStringLiteral("0_0"), true, nullptr));
        const CPath log(m_Kmpv3.filePath(QStringLiteral("log")));
        const CHostServerProtocolV3::GetOneLogResult got
            = client->getOneLog(spaceId(), m_Kmpv3.url(), QStringLiteral("0_0"), log, {}, 0, 0, kKmpv3logLog);
        QVERIFY2(!got.transfer.hasError(), qPrintable(got.transfer.toString()));
        bool modified = false;
        QVERIFY(CHostServerProtocolV3::handleGetOneLogResult(got, spaceId(), log, kKmpv3logLog, modified));
        // The crypter stores the position with the events.
        QCOMPARE(positionOf(space), next->toString());

        // Sorting by ID returns the rows in the order in which they were inserted, so the path
        // list also proves that the events kept their order.
        CDBQuery query = CDBQuery::mkPrepared(
            QStringLiteral("SELECT Type, Event FROM tbl_eventin WHERE SpaceID = ? ORDER BY ID"));
        query.bindValue(0, QVariant(spaceId()));
        QVERIFY(query.execute());
        QStringList paths;
        while (query.next()) {
            // The row's type is the log type the message was read from, not the type of the event
            // inside.
            QCOMPARE(query.value(0).toInt(), int(kKmpv3logLog));
            CEvent event;
            QVERIFY(event.loadEvent(query.value(1).toByteArray()));
            paths << event.m_CreateDirectoryEvent.getPath();
        }
        QCOMPARE(paths, QStringList({QStringLiteral("/kmpv3log0/"), QStringLiteral("/kmpv3log1/")}));
    }

    // The largest row is 2^64 - 1. It also comes as text, because a JSON number read as a double
    // is exact just up to 2^53 and would lose the low digits.
    void modificationNumber_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<quint64>("stored");
        QTest::newRow("null") << QVariant() << quint64(0);
        QTest::newRow("7") << QVariant(7) << quint64(7);
        QTest::newRow("largest as text") << QVariant(QStringLiteral("18446744073709551615"))
                                         << quint64(18446744073709551615ULL);
        QTest::newRow("largest") << QVariant(quint64(18446744073709551615ULL)) << quint64(18446744073709551615ULL);
    }

    void modificationNumber()
    {
        QFETCH(QVariant, value);
        QFETCH(quint64, stored);
        QVariantMap object;
        object.insert(QStringLiteral("mmod"), value);
        COneSpaceReply reply;
        // The object holds "mmod" alone, so the call also shows that the other getlog fields may
        // be absent.
        QVERIFY(reply.fillGetlog(object));
        // A null value has to give a number that is set to 0, not one that is unset; the next line
        // could not be read otherwise.
        QVERIFY(reply.mmod);
        QCOMPARE(*reply.mmod, stored);
    }
};

// As the test class is defined in this source file, its moc output has to be included here as
// well.
KM_TEST_MAIN(TestKmpv3Log)
#include "tst_kmpv3log.moc"
