#include <functional>
#include <limits>
#include <memory>

#include <QTemporaryDir>
#include <QtTest>

#include "api/JsonApi.h"
#include "support/ApiTestClient.h"
#include "support/TestMain.h"

namespace {

// How a row's request carries its parameters.
enum TypedparamsSource {
    TypedparamsJson, // POST, the text as JSON body
    TypedparamsForm, // POST, the text as form body
    TypedparamsQuery, // GET, the text as URL query
};

const QString kTypedparamsProbe = QStringLiteral("probeTypedParams");

QString typedparamsNumber(bool set, const QString &value)
{
    return set ? QStringLiteral("=") + value : QStringLiteral("unset");
}

// What a getter read, as text: "unset", "=value", "=[a|b]".
QString typedparamsRead(CJsonApi *api, const QString &getter, const QString &key)
{
    if (getter == QLatin1String("uint")) {
        const COptional<unsigned int> v = api->getParameter<unsigned int>(key);
        return typedparamsNumber(bool(v), v ? QString::number(*v) : QString());
    }
    if (getter == QLatin1String("int")) {
        const COptional<int> v = api->getParameter<int>(key);
        return typedparamsNumber(bool(v), v ? QString::number(*v) : QString());
    }
    if (getter == QLatin1String("int64")) {
        const COptional<qint64> v = api->getParameter<qint64>(key);
        return typedparamsNumber(bool(v), v ? QString::number(*v) : QString());
    }
    if (getter == QLatin1String("uint64")) {
        const COptional<quint64> v = api->getParameter<quint64>(key);
        return typedparamsNumber(bool(v), v ? QString::number(*v) : QString());
    }
    if (getter == QLatin1String("date")) {
        const COptional<QDateTime> v = api->getParameter<QDateTime>(key);
        if (!v)
            return QStringLiteral("unset");
        if (!v->isValid())
            return QStringLiteral("=invalid");
        return QStringLiteral("=%1 %2")
            .arg(v->toUTC().toString(Qt::ISODate))
            .arg(v->timeSpec() == Qt::UTC ? QStringLiteral("utc") : QStringLiteral("local"));
    }
    if (getter == QLatin1String("alert")) {
        const COptional<CDontShowAgainAlerts::AlertType> v
            = api->getParameter<CDontShowAgainAlerts::AlertType>(key);
        return typedparamsNumber(bool(v), v ? QString::number(quint32(*v)) : QString());
    }
    if (getter == QLatin1String("uintList")) {
        const COptional<QList<unsigned int>> v = api->getListParameter<unsigned int>(key);
        if (!v)
            return QStringLiteral("unset");
        QStringList parts;
        for (unsigned int x : *v)
            parts << QString::number(x);
        return QStringLiteral("=[") + parts.join(QLatin1Char('|')) + QLatin1Char(']');
    }
    if (getter == QLatin1String("stringList")) {
        const COptional<QList<QString>> v = api->getListParameter<QString>(key);
        if (!v)
            return QStringLiteral("unset");
        return QStringLiteral("=[") + QStringList(*v).join(QLatin1Char('|')) + QLatin1Char(']');
    }
    return QStringLiteral("no such getter");
}

} // namespace

