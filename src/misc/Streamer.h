#pragma once

// CStreamer<Attribute, Key>: the binary codec of one attribute value and its
// framing, shared by events and snapshot data records. Every integer is
// written and read one byte at a time, least significant first, so the
// QDataStream's byte-order and version settings play no part.
//
//   attribute entry:  key (2) | flags (1) | type byte (1) | payload
//   300  under a UInt key   ->  04 2C 01
//   "k" = 5 as metadata     ->  12 0C 01 6B 03 05
//
// m_StreamError is set by every failed read or write and cleared only by the
// record's own store or load. Readers never allocate more than the stream can
// still deliver. A plain value used by one thread at a time; the record
// classes derive from it. The member definitions live in StreamerImpl.h and
// are instantiated once per record kind.

#include <QByteArray>
#include <QString>
#include <QVariant>

#include "misc/StreamingAttribute.h"
#include "misc/ValueStore.h"

class QDataStream;

// The source a record's store and load log their lines under: the record's
// own file and function, whichever file holds the shared code.
struct CStreamerLogSite
{
    const char *file;
    const char *function;
    unsigned line;
};

// What a record kind tells the shared attribute-map reader: the key that
// ends its map, its required-feature key and the newest feature it reads,
// the texts of its own log lines and how it names attribute flags in them.
struct CStreamerMapReading
{
    quint32 endKey;
    quint32 requiredFeatureKey;
    quint32 supportedFeature;
    // Followed by the type byte.
    const char *typeNeedsUpgradeText;
    // Followed by the key and the named flags.
    const char *keyCannotBeIgnoredText;
    // Followed by the named flags.
    const char *unknownFlagsText;
    QString (*flagsText)(quint32 flags);
};

template<class Attribute, typename Key>
class CStreamer : public Attribute, public CValueStore<Key>
{
public:
    using AttributeType = CStreamingAttributeBase::AttributeType;

    CStreamer() = default;
    CStreamer(const CStreamer &) = default;
    CStreamer &operator=(const CStreamer &) = default;
    ~CStreamer() override = default;

    void store1(QDataStream &stream, quint32 value);
    void store2(QDataStream &stream, quint32 value);
    void store4(QDataStream &stream, quint32 value);
    void store8(QDataStream &stream, quint64 value);
    quint32 load1(QDataStream &stream);
    quint32 load2(QDataStream &stream);
    quint32 load4(QDataStream &stream);
    quint64 load8(QDataStream &stream);

    void storeData(QDataStream &stream, int length, const char *data);
    void loadData(QDataStream &stream, int length, char *buffer);

    // Type byte (9 or 12 by family, then 10/13 or 11/14 by length), length
    // and bytes.
    void storeBytes(QDataStream &stream, bool isUtf8, const QByteArray &bytes);
    // A length of the given width (1, 2 or 4), then the bytes; any other
    // width reads nothing.
    QByteArray loadBytes(QDataStream &stream, int width);
    QByteArray loadByteArray(QDataStream &stream, AttributeType type);
    // As loadBytes, decoded as UTF-8 up to the first zero byte.
    QString loadUtf8(QDataStream &stream, int width);
    QString loadString(QDataStream &stream, AttributeType type);

    // Type byte and payload of one value; true when a value was written.
    bool storeAttribute(QDataStream &stream, AttributeType type, const QVariant &value);
    // The payload of a value whose type byte was read; invalid on failure.
    QVariant loadAttribute(QDataStream &stream, AttributeType type);
    // Stores a loaded value under the key when the key accepts it; false
    // only for a type outside 1 to 18.
    bool handleAttributeType(AttributeType type, Key key, const QVariant &value);

    // The attribute map of a record, in key order, each entry as key |
    // flags | value; empty and default values are left out. `skip(key)`
    // leaves out a known key; `writeAsRead(stream, key, value)` may write an
    // entry itself and return true. False, with m_StreamError set and the
    // cause logged under `site`, for an unknown key or type or a value that
    // could not be written. The caller writes the end key.
    template<class Skip, class WriteAsRead>
    bool storeAttributeMap(
        QDataStream &stream, const CStreamerLogSite &site, Skip skip, WriteAsRead writeAsRead);

    // How a read of an attribute map ended: at its end key, or with the
    // record damaged or in need of a newer reader.
    enum class MapEnd { Complete, Corrupted, Upgrade };
    // Reads entries into the map up to the end key. After each stored entry
    // `afterEntry(key, type, value, entryAt)` runs (entryAt: the device
    // position after the key, -1 on a sequential device) and returns false
    // when the record is damaged. Causes are logged under `site`.
    template<class AfterEntry>
    MapEnd loadAttributeMap(QDataStream &stream, const CStreamerMapReading &reading,
        const CStreamerLogSite &site, AfterEntry afterEntry);

    bool m_StreamError = false;

private:
    QVariant loadAttributeNested(QDataStream &stream, AttributeType type, int depth);
    static bool storableInMetaData(AttributeType type, const QVariant &value);
    // False (with the failed-read report) when a random-access stream holds
    // fewer than `bytes` bytes; sequential streams are not asked.
    bool ensureAvailable(QDataStream &stream, quint64 bytes);
};
