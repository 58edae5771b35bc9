/*
 * Tests the set of changed paths that CFSNotificationBuffer collects until a scan takes them.
 * add() and remove() report whether anything changed, so most checks pair their result with the
 * content from getAll(). Paths count as different by their full text alone: a parent neither
 * swallows nor removes its children.
 */
#include <QtTest>

#include <QDebug>

#include "misc/Path.h"
#include "sync/FSNotificationBuffer.h"
#include "support/TestMain.h"

namespace {

// Turns paths into text, in the order given, so that a failed comparison prints readable names.
QStringList notificationBufferTexts(const QList<CPath> &paths)
{
    QStringList texts;
    for (const CPath &path : paths)
        texts << path.absolutePathAndName();
    return texts;
}

} // namespace

class TestNotificationBuffer : public QObject
{
    Q_OBJECT

private slots:
    void samePathTwiceKeepsOne()
    {
        CFSNotificationBuffer buffer;
        QVERIFY(buffer.add({CPath("/a")}));
        // False means that nothing new came in, not that the call failed.
        QVERIFY(!buffer.add({CPath("/a")}));
        // One new path among known ones is an addition.
        QVERIFY(buffer.add({CPath("/a"), CPath("/b"), CPath("/b")}));
        QCOMPARE(notificationBufferTexts(buffer.getAll(false)), (QStringList{"/a", "/b"}));
    }

    void emptyPathIsRefused()
    {
        CFSNotificationBuffer buffer;
        QVERIFY(!buffer.add({CPath()}));
        QVERIFY(!buffer.add({}));
        QVERIFY(buffer.isEmpty());
        // An empty path is dropped on its own; the good one beside it is still taken and makes the
        // result true.
        QVERIFY(buffer.add({CPath(), CPath("/x")}));
        QCOMPARE(notificationBufferTexts(buffer.getAll(false)), QStringList{"/x"});
    }

    void getAllSortsAndClearsOnRequest()
    {
        CFSNotificationBuffer buffer;
        QVERIFY(buffer.add({CPath("/z"), CPath("/a b"), CPath("/a/b"), CPath("/a"), CPath("/B")}));
        // By text, code unit by code unit: " " < "/" and "B" < "a".
        const QStringList sorted{"/B", "/a", "/a b", "/a/b", "/z"};
        QCOMPARE(notificationBufferTexts(buffer.getAll(false)), sorted);
        // getAll(false) is a plain look: the five paths are still there for getAll(true), which
        // hands them out and empties the buffer.
        QCOMPARE(buffer.list().size(), 5);
        QCOMPARE(notificationBufferTexts(buffer.getAll(true)), sorted);
        QVERIFY(buffer.isEmpty());
        QVERIFY(buffer.getAll(true).isEmpty());
    }

    // A sub-folder keeps its own entry beside its parent: the partial scan
    // lists a folder and only one level below it.
    void subFolderKeptBesideItsParent()
    {
        CFSNotificationBuffer buffer;
        QVERIFY(buffer.add({CPath("/a")}));
        QVERIFY(buffer.add({CPath("/a/b")}));
        QVERIFY(buffer.add({CPath("/a/b/c/d")}));
        QCOMPARE(notificationBufferTexts(buffer.getAll(false)), (QStringList{"/a", "/a/b", "/a/b/c/d"}));
    }

    void removeDropsEqualEntries()
    {
        CFSNotificationBuffer buffer;
        QVERIFY(buffer.add({CPath("/a"), CPath("/a/b"), CPath("/c")}));
        QVERIFY(!buffer.remove({}));
        QVERIFY(!buffer.remove({CPath(), CPath("/x")}));
        // One match is enough for true, and /x is passed over. /a/b stays, as removal does not
        // reach below a path.
        QVERIFY(buffer.remove({CPath("/a"), CPath("/x")}));
        QCOMPARE(notificationBufferTexts(buffer.getAll(false)), (QStringList{"/a/b", "/c"}));
        QVERIFY(!buffer.remove({CPath("/a")}));
    }

    void debugOutput()
    {
        CFSNotificationBuffer buffer;
        QVERIFY(buffer.add({CPath("/b"), CPath("/a")}));
        QString text;
        QDebug(&text) << buffer;
        // Printed in the order of adding, while getAll() would give /a first. trimmed() takes off
        // the space QDebug puts after an item.
        QCOMPARE(text.trimmed(), QStringLiteral("(/b, /a)"));
        CFSNotificationBuffer empty;
        text.clear();
        QDebug(&text) << empty;
        QCOMPARE(text.trimmed(), QStringLiteral("()"));
    }
};

KM_TEST_MAIN(TestNotificationBuffer)
#include "tst_notificationbuffer.moc"
