/*
 * Tests how a numeric phrase ID becomes the text shown to the user. CPhrase holds ID, argument,
 * count and full-stop flag, KMPhrase is its plain form that borrows a UTF-8 buffer, and
 * CKernelPhrase looks up the text, fills in the argument and applies the full-stop rule. A
 * recording translator shows which key each ID asks for and supplies singular and plural texts. It
 * is installed through a guard for single functions, so the other tests see the untranslated
 * source texts.
 */
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QMutex>
#include <QSet>
#include <QThread>
#include <QTranslator>
#include <QtTest>

#include "core/NotificationManager.h"
#include "kernel/KernelPhrase.h"
#include "kernel/Phrase.h"
#include "support/TestMain.h"

namespace {

// Numbers below the last ID that have no row.
const QSet<quint32> kUnusedIDs = {31, 70, 86, 87, 91, 142, 166, 185, 207};

// One request as the catalogue received it. The byte arrays hold copies, because translate() gets
// bare pointers that it must not keep.
struct LookupKey
{
    QByteArray context;
    QByteArray source;
    QByteArray disambiguation;
    // The plural number; -1 is what Qt passes when the caller gave none.
    int n;
};

// A catalogue installed like the application's own: records every key it is
// asked for and translates the few messages it knows.
class CTestCatalogue : public QTranslator
{
public:
    QString translate(const char *context, const char *sourceText, const char *disambiguation,
                      int n) const override
    {
        const QByteArray ctx(context);
        const QByteArray source(sourceText);
        {
            // translate() is const and may be called from several threads, so the key list and its
            // mutex are mutable. The lock covers just the append; the comparisons below work on
            // local copies.
            QMutexLocker locker(&m_Mutex);
            m_Keys.append({ctx, source, QByteArray(disambiguation), n});
        }
        // Only n == 1 selects the singular, so 0 and -1 get the plural text.
        if (ctx == "CKernelPhrase" && source == "Not authorized to contact Registration Server(s): %1.")
            return n == 1 ? QStringLiteral("Not authorized to contact Registration Server: %1.")
                          : QStringLiteral("Not authorized to contact Registration Servers: %1.");
        if (ctx == "CKernelPhrase" && source == "Access denied by Registration Server(s): %1.")
            return n == 1 ? QStringLiteral("Access denied by Registration Server: %1.")
                          : QStringLiteral("Access denied by Registration Servers: %1.");
        // The disambiguation is part of the key: the same source text without "SPACEFOLDER" stays
        // untranslated.
        if (ctx == "ATransfer" && source == "Space disabled" && QByteArray(disambiguation) == "SPACEFOLDER")
            return QStringLiteral("Space abgeschaltet");
        if (ctx == "CSetting" && source == "Data path")
            return QStringLiteral("Datenpfad");
        if (ctx == "CKernelPhrase" && source == "User \"%1\" is unknown.")
            return QStringLiteral("Benutzer \"%1\" ist unbekannt.");
        // A null string tells Qt that this translator has no answer; Qt then asks the next one and
        // finally falls back to the source text.
        return QString();
    }

    // The base class judges by loaded catalogue data, and none is loaded here; this tells Qt that
    // the translator does have something to offer.
    bool isEmpty() const override { return false; }

    QList<LookupKey> takeKeys()
    {
        QMutexLocker locker(&m_Mutex);
        // Hands over the recorded keys and leaves an empty list, so each call returns just the
        // lookups made since the previous one.
        return std::exchange(m_Keys, {});
    }

private:
    mutable QMutex m_Mutex;
    mutable QList<LookupKey> m_Keys;
};

// Installs the catalogue for one test function.
class CCatalogueGuard
{
public:
    // The pointer is not owned. Declare the catalogue before the guard: locals are destroyed in
    // reverse order, so the translator is removed while it still exists.
    explicit CCatalogueGuard(CTestCatalogue *catalogue) : m_Catalogue(catalogue)
    {
        QCoreApplication::installTranslator(m_Catalogue);
    }
    ~CCatalogueGuard() { QCoreApplication::removeTranslator(m_Catalogue); }

private:
    CTestCatalogue *m_Catalogue;
};

// Sets the two fields that the constructor does not take, so a test can give all four values in
// one expression.
CPhrase makePhrase(quint32 id, const QString &argument, int count, bool noFullStop)
{
    CPhrase phrase(id, argument);
    phrase.count = count;
    phrase.noFullStop = noFullStop;
    return phrase;
}

// %1 and %2 take the start and end of the sending window. The text ends in a full stop, which
// reportWindowIgnoresArgumentAndCount cuts off as the last character.
const QString kReportText = QStringLiteral(
    "\"Once a day\" notifications will be sent as a daily report between %1 and %2 (local time). "
    "If the application is not running at this time the daily report will be sent after starting "
    "the application on the next calendar day.");

} // namespace

