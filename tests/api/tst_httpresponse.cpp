/*
 * Runs functions of the response class inside a live loopback server and compares what comes back
 * over the wire. A test hands ask() a small probe, one raw request triggers it, and the probe's
 * return value becomes the reply body. Test functions with a "_data" partner run once per row of
 * that table. The probe server, the settings store and the registered account are shared by the
 * whole run, so tests that change a setting also set it again afterwards. A few tests call static
 * or free functions directly and need no server.
 */
#include <functional>

#include <zlib.h>

#include <QDateTime>
#include <QMimeDatabase>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "api/HttpResponse.h"
#include "cryptography/SAES.h"
#include "kernel/Kernel.h"
#include "IniFile/IniFileSettings.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "platform/qhttp/QHttpRequest.h"
#include "platform/qhttp/QHttpResponse.h"
#include "platform/qhttp/QHttpServer.h"
#include "support/ApiHttpTestUtil.h"
#include "support/ApiProbeServer.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// The rows of authorization_data() spell this name and the account password out literally, so a
// change here has to be made there too.
const char kHttpresponseUser[] = "alice";
// Differs from the "pw1" and "pw2" of the API password rows, so a row can tell which of the two
// passwords was accepted.
const char kHttpresponseAccountPassword[] = "account-secret";

// Returns a complete header line with its line end, so results can be joined with further headers.
// For "Basic" and "alice:pw1" it gives "Authorization: Basic YWxpY2U6cHcx".
QByteArray httpresponseBasic(const QByteArray &scheme, const QByteArray &credentials)
{
    return "Authorization: " + scheme + ' ' + credentials.toBase64() + "\r\n";
}

