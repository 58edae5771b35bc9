/*
 * Holds a listing of disk entries and database rows in compact form and finds them by folder and
 * name, building a CFileRecord when one is asked for. Entries sit in one array in the order they
 * were added; an open-addressing table of slots points into it, and names and fingerprints lie in
 * shared buffers. Folders and disk sources must be added first, since entries refer to them by
 * index. Removal just marks an entry, so entry indexes stay valid until clear().
 */
#include "sync/FileRecordTable.h"

#include <cmath>
#include <cstring>

#include "sync/FileDigestCache.h"

namespace {

// Owner, group and other read, write and execute bits (as CFileRecord keeps them).
constexpr int kRecordTablePermissionMask = 0x7077;
// Times beyond this (about the year 3085) or before 1970 go the long way,
// through the records' date-times.
constexpr qint64 kRecordTablePlainTimeLimit = qint64(1) << 45;

// CFileRecord::mapPermissions() on the file layer's bits.
int recordTableMapPermissions(int bits)
{
    return (bits & kRecordTablePermissionMask) | ((bits >> 4) & 0x700);
}

// The file layer's bits of st_mode's owner, group and other triplets.
int recordTableModeBits(quint32 mode)
{
    return int(((mode >> 6) & 7) << 12 | ((mode >> 3) & 7) << 4 | (mode & 7));
}

// Lets a double share the integer field that holds nanoseconds for disk entries. The bits are
// copied, not converted, so recordTableDoubleOf() returns exactly the same value.
qint64 recordTableBitsOf(double value)
{
    qint64 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double recordTableDoubleOf(qint64 bits)
{
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

bool recordTablePlainTime(double ms, qint64 *out)
{
    // Tested before the cast, because converting a NaN or a number too large for qint64 is
    // undefined. On false, out is not written.
    if (!std::isfinite(ms) || ms < 0 || ms >= double(kRecordTablePlainTimeLimit))
        return false;
    *out = qint64(ms);
    return true;
}

} // namespace

// ---- The QHash-like part ------------------------------------------------------------

QString CFileRecordTable::keyOf(const SEntry &e) const
{
    QString key = m_Folders.at(int(e.folder)).text;
    key.append(m_Names.constData() + e.nameOffset, int(e.nameLength));
    return key;
}

// A probe starts at hash & mask and moves on slot by slot until an empty one, stored as 0, ends
// it; a used slot holds the entry index plus 1. The walk ends because append() keeps at least half
// of the slots empty.
int CFileRecordTable::lookup(const QString &folderText, QStringView name) const
{
    const auto folder = m_FolderIndex.constFind(folderText);
    if (folder == m_FolderIndex.constEnd() || m_Slots.empty())
        return -1;
    const uint hash = qHash(name, m_Folders.at(folder.value()).hash);
    const size_t mask = m_Slots.size() - 1;
    for (size_t i = hash & mask; m_Slots[i] != 0; i = (i + 1) & mask) {
        const int index = int(m_Slots[i] - 1);
        const SEntry &e = m_Entries[size_t(index)];
        // Taken entries are stepped over, not treated as the end, as entries placed behind them
        // must stay reachable.
        if (e.hash == hash && e.kind != KindTaken && int(e.folder) == folder.value() && nameOf(e) == name)
            return index;
    }
    return -1;
}

int CFileRecordTable::lookupKey(const QString &key) const
{
    // Cuts behind the last slash: "/a/b/x.txt" gives cut 5, folder "/a/b/" and name "x.txt".
    // Without a slash cut is 0 and the whole key is the name.
    const int cut = key.lastIndexOf(QLatin1Char('/')) + 1;
    return lookup(key.left(cut), QStringView(key).mid(cut));
}

bool CFileRecordTable::contains(const QString &key) const
{
    return lookupKey(key) >= 0;
}

CFileRecord CFileRecordTable::value(const QString &key) const
{
    const int entry = lookupKey(key);
    return entry >= 0 ? record(entry) : CFileRecord();
}

void CFileRecordTable::insert(const QString &key, const CFileRecord &record)
{
    const int cut = key.lastIndexOf(QLatin1Char('/')) + 1;
    const int folder = addFolder(key.left(cut));
    const QStringView name = QStringView(key).mid(cut);
    int existing = -1;
    uint hash = 0;
    mayAdd(folder, name, true, &existing, &hash);
    if (existing >= 0) {
        SEntry &e = m_Entries[size_t(existing)];
        // For this kind bits is an index into m_Records, so the earlier record is overwritten in
        // place. Otherwise the entry changes kind, and bits, until now a mode or permissions,
        // becomes the index of the record appended next.
        if (e.kind == KindRecord) {
            m_Records[int(e.bits)] = record;
        } else {
            e.kind = KindRecord;
            e.bits = quint32(m_Records.size());
            m_Records.append(record);
        }
        e.isDirectory = record.isDirectory() ? 1 : 0;
        return;
    }
    SEntry e;
    e.folder = quint32(folder);
    e.hash = hash;
    e.kind = KindRecord;
    e.isDirectory = record.isDirectory() ? 1 : 0;
    e.bits = quint32(m_Records.size());
    m_Records.append(record);
    placeName(e, name);
    append(e);
}

int CFileRecordTable::remove(const QString &key)
{
    const int entry = lookupKey(key);
    if (entry < 0)
        return 0;
    take(entry);
    return 1;
}

// Folder, source and entry indexes handed out earlier are void after this.
void CFileRecordTable::clear()
{
    m_Entries.clear();
    m_Slots.clear();
    m_Folders.clear();
    m_FolderIndex.clear();
    m_Sources.clear();
    m_Records.clear();
    m_Names.clear();
    m_Bytes.clear();
    m_Live = 0;
}

void CFileRecordTable::squeeze()
{
    // The entries stay where they are: copying a whole listing to give back
    // its last growth would cost more than the memory it frees.
    m_Names.squeeze();
    m_Bytes.squeeze();
    m_Records.squeeze();
}

void CFileRecordTable::reserve(int entries)
{
    if (entries <= 0 || size_t(entries) <= m_Entries.capacity())
        return;
    m_Entries.reserve(size_t(entries));
    // The masks need a power of two, and the slots must be at least twice the entries: 1000
    // entries need 2000, so 64 doubles up to 2048.
    size_t slotTotal = 64;
    while (slotTotal < size_t(entries) * 2)
        slotTotal *= 2;
    if (slotTotal > m_Slots.size())
        rehash(slotTotal);
}

QList<QString> CFileRecordTable::keys() const
{
    QList<QString> keys;
    keys.reserve(m_Live);
    for (const SEntry &e : m_Entries) {
        if (e.kind != KindTaken)
            keys.append(keyOf(e));
    }
    return keys;
}

QList<CFileRecord> CFileRecordTable::values() const
{
    QList<CFileRecord> records;
    records.reserve(m_Live);
    for (int i = 0; i < entryCount(); ++i) {
        if (isLive(i))
            records.append(record(i));
    }
    return records;
}

// ---- Filling --------------------------------------------------------------------------------

int CFileRecordTable::addFolder(const QString &folderText)
{
    // A known folder returns its old index. For a new one the hash is kept too, because it seeds
    // the hashes of the names in it.
    const auto found = m_FolderIndex.constFind(folderText);
    if (found != m_FolderIndex.constEnd())
        return found.value();
    SFolder folder;
    folder.text = folderText;
    folder.hash = qHash(folderText);
    m_Folders.append(folder);
    m_FolderIndex.insert(folderText, m_Folders.size() - 1);
    return m_Folders.size() - 1;
}

// Equal root, volume and Space share one source. The volume is kept as a pointer and used later by
// record(), so it must outlive that use.
int CFileRecordTable::addDiskSource(const CPath &root, const CFSVolumeInfo *volume, quint32 digestSpaceID)
{
    for (int i = 0; i < m_Sources.size(); ++i) {
        const SDiskSource &s = m_Sources.at(i);
        if (s.volume == volume && s.digestSpaceID == digestSpaceID && s.root == root)
            return i;
    }
    SDiskSource source;
    source.root = root;
    source.volume = volume;
    source.digestSpaceID = digestSpaceID;
    m_Sources.append(source);
    return m_Sources.size() - 1;
}

// False is returned for a live duplicate with replace off. hash is filled in every case, and
// existing is the duplicate's index or -1. A key whose entry was taken counts as free.
bool CFileRecordTable::mayAdd(int folder, QStringView name, bool replace, int *existing, uint *hash)
{
    *hash = qHash(name, m_Folders.at(folder).hash);
    *existing = -1;
    if (m_Slots.empty())
        return true;
    const size_t mask = m_Slots.size() - 1;
    for (size_t i = *hash & mask; m_Slots[i] != 0; i = (i + 1) & mask) {
        const int index = int(m_Slots[i] - 1);
        const SEntry &e = m_Entries[size_t(index)];
        if (e.hash == *hash && e.kind != KindTaken && int(e.folder) == folder && nameOf(e) == name) {
            *existing = index;
            return replace;
        }
    }
    return true;
}

void CFileRecordTable::placeName(SEntry &entry, QStringView name)
{
    entry.nameOffset = quint32(m_Names.size());
    entry.nameLength = quint32(name.size());
    m_Names.append(name.data(), int(name.size()));
}

// The caller must have ruled out a live duplicate with mayAdd(); nothing here checks for one.
void CFileRecordTable::append(const SEntry &entry)
{
    // Comes before the probe, since rehashing rearranges the slots. 64 slots take 32 entries; the
    // 33rd makes (32 + 1) * 2 = 66 > 64 and doubles them to 128. Taken entries count too.
    if ((m_Entries.size() + 1) * 2 > m_Slots.size())
        rehash(qMax<size_t>(64, m_Slots.size() * 2));
    const size_t mask = m_Slots.size() - 1;
    size_t i = entry.hash & mask;
    while (m_Slots[i] != 0)
        i = (i + 1) & mask;
    m_Entries.push_back(entry);
    m_Slots[i] = quint32(m_Entries.size());
    ++m_Live;
}

// Rebuilds the slots from the stored hashes without reading a name. Entries do not move, so their
// indexes survive; taken ones get no slot, as no old probe path has to be kept.
void CFileRecordTable::rehash(size_t slotTotal)
{
    m_Slots.assign(slotTotal, 0);
    const size_t mask = slotTotal - 1;
    for (size_t index = 0; index < m_Entries.size(); ++index) {
        const SEntry &e = m_Entries[index];
        if (e.kind == KindTaken)
            continue;
        size_t i = e.hash & mask;
        while (m_Slots[i] != 0)
            i = (i + 1) & mask;
        m_Slots[i] = quint32(index + 1);
    }
}

// The kinds share fields: here extra holds the device, bits the mode, other the change time and
// attributes the source index. statOf() and record() read them back the same way and must change
// together with this.
bool CFileRecordTable::addDiskEntry(
    int folder, QStringView name, const CFileRecordStat &stat, int source, bool replace)
{
    int existing = -1;
    uint hash = 0;
    if (!mayAdd(folder, name, replace, &existing, &hash))
        return false;
    SEntry e;
    e.folder = quint32(folder);
    e.hash = hash;
    e.kind = KindDisk;
    e.isDirectory = stat.isDirectory ? 1 : 0;
    e.fsID = qint64(stat.inode);
    e.size = stat.size;
    e.modify = stat.modifyNs;
    e.other = stat.changeNs;
    e.extra = stat.device;
    e.bits = stat.mode;
    e.attributes = quint32(source);
    store(e, existing, name);
    return true;
}

// A replaced entry keeps the name text it already has.
void CFileRecordTable::store(SEntry &entry, int existing, QStringView name)
{
    if (existing >= 0) {
        SEntry &old = m_Entries[size_t(existing)];
        entry.nameOffset = old.nameOffset;
        entry.nameLength = old.nameLength;
        old = entry;
        return;
    }
    placeName(entry, name);
    append(entry);
}

bool CFileRecordTable::addRow(int folder, QStringView name, const SRow &row, bool replace)
{
    int existing = -1;
    uint hash = 0;
    if (!mayAdd(folder, name, replace, &existing, &hash))
        return false;
    SEntry e;
    e.folder = quint32(folder);
    e.hash = hash;
    e.kind = KindRow;
    e.isDirectory = row.isDirectory ? 1 : 0;
    e.fsID = row.fsID;
    e.size = row.size;
    e.modify = recordTableBitsOf(row.modifyTime);
    e.other = recordTableBitsOf(row.createTime);
    if (!row.fingerprint.isEmpty()) {
        // Offset in the low 32 bits, length in the high 32: 16 bytes at offset 32 give
        // 0x0000001000000020. The length is above 0, so this never equals 0, the value for a null
        // fingerprint, and it fits an int, so bit 63 stays clear.
        e.extra = quint64(quint32(m_Bytes.size())) | (quint64(quint32(row.fingerprint.size())) << 32);
        m_Bytes.append(row.fingerprint);
    } else if (!row.fingerprint.isNull()) {
        // Stored but empty: kept apart from a null value.
        e.extra = quint64(1) << 63;
    }
    e.bits = quint32(row.permissions);
    e.attributes = quint32(row.attributes);
    store(e, existing, name);
    return true;
}

// ---- Entries ------------------------------------------------------------------------------------

int CFileRecordTable::find(const CFileRecordTable &other, int entry) const
{
    // Folder indexes have meaning in their own table alone, so the folder is looked up by its
    // text.
    const SEntry &e = other.m_Entries[size_t(entry)];
    return lookup(other.m_Folders.at(int(e.folder)).text, other.nameOf(e));
}

CFileRecordStat CFileRecordTable::statOf(const SEntry &e)
{
    CFileRecordStat stat;
    stat.isDirectory = e.isDirectory != 0;
    stat.device = e.extra;
    stat.inode = quint64(e.fsID);
    stat.size = e.size;
    stat.modifyNs = e.modify;
    stat.changeNs = e.other;
    stat.mode = e.bits;
    return stat;
}

// Disk entries give a new record on each call, so a fingerprint computed on one is not kept by the
// table; with a Space set, the digest cache can supply it again. A stored record comes back as a
// shared copy and does keep it.
CFileRecord CFileRecordTable::record(int entry) const
{
    const SEntry &e = m_Entries[size_t(entry)];
    switch (Kind(e.kind)) {
    case KindDisk: {
        const SDiskSource &source = m_Sources.at(int(e.attributes));
        return CFileRecord(m_Folders.at(int(e.folder)).text, nameOf(e).toString(), statOf(e), source.root,
            source.volume, source.digestSpaceID);
    }
    case KindRow: {
        QByteArray fingerprint;
        // Bit 63 has to be tested first, as the branch below would take it for part of the length.
        if (e.extra >> 63)
            fingerprint = QByteArray("");
        else if (e.extra != 0)
            fingerprint = m_Bytes.mid(int(quint32(e.extra)), int(quint32(e.extra >> 32)));
        return CFileRecord(e.isDirectory != 0, m_Folders.at(int(e.folder)).text, nameOf(e).toString(),
            recordTableDoubleOf(e.other), recordTableDoubleOf(e.modify), e.fsID, e.size,
            CFSInfo::Attributes(int(e.attributes)), QFileDevice::Permissions(int(e.bits)), fingerprint, nullptr);
    }
    case KindRecord:
        return m_Records.at(int(e.bits));
    default:
        return CFileRecord();
    }
}

void CFileRecordTable::take(int entry)
{
    SEntry &e = m_Entries[size_t(entry)];
    // A second call must not lower m_Live again.
    if (e.kind == KindTaken)
        return;
    // The empty record releases the data, while the list keeps its length so that the indexes in
    // other entries stay right.
    if (e.kind == KindRecord)
        m_Records[int(e.bits)] = CFileRecord();
    e.kind = KindTaken;
    --m_Live;
}

// Follows the tests of CFileRecord::isIdentic() on the stored fields, without reading a file.
// False may also mean undecided, so the caller has to compare the records before treating the two
// as different.
bool CFileRecordTable::isPlainlyIdentic(
    const CFileRecordTable &a, int i, const CFileRecordTable &b, int j, bool content)
{
    const SEntry &ea = a.m_Entries[size_t(i)];
    const SEntry &eb = b.m_Entries[size_t(j)];
    // One disk entry and one row, nothing else.
    const bool aIsDisk = ea.kind == KindDisk && eb.kind == KindRow;
    if (!aIsDisk && !(ea.kind == KindRow && eb.kind == KindDisk))
        return false;
    const CFileRecordTable &diskTable = aIsDisk ? a : b;
    const CFileRecordTable &rowTable = aIsDisk ? b : a;
    const SEntry &disk = aIsDisk ? ea : eb;
    const SEntry &row = aIsDisk ? eb : ea;
    if (disk.isDirectory != row.isDirectory || disk.fsID != row.fsID)
        return false;
    // The disk entry stores st_mode and the row the file layer's bits, so both are mapped first:
    // mode 0644 and row bits 0x6044 both become 0x6644.
    const int diskPermissions = recordTableMapPermissions(recordTableModeBits(disk.bits));
    const int rowPermissions = recordTableMapPermissions(int(row.bits));
    if (((diskPermissions ^ rowPermissions) & kRecordTablePermissionMask) != 0)
        return false;
    if (disk.isDirectory)
        return true;
    // Whole seconds of the modification times.
    const qint64 diskMs = disk.modify / 1000000;
    qint64 rowMs = 0;
    // A disk time of 1700000000250 ms and a row time of 1700000000900 ms share second 1700000000
    // and match. Times outside the plain range are left to the records.
    if (diskMs < 0 || diskMs >= kRecordTablePlainTimeLimit
        || !recordTablePlainTime(recordTableDoubleOf(row.modify), &rowMs) || diskMs / 1000 != rowMs / 1000)
        return false;
    if (disk.size < 0 || row.size < 0 || disk.size != row.size)
        return false;
    if (!content)
        return true;
    // The row's fingerprint against the digest remembered for the disk
    // entry's identity; without one the file would have to be read.
    if (row.extra == 0 || (row.extra >> 63))
        return false;
    const SDiskSource &source = diskTable.m_Sources.at(int(disk.attributes));
    if (source.digestSpaceID == 0)
        return false;
    // Reads the row's bytes in place, with offset and length unpacked from extra as addRow()
    // packed them. False also covers a digest that is not remembered.
    return CFileDigestCache::instance()->matches(source.digestSpaceID, statOf(disk),
        rowTable.m_Bytes.constData() + quint32(row.extra), int(quint32(row.extra >> 32)));
}