class TestPhrase : public QObject
{
    Q_OBJECT

private slots:
    // First in the file, so the shared translator is created here, by
    // several threads at once.
    void translateFromManyThreads()
    {
        QStringList expected;
        {
            // The expected texts come from a separate local object, so building them does not
            // create the shared translator before the threads run.
            const CKernelPhrase reference;
            // Goes one past each end of the table, as 0 and 259 have no row, and id % 2 sets the
            // no-full-stop flag for odd IDs.
            for (quint32 id = 0; id <= 259; ++id)
                expected << reference.translate(makePhrase(id, QStringLiteral("x"), 2, id % 2));
        }
        // Sized before the threads start and never resized: each thread writes just its own
        // element, so the vector needs no lock.
        std::vector<QStringList> results(6);
        QList<QThread *> threads;
        for (size_t t = 0; t < results.size(); ++t) {
            // The index is captured by value because the loop changes it; the vector is captured
            // by reference and outlives the threads.
            threads << QThread::create([&results, t] {
                for (quint32 id = 0; id <= 259; ++id)
                    results[t] << makePhrase(id, QStringLiteral("x"), 2, id % 2).toString();
            });
        }
        // All threads are created first and started together, so that their first lookups are
        // likely to overlap.
        for (QThread *thread : threads)
            thread->start();
        // The results may be compared only after every thread has ended.
        for (QThread *thread : threads) {
            QVERIFY(thread->wait(60000));
            delete thread;
        }
        for (const QStringList &result : results)
            QCOMPARE(result, expected);
    }

    void connectingPhraseKeepsTwoDots()
    {
        // The table text ends in three dots. A new CPhrase has noFullStop set, which takes off
        // exactly one of them.
        QCOMPARE(CPhrase(1).toString(), QStringLiteral("Connecting to Registration Server.."));
    }

    void fullStopRule_data()
    {
        QTest::addColumn<quint32>("id");
        QTest::addColumn<QString>("argument");
        QTest::addColumn<bool>("noFullStop");
        QTest::addColumn<QString>("expected");
        // Needed as a column of its own, because QCOMPARE treats a null QString and an empty one
        // as equal.
        QTest::addColumn<bool>("expectNull");

        const QString none;
        // ID 0 means no phrase: the text is empty but not null, and neither the flag nor an
        // argument adds anything to it.
        QTest::newRow("0 flag set") << 0u << none << true << "" << false;
        QTest::newRow("0 flag clear") << 0u << none << false << "" << false;
        QTest::newRow("0 with argument") << 0u << "bob" << false << "" << false;
        // An ID without a row has a null text. With the flag set it stays null; with the flag
        // clear the full stop is added to nothing, which leaves ".".
        QTest::newRow("259 flag set") << 259u << none << true << QString() << true;
        QTest::newRow("259 flag clear") << 259u << none << false << "." << false;
        QTest::newRow("unused 31 flag set") << 31u << none << true << QString() << true;
        QTest::newRow("unused 207 flag clear") << 207u << none << false << "." << false;
        // With the flag set one final dot is removed; with it clear a dot is added only if the
        // text has none at its end. So three dots become two or stay three, and "Download
        // Canceled" gains one.
        QTest::newRow("1 dots flag set") << 1u << none << true << "Connecting to Registration Server.." << false;
        QTest::newRow("1 dots flag clear") << 1u << none << false << "Connecting to Registration Server..." << false;
        QTest::newRow("5 flag set") << 5u << none << true << "Download Canceled" << false;
        QTest::newRow("5 flag clear") << 5u << none << false << "Download Canceled." << false;
        QTest::newRow("13 flag clear")
            << 13u << none << false
            << "Your password is incorrect or has changed on the server. Please enter the correct password." << false;
        QTest::newRow("13 flag set")
            << 13u << none << true
            << "Your password is incorrect or has changed on the server. Please enter the correct password" << false;
        QTest::newRow("46 user flag set") << 46u << "alice" << true << "User \"alice\" is unknown" << false;
        QTest::newRow("46 user flag clear") << 46u << "alice" << false << "User \"alice\" is unknown." << false;
        QTest::newRow("46 null argument") << 46u << none << true << "User \"\" is unknown" << false;
        // The inserted argument is not searched for markers again, so "%2" appears as typed.
        QTest::newRow("46 argument with marker") << 46u << "%2" << true << "User \"%2\" is unknown" << false;
        QTest::newRow("74 code") << 74u << "1f" << false
                                 << "Control characters are not allowed in usernames (0x1f)." << false;
        QTest::newRow("138 no final dot") << 138u << "PROMO" << true
                                          << "Unknown Provider/Promotion Code: PROMO" << false;
        // No catalogue is installed here, so the source text with its "(s)" is shown whatever the
        // count is.
        QTest::newRow("2 without catalogue") << 2u << "a, b" << true
                                             << "Not authorized to contact Registration Server(s): a, b" << false;
        QTest::newRow("argument ignored") << 4u << "extra" << true << "File cannot be decrypted or decompressed" << false;
        // This row does not use the argument: "admin" is dropped and "%1" stays visible in the
        // text.
        QTest::newRow("172 keeps marker") << 172u << "admin" << true
                                          << "You are not permitted to create a Space on this Host Server, "
                                             "contact your administrator %1, to enable Space creation" << false;
        QTest::newRow("213 kernel tail") << 213u << none << false << "Timeout." << false;
        QTest::newRow("206 transfer") << 206u << none << true << "Space deleted on Server" << false;
        QTest::newRow("257 setting") << 257u << none << false
                                     << "Soft-locked files will be marked as read-only in the file system." << false;
        QTest::newRow("38 symbols") << 38u << none << true << "<< Login" << false;
    }

