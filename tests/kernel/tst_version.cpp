/*
 * Checks CVersionNumber: its text forms and their parser, the patch number taken from the patch
 * text, ordering, equality, the packed integer and its use through Qt's meta-object system. Two
 * fields helpers turn a version, or the four values of one, into a single text, so a comparison
 * covers all the fields where the class's own equality would not. The other helper counts logged
 * asserts by their condition. Most behaviour is checked by table slots ending in _data, whose rows
 * feed the slot of the same name. Rows for ordering and equality are written in the four-part text
 * form, so these tests also depend on readKernelString.
 */
#include <limits>

#include <QMetaMethod>
#include <QVariant>
#include <QtTest>

#include "IniFile/VersionNumber.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {
// Equality compares build numbers only, so tests compare every field.
QString fields(const CVersionNumber &v)
{
    // All four values go into one arg call, which replaces the markers in a single pass. With
    // chained calls, a patch text containing "%1" would itself be taken for a marker. The numbers
    // are turned into text first because this form of arg takes strings only.
    return QStringLiteral("%1|%2|%3|%4")
        .arg(QString::number(v.getMajorNo()), QString::number(v.getMinorNo()), v.getPatch(),
            QString::number(v.getBuildNo()));
}

// Builds the expected text through the constructor and the getters, so both sides of a comparison
// are formatted in the same way.
QString fields(uint major, uint minor, const QString &patch, uint build)
{
    return fields(CVersionNumber(major, minor, patch, build));
}

int assertsWithCondition(const CLogCapture &capture, const QString &condition)
{
    int count = 0;
    // The condition is searched with its quotation marks, so a short one such as "ok" is not
    // counted when these letters merely occur elsewhere in the message.
    for (const CLogCapture::Entry &entry : capture.withTag(QStringLiteral("[Assert]")))
        if (entry.text.contains(QStringLiteral("\"%1\"").arg(condition)))
            ++count;
    return count;
}
} // namespace

class TestVersion : public QObject
{
    Q_OBJECT

private slots:
    void defaultIsAgentVersion()
    {
        const CVersionNumber agent;
        // A version built without arguments is the agent's own, not an empty one. These numbers
        // are repeated further down: the three-part rows of readKernelString_data expect patch 8,
        // and the meaning of unreadableTextIsNoVersion rests on a build other than 0. A new agent
        // version needs them changed together.
        QCOMPARE(fields(agent), fields(4, 6, QStringLiteral("8"), 2441));
        QCOMPARE(agent.getPatchNo(), 8u);
    }

    void emptyVersion()
    {
        // The patch of the empty version is the text "0", not an empty text, so its text forms
        // still have a digit in that place.
        QCOMPARE(fields(CVersionNumber::s_Empty), fields(0, 0, QStringLiteral("0"), 0));
        QCOMPARE(CVersionNumber::s_Empty.toInt(), quint64(0));
    }

    void patchNumberConstructor()
    {
        // A numeric third argument selects the constructor that takes the patch as a number; the
        // build, not given, becomes 0.
        const CVersionNumber v(4, 2, 12);
        QCOMPARE(fields(v), fields(4, 2, QStringLiteral("12"), 0));
    }