class TestTypedParams : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    std::unique_ptr<CApiLoginFixture> m_Login;

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
    }

    void init()
    {
        m_Login.reset(new CApiLoginFixture);
        QVERIFY(m_Login->isValid());
    }

    void cleanup()
    {
        CJsonApi::removeFunctionForTesting(kTypedparamsProbe);
        m_Login.reset();
    }

    // Each row is one real request with a session, answered by a probe
    // function that reads one getter.
    void getters_data()
    {
        QTest::addColumn<int>("source");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("urlQuery");
        QTest::addColumn<QString>("getter");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("read");

        const int json = TypedparamsJson;
        const int form = TypedparamsForm;
        const int query = TypedparamsQuery;
        const QByteArray none;
        const QString id = QStringLiteral("spaceId");
        const QString ids = QStringLiteral("ids");
        // Numbers.
        QTest::newRow("text 12") << json << QByteArray("{\"spaceId\": \"12\"}") << none << "uint" << id << "=12";
        QTest::newRow("number 12") << json << QByteArray("{\"spaceId\": 12}") << none << "uint" << id << "=12";
        QTest::newRow("number 12.0") << json << QByteArray("{\"spaceId\": 12.0}") << none << "uint" << id << "=12";
        QTest::newRow("12.0 as int") << json << QByteArray("{\"spaceId\": 12.0}") << none << "int" << id << "=12";
        QTest::newRow("12.0 as qint64") << json << QByteArray("{\"spaceId\": 12.0}") << none << "int64" << id
                                        << "=12";
        QTest::newRow("letters give set 0") << json << QByteArray("{\"spaceId\": \"abc\"}") << none << "uint" << id
                                            << "=0";
        QTest::newRow("letters as int") << json << QByteArray("{\"spaceId\": \"abc\"}") << none << "int" << id
                                        << "=0";
        QTest::newRow("true") << json << QByteArray("{\"spaceId\": true}") << none << "uint" << id << "=1";
        QTest::newRow("an object") << json << QByteArray("{\"spaceId\": {\"a\": 1}}") << none << "uint" << id
                                   << "unset";
        QTest::newRow("an array") << json << QByteArray("{\"spaceId\": [12]}") << none << "uint" << id << "unset";
        QTest::newRow("null") << json << QByteArray("{\"spaceId\": null}") << none << "uint" << id << "unset";
        QTest::newRow("key missing from a body, named by the query")
            << json << QByteArray("{\"other\": 1}") << QByteArray("spaceId=12") << "uint" << id << "unset";
        QTest::newRow("empty JSON object, query given")
            << json << QByteArray("{}") << QByteArray("spaceId=12") << "uint" << id << "unset";
        QTest::newRow("form body") << form << QByteArray("spaceId=12") << none << "uint" << id << "=12";
        QTest::newRow("form body, URL query not read")
            << form << QByteArray("other=1") << QByteArray("spaceId=12") << "uint" << id << "unset";
        QTest::newRow("query") << query << QByteArray("spaceId=12") << none << "uint" << id << "=12";
        QTest::newRow("query letters") << query << QByteArray("spaceId=x1") << none << "uint" << id << "=0";
        QTest::newRow("query negative as uint") << query << QByteArray("spaceId=-3") << none << "uint" << id
                                                << "=0";
        QTest::newRow("query negative as int") << query << QByteArray("spaceId=-3") << none << "int" << id
                                               << "=-3";
        QTest::newRow("absent") << query << QByteArray("other=12") << none << "uint" << id << "unset";
        // Beyond the type: a failed conversion, never a wrapped ID.
        QTest::newRow("above unsigned int") << query << QByteArray("spaceId=4294967297") << none << "uint" << id
                                            << "=0";
        QTest::newRow("top of unsigned int") << query << QByteArray("spaceId=4294967295") << none << "uint" << id
                                             << "=4294967295";
        QTest::newRow("JSON -1 as uint") << json << QByteArray("{\"spaceId\": -1}") << none << "uint" << id
                                         << "=0";
        QTest::newRow("JSON 1e300 as qint64") << json << QByteArray("{\"spaceId\": 1e300}") << none << "int64"
                                              << id << "=0";
        QTest::newRow("big qint64") << json << QByteArray("{\"spaceId\": 9007199254740993}") << none << "int64"
                                    << id << "=9007199254740993";
        QTest::newRow("top of quint64") << query << QByteArray("spaceId=18446744073709551615") << none << "uint64"
                                        << id << "=18446744073709551615";
        QTest::newRow("JSON top of quint64") << json << QByteArray("{\"spaceId\": 18446744073709551615}") << none
                                             << "uint64" << id << "=18446744073709551615";
        // Lists.
        QTest::newRow("query 3,,4") << query << QByteArray("ids=3,,4") << none << "uintList" << ids << "=[3|4]";
        QTest::newRow("query empty list") << query << QByteArray("ids=") << none << "uintList" << ids << "=[]";
        QTest::newRow("query only commas") << query << QByteArray("ids=,,") << none << "uintList" << ids << "=[]";
        QTest::newRow("query 3,x") << query << QByteArray("ids=3,x") << none << "uintList" << ids << "=[3|0]";
        QTest::newRow("query list absent") << query << QByteArray("other=3") << none << "uintList" << ids
                                           << "unset";
        QTest::newRow("text 3,4 in a body") << json << QByteArray("{\"ids\": \"3,4\"}") << none << "uintList" << ids
                                            << "unset";
        QTest::newRow("a nested array") << json << QByteArray("{\"ids\": [3, [4]]}") << none << "uintList" << ids
                                        << "unset";
        QTest::newRow("a nested object") << json << QByteArray("{\"ids\": [\"a\", {\"b\": 1}]}") << none
                                         << "stringList" << ids << "unset";
        QTest::newRow("a nested array of texts") << json << QByteArray("{\"ids\": [\"a\", [\"b\"]]}") << none
                                                 << "stringList" << ids << "unset";
        QTest::newRow("3 and \"4\"") << json << QByteArray("{\"ids\": [3, \"4\"]}") << none << "uintList" << ids
                                     << "=[3|4]";
        QTest::newRow("doubles in a list") << json << QByteArray("{\"ids\": [3.0, 4]}") << none << "uintList"
                                           << ids << "=[3|4]";
        QTest::newRow("duplicates kept") << json << QByteArray("{\"ids\": [4, 4, 1]}") << none << "uintList" << ids
                                         << "=[4|4|1]";
        QTest::newRow("null list") << json << QByteArray("{\"ids\": null}") << none << "uintList" << ids
                                   << "unset";
        QTest::newRow("texts untrimmed") << query << QByteArray("ids=%20a,b%20") << none << "stringList" << ids
                                         << "=[ a|b ]";
        QTest::newRow("a plus stays a plus") << query << QByteArray("ids=a+b") << none << "stringList" << ids
                                             << "=[a+b]";
        QTest::newRow("a plus in a form body") << form << QByteArray("ids=a+b,c") << none << "stringList" << ids
                                               << "=[a+b|c]";
        QTest::newRow("numbers as texts") << json << QByteArray("{\"ids\": [1, \"x\"]}") << none << "stringList"
                                          << ids << "=[1|x]";
        // Dates.
        const QString when = QStringLiteral("when");
        QTest::newRow("ISO date with Z") << json << QByteArray("{\"when\": \"2026-03-01T10:20:30Z\"}") << none
                                         << "date" << when << "=2026-03-01T10:20:30Z utc";
        QTest::newRow("ISO date in the query") << query << QByteArray("when=2026-03-01T10:20:30Z") << none
                                               << "date" << when << "=2026-03-01T10:20:30Z utc";
        QTest::newRow("a number for a date") << json << QByteArray("{\"when\": 1700000000}") << none << "date"
                                             << when << "unset";
        QTest::newRow("a boolean for a date") << json << QByteArray("{\"when\": true}") << none << "date" << when
                                              << "unset";
        QTest::newRow("no date") << json << QByteArray("{\"when\": \"tomorrow\"}") << none << "date" << when
                                 << "=invalid";
        // Alert types.
        const QString feature = QStringLiteral("featureId");
        QTest::newRow("alert 100") << json << QByteArray("{\"featureId\": 100}") << none << "alert" << feature
                                   << "=100";
        QTest::newRow("alert 7") << json << QByteArray("{\"featureId\": 7}") << none << "alert" << feature << "=7";
        QTest::newRow("alert 103 as text") << query << QByteArray("featureId=103") << none << "alert" << feature
                                           << "=103";
        QTest::newRow("alert by name") << query << QByteArray("featureId=WebAccess") << none << "alert" << feature
                                       << "=101";
        QTest::newRow("alert no name") << query << QByteArray("featureId=nope") << none << "alert" << feature
                                       << "=0";
        QTest::newRow("alert object") << json << QByteArray("{\"featureId\": {}}") << none << "alert" << feature
                                      << "unset";
    }
    void getters()
    {
        QFETCH(int, source);
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, urlQuery);
        QFETCH(QString, getter);
        QFETCH(QString, key);
        QFETCH(QString, read);
        CJsonApi::setFunctionForTesting(kTypedparamsProbe, CJsonApi::FA_Session, [getter, key](CJsonApi *api) {
            return pure(QVariant(typedparamsRead(api, getter, key)));
        });
        CApiTestClient client;
        QVERIFY(client.hasSession());
        CApiTestReply reply;
        switch (TypedparamsSource(source)) {
        case TypedparamsJson:
            reply = client.postJson(kTypedparamsProbe, text, urlQuery);
            break;
        case TypedparamsForm:
            reply = client.postForm(kTypedparamsProbe, text, urlQuery);
            break;
        case TypedparamsQuery:
            reply = client.get(kTypedparamsProbe, text);
            break;
        }
        QVERIFY(reply.received);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.json.toString(), read);
    }

    // The probes really sit behind the session check.
    void probeNeedsTheSession()
    {
        CJsonApi::setFunctionForTesting(kTypedparamsProbe, CJsonApi::FA_Session,
                                        [](CJsonApi *) { return pure(QVariant(QStringLiteral("ran"))); });
        CApiTestClient client;
        client.setSendSession(false);
        const CApiTestReply refused = client.get(kTypedparamsProbe, "spaceId=1");
        QCOMPARE(refused.error(), 50);
        client.setSendSession(true);
        const CApiTestReply answered = client.get(kTypedparamsProbe, "spaceId=1", CApiTestClient::WebRoot);
        QCOMPARE(answered.status, 200);
        QCOMPARE(answered.json.toString(), QStringLiteral("ran"));
    }
};

KM_TEST_MAIN(TestTypedParams)
#include "tst_typedparams.moc"