// Inflates a gzip member; null on any error.
QByteArray httpresponseGunzip(const QByteArray &data)
{
    z_stream stream {};
    // Adding 16 to the window bits makes zlib expect a gzip wrapper; plain zlib or raw deflate
    // data then counts as an error.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return QByteArray();
    // The output buffer is fixed at 1 MiB. Data that inflates to more would not reach the end of
    // the stream and would be reported as null, so test bodies have to stay below that.
    QByteArray out(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    // One call has to do the whole job: with Z_FINISH, truncated input or a full output buffer
    // gives something other than Z_STREAM_END, which is treated as failure below.
    const int result = inflate(&stream, Z_FINISH);
    // Read before inflateEnd(), while the stream state is still valid.
    const uLong produced = stream.total_out;
    inflateEnd(&stream);
    if (result != Z_STREAM_END)
        return QByteArray();
    out.resize(int(produced));
    return out;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, all on this one object. A setting
// changed by one row therefore stays in force for later rows and tests until something sets it
// again.
class TestHttpResponse : public QObject
{
    Q_OBJECT

private:
    // Holds the settings file of this run, which keeps the test away from the settings of the user
    // who runs it. The directory is removed with this object.
    QTemporaryDir m_Home;
    QScopedPointer<CApiProbeServer> m_Probes;
    // Obtained from m_Probes and not deleted here. It is needed only to give a connection a
    // made-up remote address.
    qhttp::server::QHttpServer *m_Server = nullptr;

    quint16 port() const { return m_Probes->port(); }

    // Runs `probe` inside the response of one request and returns the reply.
    CRawHttpReply ask(const ApiProbeFunction &probe, const QByteArray &headers = QByteArray())
    {
        // The probe has to be in place before the request goes out. It stays installed until the
        // next setProbe() call.
        m_Probes->setProbe(probe);
        CRawHttpReply reply;
        // A missing reply does not end the test by itself. The warning marks it in the output, and
        // the caller then compares whatever the reply object holds.
        const bool ok = ApiHttpTestUtil::get(port(), "/probe", &reply, headers);
        if (!ok)
            qWarning("no reply");
        return reply;
    }

    // QVERIFY returns only from this helper. A setting that cannot be stored is recorded as a
    // failure, but the calling test still runs on.
    void setSetting(CSetting::ID id, const QString &value)
    {
        QVERIFY(CKernel::sSettings()->setSetting(id, value));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        // The settings store keeps secrets such as the API password sealed.
        CSAES::aes_sead_openssl(0);
        // Redirects the store to the temporary directory before the first setting is written.
        CKernel::sSettings()->saved()->setFile(CPath(m_Home.filePath(QStringLiteral("kavrimond.settings"))));
        m_Probes.reset(new CApiProbeServer());
        QVERIFY(m_Probes->isListening());
        m_Server = m_Probes->server();
        // Registers the account that the authorization rows without an API password are checked
        // against.
        CRegServer *regServer = CRegServer::instance();
        regServer->setRegUserName(QLatin1String(kHttpresponseUser));
        // The account is given the result of getMD6Hash(), while the rows send the plain password;
        // the check has to bring the two together.
        QVERIFY(regServer->setLocalUserPasswordMD5(
            regServer->getMD6Hash(QLatin1String(kHttpresponseAccountPassword), nullptr), nullptr));
    }

    // m_Server came from the object released here, so nothing may use it after this point.
    void cleanupTestCase()
    {
        m_Probes.reset();
    }

    // The API password column selects the rule under test. A text such as "pw1" must be matched, a
    // null one falls back to the account password, and "*" accepts any password but only from the
    // agent's own local user. The user name has to match under all three, in upper or lower case.
    void authorization_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QString>("apiPassword");
        QTest::addColumn<QString>("remote");
        QTest::addColumn<bool>("valid");

        // A null remote leaves the real loopback address of the connection in place.
        const QString none;
        QTest::newRow("no header") << QByteArray() << "pw1" << none << false;
        QTest::newRow("other scheme") << QByteArray("Authorization: Bearer abc\r\n") << "pw1" << none << false;
        QTest::newRow("setting, password right") << httpresponseBasic("Basic", "alice:pw1") << "pw1" << none << true;
        QTest::newRow("lower-case scheme word") << httpresponseBasic("basic", "alice:pw1") << "pw1" << none << true;
        QTest::newRow("user in other case") << httpresponseBasic("Basic", "ALICE:pw1") << "pw1" << none << true;
        QTest::newRow("setting, password wrong") << httpresponseBasic("Basic", "alice:pw2") << "pw1" << none << false;
        QTest::newRow("setting, other user") << httpresponseBasic("Basic", "bob:pw1") << "pw1" << none << false;
        // Without a colon the text is not taken as a bare user name: the user counts as empty and
        // the request is refused, as in the next row.
        QTest::newRow("no colon: empty user") << httpresponseBasic("Basic", "alicepw1") << "pw1" << none << false;
        QTest::newRow("colon first: empty user") << httpresponseBasic("Basic", ":pw1") << "pw1" << none << false;
        QTest::newRow("account password")
            << httpresponseBasic("Basic", "alice:account-secret") << QString() << none << true;
        QTest::newRow("account password, user in other case")
            << httpresponseBasic("Basic", "Alice:account-secret") << QString() << none << true;
        QTest::newRow("account, wrong password")
            << httpresponseBasic("Basic", "alice:pw1") << QString() << none << false;
        QTest::newRow("account, other user")
            << httpresponseBasic("Basic", "bob:account-secret") << QString() << none << false;
        // The password is arbitrary here, yet the user name still counts, as the row after this
        // one shows with "bob".
        QTest::newRow("wildcard from loopback") << httpresponseBasic("Basic", "ALICE:anything") << "*" << none << true;
        QTest::newRow("wildcard, other user") << httpresponseBasic("Basic", "bob:anything") << "*" << none << false;
        // Compare the last row, where the same address is accepted with a real password: the
        // address limits only the wildcard.
        QTest::newRow("wildcard from the network")
            << httpresponseBasic("Basic", "alice:anything") << "*" << "192.168.1.20" << false;
        // A loopback address is not yet this agent's user.
        QTest::newRow("wildcard from a loopback address of unknown owner")
            << httpresponseBasic("Basic", "alice:anything") << "*" << "127.0.0.1" << false;
        // The TCP connection is still the test's own over loopback. The forwarding header alone is
        // enough to take the local standing away, because the real client sits behind the proxy.
        QTest::newRow("wildcard through a proxy")
            << httpresponseBasic("Basic", "alice:anything") + "X-Forwarded-For: 203.0.113.5\r\n" << "*" << none
            << false;
        QTest::newRow("wildcard through a proxy saying Forwarded")
            << httpresponseBasic("Basic", "alice:anything") + "Forwarded: for=203.0.113.5\r\n" << "*" << none
            << false;
        // The character '!' is not in the base64 alphabet, so no user and password can be read
        // from this header.
        QTest::newRow("malformed base64 text") << QByteArray("Authorization: Basic !!!\r\n") << "pw1" << none << false;
        QTest::newRow("password from the network")
            << httpresponseBasic("Basic", "alice:pw1") << "pw1" << "192.168.1.20" << true;
    }

    void authorization()
    {
        QFETCH(QByteArray, header);
        QFETCH(QString, apiPassword);
        QFETCH(QString, remote);
        QFETCH(bool, valid);
        setSetting(CSetting::HTTP_API_PASSWORD, apiPassword);
        // Scoped to this function so that the made-up address lasts through the request and is
        // gone before the next row.
        QScopedPointer<CHttpFakeRemoteAddress> fake;
        if (!remote.isEmpty())
            fake.reset(new CHttpFakeRemoteAddress(m_Server, remote));
        // hasValidAuthorizationHeader() runs inside the server, where the request's headers and
        // peer address are known; only its verdict travels back, as "yes" or "no".
        const CRawHttpReply reply = ask(
            [](CHttpResponse *r) { return QByteArray(r->hasValidAuthorizationHeader() ? "yes" : "no"); }, header);
        QCOMPARE(reply.body, QByteArray(valid ? "yes" : "no"));
        setSetting(CSetting::HTTP_API_PASSWORD, QString());
    }

    // Only the plain connection of this process counts as local. The other rows each change one
    // thing, a header or the remote address, and that alone must turn the answer to false.
    void localRequest_data()
    {
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<bool>("local");

        // The test's own connection: this process's uid over loopback.
        QTest::newRow("own uid") << QString() << QByteArray() << true;
        QTest::newRow("own uid, X-Forwarded-For") << QString() << QByteArray("X-Forwarded-For: 10.0.0.9\r\n") << false;
        QTest::newRow("own uid, Forwarded") << QString() << QByteArray("Forwarded: for=10.0.0.9\r\n") << false;
        QTest::newRow("own uid, X-Real-IP") << QString() << QByteArray("X-Real-IP: 10.0.0.9\r\n") << false;
        // The host belongs to the origin that localRequest() puts on the allowed list. Being an
        // allowed origin does not make a request local.
        QTest::newRow("own uid, Host of an allowed origin")
            << QString() << QByteArray("Host: portal.example\r\n") << false;
        // An address alone says nothing about the user behind it.
        QTest::newRow("::1, owner unknown") << "::1" << QByteArray() << false;
        QTest::newRow("127.0.0.1, owner unknown") << "127.0.0.1" << QByteArray() << false;
        QTest::newRow("LAN") << "192.168.1.20" << QByteArray() << false;
        // An address that cannot be parsed has to end up as not local rather than as an error.
        QTest::newRow("garbage") << "not-an-address" << QByteArray() << false;
    }

    void localRequest()
    {
        QFETCH(QString, remote);
        QFETCH(QByteArray, headers);
        QFETCH(bool, local);
        // Set for every row, though only the Host row depends on it, so the other rows also show
        // that a filled list makes no difference to them.
        setSetting(CSetting::HTTP_API_ALLOWED_ORIGINS, QStringLiteral("https://portal.example"));
        QScopedPointer<CHttpFakeRemoteAddress> fake;
        if (!remote.isEmpty())
            fake.reset(new CHttpFakeRemoteAddress(m_Server, remote));
        const CRawHttpReply reply
            = ask([](CHttpResponse *r) { return QByteArray(r->isLocalRequest() ? "yes" : "no"); }, headers);
        // Put back before the compare, because a failing QCOMPARE leaves the function at once and
        // the list would stay set for later tests.
        setSetting(CSetting::HTTP_API_ALLOWED_ORIGINS, QString());
        QCOMPARE(reply.body, QByteArray(local ? "yes" : "no"));
    }

    void browserLanguages_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QStringList>("languages");

        // The test compares joined texts, and a list with a single null string joins to an empty
        // text.
        QTest::newRow("none") << QByteArray() << QStringList {QString()};
        // Quality values and the blanks after commas are dropped and the header's order is kept,
        // so this row joins to "de-DE|de|en".
        QTest::newRow("with qualities")
            << QByteArray("Accept-Language: de-DE,de;q=0.9, en;q=0.8\r\n") << QStringList {"de-DE", "de", "en"};
        QTest::newRow("und removed") << QByteArray("Accept-Language: und, fr\r\n") << QStringList {"fr"};
    }

    void browserLanguages()
    {
        QFETCH(QByteArray, header);
        QFETCH(QStringList, languages);
        const CRawHttpReply reply
            = ask([](CHttpResponse *r) { return r->getBrowserLanguages().join(QLatin1Char('|')).toUtf8(); }, header);
        QCOMPARE(QString::fromUtf8(reply.body), languages.join(QLatin1Char('|')));
    }

    // A yes needs both a device word (iPhone, iPad or iPod) and WebKit, in upper or lower case.
    // The last two rows each lack one of the two.
    void userAgent_data()
    {
        QTest::addColumn<QByteArray>("agent");
        QTest::addColumn<bool>("ios");

        QTest::newRow("iPhone Safari")
            << QByteArray("Mozilla/5.0 (iPhone; CPU iPhone OS 16_0) AppleWebKit/605.1.15") << true;
        QTest::newRow("ipad lower case") << QByteArray("ipad applewebkit") << true;
        QTest::newRow("iPod without WebKit") << QByteArray("iPod Opera") << false;
        QTest::newRow("desktop WebKit") << QByteArray("Mozilla/5.0 (X11; Linux) AppleWebKit/537.36") << false;
    }

    void userAgent()
    {
        QFETCH(QByteArray, agent);
        QFETCH(bool, ios);
        const CRawHttpReply reply = ask([](CHttpResponse *r) { return QByteArray(r->guessUserAgent() ? "yes" : "no"); },
                                        "User-Agent: " + agent + "\r\n");
        QCOMPARE(reply.body, QByteArray(ios ? "yes" : "no"));
    }

    // An empty contentEncoding means the body must arrive unchanged. Compression needs a body of
    // at least 860 bytes, a client that accepts gzip and the setting switched on; the rows from
    // 2000 bytes up vary only the last two.
    void compression_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QByteArray>("acceptEncoding");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QByteArray>("contentEncoding");

        QTest::newRow("99 bytes") << 99 << QByteArray("gzip") << true << QByteArray();
        QTest::newRow("500 bytes") << 500 << QByteArray("gzip") << true << QByteArray();
        // This row and the next pin the limit from both sides: 859 bytes go out as they are, 860
        // are compressed.
        QTest::newRow("859 bytes") << 859 << QByteArray("gzip") << true << QByteArray();
        QTest::newRow("860 bytes") << 860 << QByteArray("gzip") << true << QByteArray("gzip");
        // The answer names the coding, never the client's item.
        QTest::newRow("2000 bytes, second item with quality")
            << 2000 << QByteArray("deflate, gzip;q=0.5") << true << QByteArray("gzip");
        // A quality of zero means the client refuses the coding. The next row writes it as 0.000,
        // so the value has to be read as a number, not compared as text.
        QTest::newRow("2000 bytes, gzip refused") << 2000 << QByteArray("gzip;q=0") << true << QByteArray();
        QTest::newRow("2000 bytes, gzip refused as 0.000")
            << 2000 << QByteArray("deflate, gzip; q=0.000") << true << QByteArray();
        QTest::newRow("2000 bytes, upper case") << 2000 << QByteArray("GZIP") << true << QByteArray("gzip");
        // The coding name has to match as a whole; a search for "gzip" inside the header would
        // wrongly find it here.
        QTest::newRow("2000 bytes, gzip only as part of a name")
            << 2000 << QByteArray("notgzip") << true << QByteArray();
        QTest::newRow("2000 bytes, no gzip") << 2000 << QByteArray("deflate, br") << true << QByteArray();
        QTest::newRow("2000 bytes, switched off") << 2000 << QByteArray("gzip") << false << QByteArray();
    }

    void compression()
    {
        QFETCH(int, size);
        QFETCH(QByteArray, acceptEncoding);
        QFETCH(bool, enabled);
        QFETCH(QByteArray, contentEncoding);
        setSetting(CSetting::HTTP_API_COMPRESS_REPLIES, enabled ? QStringLiteral("true") : QStringLiteral("false"));
        QByteArray body;
        // Builds a repeatable body of lower-case letters: i = 1 gives 7, 'h', and i = 13 gives (91
        // + 1) % 26 = 14, 'o'. The pattern recurs after 338 bytes, so even the 860-byte body has
        // repeats that gzip can shorten.
        for (int i = 0; i < size; ++i)
            body.append(char('a' + (i * 7 + i / 13) % 26));
        const CRawHttpReply reply = ask([body](CHttpResponse *r) { return r->compressByteArray(body); },
                                        "Accept-Encoding: " + acceptEncoding + "\r\n");
        // Switched on again ahead of the checks, so a failing row cannot leave compression off for
        // later tests.
        setSetting(CSetting::HTTP_API_COMPRESS_REPLIES, QStringLiteral("true"));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.headers.value("content-encoding"), contentEncoding);
        if (contentEncoding.isEmpty()) {
            QCOMPARE(reply.body, body);
            return;
        }
        // Pins the gzip header byte for byte, so a change in how it is written fails here even if
        // the data still unpacks.
        QCOMPARE(reply.body.left(10), QByteArray::fromHex("1f8b080000000000000b"));
        QVERIFY(reply.body.size() < body.size());
        QCOMPARE(httpresponseGunzip(reply.body), body);
    }

    // Calls gzip() directly, without the size limit and the client's headers. The binary sample
    // begins with a zero byte, which would cut the data short if it were handled as a C string.
    void gzipOfEmptyAndBinary()
    {
        const QByteArray binary = QByteArray::fromHex("00ff10fe7f80") + QByteArray(5000, '\x01');
        QCOMPARE(httpresponseGunzip(CHttpResponse::gzip(binary)), binary);
        QCOMPARE(httpresponseGunzip(CHttpResponse::gzip(QByteArray())), QByteArray());
    }

    // Covers the rules of form decoding: plus becomes a blank, a percent sign with two hex digits
    // becomes that byte, anything else after a percent sign stays as written.
    void formDecoding_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("decoded");

        QTest::newRow("plus") << "a+b+c" << "a b c";
        QTest::newRow("%41") << "%41bc" << "Abc";
        QTest::newRow("lower-case hex") << "x%2fy" << "x/y";
        QTest::newRow("non-hex after %") << "%zzab" << "%zzab";
        QTest::newRow("line feed kept") << "%0Aab" << "\nab";
        QTest::newRow("tab and CR kept") << "%09%0Dx" << "\t\rx";
        // Tab, line feed and carriage return survive in the rows above; this control byte is
        // removed without a replacement.
        QTest::newRow("control byte dropped") << "%01ab" << "ab";
        // An escape takes three characters, so the end of the input is where a length check can go
        // wrong. "ab%41" still holds a full escape, "ab%4" does not and is kept as it is.
        QTest::newRow("%41 at the very end") << "ab%41" << "abA";
        QTest::newRow("single digit at the end") << "ab%4" << "ab%4";
        QTest::newRow("plus in the last two") << "ab+" << "ab ";
        // Two escapes form one character here, so the bytes have to be collected first and read as
        // UTF-8 afterwards, not turned into characters one by one.
        QTest::newRow("UTF-8 bytes") << "%C3%A4+x" << QString::fromUtf8("\xc3\xa4 x");
        QTest::newRow("empty") << "" << "";
    }

    void formDecoding()
    {
        QFETCH(QString, input);
        QFETCH(QString, decoded);
        QCOMPARE(decodeUtf8XWwwFormUrlencoded(input), decoded);
    }

    // Each expected entry is name, '=' and value joined again by the test. Comma and semicolon
    // both separate pairs, and a name without a value still shows up with a trailing '='.
    void cookieTokenizer_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("pairs");

        QTest::newRow("two with ;") << QByteArray("a=1; b=2") << QStringList {"a=1", "b=2"};
        QTest::newRow("comma separator") << QByteArray("a=1,b=2") << QStringList {"a=1", "b=2"};
        // Quotes are stripped and protect the semicolon inside them. The blank in front of the
        // name is dropped, the one before '=' stays part of the name: "a " and "x; y".
        QTest::newRow("quoted value with ;")
            << QByteArray(" a = \"x; y\" , b=2") << QStringList {"a =x; y", "b=2"};
        QTest::newRow("unterminated quote") << QByteArray("q=\"open") << QStringList {"q=open"};
        QTest::newRow("empty name") << QByteArray("=v; c=3") << QStringList {"=v", "c=3"};
        QTest::newRow("name without value") << QByteArray("flag;x=1") << QStringList {"flag=", "x=1"};
        QTest::newRow("name keeps trailing blanks") << QByteArray("last   ") << QStringList {"last   ="};
        QTest::newRow("value keeps inner blank") << QByteArray("k=a b;") << QStringList {"k=a b"};
    }

    void cookieTokenizer()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, pairs);
        QStringList found;
        int guard = 0;
        // Each call takes one pair off the front of the text. The guard ends the loop after 99
        // rounds, so a call that consumes nothing shows up as a failed compare instead of a hang.
        while (!text.isEmpty() && ++guard < 100) {
            const QPair<QByteArray, QByteArray> pair = parseCookieNameValue(text);
            found.append(QString::fromUtf8(pair.first + '=' + pair.second));
        }
        QCOMPARE(found, pairs);
    }

    void knownHeaders_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("value");

        // The position in this table is the numeric value of QNetworkRequest::KnownHeaders, and
        // the row passes it on as the kind. knownHeaders() repeats the table and has to keep the
        // same order.
        const char *names[] = {"Content-Type", "Content-Length", "Location", "Last-Modified", "Cookie",
                               "Set-Cookie", "Content-Disposition", "User-Agent", "Server",
                               "If-Modified-Since", "ETag", "If-Match", "If-None-Match"};
        for (int i = 0; i < 13; ++i) {
            // Content-Length has to be a true number, and 0 because the request has no body. The
            // others get a value that names their position, such as "v4" for Cookie.
            const QString value = i == 1 ? QStringLiteral("0") : QStringLiteral("v%1").arg(i);
            QTest::newRow(names[i]) << i << value;
        }
        QTest::newRow("outside the table") << 13 << QString();
    }

    void knownHeaders()
    {
        QFETCH(int, kind);
        QFETCH(QString, value);
        const char *names[] = {"Content-Type", "Content-Length", "Location", "Last-Modified", "Cookie",
                               "Set-Cookie", "Content-Disposition", "User-Agent", "Server",
                               "If-Modified-Since", "ETag", "If-Match", "If-None-Match"};
        QByteArray headers;
        // Every row sends all the headers together, so a wrong mapping returns another header's
        // value and is noticed: kind 2 must give "v2", not "v3".
        for (int i = 0; i < 13; ++i)
            headers += QByteArray(names[i]) + ": " + (i == 1 ? QByteArray("0") : "v" + QByteArray::number(i)) + "\r\n";
        // Has to exist before the request, since the assertion is logged while the probe runs.
        CLogCapture log;
        const CRawHttpReply reply = ask(
            [kind](CHttpResponse *r) {
                return r->getKnownHeader(QNetworkRequest::KnownHeaders(kind)).toUtf8();
            },
            headers);
        QCOMPARE(QString::fromUtf8(reply.body), value);
        // Only the kind outside the table may trip an assertion; a known kind that logs one fails
        // as well.
        QCOMPARE(log.assertConditions().contains(QStringLiteral("false")), kind == 13);
    }

    void headerHelpers_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("contentType");

        QTest::newRow("html") << "page.html" << QByteArray("text/html");
        // The MIME name for scripts differs between versions of the MIME database, so the expected
        // value is asked from the one in use.
        QTest::newRow("script") << "app.js"
                                << QMimeDatabase().mimeTypeForFile(QStringLiteral("app.js")).name().toUtf8();
        QTest::newRow("style sheet") << "style.css" << QByteArray("text/css");
        // The double suffix has to be matched as a whole; ".gz" alone would name a different type.
        QTest::newRow("tar.gz") << "webgui.tar.gz" << QByteArray("application/x-compressed-tar");
        QTest::newRow("unknown type") << "blob.zz9" << QByteArray("application/octet-stream");
    }

    void headerHelpers()
    {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, contentType);
        // Single-digit day, hour, minute and second check the zero padding in the Last-Modified
        // text further down.
        const QDateTime modified(QDate(2030, 1, 2), QTime(3, 4, 5), Qt::UTC);
        const CRawHttpReply reply = ask([fileName, modified](CHttpResponse *r) {
            r->setContentTypeByFileName(fileName);
            r->setETag("hello");
            r->setLastModified(modified);
            r->noCache();
            r->setSetCookieHeader(QStringLiteral("a=b; HttpOnly"));
            return QByteArray("x");
        });
        QCOMPARE(reply.headers.value("content-type"), contentType);
        // The tag is weak (W/) and holds the MD5 of "hello" in hex, so equal input gives an equal
        // tag.
        QCOMPARE(reply.headers.value("etag"), QByteArray("W/\"5d41402abc4b2a76b9719d911017c592\""));
        QCOMPARE(reply.headers.value("last-modified"), QByteArray("Wed, 02 Jan 2030 03:04:05 GMT"));
        QCOMPARE(reply.headers.value("cache-control"), QByteArray("no-cache, no-store, must-revalidate"));
        QCOMPARE(reply.headers.value("set-cookie"), QByteArray("a=b; HttpOnly"));
    }

    void generateReplyEndsWithTheBody()
    {
        // A guarded pointer, because the response belongs to the server and may be deleted while
        // the test still looks at it.
        QPointer<qhttp::server::QHttpResponse> response;
        m_Probes->setProbe([&response](CHttpResponse *r) {
            response = r->response();
            // Writes the complete reply itself, so the probe returns an empty array and nothing is
            // added to the body.
            r->generateReply(418, "short <b>text</b>");
            return QByteArray();
        });
        // A body that arrives in two pieces: the reply's bytes go out at
        // once, its end only after the last body byte.
        CRawHttpClient client;
        QVERIFY(client.connectTcp(port()));
        // Announces six body bytes but sends three, which leaves the request unfinished on
        // purpose.
        client.send("POST /probe HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 6\r\n\r\nabc");
        // The text is escaped: it may carry a request's path.
        const QByteArray expected = "<html><body>short &lt;b&gt;text&lt;/b&gt;</body></html>";
        QVERIFY(client.waitForReceived(expected.size()));
        QVERIFY(client.buffered().endsWith(expected));
        QVERIFY(response);
        QVERIFY(!response->isEnded());
        // The spy is connected before the rest of the body goes out, so the signal cannot be
        // missed.
        QSignalSpy done(response.data(), &qhttp::server::QHttpResponse::done);
        client.send("def");
        // The count is looked at first because wait() only notices a new emission and would time
        // out if the signal had already come.
        QVERIFY(done.count() > 0 || done.wait(CRawHttpClient::kWaitMs));
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.status, 418);
        QCOMPARE(reply.headers.value("content-type"), QByteArray("text/html; charset=utf-8"));
        QCOMPARE(reply.body, expected);
    }

    void allowOrigin_data()
    {
        QTest::addColumn<QByteArray>("origin");
        QTest::addColumn<QString>("allowed");
        QTest::addColumn<bool>("echoed");

        // PORT is a placeholder: the port is known only once the server runs, so allowOrigin()
        // fills it in. The agent's own origin is accepted even with an empty list.
        QTest::newRow("own origin") << QByteArray("http://127.0.0.1:PORT") << QString() << true;
        QTest::newRow("foreign origin") << QByteArray("http://evil.example") << QString() << false;
        // The list is split at commas, and neither the blank after the comma nor the slash at the
        // end of the entry may prevent the match.
        QTest::newRow("listed origin")
            << QByteArray("https://sync.example.org") << "https://other.example, https://sync.example.org/" << true;
        QTest::newRow("no origin") << QByteArray() << QString() << false;
    }

    void allowOrigin()
    {
        QFETCH(QByteArray, origin);
        QFETCH(QString, allowed);
        QFETCH(bool, echoed);
        origin.replace("PORT", QByteArray::number(port()));
        setSetting(CSetting::HTTP_API_ALLOWED_ORIGINS, allowed);
        const CRawHttpReply reply = ask(
            [](CHttpResponse *r) {
                r->setAllowOrigin();
                return QByteArray("x");
            },
            origin.isEmpty() ? QByteArray() : "Origin: " + origin + "\r\n");
        setSetting(CSetting::HTTP_API_ALLOWED_ORIGINS, QString());
        // The accepted origin is returned literally instead of "*", which browsers do not accept
        // together with credentials. When it is refused, both headers are absent and value()
        // yields an empty array.
        QCOMPARE(reply.headers.value("access-control-allow-origin"), echoed ? origin : QByteArray());
        QCOMPARE(reply.headers.value("access-control-allow-credentials"),
                 echoed ? QByteArray("true") : QByteArray());
    }
};

// The class with Q_OBJECT lives in a source file, so moc's output has to be included after its
// definition.
KM_TEST_MAIN(TestHttpResponse)
#include "tst_httpresponse.moc"
