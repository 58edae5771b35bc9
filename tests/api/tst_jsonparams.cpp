/*
 * Drives JSON API functions through a real HTTP connection to check how they read parameters,
 * resolve files and spaces, and report errors. A test passes a probe lambda to call(), which
 * registers it as an API function, sends one request to it, unregisters it and returns the parsed
 * JSON reply. Probes turn what they see into text, lists or booleans, because only JSON travels
 * back to the comparison. The HTTP server is started once for the whole run, while the database,
 * the space and its file are rebuilt around each data row.
 */
#include <functional>
#include <memory>

#include <QNetworkProxy>
#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "api/HttpApi.h"
#include "api/JsonApi.h"
#include "core/Space.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiHttpTestUtil.h"
#include "support/DBFixture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TestMain.h"
#include "transfer/NetworkSettings.h"

namespace {

using JsonparamsProbe = std::function<Cont<QVariant>(CJsonApi *)>;

// How a request carries its parameters.
enum JsonparamsSource {
    JsonparamsQuery, // GET with the text as URL query
    JsonparamsForm, // POST with the text as form body
    JsonparamsJson, // POST with the text as JSON body
};

// The "=" prefix keeps an empty value apart from an absent one: "s=" in a query gives "=", while a
// query without s gives "unset".
QString jsonparamsOptional(const COptional<QString> &value)
{
    return value ? QStringLiteral("=") + *value : QStringLiteral("unset");
}

const unsigned int kJsonparamsMissing = 999999;

} // namespace

// Qt Test runs the private slots in order of declaration and feeds a test from the slot of the
// same name ending in _data. init() and cleanup() surround each row, so rows share no space or
// file.
class TestJsonParams : public QObject
{
    Q_OBJECT

private:
    // Has to outlive the tests, since the agent is prepared with this path; the directory is
    // deleted along with the test object.
    QTemporaryDir m_Home;
    // Declared ahead of the two members built from it, so it is destroyed after them even when
    // cleanup() did not run.
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;

    // The server is configured with port 0, so the system picks the real port and it can only be
    // asked for once listen() has succeeded.
    quint16 port() const { return CHttpApi::instance()->serverPort(); }

    // Runs the probe as a JSON function of a request with `text` as its
    // parameters; the reply's JSON value and HTTP status.
    QVariant call(JsonparamsSource source, const QByteArray &text, const JsonparamsProbe &probe,
        int *status = nullptr, const QByteArray &urlQuery = QByteArray())
    {
        // Registered for this one request only. Probes may capture locals of the test by
        // reference, as in failureTable(), so the registration must not outlast this call.
        CJsonApi::setFunctionForTesting(QStringLiteral("probeParams"), CJsonApi::FA_None, probe);
        CRawHttpReply reply;
        bool done = false;
        if (source == JsonparamsQuery) {
            // The text goes into the URL unchanged, so rows must already be percent-encoded. It
            // also lets a row send a bare "b" without "=".
            done = ApiHttpTestUtil::get(port(), "/api/probeParams?" + text, &reply);
        } else {
            // Form and JSON requests differ only in this header and the body text.
            const QByteArray type = source == JsonparamsJson ? "application/json"
                                                             : "application/x-www-form-urlencoded";
            QByteArray target = "/api/probeParams";
            // Used for POST only, to show whether a URL query next to a body is read. For
            // JsonparamsQuery the argument has no effect.
            if (!urlQuery.isEmpty())
                target += '?' + urlQuery;
            done = ApiHttpTestUtil::request(
                port(), "POST", target, "Content-Type: " + type + "\r\n", &reply, text);
        }
        // Done before the outcome is looked at, so a failed request does not leave the probe
        // registered for the next test.
        CJsonApi::removeFunctionForTesting(QStringLiteral("probeParams"));
        // QVERIFY cannot be used here, as it returns without a value and this method has a result.
        // The warning tells a lost reply from a wrong one when the caller's comparison fails.
        if (!done)
            qWarning("no reply");
        if (status)
            *status = reply.status;
        bool ok = false;
        return QtJson::parse(reply.body, ok);
    }