    void fullStopRule()
    {
        QFETCH(quint32, id);
        QFETCH(QString, argument);
        QFETCH(bool, noFullStop);
        QFETCH(QString, expected);
        QFETCH(bool, expectNull);

        const CPhrase phrase = makePhrase(id, argument, 1, noFullStop);
        const QString text = phrase.toString();
        QCOMPARE(text, expected);
        QCOMPARE(text.isNull(), expectNull);

        // The plain form with its UTF-8 argument shows the same text.
        QByteArray buffer;
        // The plain form points into the buffer, so the buffer has to stay alive and unchanged
        // until the translation below is done.
        const KMPhrase plain = phrase.toPhrase(buffer);
        const CKernelPhrase kernel;
        QCOMPARE(kernel.translate(plain), expected);
    }

    void tableLookupLeavesTextAlone()
    {
        const CKernelPhrase kernel;
        // Looking up a bare ID skips the full-stop rule: ID 1 keeps its three dots, ID 5 gains
        // none, and ID 17 keeps the one from its table text.
        QVERIFY(kernel.translate(KMPhraseID(0), QString(), 0).isEmpty());
        QVERIFY(!kernel.translate(KMPhraseID(0), QString(), 0).isNull());
        QVERIFY(kernel.translate(KMPhraseID(259), QString(), 0).isNull());
        QCOMPARE(kernel.translate(KMPhraseID(1), QString(), 0), QStringLiteral("Connecting to Registration Server..."));
        QCOMPARE(kernel.translate(KMPhraseID(5), QString(), 0), QStringLiteral("Download Canceled"));
        QCOMPARE(kernel.translate(KMPhraseID(17), QStringLiteral("a@b.example"), 0),
                 QStringLiteral("Another activation email has been sent to <b>a@b.example</b>."));
    }

    void reportWindowIgnoresArgumentAndCount()
    {
        const QString min = CNotificationManager::getMinEmailSendTimeString();
        const QString max = CNotificationManager::getMaxEmailSendTimeString();
        QVERIFY(!min.isEmpty());
        // With equal times, a text that had swapped the two could not be told from the right one.
        QVERIFY(min != max);

        const QString full = kReportText.arg(min, max);
        // The window comes from CNotificationManager, so neither the argument nor the count of 7
        // may leave a trace.
        QCOMPARE(makePhrase(248, QStringLiteral("ignored"), 7, false).toString(), full);
        QCOMPARE(makePhrase(248, QString(), 0, true).toString(), full.left(full.size() - 1));
    }