    void textForms_data()
    {
        // The forms differ in what they keep. The kernel form drops the patch and pads the build
        // to three digits, the extended form has the patch number and no padding, and the
        // registration server form pads to 2, 2, 2 and 5 digits. Only the GUI forms show the patch
        // text as it is.
        QTest::addColumn<uint>("major");
        QTest::addColumn<uint>("minor");
        QTest::addColumn<QString>("patch");
        QTest::addColumn<uint>("build");
        QTest::addColumn<QString>("gui");
        QTest::addColumn<QString>("guiNoBuild");
        QTest::addColumn<QString>("kernel");
        QTest::addColumn<QString>("extended");
        QTest::addColumn<QString>("regServer");

        QTest::newRow("agent") << 4u << 6u << "8" << 2441u << "4.6.8 (Build: 2441)"
                               << "4.6.8"
                               << "4.6.2441"
                               << "4.6.8.2441"
                               << "04.06.08.02441";
        QTest::newRow("short build padded") << 4u << 6u << "8" << 7u << "4.6.8 (Build: 7)"
                                            << "4.6.8"
                                            << "4.6.007"
                                            << "4.6.8.7"
                                            << "04.06.08.00007";
        // The patch text "8a" reaches the GUI whole, while the extended and registration server
        // forms use its number, 8. The letter is therefore lost for whoever reads those forms
        // back.
        QTest::newRow("letter suffix shown, numbered elsewhere")
            << 4u << 7u << "8a" << 2500u << "4.7.8a (Build: 2500)"
            << "4.7.8a"
            << "4.7.2500"
            << "4.7.8.2500"
            << "04.07.08.02500";
        // The patch does not start with a digit, so its number is 0 and the 12 behind the letter
        // is ignored.
        QTest::newRow("unnumbered patch") << 4u << 7u << "b12" << 3u << "4.7.b12 (Build: 3)"
                                          << "4.7.b12"
                                          << "4.7.003"
                                          << "4.7.0.3"
                                          << "04.07.00.00003";
        // The patch must be inserted as plain text; a later replacement step would take its "%1"
        // for a marker. Its number is 0 because a digit follows the non-digit.
        QTest::newRow("percent in patch kept") << 1u << 2u << "3%1" << 4u << "1.2.3%1 (Build: 4)"
                                               << "1.2.3%1"
                                               << "1.2.004"
                                               << "1.2.0.4"
                                               << "01.02.00.00004";
        // The widths are minimums, so longer numbers push the text out instead of losing digits.
        QTest::newRow("wide numbers not cut")
            << 123u << 45u << "678" << 1234567u << "123.45.678 (Build: 1234567)"
            << "123.45.678"
            << "123.45.1234567"
            << "123.45.678.1234567"
            << "123.45.678.1234567";
        QTest::newRow("empty") << 0u << 0u << "0" << 0u << "0.0.0 (Build: 0)"
                               << "0.0.0"
                               << "0.0.000"
                               << "0.0.0.0"
                               << "00.00.00.00000";
    }

    void textForms()
    {
        QFETCH(uint, major);
        QFETCH(uint, minor);
        QFETCH(QString, patch);
        QFETCH(uint, build);
        const CVersionNumber v(major, minor, patch, build);
        QTEST(v.toGuiString(), "gui");
        // Passing true must match the call without an argument, which fixes the default of the
        // parameter.
        QTEST(v.toGuiString(true), "gui");
        QTEST(v.toGuiString(false), "guiNoBuild");
        QTEST(v.toKernelString(), "kernel");
        QTEST(v.toExtendedKernelString(), "extended");
        QTEST(v.toRegServerString(), "regServer");
    }

    void readKernelString_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("expected");

        // A failed parse gives the empty version whole, with no field left over from the parts
        // that were readable.
        const QString failed = fields(CVersionNumber::s_Empty);
        // Three parts are major, minor and build. The text has no patch, so the patch stays that
        // of the agent's own version, here 8.
        QTest::newRow("kernel form keeps agent patch")
            << "4.6.2441" << true << fields(4, 6, QStringLiteral("8"), 2441);
        QTest::newRow("kernel form padded build")
            << "4.6.007" << true << fields(4, 6, QStringLiteral("8"), 7);
        QTest::newRow("extended") << "4.7.8.2500" << true
                                  << fields(4, 7, QStringLiteral("8"), 2500);
        QTest::newRow("extended leading zero dropped")
            << "4.7.09.2500" << true << fields(4, 7, QStringLiteral("9"), 2500);
        QTest::newRow("extended zero patch")
            << "4.7.0.2500" << true << fields(4, 7, QStringLiteral("0"), 2500);
        QTest::newRow("extended double zero patch")
            << "4.7.00.2500" << true << fields(4, 7, QStringLiteral("0"), 2500);
        // Leading zeros, commas and stars of the patch count as padding and are dropped, so "0,*5"
        // becomes "5". If nothing is left, as with "*", "00" or an empty part, the patch is "0".
        QTest::newRow("extended padding of commas and stars")
            << "4.7.0,*5.2500" << true << fields(4, 7, QStringLiteral("5"), 2500);
        QTest::newRow("extended only padding")
            << "4.7.*.2500" << true << fields(4, 7, QStringLiteral("0"), 2500);
        QTest::newRow("extended empty patch")
            << "4.7..2500" << true << fields(4, 7, QStringLiteral("0"), 2500);
        // Dropping the padding touches the front of the patch only; a letter behind the number is
        // kept in the patch text.
        QTest::newRow("extended letter suffix")
            << "4.7.8a.2500" << true << fields(4, 7, QStringLiteral("8a"), 2500);
        // Padded numbers are read as decimal: "02441" is 2441, not an octal number.
        QTest::newRow("registration server form")
            << "04.06.08.02441" << true << fields(4, 6, QStringLiteral("8"), 2441);

