/*
 * Checks a reader of OLE compound documents that yields two times: the modification time of the
 * root directory and the last-save time from the summary information stream. A test has
 * CFsOleBuilder produce the bytes, often patches them at offsets taken from the builder's
 * layout(), writes them to a numbered file and loads it with COleCompoundFile. Damaged headers,
 * tables or chains that are needed must fail the load, while a bad value inside the summary costs
 * only the last-save time. The last test feeds in random and altered files made from a fixed seed.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include "fs/OleCompoundFile.h"
#include "misc/Path.h"
#include "support/CpuTimer.h"
#include "support/FsOleBuilder.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// Both times have a fraction of a second, so losing precision below a second would show. They
// differ from each other, so neither can be mistaken for the other.
const QDateTime kRootModified(QDate(2021, 3, 4), QTime(5, 6, 7, 250), Qt::UTC);
const QDateTime kLastSaved(QDate(2022, 11, 30), QTime(23, 59, 58, 125), Qt::UTC);

// A document with a root time, a summary information stream (in short
// sectors unless `normalSummary`) and a short document summary stream.
QByteArray document(int version, bool normalSummary, CFsOleBuilder *builder,
    const CFsOleSummary &summary = CFsOleSummary())
{
    // A copy, because defaults are filled in below: a file-time property without a value gets
    // kLastSaved. The filler decides where the stream is stored. 6000 bytes exceed the format's
    // cutoff of 4096 and go to normal sectors, while 200 bytes stay below it and go to short
    // sectors of 64 bytes inside the root's container stream.
    CFsOleSummary s = summary;
    if (s.lastSave == 0 && summary.lastSaveType == 64)
        s.lastSave = CFsOleBuilder::ticksOf(kLastSaved);
    // Several sectors either way, so that chains can be damaged in the middle.
    s.filler = normalSummary ? 6000 : 200;
    // The creation time lies three days before the modification time, so a reader that took the
    // wrong field would fail the comparison.
    builder->setRootTimes(
        CFsOleBuilder::ticksOf(kRootModified.addDays(-3)), CFsOleBuilder::ticksOf(kRootModified));
    // A second stream with a similar purpose but no valid content: taking it for the summary
    // information would yield no time.
    builder->addStream(CFsOleBuilder::documentSummaryInformationName, QByteArray(300, '\x11'));
    builder->addStream(CFsOleBuilder::summaryInformationName, s.build());
    // The builder is passed in by pointer so that the caller can set it up beforehand and ask its
    // layout() for offsets afterwards.
    return builder->build();
}

// For tests that don't need the layout; the builder is gone on return.
QByteArray document(int version, bool normalSummary)
{
    CFsOleBuilder builder(version);
    return document(version, normalSummary, &builder);
}

} // namespace

class tst_OleCF : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Dir;
    int m_Count = 0;

    // Each call writes a new file, as the counter goes into the name; the files stay until m_Dir
    // is destroyed. It returns a value, so QVERIFY can't be used here, and a failed write ends the
    // program with qFatal().
    CPath write(const QByteArray &bytes)
    {
        const QString name = m_Dir.filePath(QStringLiteral("doc%1.xls").arg(++m_Count));
        QFile file(name);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("Failed to write a test document");
        return CPath(name);
    }

private slots:
    void initTestCase() { QVERIFY(m_Dir.isValid()); }

    void loadsDocument_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<bool>("normalSummary");
        // The header has room for 109 SAT sector numbers; further ones are listed in a chain of
        // MSAT sectors. Rows with a number above 0 make the reader follow that chain to find the
        // SAT.
        QTest::addColumn<int>("msatSectors");

        QTest::newRow("v3, summary in short sectors") << 3 << false << 0;
        QTest::newRow("v3, summary in normal sectors") << 3 << true << 0;
        QTest::newRow("v4, summary in short sectors") << 4 << false << 0;
        QTest::newRow("v4, summary in normal sectors") << 4 << true << 0;
        QTest::newRow("v3, SAT listed in an MSAT chain") << 3 << false << 3;
        QTest::newRow("v4, SAT listed in an MSAT chain") << 4 << true << 2;
    }

    void loadsDocument()
    {
        QFETCH(int, version);
        QFETCH(bool, normalSummary);
        QFETCH(int, msatSectors);

        CFsOleBuilder builder(version);
        builder.setMSATSectorCount(msatSectors);
        const CPath path = write(document(version, normalSummary, &builder));
        // Makes sure that the builder stored the stream the way the row's name says; otherwise a
        // row could pass without testing its own path through the reader.
        QCOMPARE(builder.layout().stream(CFsOleBuilder::summaryInformationName).shortSectors,
            !normalSummary);

        COleCompoundFile file(path);
        QVERIFY(file.load(false));
        // The file is closed again, so the times read below must come from what load() kept in
        // memory.
        QVERIFY(!file.isOpen());
        const QDateTime root = file.getRootDirModificationTimeStamp();
        QCOMPARE(root, kRootModified);
        // Comparing two QDateTime values compares the moment, and a local time could be equal too.
        // The time spec therefore needs its own check.
        QCOMPARE(root.timeSpec(), Qt::UTC);
        const QDateTime saved = file.getSummaryInformationLastSaveTimeStamp();
        QCOMPARE(saved, kLastSaved);
        QCOMPARE(saved.timeSpec(), Qt::UTC);
    }

    void nothingLoadedGivesInvalidTimes()
    {
        COleCompoundFile file;
        QVERIFY(!file.getRootDirModificationTimeStamp().isValid());
        QVERIFY(!file.getSummaryInformationLastSaveTimeStamp().isValid());
    }

    void loadsWithoutSummaryInformation()
    {
        CFsOleBuilder builder(3);
        builder.setRootTimes(0, CFsOleBuilder::ticksOf(kRootModified));
        builder.addStream(CFsOleBuilder::documentSummaryInformationName, QByteArray(100, 'x'));
        builder.addStream(QStringLiteral("Workbook"), QByteArray(5000, 'w'));
        COleCompoundFile file(write(builder.build()));
        // A missing summary stream is no error: the load succeeds, the root time is there and just
        // the last-save time is invalid.
        QVERIFY(file.load(false));
        QCOMPARE(file.getRootDirModificationTimeStamp(), kRootModified);
        QVERIFY(!file.getSummaryInformationLastSaveTimeStamp().isValid());
    }

    void rootTimeZeroIsInvalid()
    {
        // No root times are set, so the field stays 0. That has to come out as "no time" and not
        // as the start of the Windows file-time count in 1601, and it must not affect the
        // last-save time.
        CFsOleBuilder builder(4);
        builder.addStream(CFsOleBuilder::summaryInformationName,
            CFsOleSummary {QByteArray::fromHex("FEFF"),
                QByteArray::fromHex("E0859FF2F94F6810AB9108002B27B3D9"),
                CFsOleBuilder::ticksOf(kLastSaved)}
                .build());
        COleCompoundFile file(write(builder.build()));
        QVERIFY(file.load(false));
        QVERIFY(!file.getRootDirModificationTimeStamp().isValid());
        QCOMPARE(file.getSummaryInformationLastSaveTimeStamp(), kLastSaved);
    }

    void rootEntry_data()
    {
        QTest::addColumn<QString>("rootName");
        QTest::addColumn<int>("rootType");
        QTest::addColumn<bool>("loads");

        QTest::newRow("Root Entry") << "Root Entry" << 5 << true;
        // Together with "Xoot Entry" below, this shows that a name is judged by its first letter
        // and not compared in full.
        QTest::newRow("starts with R") << "R" << 5 << true;
        QTest::newRow("empty name") << "" << 5 << true;
        // The rows from here on must be refused. The type is 5 for a root entry, 1 for a storage
        // and 0 for an unused entry, and a correct name doesn't make up for a wrong type.
        QTest::newRow("other name") << "Xoot Entry" << 5 << false;
        QTest::newRow("storage, not root") << "Root Entry" << 1 << false;
        QTest::newRow("empty entry") << "Root Entry" << 0 << false;
    }

    void rootEntry()
    {
        QFETCH(QString, rootName);
        QFETCH(int, rootType);
        QFETCH(bool, loads);

        CFsOleBuilder builder(3);
        builder.setRootName(rootName);
        QByteArray bytes = document(3, false, &builder);
        // Offset 64 of a directory entry holds the length of its name in bytes. It is set to 0
        // here, so that not even a terminating character is counted.
        if (rootName.isEmpty())
            CFsOleBuilder::putU16(bytes, builder.layout().dirEntryOffset(0) + 64, 0);
        // Offset 66 is the entry's type byte. It is patched after the build, for only then is the
        // position of the entry known.
        bytes[int(builder.layout().dirEntryOffset(0) + 66)] = char(rootType);
        COleCompoundFile file(write(bytes));
        QCOMPARE(file.load(false), loads);
        // A refused document must not leave a time behind that a caller could take for real.
        QCOMPARE(file.getRootDirModificationTimeStamp().isValid(), loads);
    }

    void keepOpen_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("keepOpen");
        QTest::addColumn<bool>("loads");

        const QByteArray good = document(3, false);
        QByteArray badSignature = good;
        badSignature[0] = 'X';
        QTest::newRow("success, kept open") << good << true << true;
        QTest::newRow("success, closed") << good << false << true;
        QTest::newRow("bad signature, kept open") << badSignature << true << false;
        QTest::newRow("bad signature, closed") << badSignature << false << false;
        // 1000 bytes are less than the smallest possible document, but the file exists and can be
        // opened. That separates this case from missingFileFails().
        QTest::newRow("too small, kept open") << good.left(1000) << true << false;
        QTest::newRow("too small, closed") << good.left(1000) << false << false;
    }

    void keepOpen()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, keepOpen);
        QFETCH(bool, loads);

        COleCompoundFile file(write(bytes));
        QCOMPARE(file.load(keepOpen), loads);
        // The open state follows the argument and not the result: after a failed load with
        // keepOpen set, the file is still open and the caller has to deal with it.
        QCOMPARE(file.isOpen(), keepOpen);
        QVERIFY(!file.isWritable());
    }

    void missingFileFails()
    {
        COleCompoundFile file(CPath(m_Dir.filePath(QStringLiteral("absent.xls"))));
        QVERIFY(!file.load(true));
        // The exception to the rule in keepOpen(): there is nothing to open, so asking for the
        // file to be kept open has no effect.
        QVERIFY(!file.isOpen());
    }

    void loadsTwiceAlike()
    {
        COleCompoundFile file(write(document(4, false)));
        QVERIFY(file.load(false));
        // The second load on the same object has to open the file anew and must not stumble over
        // tables left from the first.
        QVERIFY(file.load(false));
        QCOMPARE(file.getSummaryInformationLastSaveTimeStamp(), kLastSaved);
    }

    void header_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<int>("offset");
        // Number of bytes to overwrite at the offset; 0 leaves the document as built and serves as
        // a control.
        QTest::addColumn<int>("width");
        QTest::addColumn<quint32>("value");
        QTest::addColumn<bool>("loads");

        QTest::newRow("v3 unchanged") << 3 << 0 << 0 << 0u << true;
        QTest::newRow("v4 unchanged") << 4 << 0 << 0 << 0u << true;
        QTest::newRow("signature") << 3 << 7 << 1 << 0xE2u << false;
        // The major version is at offset 26. Of the neighbours of the accepted values 3 and 4,
        // both 2 and 5 are refused.
        QTest::newRow("major version 2") << 3 << 26 << 2 << 2u << false;
        QTest::newRow("major version 5") << 4 << 26 << 2 << 5u << false;
        // Offset 30 holds the sector size as a power of two: 9 means 512 bytes and 12 means 4096.
        // Each version has one permitted size, so a value that is right for version 4 is refused
        // in version 3 and the other way round.
        QTest::newRow("v3 with 4096-byte sectors") << 3 << 30 << 2 << 12u << false;
        QTest::newRow("v4 with 512-byte sectors") << 4 << 30 << 2 << 9u << false;
        QTest::newRow("v3 with 1024-byte sectors") << 3 << 30 << 2 << 10u << false;
        // Offset 32 is the power of two for short sectors; 7 would give 128 bytes where the format
        // has 64, which is 6.
        QTest::newRow("short sectors of 128 bytes") << 3 << 32 << 2 << 7u << false;
        // A version 3 document must have 0 in the count of directory sectors.
        QTest::newRow("v3 with directory sector count") << 3 << 40 << 4 << 1u << false;
        // The limit between short and normal streams is fixed at 4096, so a larger value is
        // refused just like a smaller one.
        QTest::newRow("cutoff 2048") << 3 << 56 << 4 << 2048u << false;
        QTest::newRow("cutoff 4097") << 4 << 56 << 4 << 4097u << false;
        QTest::newRow("cutoff 0") << 3 << 56 << 4 << 0u << false;
        // Numbers are read little endian whatever the mark says.
        QTest::newRow("mark FF FE is read as little endian") << 3 << 28 << 2 << 0xFEFFu << true;
    }

    void header()
    {
        QFETCH(int, version);
        QFETCH(int, offset);
        QFETCH(int, width);
        QFETCH(quint32, value);
        QFETCH(bool, loads);

        // A version chosen by the row, with the summary in short sectors. The value is then
        // written over the finished bytes with the width given; no branch applies to width 0.
        QByteArray bytes = document(version, false);
        if (width == 1)
            bytes[offset] = char(value);
        else if (width == 2)
            CFsOleBuilder::putU16(bytes, offset, quint16(value));
        else if (width == 4)
            CFsOleBuilder::putU32(bytes, offset, value);
        COleCompoundFile file(write(bytes));
        QCOMPARE(file.load(false), loads);
    }

    void unknownHeaderByteOrderIsReported()
    {
        QByteArray bytes = document(3, false);
        // Zero is neither of the two byte order marks. Unlike the swapped mark in header_data(),
        // it fails the load and raises one assertion.
        CFsOleBuilder::putU16(bytes, 28, 0);
        CLogCapture capture;
        COleCompoundFile file(write(bytes));
        QVERIFY(!file.load(false));
        const auto asserts = capture.withTag(QStringLiteral("[Assert]"));
        QCOMPARE(asserts.size(), 1);
        QVERIFY(asserts.first().text.contains(QStringLiteral("\"byteOrder != UnknownEndian\"")));
    }

    void sizeLimit_data()
    {
        QTest::addColumn<int>("cut");
        QTest::addColumn<bool>("loads");

        QTest::newRow("1536 bytes") << 0 << true;
        QTest::newRow("1535 bytes") << 1 << false;
        // Two whole sectors: the header and one of the two that must follow it. A file that ends
        // exactly at a sector boundary is still too small.
        QTest::newRow("1024 bytes") << 512 << false;
        QTest::newRow("empty") << 1536 << false;
    }

    void sizeLimit()
    {
        QFETCH(int, cut);
        QFETCH(bool, loads);

        // Header, SAT and directory: the smallest document there is.
        CFsOleBuilder builder(3);
        // Turns off the builder's minimum size, so that the document has nothing beyond its three
        // sectors: 512 bytes of header, 512 of SAT and 512 of directory make 1536.
        builder.setMinimumFileSize(0);
        const QByteArray bytes = builder.build();
        QCOMPARE(bytes.size(), 1536);
        COleCompoundFile file(write(bytes.left(bytes.size() - cut)));
        QCOMPARE(file.load(false), loads);
    }

    void truncatedFileFails_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<bool>("normalSummary");
        QTest::addColumn<int>("cut");

        QTest::newRow("v3, one byte short") << 3 << true << 1;
        QTest::newRow("v3, last sector missing") << 3 << true << 512;
        QTest::newRow("v3, half the stream missing") << 3 << true << 3000;
        // The summary is in short sectors here, so the cut hits the container stream that holds
        // them.
        QTest::newRow("v3, container cut") << 3 << false << 300;
        QTest::newRow("v4, one byte short") << 4 << true << 1;
        QTest::newRow("v4, last sector missing") << 4 << true << 4096;
    }

    void truncatedFileFails()
    {
        QFETCH(int, version);
        QFETCH(bool, normalSummary);
        QFETCH(int, cut);

        CFsOleBuilder builder(version);
        // With padding at the end, a small cut would remove bytes that nobody reads, and the load
        // would rightly succeed.
        builder.setMinimumFileSize(0);
        const QByteArray bytes = document(version, normalSummary, &builder);
        // The needed sector lies at the end of the file.
        const auto &layout = builder.layout();
        // End of the last sector the reader needs: the last one of the summary's own chain, or of
        // the container's chain when the summary lies in short sectors.
        const qint64 end = normalSummary
            ? layout.sectorOffset(layout.stream(CFsOleBuilder::summaryInformationName).chain.last())
                + layout.sectorSize
            : layout.sectorOffset(layout.containerSectors.last()) + layout.sectorSize;
        // Confirms that the needed sector is the last thing in the file. From this it follows that
        // a cut of a single byte already damages it.
        QCOMPARE(end, qint64(bytes.size()));
        COleCompoundFile file(write(bytes.left(bytes.size() - cut)));
        QVERIFY(!file.load(false));
        QVERIFY(!file.isOpen());
    }

    // Damaged tables and chains: a loop or an out-of-range sector ends the
    // load as damaged, never as a hang or an out-of-bounds read.
    void damagedDocument_data()
    {
        QTest::addColumn<bool>("normalSummary");
        // A keyword that damagedDocument() turns into one patch, or two; a keyword it doesn't know
        // fails the test.
        QTest::addColumn<QString>("damage");
        // The text expected in the log after "Reason: ". It ties a row to the check meant to catch
        // its damage, so a load failing for some other reason doesn't pass.
        QTest::addColumn<QString>("reason"); // empty: the document loads

        QTest::newRow("directory chain loops") << false << "dir-loop"
                                               << "directory chain loops";
        QTest::newRow("directory chain leaves the file") << false << "dir-beyond"
                                                         << "directory sector unreadable";
        QTest::newRow("directory starts at a special id") << false << "dir-special"
                                                          << "directory starts at a special sector";
        // The start here is an ordinary sector number that is too large for the file. The row
        // above uses 0xFFFFFFFE, the mark for the end of a chain, which is caught by a different
        // check.
        QTest::newRow("directory starts beyond the file") << false << "dir-start-beyond"
                                                          << "directory sector unreadable";
        QTest::newRow("stream chain loops") << true << "stream-loop"
                                            << "stream chain loops";
        QTest::newRow("stream chain leaves the file") << true << "stream-beyond"
                                                      << "stream sector unreadable";
        // 0xFFFFFFFF marks a free sector, which can't be part of a chain.
        QTest::newRow("stream chain hits a free sector") << true << "stream-free"
                                                         << "stream sector unreadable";
        // The chain ends properly, but after two sectors, while the stream's size calls for more.
        QTest::newRow("stream chain ends early") << true << "stream-short"
                                                 << "stream chain ends early";
        QTest::newRow("stream size beyond the file") << true << "stream-huge"
                                                     << "stream larger than what holds it";
        QTest::newRow("stream size 0xFFFFFFFF") << true << "stream-max"
                                                << "stream larger than what holds it";
        // Sectors past the stream's size are never followed.
        QTest::newRow("loop after the last needed sector") << true << "stream-tail-loop"
                                                           << "";
        QTest::newRow("short chain loops") << false << "short-loop"
                                           << "stream chain loops";
        QTest::newRow("short chain leaves the container") << false << "short-beyond"
                                                          << "stream sector unreadable";
        QTest::newRow("container chain loops") << false << "container-loop"
                                               << "stream chain loops";
        // The container is the stream of the root entry, so its size is checked like that of other
        // streams.
        QTest::newRow("container size beyond the file") << false << "container-huge"
                                                        << "stream larger than what holds it";
        QTest::newRow("no SSAT for a short summary") << false << "no-ssat"
                                                     << "short-stream container unreadable";
        QTest::newRow("SSAT chain loops") << false << "ssat-loop"
                                          << "SSAT chain loops";
        QTest::newRow("SSAT chain leaves the file") << false << "ssat-beyond"
                                                    << "SSAT sector unreadable";
        QTest::newRow("MSAT chain loops") << false << "msat-loop"
                                          << "MSAT chain loops";
        QTest::newRow("MSAT chain leaves the file") << false << "msat-beyond"
                                                    << "MSAT sector unreadable";
        QTest::newRow("SAT sector listed twice") << false << "sat-twice"
                                                 << "SAT sector listed twice";
        QTest::newRow("SAT sector beyond the file") << false << "sat-beyond"
                                                    << "SAT sector unreadable";
        // The header is made to count 110 SAT sectors, more than the 109 it can list itself, and
        // no MSAT chain supplies the rest.
        QTest::newRow("more SAT sectors counted than listed")
            << false << "sat-count"
            << "fewer SAT sectors listed than the header counts";
        // The chain's start says that there is none, so its count has no effect and the document
        // loads.
        QTest::newRow("huge MSAT count without a chain") << false << "msat-count-no-chain"
                                                         << "";
        // The stream is in the directory, so it isn't treated as absent as in
        // loadsWithoutSummaryInformation(): a summary that exists but can't be read fails the
        // load.
        QTest::newRow("summary of size 0") << false << "summary-empty"
                                           << "summary information stream unreadable";
    }

    void damagedDocument()
    {
        QFETCH(bool, normalSummary);
        QFETCH(QString, damage);
        QFETCH(QString, reason);

        CFsOleBuilder builder(3);
        // Two container sectors so that its chain can loop.
        builder.addStream(QStringLiteral("Padding"), QByteArray(600, 'p'));
        // MSAT sectors are needed just for the damages that patch them. For the others the SAT is
        // listed in the header alone.
        builder.setMSATSectorCount(damage.startsWith(QLatin1String("msat-")) ? 2 : 0);
        QByteArray b = document(3, normalSummary, &builder);
        const CFsOleBuilder::Layout &l = builder.layout();
        const CFsOleBuilder::Stream &si = l.stream(CFsOleBuilder::summaryInformationName);
        // The patches below use fixed indexes into the chains, up to si.chain[2]. These checks
        // keep a change in the builder or in the filler size from turning a patch into an access
        // past the end.
        QVERIFY(l.containerSectors.size() >= 2);
        QVERIFY(si.chain.size() >= 3);
        // Start of the summary's directory entry; the stream size is at offset 120 within it.
        const qint64 siEntry = l.dirEntryOffset(si.dirIndex);
        // The SAT has one entry per sector, which names the sector that follows in the chain.
        // Writing dir0 into the entry of dir0 thus makes a loop of one sector.
        const quint32 dir0 = l.dirSectors.first();

        if (damage == "dir-loop")
            CFsOleBuilder::putU32(b, l.satEntryOffset(dir0), dir0);
        else if (damage == "dir-beyond")
            CFsOleBuilder::putU32(b, l.satEntryOffset(dir0), 100000);
        else if (damage == "dir-special")
            CFsOleBuilder::putU32(b, 48, 0xFFFFFFFE);
        else if (damage == "dir-start-beyond")
            CFsOleBuilder::putU32(b, 48, 0x00FFFFFF);
        else if (damage == "stream-loop")
            CFsOleBuilder::putU32(b, l.satEntryOffset(si.chain[2]), si.chain[0]);
        else if (damage == "stream-beyond")
            CFsOleBuilder::putU32(b, l.satEntryOffset(si.chain[1]), 100000);
        else if (damage == "stream-free")
            CFsOleBuilder::putU32(b, l.satEntryOffset(si.chain[1]), 0xFFFFFFFF);
        else if (damage == "stream-tail-loop")
            CFsOleBuilder::putU32(b, l.satEntryOffset(si.chain.last()), si.chain[0]);
        else if (damage == "stream-short")
            CFsOleBuilder::putU32(b, l.satEntryOffset(si.chain[1]), 0xFFFFFFFE);
        else if (damage == "stream-huge")
            CFsOleBuilder::putU32(b, siEntry + 120, 0x7FFFFFFF);
        else if (damage == "stream-max")
            CFsOleBuilder::putU32(b, siEntry + 120, 0xFFFFFFFF);
        else if (damage == "short-loop")
            CFsOleBuilder::putU32(b, l.ssatEntryOffset(si.chain[1]), si.chain[0]);
        else if (damage == "short-beyond")
            CFsOleBuilder::putU32(b, l.ssatEntryOffset(si.chain[1]), 5000);
        else if (damage == "container-loop")
            CFsOleBuilder::putU32(
                b, l.satEntryOffset(l.containerSectors[0]), l.containerSectors[0]);
        else if (damage == "container-huge")
            CFsOleBuilder::putU32(b, l.dirEntryOffset(0) + 120, 0xFFFFFFF0);
        else if (damage == "no-ssat")
            CFsOleBuilder::putU32(b, 64, 0);
        else if (damage == "ssat-loop") {
            // Offset 64 counts the SSAT sectors. A correct count could end the walk before the
            // loop is met; with a million, only noticing the loop ends it early.
            CFsOleBuilder::putU32(b, 64, 1000000);
            CFsOleBuilder::putU32(b, l.satEntryOffset(l.ssatSectors[0]), l.ssatSectors[0]);
        } else if (damage == "ssat-beyond") {
            // The count of 2 makes the reader go on to a second sector, which the patched entry
            // places far beyond the file.
            CFsOleBuilder::putU32(b, 64, 2);
            CFsOleBuilder::putU32(b, l.satEntryOffset(l.ssatSectors[0]), 100000);
        } else if (damage == "msat-loop") {
            // Offset 72 counts the MSAT sectors, and is raised for the same reason as in
            // "ssat-loop". The last four bytes of an MSAT sector name the next one, so the second
            // sector leads back to the first.
            CFsOleBuilder::putU32(b, 72, 0xFFFFFFFF);
            CFsOleBuilder::putU32(
                b, l.sectorOffset(l.msatSectors[1]) + l.sectorSize - 4, l.msatSectors[0]);
        } else if (damage == "msat-beyond") {
            // Two MSAT sectors exist and three are claimed, so the number at the end of the second
            // one gets used.
            CFsOleBuilder::putU32(b, 72, 3);
            CFsOleBuilder::putU32(b, l.sectorOffset(l.msatSectors[1]) + l.sectorSize - 4, 99999);
        } else if (damage == "sat-twice")
            CFsOleBuilder::putU32(b, 76 + 4, l.satSectors[0]);
        else if (damage == "sat-beyond")
            CFsOleBuilder::putU32(b, 76, 99999);
        else if (damage == "sat-count")
            CFsOleBuilder::putU32(b, 44, 110);
        else if (damage == "msat-count-no-chain")
            CFsOleBuilder::putU32(b, 72, 0xFFFFFFFF);
        else if (damage == "summary-empty")
            CFsOleBuilder::putU32(b, siEntry + 120, 0);
        else
            QFAIL("unknown damage");

        COleCompoundFile file(write(b));
        // Begins after the document was built and written, so that it holds messages of the load
        // alone.
        CLogCapture capture;
        CCpuTimer timer;
        timer.start();
        // An empty reason means that the damage lies where the reader doesn't need to look, and
        // the load must succeed.
        QCOMPARE(file.load(false), reason.isEmpty());
        QVERIFY(!file.isOpen());
        // A hang guard in CPU time: a damaged chain must not be followed for ever.
        QVERIFY2(timer.elapsed() < 60000, "a damaged document must be given up");
        if (!reason.isEmpty()) {
            // Two messages are expected: the general failure here and the particular reason below.
            // On a mismatch, all captured texts are printed.
            QVERIFY2(capture.contains(QStringLiteral("Failed to load compound document.")),
                qPrintable(capture.texts().join('\n')));
            QVERIFY2(capture.contains(QStringLiteral("Reason: %1").arg(reason)),
                qPrintable(capture.texts().join('\n')));
        }
    }

    void summaryProperty_data()
    {
        QTest::addColumn<QByteArray>("byteOrder");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("padding");
        QTest::addColumn<bool>("secondSet");
        QTest::addColumn<bool>("otherFormat");
        // Three meanings: 0 or more is an offset in the stream where patchValue is written, -1
        // changes nothing, and -2 stores a last-save time of 0.
        QTest::addColumn<int>("patchOffset");
        QTest::addColumn<quint32>("patchValue");
        QTest::addColumn<bool>("valid");
        // Part of the text of the first assertion expected; empty means that none may be raised.
        QTest::addColumn<QString>("assertion");

        const QByteArray le = QByteArray::fromHex("FEFF");
        // Offsets in a property set are relative to its start, so the patches below are given as
        // set plus the position in the set.
        const int set = CFsOleSummary::firstSetOffset;
        QTest::newRow("file time") << le << 64 << 0 << false << false << -1 << 0u << true << "";
        QTest::newRow("in the second set")
            << le << 64 << 0 << true << false << -1 << 0u << true << "";
        // Type 64 is a file time and 30 a string. The value's bytes are the same, so the type must
        // be checked before they are read as a time.
        QTest::newRow("type 30") << le << 30 << 0 << false << false << -1 << 0u << false << "";
        QTest::newRow("type 64 with padding")
            << le << 64 << 1 << false << false << -1 << 0u << false << "";
        // The swapped mark is a known byte order that isn't accepted here, so it gives no time and
        // no assertion. The row below has no known mark at all, and does assert.
        QTest::newRow("byte order FF FE")
            << QByteArray::fromHex("FFFE") << 64 << 0 << false << false << -1 << 0u << false << "";
        QTest::newRow("byte order 00 00")
            << QByteArray::fromHex("0000") << 64 << 0 << false << false << -1 << 0u << false
            << "byteOrder != UnknownEndian";
        QTest::newRow("other format id")
            << le << 64 << 0 << false << true << -1 << 0u << false << "";
        // One set and two sets are covered by the first two rows; a third isn't allowed by the
        // format.
        QTest::newRow("three sets")
            << le << 64 << 0 << false << false << CFsOleSummary::numSetsOffset << 3u << false << "";
        QTest::newRow("set beyond the stream")
            << le << 64 << 0 << false << false << CFsOleSummary::firstSetOffsetOffset << 0xFFFFFF00u
            << false << "";
        // Each entry in the property list takes 8 bytes. 0x20000000 times 8 is 0x100000000, which
        // is 0 in 32-bit arithmetic, so a bounds check done with 32 bits would let this count
        // pass.
        QTest::newRow("property count beyond the stream")
            << le << 64 << 0 << false << false << set + 4 << 0x20000000u << false << "";
        QTest::newRow("value beyond the stream")
            << le << 64 << 0 << false << false << set + 20 << 0x7FFFFFF0u << false << "ok";
        // The largest 32-bit offset: adding the start of the set in 32 bits would wrap around to a
        // small number that looks valid.
        QTest::newRow("value at the stream's end")
            << le << 64 << 0 << false << false << set + 20 << 0xFFFFFFFFu << false << "ok";
        QTest::newRow("time zero") << le << 64 << 0 << false << false << -2 << 0u << false << "";
    }

    void summaryProperty()
    {
        QFETCH(QByteArray, byteOrder);
        QFETCH(int, type);
        QFETCH(int, padding);
        QFETCH(bool, secondSet);
        QFETCH(bool, otherFormat);
        QFETCH(int, patchOffset);
        QFETCH(quint32, patchValue);
        QFETCH(bool, valid);
        QFETCH(QString, assertion);

        CFsOleSummary summary;
        summary.byteOrder = byteOrder;
        summary.lastSaveType = quint16(type);
        summary.lastSavePadding = quint16(padding);
        summary.lastSaveInSecondSet = secondSet;
        // Besides the row marked -2, all rows store a real time. A result without a time then
        // comes from the row's defect and not from a missing value.
        summary.lastSave = patchOffset == -2 ? 0 : CFsOleBuilder::ticksOf(kLastSaved);
        if (otherFormat)
            summary.formatId = QByteArray::fromHex("05D5CDD59C2E1B10939708002B2CF9AE");
        QByteArray stream = summary.build();
        // The patch goes into the stream before it is added, so the document around it is intact.
        if (patchOffset >= 0)
            CFsOleBuilder::putU32(stream, patchOffset, patchValue);

        CFsOleBuilder builder(3);
        builder.setRootTimes(0, CFsOleBuilder::ticksOf(kRootModified));
        builder.addStream(CFsOleBuilder::summaryInformationName, stream);
        COleCompoundFile file(write(builder.build()));

        CLogCapture capture;
        // The load succeeds for all rows, even those with an unusable summary, and the root time
        // is checked below to be unharmed. What the bad property affects is the validity of the
        // last-save time.
        QVERIFY(file.load(false));
        const QDateTime saved = file.getSummaryInformationLastSaveTimeStamp();
        QCOMPARE(saved.isValid(), valid);
        if (valid)
            QCOMPARE(saved, kLastSaved);
        QCOMPARE(file.getRootDirModificationTimeStamp(), kRootModified);

        const auto asserts = capture.withTag(QStringLiteral("[Assert]"));
        if (assertion.isEmpty()) {
            // value(0) gives a default entry for an empty list, where first() would not be
            // allowed. This matters because the message may be evaluated even if the check passes.
            QVERIFY2(asserts.isEmpty(), qPrintable(asserts.value(0).text));
        } else {
            QVERIFY(!asserts.isEmpty());
            QVERIFY2(asserts.first().text.contains(QStringLiteral("\"%1\"").arg(assertion)),
                qPrintable(asserts.first().text));
        }
    }

    void shortSummaryStreamFails()
    {
        // Shorter than a property-set stream's fixed part.
        CFsOleBuilder builder(3);
        builder.addStream(CFsOleBuilder::summaryInformationName, CFsOleSummary().build().left(55));
        COleCompoundFile file(write(builder.build()));
        // Compare "summary-empty" in damagedDocument(): a stream that can be read but is too short
        // for its content doesn't fail the load, it just gives no time.
        QVERIFY(file.load(false));
        QVERIFY(!file.getSummaryInformationLastSaveTimeStamp().isValid());
    }

    // Random, truncated and damaged inputs: the reader must come back, close
    // the file and never read out of bounds, whatever it gets.
    void survivesRandomAndTruncatedInputs()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Fixed, so each run creates the same files and a failure can be repeated. Adding or
        // moving a call to rng changes all the data generated after it.
        const quint32 seed = 0x0011EC0F;
        QRandomGenerator rng(seed);
        int count = 0;
        // A failed check in here returns from the lambda and not from the test. The number is used
        // up all the same, so the comparison of files.size() with count further down notices a
        // file that is missing.
        auto put = [&](const QByteArray &bytes) {
            QFile out(dir.filePath(QStringLiteral("%1.bin").arg(count++, 4, 10, QChar('0'))));
            QVERIFY(out.open(QIODevice::WriteOnly));
            QCOMPARE(out.write(bytes), qint64(bytes.size()));
        };
        auto randomBytes = [&](int size) {
            QByteArray bytes(size, '\0');
            for (int i = 0; i < size; ++i)
                bytes[i] = char(rng.bounded(256));
            return bytes;
        };

        QList<QByteArray> samples;
        for (int version : {3, 4}) {
            for (bool normal : {false, true}) {
                // Two versions with two places for the summary give four samples; those with
                // normal sectors also have an MSAT chain to damage.
                CFsOleBuilder builder(version);
                builder.setMSATSectorCount(normal ? 1 : 0);
                samples << document(version, normal, &builder);
            }
        }
        const int sizes[] = {0, 1, 511, 512, 1535, 1536, 2048, 4096, 8192};
        for (int i = 0; i < 40; ++i) {
            // The first nine sizes lie at the edges that matter, such as the 512 bytes of a header
            // and the minimum of 1536 on either side. The other 31 are random.
            const int size = i < 9 ? sizes[i] : int(rng.bounded(20000));
            put(randomBytes(size));
        }
        for (const QByteArray &sample : qAsConst(samples)) {
            // A valid header over random sectors.
            for (int i = 0; i < 10; ++i)
                put(sample.left(512) + randomBytes(sample.size() - 512));
            // The upper bound of bounded() is exclusive, so at least the last byte is cut off.
            for (int i = 0; i < 10; ++i)
                put(sample.left(int(rng.bounded(sample.size()))));
            // A few numbers changed, preferably to the special ones.
            const quint32 specials[] = {0, 1, 2, 0x7F, 0x1000, 0x7FFFFFFF, 0xFFFFFFFA, 0xFFFFFFFC,
                0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFF};
            for (int i = 0; i < 150; ++i) {
                QByteArray bytes = sample;
                // One to six changes: a few leave most of the structure intact, so the reader gets
                // further into the file than with pure noise.
                const int changes = 1 + int(rng.bounded(6));
                for (int c = 0; c < changes; ++c) {
                    // Mostly the header and the first sectors, where the tables live.
                    const int range = rng.bounded(2) ? qMin(bytes.size(), 4 * 4096) : bytes.size();
                    // Aligned to four bytes, as the numbers in the tables are. The highest result
                    // is four below the range rounded down to a multiple of four, so putU32()
                    // stays inside the array.
                    const int at = int(rng.bounded(range / 4)) * 4;
                    // Two times out of three a value from the list, otherwise a random one. The 11
                    // is the length of specials and must be changed along with it.
                    const quint32 value
                        = rng.bounded(3) ? specials[rng.bounded(11)] : quint32(rng.generate());
                    // One change in four replaces a single byte, which leaves the other three of
                    // the number as they were.
                    if (rng.bounded(4) == 0)
                        bytes[at] = char(value);
                    else
                        CFsOleBuilder::putU32(bytes, at, value);
                }
                put(bytes);
            }
            // The sample as it was built. These four files are the ones the final check on the
            // number of loaded documents counts on.
            put(sample);
        }

        CLogCapture quiet; // thousands of expected warnings and assertions
        const QStringList files = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
        // 40 random files and 171 for each of the four samples make 724, which fits the four
        // digits of the file names.
        QCOMPARE(files.size(), count);
        int loaded = 0;
        for (const QString &name : files) {
            COleCompoundFile file(CPath(dir.filePath(name)));
            CCpuTimer timer;
            timer.start();
            if (file.load(false)) {
                ++loaded;
                // The results don't matter, as altered files may hold any time. The calls are
                // there to show that the conversion copes with whatever was read.
                file.getRootDirModificationTimeStamp();
                file.getSummaryInformationLastSaveTimeStamp();
            }
            // Holds for failed loads as well as for successful ones, since load() was called
            // without keeping the file open.
            QVERIFY2(!file.isOpen(), qPrintable(name));
            // A hang guard in CPU time, as for the damaged documents above.
            QVERIFY2(timer.elapsed() < 60000,
                qPrintable(QStringLiteral("%1 took %2 ms (seed %3)")
                               .arg(name)
                               .arg(timer.elapsed())
                               .arg(seed)));
        }
        // The untouched samples at least load.
        QVERIFY(loaded >= samples.size());
    }
};

KM_TEST_MAIN(tst_OleCF)
#include "tst_olecf.moc"
