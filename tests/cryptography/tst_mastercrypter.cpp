/*
 * Encrypts byte arrays with one temporary master crypter and decrypts them with another, so a pass
 * shows that reading needs nothing from the encrypting object. The cases cover the blob layout,
 * damaged or foreign input and a callback that stops the work.
 */
#include <QtTest>

#include "core/Task.h"
#include "cryptography/SAES.h"
#include "cryptography/StaticMasterCrypter.h"
#include "support/TestMain.h"

class TestMasterCrypter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { CSAES::aes_sead_openssl(0); }

    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("plain");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("short form") << QByteArray("pin 1234");
        QTest::newRow("several blocks") << QByteArray(1000, 'x');
        // The length is given because the first byte is NUL: the constructor without a length
        // would stop there and yield an empty array.
        QTest::newRow("binary") << QByteArray("\x00\xff\x10 p\xc3\xa4ss", 9);
    }

    // A version-2 blob of the default key kind, 22 bytes longer than its
    // message, that any master crypter reads back.
    void roundTrip()
    {
        QFETCH(QByteArray, plain);
        QByteArray blob;
        QVERIFY(CStaticMasterCrypter().encrypt(nullptr, plain, blob));
        QCOMPARE(blob.size(), plain.size() + CSAES::Overhead);
        QCOMPARE(int(quint8(blob.at(0))), 2);
        QCOMPARE(int(quint8(blob.at(1))), int(CSAES::CT_Default));
        // An empty array counts as contained in any other, so this check would fail on the empty
        // row.
        if (plain.size() > 4)
            QVERIFY(!blob.contains(plain));
        QByteArray back;
        QVERIFY(CStaticMasterCrypter().decrypt(nullptr, blob, back));
        QCOMPARE(back, plain);

        // Fresh IV each time.
        QByteArray other;
        QVERIFY(CStaticMasterCrypter().encrypt(nullptr, plain, other));
        QVERIFY(other != blob);
    }

    void damagedOrForeignBlobsFail()
    {
        QByteArray blob;
        QVERIFY(CStaticMasterCrypter().encrypt(nullptr, QByteArray("secret value"), blob));
        QByteArray changed = blob;
        // One flipped bit in the last byte must be enough to make decryption fail.
        changed[changed.size() - 1] = char(changed.at(changed.size() - 1) ^ 0x01);
        QByteArray out;
        QVERIFY(!CStaticMasterCrypter().decrypt(nullptr, changed, out));
        QVERIFY(!CStaticMasterCrypter().decrypt(nullptr, QByteArray("plain text"), out));
        // Empty input is an empty message, as for every crypter.
        out = "junk";
        // The call has to clear the old content of out, or "junk" would fail the check below.
        QVERIFY(CStaticMasterCrypter().decrypt(nullptr, QByteArray(), out));
        QVERIFY(out.isEmpty());
    }

    void abortGivesUp()
    {
        QByteArray blob;
        const QByteArray plain(64 * 1024, 'a');
        // A callback that returns false makes the call fail; one that returns true lets it finish.
        QVERIFY(!CStaticMasterCrypter().encrypt([] { return false; }, plain, blob));
        QVERIFY(CStaticMasterCrypter().encrypt([] { return true; }, plain, blob));
        QByteArray back;
        QVERIFY(!CStaticMasterCrypter().decrypt([] { return false; }, blob, back));
        QVERIFY(CStaticMasterCrypter().decrypt(&CTask::isApplicationRunning, blob, back));
        QCOMPARE(back, plain);
    }
};

KM_TEST_MAIN(TestMasterCrypter)
#include "tst_mastercrypter.moc"
