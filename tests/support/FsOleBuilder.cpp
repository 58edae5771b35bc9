/*
 * Assembles a compound document in memory, and the property-set stream that can be stored in one.
 * Stream contents are collected first; build() then counts the sectors each part needs, hands out
 * consecutive sector ids, fills the allocation tables, and copies everything into one zero-filled
 * buffer. The resulting positions are kept in a Layout, whose offset methods turn table and
 * directory indexes into file offsets, both for build() itself and for callers that patch the
 * finished bytes. Numbers go through the little-endian put helpers, which the summary builder
 * shares.
 */
#include "support/FsOleBuilder.h"

namespace {

constexpr quint32 kEndOfChain = 0xFFFFFFFE;
constexpr quint32 kFree = 0xFFFFFFFF;
constexpr quint32 kSATSector = 0xFFFFFFFD;
constexpr quint32 kMSATSector = 0xFFFFFFFC;
constexpr quint32 kNoStream = 0xFFFFFFFF;
constexpr int kShortSectorSize = 64;
constexpr int kCutoff = 4096;

// Rounds up, so 65 bytes in 64-byte units take 2 sectors, while 0 bytes take none.
int sectorsFor(qint64 bytes, int unit)
{
    return int((bytes + unit - 1) / unit);
}

// Writes the low byte of each UTF-16 unit first, whatever the host's byte order, and ends with a
// two-byte terminator.
QByteArray utf16LeWithNul(const QString &text)
{
    QByteArray bytes;
    for (const QChar c : text) {
        bytes.append(char(c.unicode() & 0xFF));
        bytes.append(char(c.unicode() >> 8));
    }
    bytes.append(2, '\0');
    return bytes;
}

// A 128-byte directory entry.
QByteArray dirEntry(const QString &name, quint8 type, quint32 right, quint32 child, quint64 created,
    quint64 modified, quint32 first, quint64 size, int majorVersion)
{
    QByteArray e(128, '\0');
    // The name field holds 64 bytes, terminator included, so up to 31 UTF-16 units fit whole. The
    // length stored at offset 64 counts the terminator too: "Root Entry" gives 22.
    const QByteArray n = utf16LeWithNul(name).left(64);
    e.replace(0, n.size(), n);
    CFsOleBuilder::putU16(e, 64, quint16(n.size()));
    e[66] = char(type);
    e[67] = 1; // black
    CFsOleBuilder::putU32(e, 68, kNoStream);
    CFsOleBuilder::putU32(e, 72, right);
    CFsOleBuilder::putU32(e, 76, child);
    CFsOleBuilder::putU64(e, 100, created);
    CFsOleBuilder::putU64(e, 108, modified);
    CFsOleBuilder::putU32(e, 116, first);
    // Version 3 writes only the low 32 bits of the size; the upper four bytes keep the zeros from
    // the initial fill.
    if (majorVersion == 3)
        CFsOleBuilder::putU32(e, 120, quint32(size));
    else
        CFsOleBuilder::putU64(e, 120, size);
    return e;
}

} // namespace

const QString CFsOleBuilder::summaryInformationName
    = QChar(0x0005) + QStringLiteral("SummaryInformation");
const QString CFsOleBuilder::documentSummaryInformationName
    = QChar(0x0005) + QStringLiteral("DocumentSummaryInformation");

// The table is spread over several sectors, so the id first selects the sector, then the slot.
// With 512-byte sectors there are 128 entries each: id 130 lies in satSectors[1], 8 bytes in.
qint64 CFsOleBuilder::Layout::satEntryOffset(quint32 id) const
{
    const int perSector = sectorSize / 4;
    return sectorOffset(satSectors.at(int(id) / perSector)) + 4 * (id % perSector);
}

qint64 CFsOleBuilder::Layout::ssatEntryOffset(quint32 id) const
{
    const int perSector = sectorSize / 4;
    return sectorOffset(ssatSectors.at(int(id) / perSector)) + 4 * (id % perSector);
}

