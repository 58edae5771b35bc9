/*
 * Checks the helpers that turn containers into a QVariantList, with and without a conversion
 * function, and how they react when the application is stopping. A table names the helper, the
 * input, the application state and the expected list; one slot runs the rows and passes each
 * result through QtJson and back. The state is kept in CTask and shared between tests, so
 * cleanup() sets it back to running. The rows expect a stop to give an empty list, not a partial
 * one.
 */
#include <QSet>
#include <QtTest>

#include "core/Task.h"
#include "db/DBFile.h"
#include "misc/Cont.h"
#include "platform/qtjson/QtJson.h"
#include "support/TestMain.h"

namespace {

// How a row's container is converted.
enum JsonlistsHow {
    JsonlistsContainer, // containerToVariant of the QList
    JsonlistsMapped, // mapToVariant with a counting conversion
    JsonlistsMapOnly, // map to QVariant, then compared as a list
    JsonlistsSet, // containerToVariant of a QSet
};

// Wraps the ids as unsigned QVariants, the same element type the conversions produce, so the lists
// can be compared directly.
QVariantList jsonlistsOf(const QList<unsigned int> &ids)
{
    QVariantList list;
    for (unsigned int id : ids)
        list << QVariant(id);
    return list;
}

} // namespace

class TestJsonLists : public QObject
{
    Q_OBJECT

private slots:
    // Rows change the state, and a conversion may do so halfway; without this reset the next test
    // would start in a stopping application.
    void cleanup() { CTask::setApplicationState(CTask::AppStateRunning); }