    void pluralFromCatalogue_data()
    {
        QTest::addColumn<quint32>("id");
        QTest::addColumn<QString>("names");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("expected");
        // The count picks the form, not the number of names in the argument; the rows keep the two
        // in agreement.
        QTest::newRow("2 one") << 2u << "rs1" << 1 << "Not authorized to contact Registration Server: rs1";
        QTest::newRow("2 two") << 2u << "rs1, rs2" << 2
                               << "Not authorized to contact Registration Servers: rs1, rs2";
        QTest::newRow("3 one") << 3u << "rs1" << 1 << "Access denied by Registration Server: rs1";
        QTest::newRow("3 three") << 3u << "a, b, c" << 3 << "Access denied by Registration Servers: a, b, c";
    }

    void pluralFromCatalogue()
    {
        QFETCH(quint32, id);
        QFETCH(QString, names);
        QFETCH(int, count);
        QFETCH(QString, expected);
        CTestCatalogue catalogue;
        CCatalogueGuard guard(&catalogue);
        QCOMPARE(makePhrase(id, names, count, true).toString(), expected);
        // The catalogue texts end in a full stop: the call above takes it off, this one keeps it,
        // so the results differ by exactly that dot.
        QCOMPARE(makePhrase(id, names, count, false).toString(), expected + QLatin1Char('.'));
    }

    void translatedByContext()
    {
        CTestCatalogue catalogue;
        CCatalogueGuard guard(&catalogue);
        // The three phrases live in different contexts: 199 in ATransfer with a disambiguation,
        // 216 in CSetting and 46 in CKernelPhrase.
        QCOMPARE(CPhrase(199).toString(), QStringLiteral("Space abgeschaltet"));
        QCOMPARE(CPhrase(216).toString(), QStringLiteral("Datenpfad"));
        // The translation is looked up with its %1 in place and the name is inserted afterwards;
        // otherwise the catalogue would need an entry for each user.
        QCOMPARE(CPhrase(46, QStringLiteral("eve")).toString(), QStringLiteral("Benutzer \"eve\" ist unbekannt"));
        // Not in the catalogue: the source text.
        QCOMPARE(CPhrase(170).toString(), QStringLiteral("File not found"));
    }

    // Every row asks the catalogues under its context, disambiguation and
    // plural number; IDs without a row ask nothing.
    void lookupKeysOfEveryRow()
    {
        const QSet<quint32> other = {72, 187, 201, 202};
        const QSet<quint32> spaceFolder = {130, 163, 172, 177, 188, 189, 196, 197, 198, 199, 200, 205, 206,
                                           217, 218, 219, 225, 226, 227, 228, 231, 250, 252, 253, 254, 255};
        CTestCatalogue catalogue;
        CCatalogueGuard guard(&catalogue);
        const CKernelPhrase kernel;
        int rows = 0;
        for (quint32 id = 0; id <= 259; ++id) {
            // The count 7 differs from Qt's default of -1, so the recorded key shows whether the
            // row passed it on.
            const QString text = kernel.translate(KMPhraseID(id), QStringLiteral("arg"), 7);
            // Taken on every pass, also for IDs without a row, so that a lookup is charged to the
            // ID that caused it.
            const QList<LookupKey> keys = catalogue.takeKeys();
            const bool hasRow = id >= 1 && id <= 258 && !kUnusedIDs.contains(id);
            if (!hasRow) {
                QVERIFY2(keys.isEmpty(), qPrintable(QString::number(id)));
                continue;
            }
            ++rows;
            QVERIFY2(!text.isEmpty(), qPrintable(QString::number(id)));
            QCOMPARE(keys.size(), 1);
            const LookupKey &key = keys.first();
            // The kernel context covers 1 to 156 and 208 to 213, ATransfer the rows up to 206, and
            // CSetting those from 214 on. ID 210, for example, fails the first test but meets the
            // second and so counts as a kernel row.
            const QByteArray context = id <= 156 || (id >= 208 && id <= 213) ? "CKernelPhrase"
                                       : id <= 206                          ? "ATransfer"
                                                                            : "CSetting";
            QCOMPARE(key.context, context);
            const QByteArray disambiguation = other.contains(id)         ? "OTHER"
                                              : spaceFolder.contains(id) ? "SPACEFOLDER"
                                                                         : QByteArray();
            QCOMPARE(key.disambiguation, disambiguation);
            // Only IDs 2 and 3 have plural forms; the other rows ask without a number even though
            // 7 was given.
            QCOMPARE(key.n, id == 2 || id == 3 ? 7 : -1);
            QVERIFY(!key.source.isEmpty());
        }
        // 258 IDs less the 9 unused ones. A new row or a newly unused ID changes this number along
        // with the sets above.
        QCOMPARE(rows, 249);
    }