// A 512-byte sector holds 4 entries, so index 5 lies in dirSectors[1], 128 bytes in. The index
// must be within the directory's sectors.
qint64 CFsOleBuilder::Layout::dirEntryOffset(int index) const
{
    const int perSector = sectorSize / 128;
    return sectorOffset(dirSectors.at(index / perSector)) + 128 * (index % perSector);
}

// Returns a reference into this layout, valid only as long as its stream list is left alone. An
// unknown name ends the program through qFatal; with duplicate names the first one added wins.
const CFsOleBuilder::Stream &CFsOleBuilder::Layout::stream(const QString &name) const
{
    for (const Stream &s : streams) {
        if (s.name == name)
            return s;
    }
    qFatal("No stream of that name in the layout");
}

CFsOleBuilder::CFsOleBuilder(int majorVersion)
    : m_MajorVersion(majorVersion)
{
}

void CFsOleBuilder::setRootTimes(quint64 created, quint64 modified)
{
    m_RootCreated = created;
    m_RootModified = modified;
}

void CFsOleBuilder::addStream(const QString &name, const QByteArray &data)
{
    Stream s;
    s.name = name;
    s.data = data;
    // The comparison must agree with the cutoff written to the header, since readers choose the
    // table by size: 4095 bytes go to short sectors, 4096 to normal ones.
    s.shortSectors = data.size() < kCutoff;
    m_Streams.append(s);
}