    void conversions_data()
    {
        QTest::addColumn<int>("how");
        QTest::addColumn<QList<unsigned int>>("input");
        QTest::addColumn<int>("state");
        // The element at which the conversion switches to stopping; -1 never.
        QTest::addColumn<int>("stopAt");
        QTest::addColumn<QList<unsigned int>>("expected");
        // Counts calls of the conversion function. It is 0 for the rows that use
        // containerToVariant, which is given no such function here.
        QTest::addColumn<int>("conversions");

        const int running = CTask::AppStateRunning;
        const int stopping = CTask::AppStateStopping;
        const int stopped = CTask::AppStateStopped;
        const QList<unsigned int> none;
        const QList<unsigned int> three {7, 3, 9};
        // The empty inputs give an empty list in whatever state the row sets, so here the result
        // does not tell a stop from a lack of elements.
        QTest::newRow("empty list, running") << int(JsonlistsContainer) << none << running << -1 << none << 0;
        QTest::newRow("empty list, stopping") << int(JsonlistsContainer) << none << stopping << -1 << none << 0;
        QTest::newRow("empty mapped, stopping") << int(JsonlistsMapped) << none << stopping << -1 << none << 0;
        QTest::newRow("empty map, stopped") << int(JsonlistsMapOnly) << none << stopped << -1 << none << 0;
        QTest::newRow("empty set, stopping") << int(JsonlistsSet) << none << stopping << -1 << none << 0;
        QTest::newRow("7 3 9 in order") << int(JsonlistsContainer) << three << running << -1 << three << 0;
        QTest::newRow("7 3 9 mapped") << int(JsonlistsMapped) << three << running << -1 << three << 3;
        QTest::newRow("7 3 9 map") << int(JsonlistsMapOnly) << three << running << -1 << three << 3;
        QTest::newRow("duplicates kept") << int(JsonlistsMapped) << QList<unsigned int> {4, 4, 1} << running
                                         << -1 << QList<unsigned int> {4, 4, 1} << 3;
        // The state changes during the second call, so 7 and 3 are converted, 9 is not, and the
        // finished part is thrown away: 2 calls and an empty list.
        QTest::newRow("stop at the second, mapped")
            << int(JsonlistsMapped) << three << running << 1 << none << 2;
        QTest::newRow("stop at the second, map") << int(JsonlistsMapOnly) << three << running << 1 << none << 2;
        // The stop comes while the last element is converted. Three calls have been made, yet the
        // result is still empty, so the state counts even when nothing is left to convert.
        QTest::newRow("stop at the last, mapped") << int(JsonlistsMapped) << three << running << 2 << none << 3;
        // The state is already set before the call, so the conversion function must not be called
        // at all.
        QTest::newRow("already stopping, mapped") << int(JsonlistsMapped) << three << stopping << -1 << none << 0;
        QTest::newRow("already stopped, map") << int(JsonlistsMapOnly) << three << stopped << -1 << none << 0;
        QTest::newRow("already stopping, list") << int(JsonlistsContainer) << three << stopping << -1 << none << 0;
        QTest::newRow("already stopped, set") << int(JsonlistsSet) << three << stopped << -1 << none << 0;
        QTest::newRow("a set") << int(JsonlistsSet) << QList<unsigned int> {12, 5, 40, 7} << running << -1
                               << QList<unsigned int> {12, 5, 40, 7} << 0;
    }
    void conversions()
    {
        QFETCH(int, how);
        QFETCH(QList<unsigned int>, input);
        QFETCH(int, state);
        QFETCH(int, stopAt);
        QFETCH(QList<unsigned int>, expected);
        QFETCH(int, conversions);
        // Set before the helper runs, since rows that begin in a stopping or stopped state expect
        // it to be seen at the first element.
        CTask::setApplicationState(CTask::ApplicationState(state));

        int calls = 0;
        const std::function<QVariant(const unsigned int &)> convert = [&calls, stopAt](const unsigned int &id) {
            // calls is still the index of the current element here, because it is raised
            // afterwards. With stopAt 1 the state changes in the second call, which still returns
            // its value; -1 never matches.
            if (calls == stopAt)
                CTask::setApplicationState(CTask::AppStateStopping);
            ++calls;
            return QVariant(id);
        };
        QVariant result;
        QVariantList expectedList = jsonlistsOf(expected);
        switch (JsonlistsHow(how)) {
        case JsonlistsContainer:
            result = containerToVariant(input);
            break;
        case JsonlistsMapped:
            result = mapToVariant<unsigned int>(convert, input);
            break;
        case JsonlistsMapOnly:
            // map returns a plain list, so it is wrapped in a QVariant to share the checks below
            // with the other helpers.
            result = QVariant(map<unsigned int, QVariant>(convert, input));
            break;
        case JsonlistsSet: {
            const QSet<unsigned int> set(input.begin(), input.end());
            result = containerToVariant(set);
            // A set is walked in its own order, which follows no sort order.
            if (!expected.isEmpty()) {
                // The expected list is rebuilt by walking the same set object, so both sides have
                // one order. When the row expects a stop it stays empty.
                expectedList.clear();
                for (unsigned int id : set)
                    expectedList << QVariant(id);
            }
            break;
        }
        }
        // An empty list inside a QVariant is still valid, unlike a default QVariant. This and the
        // type check tell "no elements" from "no result".
        QVERIFY(result.isValid());
        QCOMPARE(result.userType(), int(QMetaType::QVariantList));
        QCOMPARE(result.toList(), expectedList);
        // Shows where the conversion stopped, which the list alone cannot, as it is empty wherever
        // the stop came.
        QCOMPARE(calls, conversions);
        // What the reply writer makes of it: an array, "[]" when empty.
        bool ok = false;
        const QVariant parsed = QtJson::parse(QString::fromUtf8(QtJson::serialize(result)), ok);
        QVERIFY(ok);
        // Only the number of elements is compared after the round trip; their values were checked
        // above.
        QCOMPARE(parsed.toList().size(), expected.size());
    }

    // The element types of the JSON functions.
    void elementTypes()
    {
        QCOMPARE(containerToVariant(QList<QString> {"a", "b"}).toList(), (QVariantList {"a", "b"}));
        QCOMPARE(containerToVariant(QList<QVariant> {1, "x"}).toList(), (QVariantList {1, "x"}));
        const QVariantMap object {{QStringLiteral("id"), 3}};
        const QVariantList objects = containerToVariant(QList<QVariantMap> {object}).toList();
        QCOMPARE(objects.size(), 1);
        QCOMPARE(objects.first().toMap(), object);
        // Here map converts to a type other than QVariant. A default CDBFile has the ID 0, so two
        // of them give 0 and 0, and equal results are not merged.
        const QList<unsigned int> ids = map<CDBFile, unsigned int>(
            [](const CDBFile &file) { return file.getID(); }, QList<CDBFile> {CDBFile(), CDBFile()});
        QCOMPARE(ids, (QList<unsigned int> {0, 0}));
        // Blanks are removed first, so the check does not depend on the spacing the serializer
        // puts between the brackets.
        QCOMPARE(QString::fromUtf8(QtJson::serialize(containerToVariant(QList<unsigned int>()))).remove(' '),
                 QStringLiteral("[]"));
    }
};

KM_TEST_MAIN(TestJsonLists)
#include "tst_jsonlists.moc"