    void argumentRows_data()
    {
        QTest::addColumn<quint32>("id");
        QTest::addColumn<bool>("takesArgument");
        const QSet<quint32> withArgument = {2, 3, 17, 20, 123, 42, 46, 66, 67, 83, 99, 60, 61,
                                            63, 64, 146, 74, 75, 138, 144, 148};
        for (quint32 id = 1; id <= 258; ++id) {
            // ID 248 is left out because it fills its two markers with the sending window instead
            // of the argument.
            if (!kUnusedIDs.contains(id) && id != 248)
                QTest::addRow("%u", id) << id << withArgument.contains(id);
        }
    }

    void argumentRows()
    {
        QFETCH(quint32, id);
        QFETCH(bool, takesArgument);
        const CKernelPhrase kernel;
        // A control character that ordinary phrase text does not contain, so finding it shows that
        // the argument was inserted.
        const QString marker = QStringLiteral("\x01");
        const QString text = kernel.translate(KMPhraseID(id), marker, 1);
        QCOMPARE(text.contains(marker), takesArgument);
        // Checked only for rows that take an argument, since a row such as 172 shows its "%1"
        // unchanged.
        if (takesArgument)
            QVERIFY(!text.contains(QLatin1String("%1")));
    }

    void defaultsClearAndAssign()
    {
        const CPhrase empty;
        QCOMPARE(quint32(empty.phraseID), 0u);
        QVERIFY(empty.argument.isNull());
        QCOMPARE(empty.count, 0);
        QCOMPARE(empty.noFullStop, true);
        QVERIFY(empty.toString().isEmpty());

        const CPhrase withArgument(63, QStringLiteral("rs.example"));
        QCOMPARE(quint32(withArgument.phraseID), 63u);
        QCOMPARE(withArgument.count, 0);
        QCOMPARE(withArgument.noFullStop, true);
        QCOMPARE(CPhrase(63).noFullStop, true);
        QVERIFY(CPhrase(63).argument.isNull());

        CPhrase phrase = makePhrase(2, QStringLiteral("a, b"), 2, false);
        // clear() does not give the same state as a new phrase: noFullStop is false afterwards,
        // while a default CPhrase starts with true. The text is empty either way because the ID is
        // 0.
        phrase.clear();
        QCOMPARE(quint32(phrase.phraseID), 0u);
        QVERIFY(phrase.argument.isNull());
        QCOMPARE(phrase.count, 0);
        QCOMPARE(phrase.noFullStop, false);
        QCOMPARE(phrase.toString(), QString(""));

        const CPhrase source = makePhrase(3, QStringLiteral("x"), 5, true);
        phrase = source;
        QCOMPARE(quint32(phrase.phraseID), 3u);
        QCOMPARE(phrase.argument, QStringLiteral("x"));
        QCOMPARE(phrase.count, 5);
        QCOMPARE(phrase.noFullStop, true);
        QCOMPARE(phrase.toString(), source.toString());
    }

    void plainForm()
    {
        const CPhrase phrase = makePhrase(46, QStringLiteral("J\u00fcrgen"), 4, false);
        // Filled beforehand to show that toPhrase replaces the contents instead of appending to
        // them.
        QByteArray buffer("old contents");
        const KMPhrase plain = phrase.toPhrase(buffer);
        QCOMPARE(buffer, QByteArray("J\xc3\xbcrgen"));
        // The plain form holds the buffer's own address and no copy, so changing or destroying the
        // buffer invalidates the argument.
        QCOMPARE(static_cast<const void *>(plain.argument), static_cast<const void *>(buffer.constData()));
        QCOMPARE(quint32(plain.phraseID), 46u);
        QCOMPARE(plain.count, 4);
        QCOMPARE(plain.noFullStop, false);

        const CKernelPhrase kernel;
        QCOMPARE(kernel.translate(plain), QStringLiteral("User \"J\u00fcrgen\" is unknown."));
        // A null pointer counts as an empty argument: the quotes stay in the text with nothing
        // between them.
        const KMPhrase noArgument{KMPhraseID(46), nullptr, 0, true};
        QCOMPARE(kernel.translate(noArgument), QStringLiteral("User \"\" is unknown"));
    }
};

KM_TEST_MAIN(TestPhrase)
#include "tst_phrase.moc"
