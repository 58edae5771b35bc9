#pragma once

// The records of a compound document as COleCompoundFile reads them, and its
// private part. For the reader and classes derived from it only.
//
// Every number in the format is little endian; a record's byte-order mark is
// checked but numbers are read little endian whatever it says.

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <QVariant>
#include <QVector>

class COleCompoundFile;

namespace OleCF {

enum Endian { UnknownEndian = -1, LittleEndian = 0, BigEndian = 1 };

extern const QByteArray olecfSignature; // D0 CF 11 E0 A1 B1 1A E1
extern const QByteArray littleEndianIdentifer; // FE FF
extern const QByteArray bigEndianIdentifer; // FF FE
// Entry names in UTF-16 little endian with their terminating NUL.
extern const QByteArray olecfRootEntrySignature; // "Root Entry", 22 bytes
extern const QByteArray olecfSummaryInformationSignature; // U+0005 "SummaryInformation", 40 bytes
extern const QByteArray olecfDocumentSummaryInformationSignature; // 56 bytes
// F29F85E0-4FF9-1068-AB91-08002B27B3D9 in its stored byte order.
extern const QByteArray fmtidSummaryInformation;

constexpr quint32 endOfChainSectorID = 0xFFFFFFFE;
constexpr quint32 freeSectorID = 0xFFFFFFFF;
constexpr int headerSize = 512;
constexpr int headerMSATEntries = 109;
constexpr int dirEntrySize = 128;
// Property id of the last-save time in the summary information set.
constexpr quint32 lastSaveTimePropertyID = 13;
// Property type of a Windows file time.
constexpr quint16 fileTimePropertyType = 64;

Endian getEndianess(const QByteArray &bytes);
inline bool isValidSectorID(quint32 id)
{
    return id <= 0xFFFFFFFA;
}

// The unsigned little-endian number of `size` bytes at `offset`; 0 with
// *ok false when the offset is negative, the byte order unknown, the size
// wider than T or the bytes too short. Defined for quint8 to quint64.
template<typename T>
T loadInt(Endian byteOrder, const QByteArray &bytes, qint64 offset, int size, bool *ok = nullptr);

// The first 512 bytes of the file.
struct Header
{
    Header();
    bool load(const QByteArray &bytes);
    bool isValid() const;
    quint16 sectorSize() const { return static_cast<quint16>(1u << sectorShift); }
    quint16 shortSectorSize() const { return static_cast<quint16>(1u << shortSectorShift); }

    QByteArray signature;
    QByteArray classId;
    quint16 minorVersion = 0;
    quint16 majorVersion = 0;
    Endian byteOrder = UnknownEndian;
    quint16 sectorShift = 0;
    quint16 shortSectorShift = 0;
    quint32 numDirSectors = 0;
    quint32 numSATSectors = 0;
    quint32 firstDirSectorID = endOfChainSectorID;
    quint32 transactionSignature = 0;
    quint32 shortStreamCutoff = 0;
    quint32 firstSSATSectorID = endOfChainSectorID;
    quint32 numSSATSectors = 0;
    quint32 firstMSATSectorID = endOfChainSectorID;
    quint32 numMSATSectors = 0;
    QVector<quint32> msat;
};

// One 128-byte directory entry.
struct DirEntry
{
    enum Type : quint8 { Empty = 0, Storage = 1, Stream = 2, RootStorage = 5 };

    bool load(
        const QByteArray &bytes, Endian byteOrder, quint16 majorVersion, quint16 minorVersion);
    bool isValid() const { return type != Empty; }
    bool isRoot() const;
    bool isSummaryInformation() const;
    bool isDocumentSummaryInformation() const;

    QByteArray name;
    quint16 nameLength = 0;
    quint8 type = Empty;
    quint8 colour = 0;
    quint32 leftSiblingID = freeSectorID;
    quint32 rightSiblingID = freeSectorID;
    quint32 childID = freeSectorID;
    QByteArray classId;
    quint32 stateBits = 0;
    QDateTime creationTime;
    QDateTime modificationTime;
    quint32 firstSectorID = endOfChainSectorID;
    quint64 streamSize = 0;
};

// One property set inside a property-set stream: property id -> offset of
// the value from the start of the set.
struct PropertySet
{
    bool load(const QByteArray &bytes, Endian byteOrder);
    bool isValid() const { return !properties.isEmpty(); }

    QByteArray formatId;
    quint32 offset = 0; // of the set, from the start of the stream
    quint32 size = 0;
    quint32 count = 0;
    QMap<quint32, quint32> properties;
};

// The content of a property-set stream with its one or two sets.
struct PropertySetStream
{
    bool load(const QByteArray &bytes);
    bool isValid() const { return !content.isEmpty(); }
    bool isSummaryInformationPropertySet() const;
    // A file-time property as a QDateTime; every other type gives an
    // invalid QVariant.
    QVariant getProperty(quint32 id) const;

    Endian byteOrder = UnknownEndian;
    quint16 formatVersion = 0;
    quint32 systemIdentifier = 0;
    QByteArray classId;
    quint32 numPropertySets = 0;
    PropertySet first;
    PropertySet second;
    QByteArray content;
};

} // namespace OleCF

class COleCompoundFilePrivate
{
public:
    explicit COleCompoundFilePrivate(COleCompoundFile *owner = nullptr);
    virtual ~COleCompoundFilePrivate();

    // Forgets everything a previous load found.
    void reset();
    // Keeps the first reason a load failed, for its one log line; returns false.
    bool fail(const char *reason);

    COleCompoundFile *q = nullptr;
    OleCF::Header header;
    OleCF::DirEntry rootEntry;
    OleCF::DirEntry summaryInformationEntry;
    OleCF::DirEntry documentSummaryInformationEntry;
    QVector<quint32> msat;
    QVector<quint32> sat;
    QVector<quint32> ssat;
    QByteArray shortStreamContainer;
    QByteArray summaryInformation;
    QString failure;

private:
    Q_DISABLE_COPY(COleCompoundFilePrivate)
};
