#pragma once

// The entries of one side of a scan (the Space folder on disk or the
// Space's rows) by their key, the Space-relative path and name
// ("/docs/a.txt"). The scanner's listings fill it, its comparison consumes
// it; a value of one scanner run on the scanner's thread.
//
// A table of 100,000 entries must stay small and quick to fill, so an entry
// is kept in the form it arrived in: the fields of one lstat, or the columns
// of one row, in a fixed-size slot; its name in one text block of the table;
// its folder ("/docs/") once per folder. A CFileRecord is made only when one
// is asked for (value(), values(), record()), which the comparison does only
// for entries that differ. An entry inserted as a CFileRecord is kept as
// one.
//
//   key "/docs/a.txt" -> folder "/docs/" (index 3) + name "a.txt"
//   lookup: hash(folder text) seeds hash(name); slot -> entry index
//
// The QHash-like part (insert, value, keys ...) replaces an entry of the
// same key in place; iteration follows the order of first insertion.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringView>
#include <QVector>

#include <vector>

#include "sync/FileRecord.h"

class CFSVolumeInfo;

class CFileRecordTable
{
public:
    // The columns of one database row a comparison reads.
    struct SRow
    {
        bool isDirectory = false;
        double createTime = 0;
        double modifyTime = 0;
        qint64 fsID = -1;
        qint64 size = -1;
        int attributes = 0;
        int permissions = 0;
        QByteArray fingerprint;
    };

    CFileRecordTable() = default;

    // ---- The QHash-like part ---------------------------------------------------
    bool isEmpty() const { return m_Live == 0; }
    int size() const { return m_Live; }
    int count() const { return m_Live; }
    bool contains(const QString &key) const;
    // The empty record for an unknown key.
    CFileRecord value(const QString &key) const;
    void insert(const QString &key, const CFileRecord &record);
    int remove(const QString &key);
    void clear();
    void squeeze();
    // Room for this many entries without growing.
    void reserve(int entries);
    QList<QString> keys() const;
    QList<CFileRecord> values() const;

    // ---- Filling from a listing ------------------------------------------------
    // The index of a folder text ("/" or "/docs/"), added when new.
    int addFolder(const QString &folderText);
    // Where disk entries came from: the Space root, its volume, and the Space
    // whose remembered digests their records use.
    int addDiskSource(const CPath &root, const CFSVolumeInfo *volume, quint32 digestSpaceID);
    // Both return false (and change nothing) when the key is present and
    // replace is false.
    bool addDiskEntry(int folder, QStringView name, const CFileRecordStat &stat, int source, bool replace);
    bool addRow(int folder, QStringView name, const SRow &row, bool replace);

    // ---- Entry access for the comparison -----------------------------------------
    // Entries by index, in insertion order; taken ones are no longer live.
    int entryCount() const { return int(m_Entries.size()); }
    bool isLive(int entry) const { return m_Entries[size_t(entry)].kind != KindTaken; }
    // The live entry of this table with the key of the other table's entry; -1 if none.
    int find(const CFileRecordTable &other, int entry) const;
    CFileRecord record(int entry) const;
    // No longer live (the comparison put it somewhere).
    void take(int entry);
    // True only when CFileRecord::isIdentic() of the two records would say
    // identical with ok true, found from the fields as they arrived (a
    // remembered digest for the disk side's content); false means: ask
    // isIdentic() of the records.
    static bool isPlainlyIdentic(const CFileRecordTable &a, int i, const CFileRecordTable &b, int j, bool content);

private:
    enum Kind : quint8 {
        KindTaken = 0,
        KindDisk = 1,
        KindRow = 2,
        KindRecord = 3,
    };
    // 64 bytes.
    struct SEntry
    {
        quint32 folder = 0;
        quint32 nameOffset = 0;
        quint32 nameLength : 24;
        quint32 kind : 2;
        quint32 isDirectory : 1;
        quint32 hash = 0;
        // Disk: inode, size, modification and change time (ns), device.
        // Row: FSID, size, modification and creation time (the bits of the
        // doubles), fingerprint offset and length (low and high 32 bits).
        qint64 fsID = 0;
        qint64 size = 0;
        qint64 modify = 0;
        qint64 other = 0;
        quint64 extra = 0;
        // Disk: the permission bits of st_mode; row: permissions; record:
        // its index in m_Records.
        quint32 bits = 0;
        // Row: attributes; disk: the source.
        quint32 attributes = 0;

        SEntry()
            : nameLength(0)
            , kind(KindTaken)
            , isDirectory(0)
        {
        }
    };
    struct SFolder
    {
        QString text;
        uint hash = 0;
    };
    struct SDiskSource
    {
        CPath root;
        const CFSVolumeInfo *volume = nullptr;
        quint32 digestSpaceID = 0;
    };

    QStringView nameOf(const SEntry &e) const
    {
        return QStringView(m_Names.constData() + e.nameOffset, qsizetype(e.nameLength));
    }
    QString keyOf(const SEntry &e) const;
    static CFileRecordStat statOf(const SEntry &e);
    // The live entry of the key, or -1.
    int lookup(const QString &folderText, QStringView name) const;
    int lookupKey(const QString &key) const;
    // A new entry (rehashing first when the slots are half full).
    void append(const SEntry &entry);
    void placeName(SEntry &entry, QStringView name);
    void store(SEntry &entry, int existing, QStringView name);
    void rehash(size_t slotTotal);
    // The key's hash, and whether an entry may be added or replace the
    // existing one (*existing, or -1).
    bool mayAdd(int folder, QStringView name, bool replace, int *existing, uint *hash);

    std::vector<SEntry> m_Entries;
    // Entry index + 1 per slot, 0 for a free slot; a power of two in size.
    std::vector<quint32> m_Slots;
    QVector<SFolder> m_Folders;
    QHash<QString, int> m_FolderIndex;
    QVector<SDiskSource> m_Sources;
    QVector<CFileRecord> m_Records;
    QString m_Names;
    QByteArray m_Bytes;
    int m_Live = 0;
};
