/*
 * Checks CXMLReader: finding elements by tag, turning their text into typed values, reading
 * attributes, and loading from a string, bytes or a file. The small tests get a parsed document
 * from loaded and call getters on it; the loading tests build their own reader and count what it
 * logs with criticalsContaining. The results depend on the reader's state: with nothing loaded,
 * getters first try its file path, while a failed reload leaves an empty document that counts as
 * loaded. Log captures are created after any setup that is not meant to be counted.
 */
#include <type_traits>

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "IniFile/XMLReader.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {
// For documents that are supposed to be well formed. A parse failure here is a mistake in the test
// itself, so qFatal ends the program instead of letting the getters run on defaults.
CXMLReader loaded(const QString &text)
{
    CXMLReader reader;
    if (!reader.loadInXMLByString(text))
        qFatal("test document does not parse");
    return reader;
}

// Succeeds only if every byte was accepted. The file closes when the function returns, so the
// content is on disk before a reader opens the path.
bool xmlWriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Counts entries, not occurrences: an entry that contains the fragment twice adds one.
int criticalsContaining(const CLogCapture &capture, const QString &fragment)
{
    int count = 0;
    for (const CLogCapture::Entry &entry : capture.withTag(QStringLiteral("[Critical]")))
        if (entry.text.contains(fragment))
            ++count;
    return count;
}
} // namespace