    // The error of a reply: "code message".
    static QString errorOf(const QVariant &reply)
    {
        // A reply that is not a map becomes an empty one and yields "0 " with no message, which
        // matches no expected error.
        const QVariantMap map = reply.toMap();
        return QStringLiteral("%1 %2")
            .arg(map.value(QStringLiteral("error")).toInt())
            .arg(map.value(QStringLiteral("error_message")).toString());
    }

private slots:
    // Runs once; if a check fails here, Qt Test runs none of the tests. The order matters: the
    // agent's home comes first, then port 0 is allowed and set, and only then does the server
    // start listening.
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        ApiHttpTestUtil::prepareAgent(m_Home.path());
        CHttpApi::setAllowPortZeroForTesting(true);
        // Binding to the loopback address with a port chosen by the system keeps the run from
        // colliding with another server on the machine.
        QVERIFY(CKernel::sSettings()->setSetting(
            CSetting::HTTP_API_PORT, QStringLiteral("127.0.0.1:0")));
        QVERIFY(CHttpApi::instance()->listen(false));
    }

    // Runs before each data row, not just before each test function. A failed check here makes Qt
    // Test skip the row's test body.
    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Params");
        m_Space = m_Fixture->addSpace(options);
        QVERIFY(m_Space);
        m_Tree.reset(new CSpaceTreeBuilder(m_Fixture->db(), m_Space->getSpaceID()));
        CSpaceTreeOptions notOnDisk;
        // The tests use only the name and the IDs of this entry, never its content.
        notOnDisk.inFS = false;
        QVERIFY(m_Tree->file(QStringLiteral("/docs/a.txt"), "alpha", notOnDisk) != 0);
    }

    // Runs after each row, including failed ones.
    void cleanup()
    {
        // The network settings are a singleton, so a proxy request raised by regResults() would
        // leak into the next row. The plain "-2000" row follows "-30 with a waiting proxy" and
        // would then see error 52 instead of 51.
        CNetworkSettings::instance()->resetAuthentication();
        // Released in the reverse order of init(): the tree builder was given the fixture's
        // database, so the fixture goes last.
        m_Tree.reset();
        m_Space.clear();
        m_Fixture.reset();
    }

    // The rows fix three outcomes: "no", "false" and 0 read as false in whatever case they are
    // written here, other plain values as true, and an absent name as unset.
    void boolParameter_data()
    {
        QTest::addColumn<int>("source");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("value");
        // The source is cast because Qt Test checks each value against the column's type, here
        // int. Plain literals are stored as QString, which is why the text column needs an
        // explicit QByteArray.
        QTest::newRow("query No") << int(JsonparamsQuery) << QByteArray("b=No") << "false";
        QTest::newRow("query FALSE") << int(JsonparamsQuery) << QByteArray("b=FALSE") << "false";
        QTest::newRow("query 0") << int(JsonparamsQuery) << QByteArray("b=0") << "false";
        // Naming the parameter is enough to switch it on; an empty value does not mean false.
        QTest::newRow("query empty value") << int(JsonparamsQuery) << QByteArray("b=") << "true";
        QTest::newRow("query without =") << int(JsonparamsQuery) << QByteArray("b") << "true";
        QTest::newRow("query yes") << int(JsonparamsQuery) << QByteArray("b=yes") << "true";
        // Sends another parameter with a false value, so the row shows that the lookup goes by
        // name.
        QTest::newRow("query absent") << int(JsonparamsQuery) << QByteArray("c=0") << "unset";
        QTest::newRow("form no") << int(JsonparamsForm) << QByteArray("b=no") << "false";
        QTest::newRow("form 1") << int(JsonparamsForm) << QByteArray("b=1") << "true";
        QTest::newRow("JSON false")
            << int(JsonparamsJson) << QByteArray("{\"b\": false}") << "false";
        QTest::newRow("JSON true") << int(JsonparamsJson) << QByteArray("{\"b\": true}") << "true";
        QTest::newRow("JSON 0") << int(JsonparamsJson) << QByteArray("{\"b\": 0}") << "false";
        QTest::newRow("JSON absent")
            << int(JsonparamsJson) << QByteArray("{\"c\": true}") << "unset";
        // The name is present but a list has no boolean reading, so the result is the same as for
        // an absent parameter.
        QTest::newRow("JSON list value")
            << int(JsonparamsJson) << QByteArray("{\"b\": [1]}") << "unset";
    }
    void boolParameter()
    {
        QFETCH(int, source);
        QFETCH(QByteArray, text);
        QFETCH(QString, value);
        const QVariant reply = call(JsonparamsSource(source), text, [](CJsonApi *api) {
            // The optional has three states, and the reply spells each one out; returning a bare
            // bool would merge false with absent.
            const COptional<bool> b = api->getParameter<bool>(QStringLiteral("b"));
            return pure(QVariant(b ? (*b ? QStringLiteral("true") : QStringLiteral("false"))
                                   : QStringLiteral("unset")));
        });
        QCOMPARE(reply.toString(), value);
    }

    void stringParameter_data()
    {
        QTest::addColumn<int>("source");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("urlQuery");
        QTest::addColumn<QString>("value");
        QTest::newRow("JSON number")
            << int(JsonparamsJson) << QByteArray("{\"s\": 5}") << QByteArray() << "=5";
        // In JSON a plus sign is an ordinary character, unlike in the form and query rows below,
        // where it turns into a space.
        QTest::newRow("JSON text")
            << int(JsonparamsJson) << QByteArray("{\"s\": \"a+b\"}") << QByteArray() << "=a+b";
        // The body holds only t and the URL holds s, so "unset" proves that a request with a body
        // does not fall back to its URL.
        QTest::newRow("JSON body, URL query never read")
            << int(JsonparamsJson) << QByteArray("{\"t\": 1}") << QByteArray("s=x") << "unset";
        QTest::newRow("form body, URL query never read")
            << int(JsonparamsForm) << QByteArray("t=1") << QByteArray("s=x") << "unset";
        // Both decodings at once: "+" becomes a space and the two bytes %C3%A9 form one UTF-8
        // character, so "a+b%C3%A9" arrives as four characters.
        QTest::newRow("form plus and escapes") << int(JsonparamsForm) << QByteArray("s=a+b%C3%A9")
                                               << QByteArray() << QStringLiteral("=a b\u00e9");
        QTest::newRow("query plus and escapes") << int(JsonparamsQuery) << QByteArray("s=a+b%C3%A9")
                                                << QByteArray() << QStringLiteral("=a b\u00e9");
        QTest::newRow("query slashes")
            << int(JsonparamsQuery) << QByteArray("s=%2Fx%2Fy") << QByteArray() << "=/x/y";
        QTest::newRow("query empty")
            << int(JsonparamsQuery) << QByteArray("s=") << QByteArray() << "=";
        QTest::newRow("query absent")
            << int(JsonparamsQuery) << QByteArray("t=1") << QByteArray() << "unset";
    }
    void stringParameter()
    {
        QFETCH(int, source);
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, urlQuery);
        QFETCH(QString, value);
        // The parameter name differs from the one in the URL-only rows' bodies, so an empty result
        // can only come from the lookup, and the null pointer skips the status, which these rows
        // do not check.
        const QVariant reply = call(
            JsonparamsSource(source), text,
            [](CJsonApi *api) {
                return pure(
                    QVariant(jsonparamsOptional(api->getParameter<QString>(QStringLiteral("s")))));
            },
            nullptr, urlQuery);
        QCOMPARE(reply.toString(), value);
    }

    // Set whenever QVariant converts the value, 0 when the conversion fails
    // (letters, a number beyond the type); api.typedparams has the full table.
    void numericParameter_data()
    {
        QTest::addColumn<int>("source");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("asUnsigned");
        QTest::addColumn<QString>("asInt");
        QTest::newRow("JSON whole number") << int(JsonparamsJson) << QByteArray("{\"n\": 5}") << "=5" << "=5";
        // The conversion rounds and does not truncate, so 5.5 gives 6 for both types.
        QTest::newRow("JSON fraction") << int(JsonparamsJson) << QByteArray("{\"n\": 5.5}") << "=6" << "=6";
        // A negative number does not fit the unsigned type and gives 0 there, while the signed
        // read keeps -1.
        QTest::newRow("JSON negative") << int(JsonparamsJson) << QByteArray("{\"n\": -1}") << "=0" << "=-1";
        QTest::newRow("JSON text") << int(JsonparamsJson) << QByteArray("{\"n\": \"7\"}") << "=7" << "=7";
        QTest::newRow("JSON true") << int(JsonparamsJson) << QByteArray("{\"n\": true}") << "=1" << "=1";
        // An object cannot be converted at all, so the result is unset; a value of a convertible
        // kind that fails, such as "abc", gives 0.
        QTest::newRow("JSON object") << int(JsonparamsJson) << QByteArray("{\"n\": {}}") << "unset" << "unset";
        QTest::newRow("JSON absent") << int(JsonparamsJson) << QByteArray("{\"m\": 1}") << "unset" << "unset";
        QTest::newRow("JSON too big") << int(JsonparamsJson) << QByteArray("{\"n\": 1e300}") << "=0" << "=0";
        QTest::newRow("query number") << int(JsonparamsQuery) << QByteArray("n=12") << "=12" << "=12";
        QTest::newRow("query words") << int(JsonparamsQuery) << QByteArray("n=abc") << "=0" << "=0";
        QTest::newRow("query negative") << int(JsonparamsQuery) << QByteArray("n=-3") << "=0" << "=-3";
        // 4294967295 is the largest 32-bit unsigned value. It lies above the signed limit of
        // 2147483647, so only the int read drops to 0; one more, in the next row, fails for both.
        QTest::newRow("query top of unsigned")
            << int(JsonparamsQuery) << QByteArray("n=4294967295") << "=4294967295" << "=0";
        QTest::newRow("query above unsigned") << int(JsonparamsQuery) << QByteArray("n=4294967296") << "=0" << "=0";
        QTest::newRow("query not a number") << int(JsonparamsQuery) << QByteArray("n=nan") << "=0" << "=0";
        // The escapes %34 and %32 are the digits 4 and 2, so decoding has to happen before the
        // number conversion.
        QTest::newRow("form number") << int(JsonparamsForm) << QByteArray("n=%34%32") << "=42" << "=42";
    }
    void numericParameter()
    {
        QFETCH(int, source);
        QFETCH(QByteArray, text);
        QFETCH(QString, asUnsigned);
        QFETCH(QString, asInt);
        const QVariant reply = call(JsonparamsSource(source), text, [](CJsonApi *api) {
            // Reads the same parameter once per type within one request, so both results come from
            // identical input.
            const COptional<unsigned int> u = api->getParameter<unsigned int>(QStringLiteral("n"));
            const COptional<int> i = api->getParameter<int>(QStringLiteral("n"));
            QVariantList values;
            values << jsonparamsOptional(
                u ? COptional<QString>(QString::number(*u)) : COptional<QString>())
                   << jsonparamsOptional(
                          i ? COptional<QString>(QString::number(*i)) : COptional<QString>());
            return pure(QVariant(values));
        });
        // value() returns an invalid variant for a missing index, so a reply that is not a list
        // fails the comparison instead of reading past the end.
        QCOMPARE(reply.toList().value(0).toString(), asUnsigned);
        QCOMPARE(reply.toList().value(1).toString(), asInt);
    }

    void dateTimeParameter_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("value");
        QTest::newRow("with milliseconds")
            << QByteArray("d=2026-03-01T10:00:00.123Z") << "=2026-03-01T10:00:00.123Z";
        // The reply is always printed with milliseconds, hence the added ".000".
        QTest::newRow("without") << QByteArray("d=2026-03-01T10:00:00Z")
                                 << "=2026-03-01T10:00:00.000Z";
        // Text that is no date is reported as present but invalid. Callers therefore need
        // isValid() as well as the check for unset.
        QTest::newRow("not a date") << QByteArray("d=tomorrow") << "=invalid";
        QTest::newRow("absent") << QByteArray("e=1") << "unset";
    }
    void dateTimeParameter()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, value);
        const QVariant reply = call(JsonparamsQuery, text, [](CJsonApi *api) {
            const COptional<QDateTime> d = api->getDateTimeParameter(QStringLiteral("d"));
            if (!d)
                return pure(QVariant(QStringLiteral("unset")));
            // Converted to UTC before printing, so the expected text does not depend on the time
            // zone of the machine.
            return pure(
                QVariant(d->isValid() ? QStringLiteral("=") + d->toUTC().toString(Qt::ISODateWithMs)
                                      : QStringLiteral("=invalid")));
        });
        QCOMPARE(reply.toString(), value);
    }

    // SPACE stands for the ID of the test's space. Qt Test calls this slot before init() has
    // created the space, so the number can only be filled in by fileKey() itself.
    void fileKey_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("result");
        QTest::newRow("spaceId 0")
            << QByteArray("spaceId=0&filePath=/docs") << "43 Invalid file key";
        QTest::newRow("no spaceId") << QByteArray("filePath=/docs") << "43 Invalid file key";
        // The largest 32-bit value is refused as a malformed key just like 0, whereas 77 below
        // passes as a key and fails later because no such space is active.
        QTest::newRow("spaceId all bits")
            << QByteArray("spaceId=4294967295&filePath=/docs") << "43 Invalid file key";
        QTest::newRow("empty filePath")
            << QByteArray("spaceId=SPACE&filePath=") << "43 Invalid file key";
        QTest::newRow("Space not active")
            << QByteArray("spaceId=77&filePath=/docs") << "40 Invalid Parameter: 'spaceId' = 77";
        QTest::newRow("a valid key") << QByteArray("spaceId=SPACE&filePath=/docs/a.txt&trashed=0")
                                     << "key SPACE /docs/a.txt live";
        // "%2Fdocs%2Fb+c" decodes to "/docs/b c". The tree has no such file, which shows that
        // building a key does not require the file to exist.
        QTest::newRow("a trashed key")
            << QByteArray("spaceId=SPACE&filePath=%2Fdocs%2Fb+c&trashed=1")
            << "key SPACE /docs/b c trashed";
    }
    void fileKey()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, result);
        const QByteArray space = QByteArray::number(m_Space->getSpaceID());
        // QFETCH made local copies, so filling in the ID does not alter the table.
        text.replace("SPACE", space);
        result.replace(QStringLiteral("SPACE"), QString::fromLatin1(space));
        const QVariant reply = call(JsonparamsQuery, text, [](CJsonApi *api) {
            return pure(api->withFileKey(
                [api](CSpacePathKey key) {
                    // The step repeats the check on the key it was handed; a disagreement returns
                    // a text that matches no row.
                    if (!api->checkFileKey(key))
                        return QVariant(QStringLiteral("checkFileKey refused a key the step got"));
                    return QVariant(QStringLiteral("key %1 %2 %3")
                                        .arg(key.getSpaceID())
                                        .arg(key.getPath().absolutePathAndName())
                                        .arg(key.isTrashed() ? QStringLiteral("trashed")
                                                             : QStringLiteral("live")));
                },
                false));
        });
        // An error arrives as a JSON object and the step's result as a string, so the type of the
        // reply selects the comparison.
        if (reply.type() == QVariant::Map)
            QCOMPARE(errorOf(reply), result);
        else
            QCOMPARE(reply.toString(), result);
    }

    // Every failure of a lookup, row by row: code, message and status.
    void failureTable_data()
    {
        // The lookup column picks the branch in failureTable(); a name not listed there ends up in
        // getVersionByVersionId().
        QTest::addColumn<QString>("lookup");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("status");
        QTest::newRow("checkFileKey, no Space")
            << "withFileKey" << QByteArray("spaceId=0&filePath=/a") << "43 Invalid file key" << 404;
        QTest::newRow("checkFileKey, not active")
            << "withFileKey" << QByteArray("spaceId=77&filePath=/a")
            << "40 Invalid Parameter: 'spaceId' = 77" << 404;
        QTest::newRow("withFileKeyCont, no path")
            << "withFileKeyCont" << QByteArray("spaceId=SPACE") << "43 Invalid file key" << 404;
        // The same request as the row for withFileKey gives code 40 and status 404 in both forms,
        // but the continuation form words the message differently and leaves out the ID.
        QTest::newRow("withFileKeyCont, not active")
            << "withFileKeyCont" << QByteArray("spaceId=77&filePath=/a") << "40 Unknown Space"
            << 404;
        QTest::newRow("getFileByFileKeyCont, no Space")
            << "getFileByFileKeyCont" << QByteArray("filePath=/a") << "43 Invalid file key" << 404;
        QTest::newRow("getFileByFileKeyCont, not active")
            << "getFileByFileKeyCont" << QByteArray("spaceId=77&filePath=/a") << "40 Unknown Space"
            << 404;
        QTest::newRow("getFileByFileKeyCont, no file")
            << "getFileByFileKeyCont" << QByteArray("spaceId=SPACE&filePath=/docs/none.txt")
            << "43 File not found" << 404;
        // Here ID 0 counts as a missing parameter with status 400. The continuation form below
        // reports the same ID as an unknown space with 404.
        QTest::newRow("getSpaceNoLockByID, id 0")
            << "getSpaceNoLockByID" << QByteArray("id=0") << "20 Missing Parameter: 'id'" << 400;
        QTest::newRow("getSpaceNoLockByID, no Space")
            << "getSpaceNoLockByID" << QByteArray("id=77") << "40 Unknown Space: 77" << 404;
        QTest::newRow("getSpaceNoLockByIDCont, no Space")
            << "getSpaceNoLockByIDCont" << QByteArray("id=77") << "40 Unknown Space: 77" << 404;
        QTest::newRow("getSpaceNoLockByIDCont, id 0")
            << "getSpaceNoLockByIDCont" << QByteArray("id=0") << "40 Unknown Space" << 404;
        QTest::newRow("getFileByID, no file")
            << "getFileByID" << QByteArray("id=999999") << "43 File not found" << 404;
        QTest::newRow("getFileByIDCont, no file")
            << "getFileByIDCont" << QByteArray("id=999999") << "43 File not found" << 404;
        QTest::newRow("getFileByIDCont, no id")
            << "getFileByIDCont" << QByteArray() << "43 File not found" << 404;
        QTest::newRow("getVersionByVersionId, absent")
            << "getVersionByVersionId" << QByteArray() << "20 versionId missing" << 400;
        // 0 is treated as if versionId were absent. An unknown version also gives 400, unlike an
        // unknown file or space, which gives 404.
        QTest::newRow("getVersionByVersionId, 0")
            << "getVersionByVersionId" << QByteArray("versionId=0") << "20 versionId missing"
            << 400;
        QTest::newRow("getVersionByVersionId, unknown")
            << "getVersionByVersionId" << QByteArray("versionId=999999")
            << "20 Unknown versionId=999999" << 400;
    }
    void failureTable()
    {
        QFETCH(QString, lookup);
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        QFETCH(int, status);
        text.replace("SPACE", QByteArray::number(m_Space->getSpaceID()));
        // Set by whichever follow-up step runs. The probe may hold a reference to it because
        // call() unregisters the probe before returning.
        bool stepRan = false;
        int replyStatus = 0;
        const QVariant reply = call(
            JsonparamsQuery, text,
            [lookup, &stepRan](CJsonApi *api) -> Cont<QVariant> {
                // Absent and 0 become the same here; the getFileByIDCont branch reads the
                // parameter again to keep them apart.
                const unsigned int id
                    = api->getParameter<unsigned int>(QStringLiteral("id")).valueOr(0);
                // The parameter is generic because the continuation lookups pass on different
                // types: a key, a file, a space or a version.
                const auto ran = [&stepRan](auto) {
                    stepRan = true;
                    return pure(QVariant(true));
                };
                // The plain lookups return their value directly and are wrapped with pure(), while
                // the Cont lookups are chained to the step with >>=.
                if (lookup == QLatin1String("withFileKey"))
                    return pure(api->withFileKey(
                        [&stepRan](CSpacePathKey) {
                            stepRan = true;
                            return QVariant(true);
                        },
                        false));
                if (lookup == QLatin1String("withFileKeyCont"))
                    return api->withFileKeyCont() >>= ran;
                if (lookup == QLatin1String("getFileByFileKeyCont"))
                    return api->getFileByFileKeyCont(api->getFileKeyParameter(false)) >>= ran;
                if (lookup == QLatin1String("getSpaceNoLockByID"))
                    return pure(
                        api->getSpaceNoLockByID(id, [&stepRan](const QSharedPointer<CSpace> &) {
                            stepRan = true;
                            return QVariant(true);
                        }));
                if (lookup == QLatin1String("getSpaceNoLockByIDCont"))
                    return api->getSpaceNoLockByIDCont(id) >>= ran;
                if (lookup == QLatin1String("getFileByID"))
                    return pure(api->getFileByID(id, [&stepRan](const CDBFile &) {
                        stepRan = true;
                        return QVariant(true);
                    }));
                if (lookup == QLatin1String("getFileByIDCont")) {
                    const COptional<unsigned int> given
                        = api->getParameter<unsigned int>(QStringLiteral("id"));
                    return api->getFileByIDCont(given) >>= ran;
                }
                return api->getVersionByVersionId() >>= ran;
            },
            &replyStatus);
        // A failed lookup must stop the chain; a correct error message alone would not show that
        // the step was skipped.
        QVERIFY(!stepRan);
        QCOMPARE(errorOf(reply), error);
        // The status is sent twice, in the JSON body and in the HTTP response, and both have to
        // agree.
        QCOMPARE(reply.toMap().value(QStringLiteral("status_code")).toInt(), status);
        QCOMPARE(replyStatus, status);
    }

    // The lookups hand what they found to the next step.
    void lookupsFind()
    {
        const unsigned int fileID = m_Tree->fileID(QStringLiteral("/docs/a.txt"));
        const unsigned int versionID = m_Tree->versionID(QStringLiteral("/docs/a.txt"));
        const unsigned int spaceID = m_Space->getSpaceID();
        // The space ID is sent under two names: "space" is read by the probe for the lookup by ID,
        // and "spaceId" forms the file key together with filePath.
        const QByteArray query = "id=" + QByteArray::number(fileID) + "&versionId="
            + QByteArray::number(versionID) + "&space=" + QByteArray::number(spaceID)
            + "&spaceId=" + QByteArray::number(spaceID) + "&filePath=/docs/a.txt";
        const QVariant reply = call(JsonparamsQuery, query, [](CJsonApi *api) -> Cont<QVariant> {
            const unsigned int id
                = api->getParameter<unsigned int>(QStringLiteral("id")).valueOr(0);
            const unsigned int space
                = api->getParameter<unsigned int>(QStringLiteral("space")).valueOr(0);
            QVariantList found;
            // The plain lookups finish at once and fill the first two entries; the chained ones
            // below add the remaining four.
            found << api->getFileByID(
                id, [](const CDBFile &file) { return QVariant(file.getName()); });
            found << api->getSpaceNoLockByID(
                space, [](const QSharedPointer<CSpace> &s) { return QVariant(s->getSpaceName()); });
            // Each step captures by value, since it may run after the lambda that created it has
            // returned. The nesting lets the innermost step see the file, the space and the
            // version together.
            return api->getFileByIDCont(COptional<unsigned int>(id)) >>= [api, found](
                                                                             CDBFile file) {
                return api->getSpaceNoLockByIDCont(file.getSpaceID()) >>=
                    [api, found, file](QSharedPointer<CSpace> s) {
                        return api->getVersionByVersionId() >>= [api, found, file, s](
                                                                    CDBVersion version) {
                            return api->getFileByFileKeyCont(api->getFileKeyParameter(false)) >>=
                                [found, file, s, version](CDBFile byKey) {
                                    QStringList all;
                                    for (const QVariant &value : found)
                                        all << value.toString();
                                    all << QString::number(file.getID()) << s->getSpaceName()
                                        << QString::number(version.getID())
                                        << QString::number(byKey.getID());
                                    return pure(QVariant(all));
                                };
                        };
                    };
            };
        });
        // The order follows the probe: file name and space name from the plain lookups, then file
        // ID, space name, version ID and the file ID found by key.
        QCOMPARE(reply.toStringList(),
            QStringList({QStringLiteral("a.txt"), QStringLiteral("Params"), QString::number(fileID),
                QStringLiteral("Params"), QString::number(versionID), QString::number(fileID)}));
    }

    // A waiting proxy changes only the -2000 result, from 51 with status 400 to 52 with status
    // 500. Code -30 gives 54 in either case, although 51 was passed in, and -3 keeps the given
    // error.
    void regResults_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("proxyWaiting");
        QTest::addColumn<int>("given");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("status");
        QTest::newRow("0") << 0 << false << 51 << 0 << 200;
        QTest::newRow("-30") << -30 << false << 51 << 54 << 500;
        QTest::newRow("-30 with a waiting proxy") << -30 << true << 51 << 54 << 500;
        QTest::newRow("-2000") << -2000 << false << 51 << 51 << 400;
        QTest::newRow("-2000 with a waiting proxy") << -2000 << true << 51 << 52 << 500;
        QTest::newRow("another code") << -3 << false << 1 << 1 << 500;
    }
    void regResults()
    {
        QFETCH(int, code);
        QFETCH(bool, proxyWaiting);
        QFETCH(int, given);
        QFETCH(int, error);
        QFETCH(int, status);
        // Has to happen before the request, because the conversion depends on this shared state;
        // cleanup() takes it back.
        if (proxyWaiting)
            CNetworkSettings::instance()->onProxyAuthenticationRequired(
                QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("proxy.example"), 3128),
                QStringLiteral("corp"));
        int replyStatus = 0;
        const QVariant reply = call(
            JsonparamsQuery, QByteArray(),
            [code, given](CJsonApi *api) {
                return pure(QVariant(api->regResultToVariant(
                    CRegResult::Code(code), CPhrase(), CApiResponse::ApiError(given))));
            },
            &replyStatus);
        const QVariantMap map = reply.toMap();
        QCOMPARE(replyStatus, status);
        // Success is exactly {"result": true}, without error or status fields, so the checks below
        // do not apply.
        if (code == 0) {
            QCOMPARE(map, QVariantMap({{QStringLiteral("result"), true}}));
            return;
        }
        QCOMPARE(map.value(QStringLiteral("error")).toInt(), error);
        QCOMPARE(map.value(QStringLiteral("status_code")).toInt(), status);
        // An empty phrase is filled with the server result's own text.
        const QString expected = CRegServer::translateServerStatus(CRegResult::Code(code),
            CRegServer::instance()->getRegUserName(), CRegServer::PT_Password)
                                     .toString();
        // Without this check, an empty expected text would also match a reply that has no message.
        QVERIFY(!expected.isEmpty());
        QCOMPARE(map.value(QStringLiteral("error_message")).toString(), expected);
        // The proxy host belongs to error 52 alone and must be missing from the other errors.
        QCOMPARE(map.contains(QStringLiteral("proxyHost")), error == 52);
        if (error == 52)
            QCOMPARE(
                map.value(QStringLiteral("proxyHost")).toString(), QStringLiteral("proxy.example"));
    }

    // The counterpart to regResults(), which passes an empty phrase: a phrase given by the caller
    // wins over the server result's text, and the given error is kept as 51.
    void regResultKeepsAGivenPhrase()
    {
        const CPhrase phrase(144, QStringLiteral("x"));
        const QVariant reply = call(JsonparamsQuery, QByteArray(), [phrase](CJsonApi *api) {
            return pure(QVariant(api->regResultToVariant(
                CRegResult::Code(-3), phrase, CApiResponse::AE_InvalidLogin)));
        });
        QCOMPARE(
            reply.toMap().value(QStringLiteral("error_message")).toString(), phrase.toString());
        QCOMPARE(reply.toMap().value(QStringLiteral("error")).toInt(), 51);
    }
};

// The class with Q_OBJECT is defined in a source file, so its generated meta-object code has to be
// included below, after the class definition.
KM_TEST_MAIN(TestJsonParams)
#include "tst_jsonparams.moc"