        QTest::newRow("two parts") << "4.7" << false << failed;
        QTest::newRow("five parts") << "4.7.1.2.3" << false << failed;
        QTest::newRow("empty text") << "" << false << failed;
        // The parser is stricter than the constructor here. A patch without a leading number is
        // refused, although a version built directly with "x" is accepted and counts as patch 0.
        QTest::newRow("patch without number") << "4.7.x.2500" << false << failed;
        QTest::newRow("patch number too large") << "4.7.99999999999.2500" << false << failed;
        QTest::newRow("major not a number") << "a.6.2441" << false << failed;
        QTest::newRow("minor empty") << "4..2441" << false << failed;
        QTest::newRow("build not a number") << "4.6.24x1" << false << failed;
        // The final dot opens a fourth part, so this is the extended form with an empty build. An
        // empty patch is allowed, an empty build is not.
        QTest::newRow("extended build empty") << "4.6.8." << false << failed;
        QTest::newRow("negative major") << "-4.6.2441" << false << failed;
        // 4294967296 is one more than a 32-bit unsigned number can hold; it must fail, not wrap
        // round to build 0.
        QTest::newRow("build too large") << "4.6.4294967296" << false << failed;
    }

    void readKernelString()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(QString, expected);

        // Starts as the opposite of the expected value, so a call that never writes the flag fails
        // the test.
        bool parsed = !ok;
        const CVersionNumber v = CVersionNumber::readKernelString(text, &parsed);
        QCOMPARE(parsed, ok);
        QCOMPARE(fields(v), expected);
        // The ok flag is optional.
        QCOMPARE(fields(CVersionNumber::readKernelString(text)), expected);
    }

    // A minimum version that cannot be read must not pass for a known one.
    void unreadableTextIsNoVersion()
    {
        const CVersionNumber v = CVersionNumber::readKernelString(QStringLiteral("garbage"));
        QCOMPARE(v.toInt(), quint64(0));
        // Inequality compares builds, so this holds because the build of the unreadable version is
        // 0 and the agent's is 2441.
        QVERIFY(v != CVersionNumber());
    }

    void kernelFormRoundTrip_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("agent") << "4.6.2441";
        QTest::newRow("short build") << "4.6.007";
        QTest::newRow("long build") << "12.34.123456";
    }

    void kernelFormRoundTrip()
    {
        QFETCH(QString, text);
        // The round trip works for builds written with at least three digits. "4.6.7" would come
        // back as "4.6.007".
        QCOMPARE(CVersionNumber::readKernelString(text).toKernelString(), text);
    }

    void extendedFormRoundTrip()
    {
        // The patch has no letter on purpose: both forms carry its number only, so "12b" would
        // come back as "12".
        const CVersionNumber v(5, 1, QStringLiteral("12"), 30001);
        QCOMPARE(fields(CVersionNumber::readKernelString(v.toExtendedKernelString())), fields(v));
        QCOMPARE(fields(CVersionNumber::readKernelString(v.toRegServerString())), fields(v));
    }

    void extractPatchNo_data()
    {
        QTest::addColumn<QString>("patch");
        QTest::addColumn<uint>("number");
        QTest::newRow("digits") << "8" << 8u;
        // A number counts when digits open the text and no digit follows the first non-digit.
        // "12b" and "3-rc" give 12 and 3, while "1b2" gives 0 and not 1.
        QTest::newRow("letter suffix") << "12b" << 12u;
        QTest::newRow("several non-digits") << "3-rc" << 3u;
        QTest::newRow("leading zeros") << "007" << 7u;
        QTest::newRow("leading letter") << "b12" << 0u;
        QTest::newRow("digit after letter") << "1b2" << 0u;
        QTest::newRow("empty") << "" << 0u;
        QTest::newRow("largest") << "4294967295" << 4294967295u;
    }

    void extractPatchNo()
    {
        QFETCH(QString, patch);
        CLogCapture capture;
        QTEST(CVersionNumber::extractPatchNo(patch), "number");
        // A patch without a usable number is an ordinary 0 and raises no assert. That is kept for
        // numbers too large to hold, which the next test covers.
        QVERIFY(capture.withTag(QStringLiteral("[Assert]")).isEmpty());
    }

    void extractPatchNoTooLargeAsserts()
    {
        CLogCapture capture;
        // The digits in front of the letter are one above the largest 32-bit unsigned number, so
        // the conversion fails, asserts once and returns 0.
        QCOMPARE(CVersionNumber::extractPatchNo(QStringLiteral("4294967296a")), 0u);
        QCOMPARE(assertsWithCondition(capture, QStringLiteral("ok")), 1);

        // The caller goes on: the number of such a patch counts as 0.
        capture.clear();
        const CVersionNumber v(1, 2, QStringLiteral("99999999999"), 3);
        QCOMPARE(v.toInt(), quint64(1020000003));
        // The count covers the construction and toInt together, so the two may raise the assert
        // only once between them.
        QCOMPARE(assertsWithCondition(capture, QStringLiteral("ok")), 1);
    }

    void ordering_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("aLess");
        QTest::addColumn<bool>("bLess");

        // Compared as text, "10" would come before "8". As numbers 8 is less than 10, and the
        // patch decides before the much larger build on the other side is looked at.
        QTest::newRow("patch numbers compare as numbers") << "4.6.8.2441"
                                                          << "4.6.10.1" << true << false;
        // Both patches have the number 8 and the builds are the same, so neither version is less
        // than the other.
        QTest::newRow("letter suffix takes no part") << "4.6.8a.5"
                                                     << "4.6.8.5" << false << false;
        QTest::newRow("major decides") << "3.99.99.99999"
                                       << "4.0.0.0" << true << false;
        QTest::newRow("minor decides") << "4.5.9.9"
                                       << "4.6.0.0" << true << false;
        QTest::newRow("build decides last") << "4.6.8.2440"
                                            << "4.6.8.2441" << true << false;
        QTest::newRow("equal is not less") << "4.6.8.2441"
                                           << "4.6.8.2441" << false << false;
        QTest::newRow("minor compares as number") << "4.9.0.0"
                                                  << "4.10.0.0" << true << false;
    }

    void ordering()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        bool okA = false;
        bool okB = false;
        const CVersionNumber va = CVersionNumber::readKernelString(a, &okA);
        const CVersionNumber vb = CVersionNumber::readKernelString(b, &okB);
        // Two texts that both fail to parse would give two empty versions, and a row expecting
        // false twice would pass without testing anything.
        QVERIFY(okA && okB);
        QTEST(va < vb, "aLess");
        QTEST(vb < va, "bLess");
    }

    void equalityComparesBuildOnly_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("equal");
        QTest::newRow("same build, different versions") << "1.0.0.5"
                                                        << "9.9.9.5" << true;
        QTest::newRow("same version, different builds") << "4.6.8.2441"
                                                        << "4.6.8.2442" << false;
        QTest::newRow("identical") << "4.6.8.2441"
                                   << "4.6.8.2441" << true;
    }

    void equalityComparesBuildOnly()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, equal);
        const CVersionNumber va = CVersionNumber::readKernelString(a);
        const CVersionNumber vb = CVersionNumber::readKernelString(b);
        QCOMPARE(va == vb, equal);
        // Both operators are called so that they cannot drift apart.
        QCOMPARE(va != vb, !equal);
    }

    // Equal by build yet ordered: the two relations answer different questions.
    void equalButLess()
    {
        // Neither version is wrong to call equal, so code that sorts or searches must not take
        // "not less either way" and == for the same thing.
        const CVersionNumber older(4, 5, QStringLiteral("0"), 100);
        const CVersionNumber newer(4, 6, QStringLiteral("0"), 100);
        QVERIFY(older == newer);
        QVERIFY(older < newer);
    }

    void toInt_data()
    {
        QTest::addColumn<uint>("major");
        QTest::addColumn<uint>("minor");
        QTest::addColumn<QString>("patch");
        QTest::addColumn<uint>("build");
        QTest::addColumn<quint64>("packed");
        // The packed value is major times 1,000,000,000 plus minor times 10,000,000 plus patch
        // number times 100,000 plus build. For 4.6.8 build 2441 that is 4,000,000,000 + 60,000,000
        // + 800,000 + 2441 = 4060802441.
        QTest::newRow("agent") << 4u << 6u << "8" << 2441u << quint64(4060802441ULL);
        QTest::newRow("letter suffix") << 4u << 6u << "8a" << 2441u << quint64(4060802441ULL);
        QTest::newRow("unnumbered patch") << 1u << 2u << "x" << 3u << quint64(1020000003ULL);
        QTest::newRow("empty") << 0u << 0u << "0" << 0u << quint64(0);
        // The largest 32-bit major times 1,000,000,000 still fits in 64 bits, provided the field
        // is widened before it is multiplied.
        QTest::newRow("largest fields no overflow")
            << 4294967295u << 0u << "0" << 0u << quint64(4294967295000000000ULL);
    }

    void toInt()
    {
        QFETCH(uint, major);
        QFETCH(uint, minor);
        QFETCH(QString, patch);
        QFETCH(uint, build);
        QTEST(CVersionNumber(major, minor, patch, build).toInt(), "packed");
    }

    void toIntBeyond32BitSigned()
    {
        // The agent's own version packs to 4060802441, above the signed 32-bit limit of
        // 2147483647, so storing the result in an int would already spoil it.
        QVERIFY(CVersionNumber().toInt() > quint64(std::numeric_limits<qint32>::max()));
    }

    void travelsInVariants()
    {
        // The lookup is by name and nothing in this test registers the type, so the registration
        // has to be in place before the test runs.
        QVERIFY(QMetaType::type("CVersionNumber") != QMetaType::UnknownType);
        const CVersionNumber v(4, 7, QStringLiteral("8a"), 2500);
        const QVariant variant = QVariant::fromValue(v);
        QCOMPARE(fields(variant.value<CVersionNumber>()), fields(v));

        // Queued signals copy through the registered type.
        void *copy = QMetaType::create(QMetaType::type("CVersionNumber"), &v);
        // create returns an untyped heap copy made with the registered copy constructor. It has to
        // be given back through destroy with the same type, which runs the destructor; deleting a
        // void pointer would not.
        QVERIFY(copy);
        QCOMPARE(fields(*static_cast<CVersionNumber *>(copy)), fields(v));
        QMetaType::destroy(QMetaType::type("CVersionNumber"), copy);
    }

    void guiStringIsInvokable()
    {
        const QMetaObject &meta = CVersionNumber::staticMetaObject;
        const int index = meta.indexOfMethod("toGuiString(bool)");
        QVERIFY(index >= 0);
        const QMetaMethod method = meta.method(index);
        // The parameter name is part of what the meta-object exposes, so renaming it in the
        // declaration breaks this check although C++ callers would not notice.
        QCOMPARE(method.parameterNames().value(0), QByteArray("includeBuildNumber"));

        // Not const, because invokeOnGadget takes a plain void pointer to the object.
        CVersionNumber v(4, 6, QStringLiteral("8"), 2441);
        QString text;
        QVERIFY(method.invokeOnGadget(&v, Q_RETURN_ARG(QString, text), Q_ARG(bool, false)));
        QCOMPARE(text, QStringLiteral("4.6.8"));

        // The default argument holds through the meta-object as well.
        const int defaultIndex = meta.indexOfMethod("toGuiString()");
        // For a default argument moc adds a second method entry with the shorter signature, which
        // is why it is looked up separately.
        QVERIFY(defaultIndex >= 0);
        QVERIFY(meta.method(defaultIndex).invokeOnGadget(&v, Q_RETURN_ARG(QString, text)));
        QCOMPARE(text, QStringLiteral("4.6.8 (Build: 2441)"));
    }
};

KM_TEST_MAIN(TestVersion)
#include "tst_version.moc"