// Can be called again after more streams or settings are added: the layout starts empty and each
// stream's chain and index are assigned anew. layout() describes the most recent build and is
// empty before the first.
QByteArray CFsOleBuilder::build()
{
    const int ss = m_MajorVersion == 3 ? 512 : 4096;
    const int idsPer = ss / 4;
    Layout layout;
    layout.sectorSize = ss;

    // Short streams fill the short-stream container one after the other.
    int shortSectors = 0;
    int normalSectors = 0;
    for (Stream &s : m_Streams) {
        if (s.shortSectors)
            shortSectors += sectorsFor(s.data.size(), kShortSectorSize);
        else
            normalSectors += sectorsFor(s.data.size(), ss);
    }
    const int containerSize = shortSectors * kShortSectorSize;
    const int dirN = sectorsFor(qint64(1 + m_Streams.size()) * 128, ss);
    const int ssatN = sectorsFor(qint64(shortSectors) * 4, ss);
    const int containerN = sectorsFor(containerSize, ss);
    const int msatN = m_MSATSectors;
    const int used = msatN + dirN + ssatN + containerN + normalSectors;
    // The header sector counts towards the minimum size, so this is the rounded-up sector count
    // less one. For 2048 bytes and 512-byte sectors it gives 3, which with the header makes
    // exactly 2048.
    const int minSectors = int(qMax<qint64>(0, (m_MinimumFileSize - ss + ss - 1) / ss));
    int satN = 1;
    int total = 0;
    // The SAT must also describe its own sectors, so adding one can raise the total again. With
    // 128 ids per sector, 127 other sectors fit with one SAT sector (128 in all); 128 others need
    // two (130 in all).
    for (;;) {
        total = qMax(used + satN, minSectors);
        if (satN * idsPer >= total)
            break;
        ++satN;
    }
    // The header has 109 slots for SAT sector ids; beyond that the list needs MSAT sectors.
    if (msatN == 0 && satN > 109)
        qFatal("Too many SAT sectors for the header");

    quint32 next = 0;
    // Ids come from one running counter, so the order of these calls fixes the order of the parts
    // in the file. Normal streams draw from the same counter later and therefore follow the
    // container.
    auto take = [&next](int count, QVector<quint32> &into) {
        for (int i = 0; i < count; ++i)
            into.append(next++);
    };
    take(satN, layout.satSectors);
    take(msatN, layout.msatSectors);
    take(dirN, layout.dirSectors);
    take(ssatN, layout.ssatSectors);
    take(containerN, layout.containerSectors);

    // Everything starts as free, which leaves padding sectors and table slots beyond the end of
    // the file correctly marked without further work.
    QVector<quint32> sat(satN * idsPer, kFree);
    QVector<quint32> ssat(ssatN * idsPer, kFree);
    // Makes each entry name its successor: chain 4, 5, 6 sets table[4] = 5, table[5] = 6 and
    // table[6] to end-of-chain. An empty chain writes nothing.
    auto chainUp = [](QVector<quint32> &table, const QVector<quint32> &chain) {
        for (int i = 0; i < chain.size(); ++i)
            table[int(chain[i])] = i + 1 < chain.size() ? chain[i + 1] : kEndOfChain;
    };
    // Sectors of the allocation tables themselves carry special marks instead of being linked like
    // ordinary data.
    for (quint32 id : layout.satSectors)
        sat[int(id)] = kSATSector;
    for (quint32 id : layout.msatSectors)
        sat[int(id)] = kMSATSector;
    chainUp(sat, layout.dirSectors);
    chainUp(sat, layout.ssatSectors);
    chainUp(sat, layout.containerSectors);

    QByteArray container(containerSize, '\0');
    quint32 nextShort = 0;
    // Entry 0 is the root, so streams are numbered from 1 in the order they were added.
    int dirIndex = 1;
    for (Stream &s : m_Streams) {
        s.dirIndex = dirIndex++;
        s.chain.clear();
        if (s.shortSectors) {
            const int n = sectorsFor(s.data.size(), kShortSectorSize);
            // Copying must come before nextShort advances. A 100-byte stream takes two short
            // sectors, and the last 28 bytes stay zero.
            container.replace(int(nextShort) * kShortSectorSize, s.data.size(), s.data);
            for (int i = 0; i < n; ++i)
                s.chain.append(nextShort++);
            chainUp(ssat, s.chain);
        } else {
            take(sectorsFor(s.data.size(), ss), s.chain);
            chainUp(sat, s.chain);
        }
        // An empty stream owns no sector, so its entry starts directly at end-of-chain.
        s.firstSector = s.chain.isEmpty() ? kEndOfChain : s.chain.first();
    }
    // Copied only now, so that the layout's streams carry their chains, first sectors and
    // directory indexes.
    layout.streams = m_Streams;

    // The header occupies a full sector, so in version 4 sector 0 begins at 4096. This is why
    // sectorOffset() adds one to the id.
    QByteArray file(ss + total * ss, '\0');
    auto sectorAt = [&](quint32 id) { return layout.sectorOffset(id); };

    // Header.
    file.replace(0, 8, QByteArray::fromHex("D0CF11E0A1B11AE1"));
    putU16(file, 24, 0x3E);
    putU16(file, 26, quint16(m_MajorVersion));
    file.replace(28, 2, QByteArray::fromHex("FEFF"));
    // Sector sizes are stored as powers of two: 2^9 = 512 or 2^12 = 4096 here, and 2^6 = 64 for
    // short sectors below.
    putU16(file, 30, m_MajorVersion == 3 ? 9 : 12);
    putU16(file, 32, 6);
    // The format requires a zero directory sector count in version 3; version 4 states the real
    // number.
    putU32(file, 40, m_MajorVersion == 3 ? 0 : quint32(dirN));
    putU32(file, 44, quint32(satN));
    putU32(file, 48, layout.dirSectors.first());
    putU32(file, 56, kCutoff);
    putU32(file, 60, ssatN ? layout.ssatSectors.first() : kEndOfChain);
    putU32(file, 64, quint32(ssatN));
    putU32(file, 68, msatN ? layout.msatSectors.first() : kEndOfChain);
    putU32(file, 72, quint32(msatN));
    // With an MSAT chain all 109 header slots stay free, so the SAT can be found only by following
    // the chain.
    for (int i = 0; i < 109; ++i)
        putU32(file, 76 + 4 * i, (msatN == 0 && i < satN) ? layout.satSectors[i] : kFree);

    // MSAT chain: all but the last sector stay empty; the last lists the SAT.
    for (int m = 0; m < msatN; ++m) {
        const qint64 at = sectorAt(layout.msatSectors[m]);
        for (int i = 0; i < idsPer - 1; ++i)
            putU32(file, at + 4 * i, (m == msatN - 1 && i < satN) ? layout.satSectors[i] : kFree);
        // The last slot of an MSAT sector links to the next one, which leaves idsPer - 1 slots for
        // SAT ids.
        putU32(
            file, at + 4 * (idsPer - 1), m + 1 < msatN ? layout.msatSectors[m + 1] : kEndOfChain);
    }

    for (int i = 0; i < sat.size(); ++i)
        putU32(file, layout.satEntryOffset(quint32(i)), sat[i]);
    for (int i = 0; i < ssat.size(); ++i)
        putU32(file, layout.ssatEntryOffset(quint32(i)), ssat[i]);

    // Directory: the root's child is the first stream, the rest hang off it
    // as right siblings.
    QByteArray dir(dirN * ss, '\0');
    // Unused entries in the last directory sector need explicit "no stream" links, because zero
    // would point at the root entry.
    for (int i = 0; i < dirN * ss / 128; ++i) {
        putU32(dir, 128 * i + 68, kNoStream);
        putU32(dir, 128 * i + 72, kNoStream);
        putU32(dir, 128 * i + 76, kNoStream);
    }
    // The root entry's first sector and size describe the short-stream container, which is how a
    // reader locates the short streams.
    dir.replace(0, 128,
        dirEntry(m_RootName, 5, kNoStream, m_Streams.isEmpty() ? kNoStream : 1, m_RootCreated,
            m_RootModified, containerN ? layout.containerSectors.first() : kEndOfChain,
            quint64(containerSize), m_MajorVersion));
    for (const Stream &s : qAsConst(m_Streams)) {
        // With two streams, entry 1 points to 2 and entry 2 ends the list.
        const quint32 right = s.dirIndex < m_Streams.size() ? quint32(s.dirIndex + 1) : kNoStream;
        dir.replace(128 * s.dirIndex, 128,
            dirEntry(s.name, 2, right, kNoStream, 0, 0, s.firstSector, quint64(s.data.size()),
                m_MajorVersion));
    }
    for (int i = 0; i < dirN; ++i)
        file.replace(int(sectorAt(layout.dirSectors[i])), ss, dir.mid(i * ss, ss));

    // The last part may be shorter than a sector. Replacing only part.size() bytes keeps the file
    // length and leaves zeros behind it.
    for (int i = 0; i < containerN; ++i) {
        const QByteArray part = container.mid(i * ss, ss);
        file.replace(int(sectorAt(layout.containerSectors[i])), part.size(), part);
    }
    for (const Stream &s : qAsConst(m_Streams)) {
        if (s.shortSectors)
            continue;
        for (int i = 0; i < s.chain.size(); ++i) {
            const QByteArray part = s.data.mid(i * ss, ss);
            file.replace(int(sectorAt(s.chain[i])), part.size(), part);
        }
    }

    layout.fileSize = file.size();
    m_Layout = layout;
    return file;
}

