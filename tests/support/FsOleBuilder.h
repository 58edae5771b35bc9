#pragma once

// Writes small compound documents (OLE structured storage) for tests: major
// version 3 (512-byte sectors) or 4 (4096-byte sectors) with a root storage
// and any number of streams, each in short sectors (below 4096 bytes, inside
// the root's short-stream container) or in normal sectors.
//
// Sector layout of a built file, sector 0 right after the header sector:
//   [SAT][MSAT][directory][SSAT][short-stream container][streams ...][padding]
//
// layout() tells where everything went, and the put*() helpers patch numbers,
// so a test can damage a valid file in one precise place.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QVector>

class CFsOleBuilder
{
public:
    struct Stream
    {
        QString name;
        QByteArray data;
        bool shortSectors = false;
        quint32 firstSector = 0xFFFFFFFE;
        QVector<quint32> chain; // sector ids, short ones for short streams
        int dirIndex = 0;
    };

    struct Layout
    {
        int sectorSize = 512;
        QVector<quint32> satSectors;
        QVector<quint32> msatSectors;
        QVector<quint32> dirSectors;
        QVector<quint32> ssatSectors;
        QVector<quint32> containerSectors;
        QList<Stream> streams;
        qint64 fileSize = 0;

        qint64 sectorOffset(quint32 id) const { return (qint64(id) + 1) * sectorSize; }
        // File offsets of SAT[id], SSAT[id] and of directory entry `index`.
        qint64 satEntryOffset(quint32 id) const;
        qint64 ssatEntryOffset(quint32 id) const;
        qint64 dirEntryOffset(int index) const;
        const Stream &stream(const QString &name) const;
    };

    explicit CFsOleBuilder(int majorVersion = 3);

    void setRootName(const QString &name) { m_RootName = name; }
    void setRootTimes(quint64 created, quint64 modified);
    // Lists the SAT sectors in a chain of `count` MSAT sectors (the last one
    // holds them) instead of in the header.
    void setMSATSectorCount(int count) { m_MSATSectors = count; }
    // Free sectors are appended until the file has at least this size.
    void setMinimumFileSize(qint64 size) { m_MinimumFileSize = size; }
    void addStream(const QString &name, const QByteArray &data);

    QByteArray build();
    const Layout &layout() const { return m_Layout; }

    static void putU16(QByteArray &bytes, qint64 offset, quint16 value);
    static void putU32(QByteArray &bytes, qint64 offset, quint32 value);
    static void putU64(QByteArray &bytes, qint64 offset, quint64 value);

    // 100-nanosecond ticks since 1601-01-01 of a point in time.
    static quint64 ticksOf(const QDateTime &time);

    static const QString summaryInformationName; // U+0005 "SummaryInformation"
    static const QString documentSummaryInformationName; // U+0005 "DocumentSummaryInformation"

private:
    int m_MajorVersion;
    QString m_RootName = QStringLiteral("Root Entry");
    quint64 m_RootCreated = 0;
    quint64 m_RootModified = 0;
    int m_MSATSectors = 0;
    qint64 m_MinimumFileSize = 2048;
    QList<Stream> m_Streams;
    Layout m_Layout;
};

// The content of a summary information property-set stream whose first set
// holds the code page (property 1) and the last-save time (property 13).
struct CFsOleSummary
{
    QByteArray byteOrder = QByteArray::fromHex("FEFF");
    QByteArray formatId = QByteArray::fromHex("E0859FF2F94F6810AB9108002B27B3D9");
    quint64 lastSave = 0;
    quint16 lastSaveType = 64;
    quint16 lastSavePadding = 0;
    // The last-save time goes into a second set instead of the first.
    bool lastSaveInSecondSet = false;
    // Unreferenced bytes at the end of the first set, to make the stream long.
    int filler = 0;

    QByteArray build() const;
    // Offsets inside the built stream, for tests that damage it.
    static constexpr int numSetsOffset = 24;
    static constexpr int firstSetOffsetOffset = 44;
    static constexpr int firstSetOffset = 48; // with one set
};
