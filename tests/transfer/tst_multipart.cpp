/*
 * Checks the exact bytes a multipart form body holds after fields and files are appended, line
 * ends and closing delimiter included. Each test builds a fresh body, reads it as a QByteArray and
 * compares it with literals written out here, so the expected delimiter does not come from the
 * class under test. The data-driven test looks at a body with a single field and nothing closing
 * it.
 */
#include <QtTest>

#include "transfer/MultipartFormData.h"
#include "support/TestMain.h"

class TestMultipartFormData : public QObject
{
    Q_OBJECT

private slots:
    void supportFormBody()
    {
        CMultipartFormData body;
        body.appendFormInput(QStringLiteral("a"), QStringLiteral("1"));
        body.appendUnescapedFormInput(QStringLiteral("b"), QStringLiteral("x<y"));
        // The explicit length 3 keeps the zero byte; a QByteArray made from the bare literal would
        // stop after "P".
        body.appendFile(QStringLiteral("f"), QStringLiteral("f.zip"), QStringLiteral("application/zip"),
            QByteArray("P\x00K", 3));

        const QByteArray delimiter("-----------------------------7da292a20dc");
        QByteArray expected;
        expected += delimiter + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n";
        expected += delimiter + "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nx&lt;y\r\n";
        expected += delimiter + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.zip\"\r\n"
                                "Content-Type: application/zip\r\n\r\n";
        expected += QByteArray("P\x00K", 3);
        // appendFile closes the form itself: no appendClosingDelimiter() was called, yet the
        // trailing "--" is expected.
        expected += "\r\n" + delimiter + "--";
        QCOMPARE(QByteArray(body), expected);
        QVERIFY(body.endsWith("7da292a20dc--"));
        // 27 hyphens in the boundary, two more in each delimiter line.
        QCOMPARE(QByteArray(CMultipartFormData::boundary()).count('-'), 27);
    }

    // A form of fields only is closed by the delimiter alone.
    void fieldsOnlyFormIsClosed()
    {
        CMultipartFormData body;
        body.appendFormInput(QStringLiteral("a"), QStringLiteral("1"));
        body.appendClosingDelimiter();
        const QByteArray delimiter("-----------------------------7da292a20dc");
        // The closing delimiter ends in "--" with no line break after it.
        QCOMPARE(QByteArray(body),
            delimiter + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n" + delimiter + "--");
    }

    void escapingAndPlaceholders_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        // True sends the row through appendUnescapedFormInput, which takes raw text and escapes
        // it; false sends it through appendFormInput, which writes the value as given.
        QTest::addColumn<bool>("escape");
        QTest::addColumn<QByteArray>("part");

        QTest::newRow("all four escaped") << "n" << "<a href=\"x\">&</a>" << true
                                          << QByteArray("name=\"n\"\r\n\r\n&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;\r\n");
        QTest::newRow("plain field keeps markup") << "n" << "<b>" << false << QByteArray("name=\"n\"\r\n\r\n<b>\r\n");
        // A placeholder inside a name or value is text, not a slot for the next argument.
        QTest::newRow("placeholder in the name") << "%2" << "v" << false << QByteArray("name=\"%2\"\r\n\r\nv\r\n");
        QTest::newRow("placeholder in the value") << "n" << "%1%2" << false << QByteArray("name=\"n\"\r\n\r\n%1%2\r\n");
        QTest::newRow("UTF-8") << "n" << QString::fromUtf8("\xc3\xa4") << false
                               << QByteArray("name=\"n\"\r\n\r\n\xc3\xa4\r\n");
    }

    void escapingAndPlaceholders()
    {
        QFETCH(QString, name);
        QFETCH(QString, value);
        QFETCH(bool, escape);
        QFETCH(QByteArray, part);
        CMultipartFormData body;
        if (escape)
            body.appendUnescapedFormInput(name, value);
        else
            body.appendFormInput(name, value);
        // The expected text stops after the field's line break, since a field alone does not close
        // the form.
        QCOMPARE(QByteArray(body),
            QByteArray("-----------------------------7da292a20dc\r\nContent-Disposition: form-data; ") + part);
    }
};

KM_TEST_MAIN(TestMultipartFormData)
#include "tst_multipart.moc"
