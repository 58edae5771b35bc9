/*
 * Reads compound documents (OLE2 structured storage) far enough to give two time stamps: the root
 * entry's modification time and the last save time in the summary information stream. load() opens
 * the file and loadContent() builds the tables in a fixed order, each needed by the next: header,
 * MSAT, SAT, SSAT, directory. The summary stream is then copied into memory, so both getters work
 * after the file is closed. The records in OleCF parse byte arrays and do no file access; the
 * reader's methods fetch sectors and follow chains. All methods share one private object, which
 * load() resets first and which keeps the first failure's reason.
 */
#include "fs/OleCompoundFile.h"

#include <limits>
#include <type_traits>

#include <QSet>

#include "fs/OleCompoundFile_p.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Path.h"
#include "misc/WindowsFileTime.h"

namespace OleCF {
namespace {

// Spells a name as directory entries store it, low byte first on every machine, so that the two
// can be compared byte by byte. "Root Entry" has 10 characters and gives (10 + 1) * 2 = 22 bytes,
// starting with 52 00 for the "R".
QByteArray utf16LeWithNul(const QString &text)
{
    QByteArray bytes;
    bytes.reserve((text.size() + 1) * 2);
    for (const QChar c : text) {
        bytes.append(static_cast<char>(c.unicode() & 0xFF));
        bytes.append(static_cast<char>(c.unicode() >> 8));
    }
    bytes.append(2, '\0');
    return bytes;
}

// A file smaller than the header plus the fewest sectors a document needs
// (SAT, directory, one more) cannot be one.
constexpr qint64 kMinimumFileSize = 1536;
// Header::isValid() refuses a document with any other cutoff.
constexpr quint16 kRequiredShortStreamCutoff = 4096;
// The highest id that getProperty() looks up.
constexpr quint32 kMaxPropertyID = 0x7FFFFFFF;

// Reads one field; a failed read is reported as the format's "ok" assertion.
template<typename T>
bool readField(Endian byteOrder, const QByteArray &bytes, qint64 offset, T *value)
{
    // loadInt() returns 0 on failure, so *value is overwritten even then; only the result tells a
    // stored 0 from a failed read.
    bool ok = false;
    *value = loadInt<T>(byteOrder, bytes, offset, static_cast<int>(sizeof(T)), &ok);
    KM_ASSERT(ok);
    return ok;
}

bool readBytes(const QByteArray &bytes, int offset, int size, QByteArray *value)
{
    // Subtracting on the right avoids an overflow of offset + size. If size exceeds the array, the
    // right side is negative and no offset passes.
    const bool ok = offset >= 0 && size >= 0 && offset <= bytes.size() - size;
    KM_ASSERT(ok);
    *value = ok ? bytes.mid(offset, size) : QByteArray();
    return ok;
}

// The bytes from `offset` to the end; empty when the offset lies beyond them.
QByteArray tail(const QByteArray &bytes, quint32 offset)
{
    if (offset > static_cast<quint32>(bytes.size()))
        return QByteArray();
    // The cast cannot overflow: the offset is at most the array's size, which is an int.
    return bytes.mid(static_cast<int>(offset));
}

} // namespace

// ---------------------------------------------------------------------------
// Records

const QByteArray olecfSignature = QByteArray::fromHex("D0CF11E0A1B11AE1");
const QByteArray littleEndianIdentifer = QByteArray::fromHex("FEFF");
const QByteArray bigEndianIdentifer = QByteArray::fromHex("FFFE");
const QByteArray olecfRootEntrySignature = utf16LeWithNul(QStringLiteral("Root Entry"));
const QByteArray olecfSummaryInformationSignature
    = utf16LeWithNul(QChar(0x0005) + QStringLiteral("SummaryInformation"));
const QByteArray olecfDocumentSummaryInformationSignature
    = utf16LeWithNul(QChar(0x0005) + QStringLiteral("DocumentSummaryInformation"));
const QByteArray fmtidSummaryInformation = QByteArray::fromHex("E0859FF2F94F6810AB9108002B27B3D9");

// Looks at the first two bytes only; anything else, including a shorter array, gives
// UnknownEndian.
Endian getEndianess(const QByteArray &bytes)
{
    const QByteArray mark = bytes.left(2);
    if (mark == littleEndianIdentifer)
        return LittleEndian;
    if (mark == bigEndianIdentifer)
        return BigEndian;
    return UnknownEndian;
}

// Reads `size` bytes at `offset` as an unsigned number; size may be smaller than T, in which case
// the upper bytes are 0. A range outside the array, an unknown byte order or a size too large for
// T returns 0 and leaves *ok false. `ok` may be null, but then a failure looks like a stored 0.
template<typename T>
T loadInt(Endian byteOrder, const QByteArray &bytes, qint64 offset, int size, bool *ok)
{
    static_assert(std::is_unsigned<T>::value, "unsigned integers only");
    if (ok)
        *ok = false;
    if (offset < 0 || byteOrder == UnknownEndian || size < 0
        || static_cast<size_t>(size) > sizeof(T) || offset > bytes.size() - size)
        return 0;
    // The byte at the highest offset goes in first and is shifted up by the later ones: 34 12
    // gives 0x12, then 0x1234.
    quint64 value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | static_cast<uchar>(bytes.at(static_cast<int>(offset) + i));
    if (ok)
        *ok = true;
    return static_cast<T>(value);
}

// The template's body is in this file alone, so callers elsewhere can link only to the widths
// instantiated here; another width needs its own line.
template quint8 loadInt<quint8>(Endian, const QByteArray &, qint64, int, bool *);
template quint16 loadInt<quint16>(Endian, const QByteArray &, qint64, int, bool *);
template quint32 loadInt<quint32>(Endian, const QByteArray &, qint64, int, bool *);
template quint64 loadInt<quint64>(Endian, const QByteArray &, qint64, int, bool *);

// Free ids are what loadSAT() skips, so a header that was not loaded lists no SAT sectors.
Header::Header()
    : msat(headerMSATEntries, freeSectorID)
{
}

// Copies the fields out of the header sector and fails only when it is too short or has no known
// byte order mark. Whether the values make a supported document is left to isValid().
bool Header::load(const QByteArray &bytes)
{
    if (bytes.size() < headerSize)
        return false;
    signature = bytes.left(8);
    classId = bytes.mid(8, 16);
    // Taken out of file order, ahead of the fields at 24 and 26, because every readField() below
    // needs it.
    byteOrder = getEndianess(bytes.mid(28, 2));
    if (byteOrder == UnknownEndian) {
        kmPrintAssert("byteOrder != UnknownEndian", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!readField(byteOrder, bytes, 24, &minorVersion)
        || !readField(byteOrder, bytes, 26, &majorVersion)
        || !readField(byteOrder, bytes, 30, &sectorShift)
        || !readField(byteOrder, bytes, 32, &shortSectorShift)
        || !readField(byteOrder, bytes, 40, &numDirSectors)
        || !readField(byteOrder, bytes, 44, &numSATSectors)
        || !readField(byteOrder, bytes, 48, &firstDirSectorID)
        || !readField(byteOrder, bytes, 52, &transactionSignature)
        || !readField(byteOrder, bytes, 56, &shortStreamCutoff)
        || !readField(byteOrder, bytes, 60, &firstSSATSectorID)
        || !readField(byteOrder, bytes, 64, &numSSATSectors)
        || !readField(byteOrder, bytes, 68, &firstMSATSectorID)
        || !readField(byteOrder, bytes, 72, &numMSATSectors))
        return false;
    msat.fill(freeSectorID, headerMSATEntries);
    // Entry i lies at 76 + 4 * i, so entry 2 is read from offset 84.
    for (int i = 0; i < headerMSATEntries; ++i) {
        if (!readField(byteOrder, bytes, 76 + 4 * i, &msat[i]))
            return false;
    }
    return true;
}

// Accepts two fixed layouts: version 3 with sectors of 1 << 9 = 512 bytes and version 4 with
// sectors of 1 << 12 = 4096, both with short sectors of 1 << 6 = 64. The sector arithmetic of the
// reader relies on this check, since the shifts come straight from the file.
bool Header::isValid() const
{
    if (signature != olecfSignature)
        return false;
    // Version 3 must also give 0 directory sectors; version 4 may give any count, and loadDirs()
    // uses neither.
    const bool version3
        = majorVersion == 3 && sectorShift == 9 && shortSectorShift == 6 && numDirSectors == 0;
    const bool version4 = majorVersion == 4 && sectorShift == 12 && shortSectorShift == 6;
    return (version3 || version4) && shortStreamCutoff == kRequiredShortStreamCutoff;
}

// Fills the entry from one directory record, starting from defaults so that nothing of an earlier
// load remains. After a false result the entry may be partly filled and must not be used.
bool DirEntry::load(
    const QByteArray &bytes, Endian byteOrder, quint16 majorVersion, quint16 minorVersion)
{
    Q_UNUSED(minorVersion)
    *this = DirEntry();
    if (bytes.size() < dirEntrySize)
        return false;
    if (!readField(byteOrder, bytes, 66, &type))
        return false;
    // Unused entries are a normal part of a directory sector. False here would make loadDirs()
    // give up on the whole document.
    if (type == Empty)
        return true;
    quint64 created = 0;
    quint64 modified = 0;
    if (!readField(byteOrder, bytes, 64, &nameLength) || !readField(byteOrder, bytes, 67, &colour)
        || !readField(byteOrder, bytes, 68, &leftSiblingID)
        || !readField(byteOrder, bytes, 72, &rightSiblingID)
        || !readField(byteOrder, bytes, 76, &childID) || !readBytes(bytes, 80, 16, &classId)
        || !readField(byteOrder, bytes, 96, &stateBits)
        || !readField(byteOrder, bytes, 100, &created)
        || !readField(byteOrder, bytes, 108, &modified)
        || !readField(byteOrder, bytes, 116, &firstSectorID))
        return false;
    // The name field holds 64 bytes whatever the length claims.
    name = bytes.left(qMin<int>(nameLength, 64));
    // Version 3 takes the size from the lower four bytes and ignores the upper four: 00 10 00 00
    // FF FF FF FF is 4096 there, while version 4 reads all eight as one number.
    if (majorVersion == 3) {
        quint32 size32 = 0;
        if (!readField(byteOrder, bytes, 120, &size32))
            return false;
        streamSize = size32;
    } else if (!readField(byteOrder, bytes, 120, &streamSize)) {
        return false;
    }
    creationTime = fromWindowsFileTime(created);
    modificationTime = fromWindowsFileTime(modified);
    return true;
}

bool DirEntry::isRoot() const
{
    // Writers disagree on the root's name; a leading "R" (or none) will do.
    return type == RootStorage
        && (name == olecfRootEntrySignature || olecfRootEntrySignature.startsWith(name.left(2)));
}

// The whole name must match, including the leading character 5 and the closing NUL, so the entry's
// name length has to count the NUL.
bool DirEntry::isSummaryInformation() const
{
    return type == Stream && name == olecfSummaryInformationSignature;
}

bool DirEntry::isDocumentSummaryInformation() const
{
    return type == Stream && name == olecfDocumentSummaryInformationSignature;
}

// Reads the table of ids and value offsets at the start of a property set. `bytes` must begin at
// the set itself, because the offsets count from there. The values are not touched.
bool PropertySet::load(const QByteArray &bytes, Endian byteOrder)
{
    properties.clear();
    if (bytes.size() < 8)
        return false;
    if (!readField(byteOrder, bytes, 0, &size) || !readField(byteOrder, bytes, 4, &count))
        return false;
    // Computed in 64 bits: a count of 0x20000000 times 8 would wrap to 0 in 32 bits and pass the
    // check. It also bounds the loop below by the size of the data.
    if (8 + 8 * static_cast<quint64>(count) > static_cast<quint64>(bytes.size()))
        return false;
    for (quint32 i = 0; i < count; ++i) {
        quint32 id = 0;
        quint32 valueOffset = 0;
        if (!readField(byteOrder, bytes, 8 + 8 * qint64(i), &id)
            || !readField(byteOrder, bytes, 12 + 8 * qint64(i), &valueOffset))
            return false;
        // The offset is stored unchecked; getProperty() finds out whether it lies inside the
        // stream when it reads there.
        properties.insert(id, valueOffset);
    }
    return true;
}

// Parses a whole property set stream: a header, then one or two sets, each found through an offset
// counted from the start of the stream. Any failure returns false before `content` is set.
bool PropertySetStream::load(const QByteArray &bytes)
{
    *this = PropertySetStream();
    if (bytes.size() < 56)
        return false;
    const Endian order = getEndianess(bytes.left(2));
    if (order == UnknownEndian) {
        kmPrintAssert("byteOrder != UnknownEndian", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (order == BigEndian)
        return false;
    byteOrder = order;
    // Read early, because the count decides whether the fields of a second set exist at all.
    if (!readField(byteOrder, bytes, 24, &numPropertySets))
        return false;
    if (numPropertySets != 1 && numPropertySets != 2)
        return false;
    if (!readField(byteOrder, bytes, 2, &formatVersion)
        || !readField(byteOrder, bytes, 4, &systemIdentifier) || !readBytes(bytes, 8, 16, &classId)
        || !readBytes(bytes, 28, 16, &first.formatId)
        || !readField(byteOrder, bytes, 44, &first.offset))
        return false;
    if (!first.load(tail(bytes, first.offset), byteOrder))
        return false;
    // The size check at the top does not cover the second set's id and offset, which end at byte
    // 68; readBytes() and readField() check them here.
    if (numPropertySets == 2) {
        if (!readBytes(bytes, 48, 16, &second.formatId)
            || !readField(byteOrder, bytes, 64, &second.offset))
            return false;
        if (!second.load(tail(bytes, second.offset), byteOrder))
            return false;
    }
    // The whole stream is kept, not just the sets, because getProperty() counts its positions from
    // the stream's start. QByteArray shares the data, so this copies no bytes.
    content = bytes;
    return true;
}

bool PropertySetStream::isSummaryInformationPropertySet() const
{
    return first.formatId == fmtidSummaryInformation;
}

// Returns the value of a date property, or an empty QVariant if the id is out of range, absent, of
// another type or beyond the data. The first set is searched before the second, so it wins if both
// have the id.
QVariant PropertySetStream::getProperty(quint32 id) const
{
    if (!isValid() || id < 2 || id > kMaxPropertyID)
        return QVariant();
    // A value's offset counts from its set and the set's from the stream, so they are added: a set
    // at 48 with a value at 24 gives 72. The type is then read at 72, the padding at 74 and the
    // ticks at 76. The sum is 64-bit, so two large offsets cannot wrap.
    qint64 position = 0;
    if (first.properties.contains(id))
        position = qint64(first.properties.value(id)) + first.offset;
    else if (second.properties.contains(id))
        position = qint64(second.properties.value(id)) + second.offset;
    // Still 0 means that neither set has the id.
    if (position == 0)
        return QVariant();
    quint16 type = 0;
    quint16 padding = 0;
    if (!readField(byteOrder, content, position, &type)
        || !readField(byteOrder, content, position + 2, &padding))
        return QVariant();
    if (type != fileTimePropertyType || padding != 0)
        return QVariant();
    quint64 ticks = 0;
    if (!OleCF::readField(byteOrder, content, position + 4, &ticks))
        return QVariant();
    return QVariant(fromWindowsFileTime(ticks));
}

} // namespace OleCF

// ---------------------------------------------------------------------------
// Private part

COleCompoundFilePrivate::COleCompoundFilePrivate(COleCompoundFile *owner)
    : q(owner)
{
}

COleCompoundFilePrivate::~COleCompoundFilePrivate() = default;

// Returns to the state before any load. loadSAT() and loadSSAT() append to their tables, so
// entries left from an earlier document would shift every index, and a reason left in `failure`
// would hide the new one.
void COleCompoundFilePrivate::reset()
{
    header = OleCF::Header();
    rootEntry = OleCF::DirEntry();
    summaryInformationEntry = OleCF::DirEntry();
    documentSummaryInformationEntry = OleCF::DirEntry();
    msat.clear();
    sat.clear();
    ssat.clear();
    shortStreamContainer.clear();
    summaryInformation.clear();
    failure.clear();
}

// Keeps the first reason, which comes from the innermost step: after "stream chain loops" in
// readStream(), the "summary information stream unreadable" of loadContent() is dropped. It
// returns false so that callers can write return d->fail(...).
bool COleCompoundFilePrivate::fail(const char *reason)
{
    if (failure.isEmpty())
        failure = QString::fromLatin1(reason);
    return false;
}

// ---------------------------------------------------------------------------
// Reader

COleCompoundFile::COleCompoundFile()
    : m_Private(new COleCompoundFilePrivate(this))
{
}

COleCompoundFile::COleCompoundFile(const CPath &path)
    : CFile(path)
    , m_Private(new COleCompoundFilePrivate(this))
{
}

// Uses a private part made by the caller. It goes into the same pointer that the other
// constructors fill with new, so it has to come from new as well.
COleCompoundFile::COleCompoundFile(COleCompoundFilePrivate &d)
    : m_Private(&d)
{
    // The part may have been built for another owner or none, so its back pointer is set here.
    d.q = this;
}

COleCompoundFile::~COleCompoundFile() = default;

// Reads the document and returns whether all of it that is needed could be read. It can be called
// again on the same object, since every call starts from a reset. With keepOpen the file stays
// open even when the content could not be loaded.
bool COleCompoundFile::load(bool keepOpen)
{
    COleCompoundFilePrivate *d = m_Private.data();
    d->reset();
    if (!open(QIODevice::ReadOnly)) {
        KM_WARNING << "Failed to open compound document."
                   << "Path:" << fileName() << "Reason:" << errorString();
        return false;
    }
    const bool loaded = loadContent();
    if (!loaded) {
        KM_WARNING << "Failed to load compound document."
                   << "Path:" << fileName() << "Reason:" << d->failure;
    }
    if (!keepOpen)
        close();
    return loaded;
}

bool COleCompoundFile::loadContent()
{
    COleCompoundFilePrivate *d = m_Private.data();
    // size() is the file's size; this turns tiny files away before anything is read.
    if (size() < OleCF::kMinimumFileSize)
        return d->fail("file too small");
    if (!seek(0))
        return d->fail("header unreadable");
    if (!d->header.load(read(OleCF::headerSize)))
        return d->fail("header unreadable");
    if (!d->header.isValid())
        return d->fail("not a supported compound document");
    // The order is fixed: the MSAT lists the sectors of the SAT, and the SAT holds the links that
    // loadSSAT() and loadDirs() follow. Each of them records its own reason.
    if (!loadMSAT() || !loadSAT() || !loadSSAT() || !loadDirs())
        return false;
    const OleCF::DirEntry &summary = d->summaryInformationEntry;
    // A document without a summary stream still loads; only its last save time is missing.
    if (summary.isValid()) {
        // The container of the short streams is read only when the summary lies in it, and it must
        // be there before readStream() is called.
        if (summary.streamSize < d->header.shortStreamCutoff && !readSSCS())
            return d->fail("short-stream container unreadable");
        d->summaryInformation = readStream(summary);
        // Emptiness is the only sign of failure readStream() gives, so a summary stream of size 0
        // fails the load as well.
        if (d->summaryInformation.isEmpty())
            return d->fail("summary information stream unreadable");
    }
    return true;
}

// Returns one whole sector or nothing: a sector cut off by the end of the file is refused, not
// padded. Callers take an empty array as the failure.
QByteArray COleCompoundFile::readSector(quint32 id, quint16 size)
{
    if (!OleCF::isValidSectorID(id)) {
        kmPrintAssert("isValidSectorID(sectorID)", __FILE__, __LINE__, nullptr);
        return QByteArray();
    }
    // Sector 0 follows the header sector.
    const qint64 offset = (static_cast<qint64>(id) + 1) * size;
    // The offset counts the header as one sector: with 512 bytes, sector 0 starts at 512 and
    // sector 2 at 1536. The parameter hides the file's size(), hence this->.
    if (this->size() < offset + size || !seek(offset))
        return QByteArray();
    const QByteArray bytes = read(size);
    if (bytes.size() != size)
        return QByteArray();
    return bytes;
}

// The counterpart of readSector() for short sectors, taken from the container that readSSCS()
// loaded instead of from the file.
QByteArray COleCompoundFile::readShortSector(quint32 id, quint16 size)
{
    if (!OleCF::isValidSectorID(id)) {
        kmPrintAssert("isValidSectorID(sectorID)", __FILE__, __LINE__, nullptr);
        return QByteArray();
    }
    const QByteArray &container = m_Private->shortStreamContainer;
    // There is no header to skip here, unlike in readSector(): short sector 3 of 64 bytes covers
    // bytes 192 to 255.
    const qint64 offset = static_cast<qint64>(id) * size;
    if (container.isEmpty() || container.size() < offset + size)
        return QByteArray();
    return container.mid(static_cast<int>(offset), size);
}

// Builds the list of the sectors that hold the SAT: first the ids in the header, then those in the
// chain of MSAT sectors, if there is one.
bool COleCompoundFile::loadMSAT()
{
    COleCompoundFilePrivate *d = m_Private.data();
    const OleCF::Header &h = d->header;
    d->msat = h.msat;
    if (h.numMSATSectors == 0 || h.firstMSATSectorID == OleCF::endOfChainSectorID)
        return true;
    const quint16 sectorSize = h.sectorSize();
    // The last id of each sector is the link to the next one, so a 512-byte sector has 128 ids, of
    // which 127 are list entries.
    const int idsPerSector = sectorSize / 4;
    // The header's count bounds the chain; the visited set ends a loop at once
    // instead of after up to four billion reads.
    QSet<quint32> visited;
    quint32 id = h.firstMSATSectorID;
    for (quint32 n = 0; n < h.numMSATSectors; ++n) {
        if (visited.contains(id))
            return d->fail("MSAT chain loops");
        visited.insert(id);
        const QByteArray sector = readSector(id, sectorSize);
        if (sector.isEmpty())
            return d->fail("MSAT sector unreadable");
        for (int i = 0; i < idsPerSector - 1; ++i) {
            quint32 entry = 0;
            if (!OleCF::readField(h.byteOrder, sector, 4 * i, &entry))
                return d->fail("MSAT sector unreadable");
            d->msat.append(entry);
        }
        if (!OleCF::readField(h.byteOrder, sector, 4 * (idsPerSector - 1), &id))
            return d->fail("MSAT sector unreadable");
        // The chain may end before the header's count is reached; that is not an error.
        if (id == OleCF::endOfChainSectorID)
            break;
    }
    return true;
}

// Joins the listed sectors into one table in which the index is a sector's id and the value is the
// id of the next sector in its chain. Order matters: with 128 ids per sector, entry 130 is the one
// at index 2 of the second SAT sector.
bool COleCompoundFile::loadSAT()
{
    COleCompoundFilePrivate *d = m_Private.data();
    const OleCF::Header &h = d->header;
    if (static_cast<quint64>(d->msat.size()) < h.numSATSectors)
        return d->fail("fewer SAT sectors listed than the header counts");
    const quint16 sectorSize = h.sectorSize();
    const int idsPerSector = sectorSize / 4;
    // Each SAT sector appears once; repeats would only multiply the table.
    QSet<quint32> seen;
    // qAsConst keeps the range loop from detaching the vector, which would copy it.
    for (const quint32 id : qAsConst(d->msat)) {
        // Unused places of the list name no sector, and readSector() would fail on them.
        if (id == OleCF::freeSectorID)
            continue;
        if (seen.contains(id))
            return d->fail("SAT sector listed twice");
        seen.insert(id);
        const QByteArray sector = readSector(id, sectorSize);
        if (sector.isEmpty())
            return d->fail("SAT sector unreadable");
        for (int i = 0; i < idsPerSector; ++i) {
            quint32 entry = 0;
            if (!OleCF::readField(h.byteOrder, sector, 4 * i, &entry))
                return d->fail("SAT sector unreadable");
            d->sat.append(entry);
        }
    }
    return true;
}

// Reads the table that links the short sectors. Its own sectors are ordinary ones chained through
// the SAT, so loadSAT() must have run.
bool COleCompoundFile::loadSSAT()
{
    COleCompoundFilePrivate *d = m_Private.data();
    const OleCF::Header &h = d->header;
    // A document without short streams is fine: the table stays empty, and readSSCS() refuses if a
    // short stream turns up after all.
    if (h.numSSATSectors == 0 || h.firstSSATSectorID == OleCF::endOfChainSectorID)
        return true;
    const quint16 sectorSize = h.sectorSize();
    const int idsPerSector = sectorSize / 4;
    QSet<quint32> visited;
    quint32 id = h.firstSSATSectorID;
    for (quint32 n = 0; n < h.numSSATSectors; ++n) {
        if (visited.contains(id))
            return d->fail("SSAT chain loops");
        visited.insert(id);
        const QByteArray sector = readSector(id, sectorSize);
        if (sector.isEmpty())
            return d->fail("SSAT sector unreadable");
        // Every id is a table entry here; the link to the next sector is in the SAT, not at the
        // sector's end as in the MSAT.
        for (int i = 0; i < idsPerSector; ++i) {
            quint32 entry = 0;
            if (!OleCF::readField(h.byteOrder, sector, 4 * i, &entry))
                return d->fail("SSAT sector unreadable");
            d->ssat.append(entry);
        }
        // The id comes from the file and must be checked before at(), which requires an index
        // inside the vector.
        if (id >= static_cast<quint32>(d->sat.size()))
            return d->fail("SSAT chain leaves the SAT");
        id = d->sat.at(static_cast<int>(id));
        if (id == OleCF::endOfChainSectorID)
            break;
    }
    return true;
}

// Walks the directory's sectors and keeps the root and the two summary entries. The entries are
// taken one after another as they are stored; sibling and child ids are not followed. If several
// entries match the same summary name, the last one stays.
bool COleCompoundFile::loadDirs()
{
    COleCompoundFilePrivate *d = m_Private.data();
    const OleCF::Header &h = d->header;
    if (!OleCF::isValidSectorID(d->header.firstDirSectorID)) {
        kmPrintAssert("isValidSectorID(d->header.firstDirSectorID)", __FILE__, __LINE__, nullptr);
        return d->fail("directory starts at a special sector");
    }
    const quint16 sectorSize = h.sectorSize();
    const int entriesPerSector = sectorSize / OleCF::dirEntrySize;
    // The chain has no count of its own: every sector may be visited once,
    // which bounds it by the SAT's length.
    QSet<quint32> visited;
    quint32 id = h.firstDirSectorID;
    bool firstSector = true;
    for (;;) {
        if (visited.contains(id))
            return d->fail("directory chain loops");
        visited.insert(id);
        const QByteArray sector = readSector(id, sectorSize);
        if (sector.isEmpty())
            return d->fail("directory sector unreadable");
        for (int i = 0; i < entriesPerSector; ++i) {
            OleCF::DirEntry entry;
            if (!entry.load(sector.mid(i * OleCF::dirEntrySize, OleCF::dirEntrySize), h.byteOrder,
                    h.majorVersion, h.minorVersion))
                return d->fail("directory entry unreadable");
            // The root must be the very first entry, because readSSCS() finds the short-stream
            // container through it.
            if (firstSector && i == 0) {
                if (!entry.isRoot())
                    return d->fail("directory does not start with the root");
                d->rootEntry = entry;
                continue;
            }
            if (!entry.isValid())
                continue;
            if (entry.isSummaryInformation())
                d->summaryInformationEntry = entry;
            else if (entry.isDocumentSummaryInformation())
                d->documentSummaryInformationEntry = entry;
        }
        firstSector = false;
        if (id >= static_cast<quint32>(d->sat.size()))
            return d->fail("directory chain leaves the SAT");
        id = d->sat.at(static_cast<int>(id));
        // The only successful way out: the chain has to reach its end mark.
        if (id == OleCF::endOfChainSectorID)
            return true;
    }
}

// Collects a stream's sectors along its chain and cuts the result to the stream's exact size. On
// damage it records the reason and returns an empty array. For a short stream, loadSSAT() and
// readSSCS() must have run before.
QByteArray COleCompoundFile::readStream(const OleCF::DirEntry &entry)
{
    COleCompoundFilePrivate *d = m_Private.data();
    if (!entry.isValid())
        return QByteArray();
    // The root's stream is the container of the short sectors itself, so it lies in ordinary
    // sectors however small it is; looking for it among the short ones would need the container
    // already loaded.
    const bool inShortSectors = !entry.isRoot() && entry.streamSize < d->header.shortStreamCutoff;
    const quint16 unit = inShortSectors ? d->header.shortSectorSize() : d->header.sectorSize();
    const QVector<quint32> &table = inShortSectors ? d->ssat : d->sat;
    // A stream cannot be larger than what holds it; this also keeps a hostile
    // size from asking for more memory than the file has (or than a byte
    // array can take).
    const qint64 available = qMin<qint64>(inShortSectors ? d->shortStreamContainer.size() : size(),
        std::numeric_limits<int>::max() - unit);
    if (entry.streamSize > static_cast<quint64>(available)) {
        d->fail("stream larger than what holds it");
        return QByteArray();
    }
    // Rounds up to whole sectors: 1000 bytes in short sectors of 64 need (1000 + 63) / 64 = 16,
    // which hold 1024 bytes; the last 24 are cut off at the end.
    const quint64 needed = (entry.streamSize + unit - 1) / unit;

    // Only the sectors the size needs are read, each at most once: a chain
    // that comes back to a sector is damaged. What the chain holds beyond the
    // size is never used, so it is not followed.
    QByteArray bytes;
    // Fits an int, because `available` stops one sector short of the int maximum and rounding up
    // adds less than a sector.
    bytes.reserve(static_cast<int>(needed * unit));
    QSet<quint32> visited;
    quint32 id = entry.firstSectorID;
    for (quint64 n = 0; n < needed && id != OleCF::endOfChainSectorID; ++n) {
        if (visited.contains(id)) {
            d->fail("stream chain loops");
            return QByteArray();
        }
        visited.insert(id);
        const QByteArray sector = inShortSectors ? readShortSector(id, unit) : readSector(id, unit);
        if (sector.isEmpty()) {
            d->fail("stream sector unreadable");
            return QByteArray();
        }
        bytes.append(sector);
        // Leaves before the last sector's link is looked up, so whatever that link says cannot
        // fail a stream that is already complete.
        if (n + 1 == needed)
            break;
        if (id >= static_cast<quint32>(table.size())) {
            d->fail("stream chain leaves its table");
            return QByteArray();
        }
        id = table.at(static_cast<int>(id));
    }
    // Reached with too few bytes only when the end mark came before the size was covered.
    if (static_cast<quint64>(bytes.size()) < entry.streamSize) {
        d->fail("stream chain ends early");
        return QByteArray();
    }
    return bytes.left(static_cast<int>(entry.streamSize));
}

// Loads the container of the short sectors, which is the root entry's stream. It needs the SSAT
// and the root entry, so it runs after loadSSAT() and loadDirs(). The checks refuse a document
// that has a short stream but no table or container for it.
bool COleCompoundFile::readSSCS()
{
    COleCompoundFilePrivate *d = m_Private.data();
    const OleCF::DirEntry &root = d->rootEntry;
    if (d->ssat.isEmpty() || d->header.numSSATSectors == 0 || !root.isValid()
        || root.streamSize == 0 || !OleCF::isValidSectorID(root.firstSectorID))
        return false;
    d->shortStreamContainer = readStream(root);
    return !d->shortStreamContainer.isEmpty();
}

// Rests on the root entry alone, so it can give a time even when load() failed at a later step.
// Without a valid root the result is an invalid QDateTime.
QDateTime COleCompoundFile::getRootDirModificationTimeStamp() const
{
    const OleCF::DirEntry &root = m_Private->rootEntry;
    if (!root.isValid())
        return QDateTime();
    return root.modificationTime.toTimeSpec(Qt::UTC);
}

// Parses the summary stream kept by load() anew on each call. A missing stream, a damaged one or
// one of another format gives an invalid QDateTime.
QDateTime COleCompoundFile::getSummaryInformationLastSaveTimeStamp() const
{
    const COleCompoundFilePrivate *d = m_Private.data();
    if (!d->summaryInformationEntry.isValid() || d->summaryInformation.isEmpty())
        return QDateTime();
    OleCF::PropertySetStream stream;
    if (!stream.load(d->summaryInformation) || !stream.isValid()
        || !stream.isSummaryInformationPropertySet())
        return QDateTime();
    // An absent property comes back as an empty QVariant, which toDateTime() turns into an invalid
    // QDateTime, so this case needs no check of its own.
    return stream.getProperty(OleCF::lastSaveTimePropertyID).toDateTime().toTimeSpec(Qt::UTC);
}