class TestXml : public QObject
{
    Q_OBJECT

private slots:
    // Deep before shallow and shallow before deep: document order decides,
    // not depth.
    void firstInDocumentOrder_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("id");
        QTest::newRow("deeper first") << "<r><a><v id=\"1\">11</v></a><v id=\"2\">22</v></r>"
                                      << "11"
                                      << "1";
        QTest::newRow("shallower first")
            << "<r><v id=\"1\">11</v><a><b><v id=\"2\">22</v></b></a></r>"
            << "11"
            << "1";
        // The root takes part in the search and comes first. Its value joins its own text with
        // that of the nested element, "11" and "22" giving "1122", while the attribute is the
        // root's own.
        QTest::newRow("root itself") << "<v id=\"1\">11<v id=\"2\">22</v></v>"
                                     << "1122"
                                     << "1";
    }

    void firstInDocumentOrder()
    {
        QFETCH(QString, text);
        QFETCH(QString, value);
        QFETCH(QString, id);
        const CXMLReader reader = loaded(text);
        const QString tag = QStringLiteral("v");
        QCOMPARE(reader.getStringValue(tag), value);
        // The default 7 is no row's value, so a getter that misses the element cannot pass by
        // chance.
        QCOMPARE(reader.getIntValue(tag, 7), value.toInt());
        QCOMPARE(reader.getULongLongValue(tag, 7), value.toULongLong());
        QCOMPARE(reader.getNodeByTagName(tag).toElement().attribute(QStringLiteral("id")), id);
        QString attribute;
        // Value getters, node lookup and both attribute getters must settle on the same element.
        // The ids differ within a document, so an attribute taken from another match would show.
        QVERIFY(reader.getAttribute(tag, QStringLiteral("id"), attribute));
        QCOMPARE(attribute, id);
        QMap<QString, QString> attributes;
        QVERIFY(reader.getAttributes(tag, attributes));
        QCOMPARE(attributes.value(QStringLiteral("id")), id);
    }

    void valueIsAllTextBelow()
    {
        // The value joins the text of all descendants in order: "a", "x" from the child element,
        // "<c>" from the CDATA section and "d". The comment adds nothing.
        const CXMLReader reader
            = loaded(QStringLiteral("<r><v>a<b>x</b><![CDATA[<c>]]><!--n-->d</v></r>"));
        QCOMPARE(reader.getStringValue(QStringLiteral("v")), QStringLiteral("ax<c>d"));
    }

    void emptyVersusMissing()
    {
        const CXMLReader reader = loaded(QStringLiteral("<r><e/><f></f></r>"));
        // Both spellings of an empty element count as present: the flag is true, the text is empty
        // instead of the default, and numbers read as 0 instead of 7.
        for (const QString &tag : {QStringLiteral("e"), QStringLiteral("f")}) {
            bool ok = false;
            const QString value = reader.getStringValue(tag, QStringLiteral("def"), &ok);
            QVERIFY(ok);
            QVERIFY(value.isEmpty());
            QVERIFY(reader.hasValue(tag));
            QCOMPARE(reader.getIntValue(tag, 7), 0);
            QCOMPARE(reader.getUIntValue(tag, 7), 0u);
        }

        // Set to true first, so the check below proves that the getter clears it for a missing
        // element.
        bool ok = true;
        QCOMPARE(reader.getStringValue(QStringLiteral("m"), QStringLiteral("def"), &ok),
            QStringLiteral("def"));
        QVERIFY(!ok);
        QVERIFY(!reader.hasValue(QStringLiteral("m")));
        ok = true;
        // This getter takes no default and answers a missing element with a null text, which a
        // caller can tell from an element that is present but empty.
        QVERIFY(reader.getValueDefNull(QStringLiteral("m"), &ok).isNull());
        QVERIFY(!ok);
        QCOMPARE(reader.getIntValue(QStringLiteral("m"), 7), 7);
    }

    void numbers_data()
    {
        QTest::addColumn<QString>("text"); // null: the element is missing
        QTest::addColumn<int>("defaultValue");
        QTest::addColumn<uint>("uintValue");
        QTest::addColumn<int>("intValue");
        QTest::addColumn<qint64>("longLongValue");
        QTest::addColumn<quint64>("uLongLongValue");

        QTest::newRow("number") << "42" << 7 << 42u << 42 << qint64(42) << quint64(42);
        QTest::newRow("surrounding space") << " 42\n"
                                           << 7 << 42u << 42 << qint64(42) << quint64(42);
        // The default stands in for a missing element only. Text that is present but unreadable
        // gives 0, so a caller cannot recognise bad input by its default.
        QTest::newRow("not a number") << "4x" << 7 << 0u << 0 << qint64(0) << quint64(0);
        QTest::newRow("empty") << "" << 7 << 0u << 0 << qint64(0) << quint64(0);
        QTest::newRow("missing") << QString() << 7 << 7u << 7 << qint64(7) << quint64(7);
        // The unsigned getters give 0 for a negative number; it does not wrap round to a huge one.
        QTest::newRow("negative") << "-3" << 7 << 0u << -3 << qint64(-3) << quint64(0);
        QTest::newRow("hex is no decimal") << "0x10" << 7 << 0u << 0 << qint64(0) << quint64(0);
        // Each getter judges the text by its own range. 9000000000 is above the 32-bit limits and
        // reads as 0 there, while both 64-bit getters return it.
        QTest::newRow("beyond 32 bits")
            << "9000000000" << 7 << 0u << 0 << qint64(9000000000LL) << quint64(9000000000ULL);
        // This is the top of the unsigned 64-bit range and too large for the signed one, so a
        // single getter returns it.
        QTest::newRow("largest unsigned 64") << "18446744073709551615" << 7 << 0u << 0 << qint64(0)
                                             << quint64(18446744073709551615ULL);
    }

    void numbers()
    {
        QFETCH(QString, text);
        QFETCH(int, defaultValue);
        // A null text builds a document without the element, an empty one builds an empty element.
        // Testing isEmpty here would merge the two rows.
        const CXMLReader reader
            = loaded(text.isNull() ? QStringLiteral("<r/>")
                                   : QStringLiteral("<r><n>%1</n></r>").arg(text.toHtmlEscaped()));
        const QString tag = QStringLiteral("n");
        QTEST(reader.getUIntValue(tag, uint(defaultValue)), "uintValue");
        QTEST(reader.getIntValue(tag, defaultValue), "intValue");
        QTEST(reader.getLongLongValue(tag, defaultValue), "longLongValue");
        QTEST(reader.getULongLongValue(tag, defaultValue), "uLongLongValue");
    }

    void booleans_data()
    {
        QTest::addColumn<QString>("text"); // null: the element is missing
        QTest::addColumn<bool>("defaultValue");
        QTest::addColumn<bool>("value");
        QTest::addColumn<bool>("ok");

        QTest::newRow("true") << "true" << false << true << true;
        QTest::newRow("true in spaces") << "  true \n" << false << true << true;
        // The text is searched for the lower-case word, not compared with it, so surrounding
        // spaces and letters do not matter. "true" is looked for before "false", which is why
        // "false true" reads as true.
        QTest::newRow("contains true") << "istrue" << false << true << true;
        QTest::newRow("true wins over false") << "false true" << false << true << true;
        QTest::newRow("false") << "false" << true << false << true;
        QTest::newRow("contains false") << "falsehood" << true << false << true;
        QTest::newRow("upper case") << "TRUE" << false << false << false;
        // Text with neither word gives the default and a false flag. Two rows with opposite
        // defaults show that "TRUE" is not simply read as false.
        QTest::newRow("upper case keeps default") << "TRUE" << true << true << false;
        QTest::newRow("one") << "1" << false << false << false;
        // Unlike the number getters, an empty element gives the default here and reports failure.
        QTest::newRow("empty") << "" << true << true << false;
        QTest::newRow("missing") << QString() << true << true << false;
    }

    void booleans()
    {
        QFETCH(QString, text);
        QFETCH(bool, defaultValue);
        const CXMLReader reader = loaded(
            text.isNull() ? QStringLiteral("<r/>") : QStringLiteral("<r><b>%1</b></r>").arg(text));
        QFETCH(bool, ok);
        // Seeded with the opposite of the expected flag, so a getter that leaves it alone is
        // caught.
        bool reported = !ok;
        QTEST(reader.getBoolValue(QStringLiteral("b"), defaultValue, &reported), "value");
        QCOMPARE(reported, ok);
        QTEST(reader.getBoolValue(QStringLiteral("b"), defaultValue), "value");
    }

    void dateTime()
    {
        const CXMLReader reader = loaded(QStringLiteral("<r><t>2030-01-02 03:04:05</t></r>"));
        const QString format = QStringLiteral("yyyy-MM-dd hh:mm:ss");
        QCOMPARE(reader.getDateTimeValue(QStringLiteral("t"), format),
            QDateTime(QDate(2030, 1, 2), QTime(3, 4, 5)));
        // There is no default to pass for a date, so a missing element shows as an invalid
        // QDateTime.
        QVERIFY(!reader.getDateTimeValue(QStringLiteral("m"), format).isValid());
    }

    void elementsKeepLastOfOneName()
    {
        const CXMLReader reader
            = loaded(QStringLiteral("<r><a>1</a><b>x</b><a>2</a><c><d/></c></r>"));
        const QMap<QString, QDomElement> root = reader.getRootElements();
        QCOMPARE(root.keys(), QStringList({"a", "b", "c"}));
        // The map has one entry per name and a later sibling replaces an earlier one. This is the
        // reverse of the tag getters, which take the first match.
        QCOMPARE(root.value("a").text(), QStringLiteral("2"));
        // Only direct children.
        QVERIFY(!root.contains("d"));
        QCOMPARE(CXMLReader::getElements(root.value("c")).keys(), QStringList({"d"}));
        // A null element has no children, so callers may pass on a failed lookup without testing
        // it first.
        QVERIFY(CXMLReader::getElements(QDomElement()).isEmpty());
    }

    void attributes()
    {
        const CXMLReader reader
            = loaded(QStringLiteral("<r><e x=\"1\" y=\"two\"/><plain/><e x=\"3\"/></r>"));
        // The map is added to, not replaced: "keep" stays, "x" is overwritten and "y" is new. The
        // value 1 for "x" shows that the first "e" was used and not the last.
        QMap<QString, QString> map {{"keep", "k"}, {"x", "old"}};
        QVERIFY(reader.getAttributes(QStringLiteral("e"), map));
        QCOMPARE(map, (QMap<QString, QString> {{"keep", "k"}, {"x", "1"}, {"y", "two"}}));

        // An element without attributes is a success and leaves the three entries as they were.
        QVERIFY(reader.getAttributes(QStringLiteral("plain"), map));
        QCOMPARE(map.size(), 3);

        QString value = QStringLiteral("before");
        // The result says whether the element exists, not the attribute. For a missing attribute
        // it is true and the output becomes null, so the caller has to look at the value as well.
        QVERIFY(reader.getAttribute(QStringLiteral("e"), QStringLiteral("z"), value));
        QVERIFY(value.isNull());
    }

    void attributesOfMissingTagLogged()
    {
        const CXMLReader reader = loaded(QStringLiteral("<r/>"));
        CLogCapture capture;
        QMap<QString, QString> map {{"keep", "k"}};
        QVERIFY(!reader.getAttributes(QStringLiteral("e"), map));
        QString value = QStringLiteral("before");
        QVERIFY(!reader.getAttribute(QStringLiteral("e"), QStringLiteral("x"), value));
        // With the element missing the outputs keep what they had, in contrast to a missing
        // attribute, which overwrites the value with null.
        QCOMPARE(value, QStringLiteral("before"));
        QCOMPARE(map.size(), 1);
        QCOMPARE(criticalsContaining(capture, QStringLiteral("not found ...")), 2);
    }

    void nothingLoaded()
    {
        CXMLReader reader;
        CLogCapture capture;
        bool ok = true;
        QVERIFY(reader.getDocument(&ok).isNull());
        QVERIFY(!ok);
        QMap<QString, QString> map;
        QVERIFY(!reader.getAttributes(QStringLiteral("e"), map));
        QString value;
        QVERIFY(!reader.getAttribute(QStringLiteral("e"), QStringLiteral("x"), value));
        // getDocument and the two attribute getters each report once and do not try to load
        // anything.
        QCOMPARE(criticalsContaining(capture, QStringLiteral("no data supplied ...")), 3);

        // Getters try to load, find no file path, report it and give defaults.
        capture.clear();
        QCOMPARE(reader.getIntValue(QStringLiteral("v"), 7), 7);
        QVERIFY(reader.getNodeByTagName(QStringLiteral("v")).isNull());
        int asserts = 0;
        for (const CLogCapture::Entry &entry : capture.withTag(QStringLiteral("[Assert]")))
            if (entry.text.contains(QStringLiteral("\"m_FilePath.length() > 0\"")))
                ++asserts;
        // One assert for each of the two getters: the first failed attempt is not remembered, so
        // the second getter tries again.
        QCOMPARE(asserts, 2);
    }

    // The failure is logged with where it failed, never with the text, which
    // can be decrypted server data.
    void malformedStringLoggedWithoutContent()
    {
        // The end tag does not match the open "secret" element, so parsing fails after the text
        // that must not be logged has been read.
        const QString text = QStringLiteral("<r><secret>PubDataSecret</r>");
        CXMLReader reader;
        CLogCapture capture;
        QVERIFY(!reader.loadInXMLByString(text));
        const auto entries = capture.withTag(QStringLiteral("[Critical]"));
        QCOMPARE(entries.size(), 1);
        const QString line = entries.first().text;
        QVERIFY2(line.startsWith(QStringLiteral("Failed to parse the file into a DOM tree.")),
            qPrintable(line));
        // The size is that of the QString, in UTF-16 units. Together with the line it has to be
        // enough to find the fault, since the content may not be quoted.
        QVERIFY2(line.contains(QStringLiteral("Size: %1").arg(text.size())), qPrintable(line));
        QVERIFY2(line.contains(QStringLiteral("Line: 1")), qPrintable(line));
        QVERIFY2(!line.contains(QStringLiteral("PubDataSecret")), qPrintable(line));
        bool ok = true;
        reader.getDocument(&ok);
        // When the very first load fails the reader still counts as not loaded.
        // failedReloadGivesDefaults shows the other case.
        QVERIFY(!ok);
    }

    // Nesting beyond the limit is refused before the tree is built: Qt's DOM
    // parser recurses per level and a document 40,000 levels deep used to
    // overflow the stack.
    void nestingAndSizeLimits_data()
    {
        QTest::addColumn<int>("depth");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("one level") << 1 << true;
        QTest::newRow("at the limit") << 256 << true;
        QTest::newRow("one beyond") << 257 << false;
        QTest::newRow("forty thousand") << 40000 << false;
        QTest::newRow("a million") << 1000000 << false;
    }

    void nestingAndSizeLimits()
    {
        QFETCH(int, depth);
        QFETCH(bool, accepted);

        // The innermost element counts as a level, so depth - 1 wrappers are put round it. For 257
        // that is 256 "a" elements plus "v", one level too many.
        const QString text = QStringLiteral("<a>").repeated(depth - 1) + QStringLiteral("<v>1</v>")
            + QStringLiteral("</a>").repeated(depth - 1);
        CLogCapture capture;
        CXMLReader fromString;
        QCOMPARE(fromString.loadInXMLByString(text), accepted);
        CXMLReader fromBytes;
        QCOMPARE(fromBytes.loadInXMLByByteArray(text.toUtf8()), accepted);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(xmlWriteFile(dir.filePath(QStringLiteral("deep.xml")), text.toUtf8()));
        CXMLReader fromFile;
        QCOMPARE(fromFile.loadInXML(dir.filePath(QStringLiteral("deep.xml"))), accepted);
        // The three ways of loading share the limit and report it once each. The count is taken
        // before the getter below, because a reader with a file path and nothing loaded tries the
        // file again and would log once more.
        QCOMPARE(criticalsContaining(capture, QStringLiteral("nested deeper than 256 levels")),
                 accepted ? 0 : 3);
        QCOMPARE(fromFile.getIntValue(QStringLiteral("v"), 7), accepted ? 1 : 7);
    }

    void unclosedDeepNestingRefused()
    {
        CLogCapture capture;
        CXMLReader reader;
        // No element is ever closed, so the text is malformed too. The entry has to name the
        // depth, which shows that the limit acts before the parser gets the text.
        QVERIFY(!reader.loadInXMLByString(QStringLiteral("<a>").repeated(100000)));
        QCOMPARE(criticalsContaining(capture, QStringLiteral("nested deeper")), 1);
    }

    void oversizedDocumentRefused()
    {
        QByteArray bytes("<r><v>");
        // With 14 bytes of tags the document has 33,554,446 bytes. It is only two levels deep, so
        // the nesting limit cannot be what refuses it.
        bytes += QByteArray(32 * 1024 * 1024, 'x');
        bytes += "</v></r>";
        CLogCapture capture;
        CXMLReader reader;
        QVERIFY(!reader.loadInXMLByByteArray(bytes));
        QCOMPARE(criticalsContaining(capture, QStringLiteral("larger than the limit")), 1);
        bool ok = true;
        reader.getDocument(&ok);
        QVERIFY(!ok);
    }

    // A later failed load leaves the reader loaded but empty.
    void failedReloadGivesDefaults()
    {
        CXMLReader reader = loaded(QStringLiteral("<r><v>5</v></r>"));
        CLogCapture capture;
        QVERIFY(!reader.loadInXMLByString(QStringLiteral("<r><v>6</v>")));
        // The old value 5 must not survive the failed load, nor may the 6 from the broken text
        // leak through.
        QCOMPARE(reader.getIntValue(QStringLiteral("v"), 7), 7);
        QVERIFY(!reader.hasValue(QStringLiteral("v")));
        bool ok = false;
        QVERIFY(reader.getDocument(&ok).documentElement().isNull());
        QVERIFY(ok);
        // The reader counts as loaded, so the getters do not go looking for a file path, which
        // would assert here because none was ever set.
        QVERIFY(capture.withTag(QStringLiteral("[Assert]")).isEmpty());
    }

    void byteArrayEncodingFromDeclaration()
    {
        CXMLReader reader;
        // In ISO-8859-1 the byte 0xE9 is the accented e. The bytes have to reach the parser
        // unconverted, because the encoding is named inside them; decoding them as UTF-8 first
        // would lose the letter.
        QVERIFY(reader.loadInXMLByByteArray(
            QByteArray("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><n>caf\xe9</n></r>")));
        QCOMPARE(reader.getStringValue(QStringLiteral("n")), QStringLiteral("caf\u00e9"));

        // Without a declaration XML is read as UTF-8. The same reader is used again, so this also
        // shows that the earlier encoding does not carry over.
        QVERIFY(reader.loadInXMLByByteArray(QStringLiteral("<r><n>\u00fc</n></r>").toUtf8()));
        QCOMPARE(reader.getStringValue(QStringLiteral("n")), QStringLiteral("\u00fc"));
    }

    void malformedByteArrayLogged()
    {
        CXMLReader reader;
        CLogCapture capture;
        QVERIFY(!reader.loadInXMLByByteArray(QByteArray("<r><secret>x</r>")));
        const auto entries = capture.withTag(QStringLiteral("[Critical]"));
        QCOMPARE(entries.size(), 1);
        QVERIFY(entries.first().text.startsWith(
            QStringLiteral("Failed to parse the file into a DOM tree.")));
        // The rule that content stays out of the log holds for bytes as well, down to the element
        // name.
        QVERIFY(!entries.first().text.contains(QStringLiteral("secret")));
    }

    void loadFromFile()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("doc.xml"));
        // The file has Windows line ends and white space between the elements, neither of which
        // may disturb the value.
        QVERIFY(
            xmlWriteFile(path, QByteArray("<?xml version=\"1.0\"?>\r\n<r>\r\n <v>9</v>\r\n</r>\r\n")));
        CXMLReader reader;
        QVERIFY(reader.loadInXML(path));
        QCOMPARE(reader.getIntValue(QStringLiteral("v"), 7), 9);
    }

    void loadFromFileFailures()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString missing = dir.filePath(QStringLiteral("missing.xml"));
        const QString broken = dir.filePath(QStringLiteral("broken.xml"));
        QVERIFY(xmlWriteFile(broken, QByteArray("<r><v>1</r>")));

        CLogCapture capture;
        CXMLReader reader;
        QVERIFY(!reader.loadInXML(missing));
        // A file that cannot be opened and one that cannot be parsed are reported with different
        // messages, so the log tells them apart.
        QCOMPARE(
            criticalsContaining(capture, QStringLiteral("Failed to open file for reading")), 1);
        QVERIFY(!reader.loadInXML(broken));
        QCOMPARE(criticalsContaining(
                     capture, QStringLiteral("Failed to parse the file into a DOM tree.")),
            1);
        // Called last, after both counts, so whatever this failing call logs cannot change them.
        QVERIFY(!reader.loadInXML());
    }

    // A reader that has a file path but nothing loaded loads on first use.
    void gettersLoadTheFilePath()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("late.xml"));
        CXMLReader reader;
        {
            CLogCapture capture;
            // The load fails because the file is not there yet, but the reader keeps the path. The
            // block ends the capture together with this expected failure.
            QVERIFY(!reader.loadInXML(path));
        }
        QVERIFY(xmlWriteFile(path, QByteArray("<r><v>3</v></r>")));
        // No load is called after the file was written; the getter itself reads it from the kept
        // path.
        QCOMPARE(reader.getIntValue(QStringLiteral("v"), 7), 3);
        bool ok = false;
        reader.getDocument(&ok);
        // The load done by the getter stays in the reader, so the document is now reported as
        // loaded.
        QVERIFY(ok);
    }

    void toStringIndentsOneSpace()
    {
        const CXMLReader reader = loaded(QStringLiteral("<r><a><b>1</b></a></r>"));
        // Each level is indented by one more space, an element holding only text stays on one
        // line, and the output ends with a line break.
        QCOMPARE(reader.toString(), QStringLiteral("<r>\n <a>\n  <b>1</b>\n </a>\n</r>\n"));
    }

    void copiesShareTheTree()
    {
        const CXMLReader reader = loaded(QStringLiteral("<r><v>1</v></r>"));
        const CXMLReader copy(reader);
        // QDom elements are handles to a shared tree, so the attribute set through the copy shows
        // up in the original. Copying a reader therefore gives no independent document to edit.
        QDomElement v = copy.getNodeByTagName(QStringLiteral("v")).toElement();
        v.setAttribute(QStringLiteral("seen"), QStringLiteral("yes"));
        QString seen;
        QVERIFY(reader.getAttribute(QStringLiteral("v"), QStringLiteral("seen"), seen));
        QCOMPARE(seen, QStringLiteral("yes"));
    }

    // Deleting a derived reader through a CXMLReader pointer is undefined unless the destructor is
    // virtual, so this fails if the keyword is dropped.
    void destroyedThroughTheBase() { QVERIFY(std::has_virtual_destructor<CXMLReader>::value); }
};

KM_TEST_MAIN(TestXml)
#include "tst_xml.moc"