// Stores the lowest byte first, so 0x003E becomes 3E 00. The field must lie inside the array.
void CFsOleBuilder::putU16(QByteArray &bytes, qint64 offset, quint16 value)
{
    for (int i = 0; i < 2; ++i)
        bytes[int(offset) + i] = char((value >> (8 * i)) & 0xFF);
}

void CFsOleBuilder::putU32(QByteArray &bytes, qint64 offset, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        bytes[int(offset) + i] = char((value >> (8 * i)) & 0xFF);
}

void CFsOleBuilder::putU64(QByteArray &bytes, qint64 offset, quint64 value)
{
    for (int i = 0; i < 8; ++i)
        bytes[int(offset) + i] = char((value >> (8 * i)) & 0xFF);
}

// Shifts Unix milliseconds by the distance from 1601 to 1970, then scales to ticks. The Unix epoch
// itself gives 116444736000000000; precision stays at one millisecond.
quint64 CFsOleBuilder::ticksOf(const QDateTime &time)
{
    return (quint64(time.toMSecsSinceEpoch()) + 11644473600000ULL) * 10000ULL;
}

// Builds the sets before the header, because the second set's offset depends on the first one's
// size. With one set and no filler the stream is 48 + 44 = 92 bytes; with two it is 68 + 24 + 28 =
// 120.
QByteArray CFsOleSummary::build() const
{
    const bool twoSets = lastSaveInSecondSet;
    const int headerSize = twoSets ? 68 : 48;

    // First set: code page (VT_I2 1252) and, unless it moved, the last-save time.
    QByteArray first;
    {
        const int n = twoSets ? 1 : 2;
        // Eight bytes of size and count, then eight per id/offset pair. Offsets count from the
        // start of the set: with two properties the code page sits at 24 and the time at 32.
        const int pairs = 8 + 8 * n;
        QByteArray values;
        QByteArray codePage(8, '\0');
        CFsOleBuilder::putU16(codePage, 0, 2);
        CFsOleBuilder::putU16(codePage, 4, 1252);
        QByteArray time(12, '\0');
        CFsOleBuilder::putU16(time, 0, lastSaveType);
        CFsOleBuilder::putU16(time, 2, lastSavePadding);
        CFsOleBuilder::putU64(time, 4, lastSave);
        first = QByteArray(pairs, '\0');
        CFsOleBuilder::putU32(first, 4, quint32(n));
        CFsOleBuilder::putU32(first, 8, 1);
        CFsOleBuilder::putU32(first, 12, quint32(pairs));
        values += codePage;
        if (!twoSets) {
            CFsOleBuilder::putU32(first, 16, 13);
            CFsOleBuilder::putU32(first, 20, quint32(pairs + codePage.size()));
            values += time;
        }
        first += values;
        first += QByteArray(filler, '\x5A');
        // Written last so that the size includes values and filler.
        CFsOleBuilder::putU32(first, 0, quint32(first.size()));
    }
    QByteArray second;
    if (twoSets) {
        second = QByteArray(16, '\0');
        CFsOleBuilder::putU32(second, 4, 1);
        CFsOleBuilder::putU32(second, 8, 13);
        CFsOleBuilder::putU32(second, 12, 16);
        QByteArray time(12, '\0');
        CFsOleBuilder::putU16(time, 0, lastSaveType);
        CFsOleBuilder::putU16(time, 2, lastSavePadding);
        CFsOleBuilder::putU64(time, 4, lastSave);
        second += time;
        CFsOleBuilder::putU32(second, 0, quint32(second.size()));
    }

    QByteArray stream(headerSize, '\0');
    stream.replace(0, 2, byteOrder.left(2));
    CFsOleBuilder::putU32(stream, 4, 0x00020006);
    CFsOleBuilder::putU32(stream, numSetsOffset, twoSets ? 2 : 1);
    // formatId must be exactly 16 bytes; another length would shift all that follows in the
    // header.
    stream.replace(28, 16, formatId);
    CFsOleBuilder::putU32(stream, firstSetOffsetOffset, quint32(headerSize));
    if (twoSets) {
        // The document summary information's second set.
        stream.replace(48, 16, QByteArray::fromHex("05D5CDD59C2E1B10939708002B2CF9AE"));
        CFsOleBuilder::putU32(stream, 64, quint32(headerSize + first.size()));
    }
    return stream + first + second;
}
