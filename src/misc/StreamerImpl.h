/*
 * Turns attribute values into bytes and back, from single integers up to the whole map of a
 * record. storeAttributeMap hands each value to storeAttribute, which goes down through storeBytes
 * and the integer writers to store1; loadAttributeMap runs the opposite way from loadAttribute to
 * load1 and files the results with handleAttributeType. The low-level methods report failure only
 * by setting m_StreamError, which stays set, so several reads may follow each other before one
 * test. Some malformed values leave the flag alone and come back as an invalid QVariant, so a
 * reader has to test both.
 */
#pragma once

// Member definitions of CStreamer; included only by the files that
// instantiate it for a record kind.

#include "misc/Streamer.h"

#include <cstring>

#include <QDataStream>
#include <QDateTime>
#include <QIODevice>
#include <QStringList>

#include "kernel/Logging.h"
#include "misc/MetaData.h"
#include "misc/QDateTimeConverter.h"
#include "misc/ValueMap.h"

namespace StreamerDetail {
// Metadata may hold metadata; deeper nesting than this is treated as damage,
// so hostile input cannot exhaust the stack.
constexpr int kMaxMetaDataDepth = 32;
// Sequential devices cannot tell what they still hold: large values are read
// in chunks of this size, so a false length costs no more than one chunk.
constexpr int kSequentialChunk = 64 * 1024;
} // namespace StreamerDetail

// Takes only the lowest 8 bits of the value, so the wider writers can pass a shifted number
// without masking it: 0x012C is written as 2C.
template<class Attribute, typename Key>
void CStreamer<Attribute, Key>::store1(QDataStream &stream, quint32 value)
{
    const char byte = char(value & 0xFF);
    if (stream.writeRawData(&byte, 1) != 1) {
        KM_CRITICAL << "CStreamer failed to write 1 byte to stream";
        m_StreamError = true;
    }
}

// Bits above the lowest 16 are dropped without an error, so the caller must know that the value
// fits: 65536 would be written as 00 00.
template<class Attribute, typename Key>
void CStreamer<Attribute, Key>::store2(QDataStream &stream, quint32 value)
{
    store1(stream, value);
    store1(stream, value >> 8);
}

template<class Attribute, typename Key>
void CStreamer<Attribute, Key>::store4(QDataStream &stream, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        store1(stream, value >> (8 * i));
}

template<class Attribute, typename Key>
void CStreamer<Attribute, Key>::store8(QDataStream &stream, quint64 value)
{
    for (int i = 0; i < 8; ++i)
        store1(stream, quint32((value >> (8 * i)) & 0xFF));
}

// Returns 0 after a failure, which is also a proper byte, so m_StreamError has to be tested before
// the result is used.
template<class Attribute, typename Key>
quint32 CStreamer<Attribute, Key>::load1(QDataStream &stream)
{
    char byte = 0;
    if (stream.readRawData(&byte, 1) != 1) {
        // Running out of data is not logged; the flag alone tells the caller. Only a failure with
        // data still left gets a line.
        if (!stream.atEnd()) {
            KM_CRITICAL << "CStreamer failed to read 1 byte from stream";
        }
        m_StreamError = true;
        return 0;
    }
    // Through quint8 first: where char is signed, the byte FF would otherwise widen to 0xFFFFFFFF
    // and spoil the bits that the wider readers combine.
    return quint32(quint8(byte));
}

template<class Attribute, typename Key>
quint32 CStreamer<Attribute, Key>::load2(QDataStream &stream)
{
    // Read in a statement of its own, because C++ does not fix which operand of | is evaluated
    // first, and the low byte comes first in the stream. The bytes 2C 01 give 0x2C | 0x100 = 300.
    const quint32 low = load1(stream);
    return low | (load1(stream) << 8);
}

template<class Attribute, typename Key>
quint32 CStreamer<Attribute, Key>::load4(QDataStream &stream)
{
    quint32 value = 0;
    for (int i = 0; i < 4; ++i)
        value |= load1(stream) << (8 * i);
    return value;
}

template<class Attribute, typename Key>
quint64 CStreamer<Attribute, Key>::load8(QDataStream &stream)
{
    quint64 value = 0;
    // Each byte is widened to 64 bits before the shift, since shifting a 32-bit value by 32 or
    // more, as the upper four bytes need, is undefined.
    for (int i = 0; i < 8; ++i)
        value |= quint64(load1(stream)) << (8 * i);
    return value;
}

template<class Attribute, typename Key>
void CStreamer<Attribute, Key>::storeData(QDataStream &stream, int length, const char *data)
{
    // A length of zero is no error: an empty text or byte array consists of its type byte and
    // length alone.
    if (length <= 0)
        return;
    if (stream.writeRawData(data, length) != length) {
        KM_CRITICAL << "CStreamer failed to write" << length << "bytes to stream";
        m_StreamError = true;
    }
}

// The buffer must have room for length bytes. After a short read it may be partly filled, so its
// contents count only while m_StreamError is false.
template<class Attribute, typename Key>
void CStreamer<Attribute, Key>::loadData(QDataStream &stream, int length, char *buffer)
{
    if (length <= 0)
        return;
    if (stream.readRawData(buffer, length) != length) {
        KM_CRITICAL << "CStreamer failed to read" << length << "bytes from stream";
        m_StreamError = true;
    }
}

// Compares a size claimed by the stream with what the device still holds, before memory is set
// aside for it. The size is 64 bits wide so that callers can multiply a 32-bit count without
// wrapping. Without a device the answer is true, and the failure is left to the read itself.
template<class Attribute, typename Key>
bool CStreamer<Attribute, Key>::ensureAvailable(QDataStream &stream, quint64 bytes)
{
    QIODevice *device = stream.device();
    if (!device || device->isSequential())
        return true;
    if (bytes <= quint64(device->bytesAvailable()))
        return true;
    KM_CRITICAL << "CStreamer failed to read" << bytes << "bytes from stream";
    m_StreamError = true;
    return false;
}

// Picks the narrowest length field that fits: 255 bytes take a 1-byte length, 256 to 65535 a
// 2-byte one, 65536 and more a 4-byte one. The type byte tells the reader which width was used, so
// it must go out first.
template<class Attribute, typename Key>
void CStreamer<Attribute, Key>::storeBytes(
    QDataStream &stream, bool isUtf8, const QByteArray &bytes)
{
    const quint32 length = quint32(bytes.size());
    if (length < 256) {
        store1(stream,
            isUtf8 ? CStreamingAttributeBase::AT_Utf8_1 : CStreamingAttributeBase::AT_ByteArray_1);
        store1(stream, length);
    } else if (length > 65535) {
        store1(stream,
            isUtf8 ? CStreamingAttributeBase::AT_Utf8_4 : CStreamingAttributeBase::AT_ByteArray_4);
        store4(stream, length);
    } else {
        store1(stream,
            isUtf8 ? CStreamingAttributeBase::AT_Utf8_2 : CStreamingAttributeBase::AT_ByteArray_2);
        store2(stream, length);
    }
    storeData(stream, bytes.size(), bytes.constData());
}

// The result is null after a failure but empty and not null for a length of zero; loadUtf8 and
// loadAttributeMap rely on that difference. An m_StreamError left from an earlier read also gives
// null.
template<class Attribute, typename Key>
QByteArray CStreamer<Attribute, Key>::loadBytes(QDataStream &stream, int width)
{
    quint32 length = 0;
    switch (width) {
    case 1:
        length = load1(stream);
        break;
    case 2:
        length = load2(stream);
        break;
    case 4:
        length = load4(stream);
        break;
    default:
        return QByteArray();
    }
    if (m_StreamError)
        return QByteArray();
    // The length is cast to int below, so 0x7FFFFFFF is the largest that can be taken.
    if (length >= 0x80000000u) {
        KM_CRITICAL << "CStreamer cannot allocate" << length << "bytes";
        m_StreamError = true;
        return QByteArray();
    }
    if (length == 0)
        return QByteArray("");
    if (!ensureAvailable(stream, length))
        return QByteArray();

    QByteArray bytes;
    QIODevice *device = stream.device();
    if (device && !device->isSequential()) {
        bytes.resize(int(length));
        loadData(stream, int(length), bytes.data());
    } else {
        // The array grows only as data arrives. A length of 150000 is read as 65536, 65536 and
        // 18928 bytes; if the stream ends within the second chunk, loadData sets the flag and the
        // loop stops with the array at 131072 bytes.
        int done = 0;
        while (done < int(length) && !m_StreamError) {
            const int chunk = qMin(StreamerDetail::kSequentialChunk, int(length) - done);
            bytes.resize(done + chunk);
            loadData(stream, chunk, bytes.data() + done);
            done += chunk;
        }
    }
    // A partly read array is dropped whole, so no caller takes truncated data for a value.
    if (m_StreamError)
        return QByteArray();
    return bytes;
}

// A type of another family reads nothing and gives a null array without setting m_StreamError, so
// loadAttributeNested checks the type before it calls.
template<class Attribute, typename Key>
QByteArray CStreamer<Attribute, Key>::loadByteArray(QDataStream &stream, AttributeType type)
{
    switch (type) {
    case CStreamingAttributeBase::AT_ByteArray_1:
        return loadBytes(stream, 1);
    case CStreamingAttributeBase::AT_ByteArray_2:
        return loadBytes(stream, 2);
    case CStreamingAttributeBase::AT_ByteArray_4:
        return loadBytes(stream, 4);
    default:
        return QByteArray();
    }
}

template<class Attribute, typename Key>
QString CStreamer<Attribute, Key>::loadUtf8(QDataStream &stream, int width)
{
    const QByteArray bytes = loadBytes(stream, width);
    if (bytes.isNull())
        return QString();
    // The bytes 61 00 62 give "a". The full length has been consumed by then, so the stream stands
    // at the next item whether or not the text was cut.
    const int zero = bytes.indexOf('\0');
    const QString text = QString::fromUtf8(bytes.constData(), zero < 0 ? bytes.size() : zero);
    // An empty text that was read is a value, unlike a failed read.
    return text.isNull() ? QString(QLatin1String("")) : text;
}

// For a type outside the text family nothing is read and the result is empty but not null, which
// looks like a value that was read. The type must therefore be checked before the call.
template<class Attribute, typename Key>
QString CStreamer<Attribute, Key>::loadString(QDataStream &stream, AttributeType type)
{
    switch (type) {
    case CStreamingAttributeBase::AT_Utf8_1:
        return loadUtf8(stream, 1);
    case CStreamingAttributeBase::AT_Utf8_2:
        return loadUtf8(stream, 2);
    case CStreamingAttributeBase::AT_Utf8_4:
        return loadUtf8(stream, 4);
    default:
        return QString(QLatin1String(""));
    }
}

// The type names the family, not the exact byte to be written: AT_UInt_1, AT_UInt_2 and AT_UInt_4
// are treated alike, and the width follows from the number, just as for texts and byte arrays it
// follows from the length. False means that the value was refused; a failed device write shows in
// m_StreamError instead.
template<class Attribute, typename Key>
bool CStreamer<Attribute, Key>::storeAttribute(
    QDataStream &stream, AttributeType type, const QVariant &value)
{
    using B = CStreamingAttributeBase;
    if (int(type) > B::AT_MetaData) {
        KM_CRITICAL << "Unknown AttributeType:" << int(type);
        return false;
    }
    switch (type) {
    case B::AT_Unknown:
        KM_CRITICAL << QStringLiteral("Invalid AttributeType: %1")
                           .arg(B::attributeTypeToString(type))
                           .toUtf8()
                           .constData();
        return false;
    case B::AT_Bool_False:
    case B::AT_Bool_True:
        // The type byte is the whole value; no payload follows it.
        store1(stream, value.toBool() ? B::AT_Bool_True : B::AT_Bool_False);
        return true;
    case B::AT_UInt_1:
    case B::AT_UInt_2:
    case B::AT_UInt_4: {
        bool ok = false;
        const uint number = value.toUInt(&ok);
        // Zero and values that are no number are refused before a byte goes out.
        if (!ok || number == 0)
            return false;
        // The number 70000 is 0x11170, too large for two bytes, so its payload is 70 11 01 00.
        if (number < 256) {
            store1(stream, B::AT_UInt_1);
            store1(stream, number);
        } else if (number < 65536) {
            store1(stream, B::AT_UInt_2);
            store2(stream, number);
        } else {
            store1(stream, B::AT_UInt_4);
            store4(stream, number);
        }
        return true;
    }
    case B::AT_UInt_8: {
        bool ok = false;
        const quint64 number = value.toULongLong(&ok);
        if (!ok || number == 0)
            return false;
        store1(stream, B::AT_UInt_8);
        store8(stream, number);
        return true;
    }
    case B::AT_Double: {
        bool ok = false;
        const double number = value.toDouble(&ok);
        if (!ok || number == 0.0)
            return false;
        // The bit pattern passes through an integer so that store8 fixes the byte order. The
        // double 1.0 has the pattern 0x3FF0000000000000 and is written as 00 00 00 00 00 00 F0 3F.
        quint64 image = 0;
        std::memcpy(&image, &number, sizeof image);
        store1(stream, B::AT_Double);
        store8(stream, image);
        return true;
    }
    case B::AT_DateTime: {
        // There is no zero test here, unlike for AT_Double: a date that converts to 0 is written
        // too.
        const double msecs = CQDateTimeConverter::convertQDateTimeToDouble(value.toDateTime());
        quint64 image = 0;
        std::memcpy(&image, &msecs, sizeof image);
        store1(stream, B::AT_DateTime);
        store8(stream, image);
        return true;
    }
    case B::AT_ByteArray_1:
    case B::AT_ByteArray_2:
    case B::AT_ByteArray_4:
        storeBytes(stream, false, value.toByteArray());
        return true;
    case B::AT_Utf8_1:
    case B::AT_Utf8_2:
    case B::AT_Utf8_4:
        storeBytes(stream, true, value.toString().toUtf8());
        return true;
    case B::AT_UInt4_List: {
        // The count and the elements take 4 bytes each, whatever their size, and elements have no
        // type byte. The list 5, 300 has the payload 02 00 00 00, 05 00 00 00, 2C 01 00 00.
        const QList<quint32> numbers = fromValueList<quint32>(value.value<CValueList>());
        if (numbers.isEmpty())
            return false;
        store1(stream, B::AT_UInt4_List);
        store4(stream, quint32(numbers.size()));
        for (quint32 number : numbers)
            store4(stream, number);
        return true;
    }
    case B::AT_Utf8_List: {
        const QStringList texts = value.toStringList();
        if (texts.isEmpty())
            return false;
        store1(stream, B::AT_Utf8_List);
        store4(stream, quint32(texts.size()));
        // Each element carries its own type byte, because storeBytes chooses the length width per
        // element. The list "a", "" has the payload 02 00 00 00, 0C 01 61, 0C 00.
        for (const QString &text : texts)
            storeBytes(stream, true, text.toUtf8());
        return true;
    }
    case B::AT_ByteArray_List: {
        const QList<QByteArray> arrays = fromValueList<QByteArray>(value.value<CValueList>());
        if (arrays.isEmpty())
            return false;
        store1(stream, B::AT_ByteArray_List);
        store4(stream, quint32(arrays.size()));
        for (const QByteArray &bytes : arrays)
            storeBytes(stream, false, bytes);
        return true;
    }
    case B::AT_MetaData: {
        const CMetaData entry = value.value<CMetaData>();
        if (entry.name().isEmpty() || !entry.value().isValid())
            return false;
        store1(stream, B::AT_MetaData);
        storeBytes(stream, true, entry.name().toUtf8());
        // No key describes the inner value, so its type is taken from the variant; metadata inside
        // metadata recurses. The outer type byte and the name are already written, so a refusal
        // here leaves half an entry, which storeAttributeMap answers by setting m_StreamError.
        return storeAttribute(stream, B::attributeTypeFromVariant(entry.value()), entry.value());
    }
    default:
        return false;
    }
}

// Mirrors the refusals of storeAttribute: the types listed are those it turns down when zero or
// empty, while a false, an empty text or an empty byte array is written and therefore accepted.
// The two methods have to change together.
template<class Attribute, typename Key>
bool CStreamer<Attribute, Key>::storableInMetaData(AttributeType type, const QVariant &value)
{
    using B = CStreamingAttributeBase;
    switch (type) {
    case B::AT_UInt_1:
    case B::AT_UInt_2:
    case B::AT_UInt_4:
    case B::AT_UInt_8:
    case B::AT_Double:
    case B::AT_UInt4_List:
    case B::AT_Utf8_List:
    case B::AT_ByteArray_List:
    case B::AT_MetaData:
        return !B::isDefaultOrEmptyValue(type, value);
    default:
        return true;
    }
}

template<class Attribute, typename Key>
QVariant CStreamer<Attribute, Key>::loadAttribute(QDataStream &stream, AttributeType type)
{
    return loadAttributeNested(stream, type, 0);
}

// The depth counts the metadata entries around this value: 32 entries nested in each other are
// read, a 33rd is refused. Each failure gives an invalid result, but a wrong type byte for a list
// element, a name or an inner value leaves m_StreamError false.
template<class Attribute, typename Key>
QVariant CStreamer<Attribute, Key>::loadAttributeNested(
    QDataStream &stream, AttributeType type, int depth)
{
    using B = CStreamingAttributeBase;
    QVariant result;
    switch (type) {
    case B::AT_Bool_False:
    case B::AT_Bool_True:
        return QVariant(type == B::AT_Bool_True);
    case B::AT_UInt_1:
        result = QVariant(uint(load1(stream)));
        break;
    case B::AT_UInt_2:
        result = QVariant(uint(load2(stream)));
        break;
    case B::AT_UInt_4:
        result = QVariant(uint(load4(stream)));
        break;
    case B::AT_UInt_8:
        result = QVariant(qulonglong(load8(stream)));
        break;
    case B::AT_Double:
    case B::AT_DateTime: {
        const quint64 image = load8(stream);
        double number = 0;
        std::memcpy(&number, &image, sizeof number);
        if (type == B::AT_Double)
            result = QVariant(number);
        else
            result = QVariant(CQDateTimeConverter::convertDoubleToQDateTime(
                number, CQDateTimeConverter::ZeroIsEpoch));
        break;
    }
    case B::AT_ByteArray_1:
    case B::AT_ByteArray_2:
    case B::AT_ByteArray_4:
        result = QVariant(loadByteArray(stream, type));
        break;
    case B::AT_Utf8_1:
    case B::AT_Utf8_2:
    case B::AT_Utf8_4:
        result = QVariant(loadString(stream, type));
        break;
    case B::AT_UInt4_List: {
        const quint32 count = load4(stream);
        // The count is widened before it is multiplied: in 32 bits, 0x40000000 * 4 would wrap to 0
        // and pass. On a sequential device the count goes unchecked, but the loop ends at the
        // first failed read, so the list grows only with delivered data.
        if (m_StreamError || !ensureAvailable(stream, quint64(count) * 4))
            return QVariant();
        CValueList numbers;
        for (quint32 i = 0; i < count; ++i) {
            const quint32 number = load4(stream);
            if (m_StreamError)
                return QVariant();
            numbers.append(QVariant(uint(number)));
        }
        return QVariant::fromValue(numbers);
    }
    case B::AT_Utf8_List:
    case B::AT_ByteArray_List: {
        const bool isText = type == B::AT_Utf8_List;
        const quint32 count = load4(stream);
        // Each element takes at least its type byte and a 1-byte length.
        if (m_StreamError || !ensureAvailable(stream, quint64(count) * 2))
            return QVariant();
        QStringList texts;
        CValueList arrays;
        for (quint32 i = 0; i < count; ++i) {
            const quint32 elementType = load1(stream);
            if (m_StreamError)
                return QVariant();
            const bool fits = isText
                ? (elementType >= B::AT_Utf8_1 && elementType <= B::AT_Utf8_4)
                : (elementType >= B::AT_ByteArray_1 && elementType <= B::AT_ByteArray_4);
            // A list holds one family only, though the widths may differ from element to element.
            // The length width hangs on this byte, so a strange one cannot be stepped over and the
            // whole list is given up.
            if (!fits) {
                KM_CRITICAL << "Unexpected AttributeType:" << elementType;
                return QVariant();
            }
            if (isText)
                texts.append(loadString(stream, AttributeType(elementType)));
            else
                arrays.append(QVariant(loadByteArray(stream, AttributeType(elementType))));
            // Tested after each element, because a failed read returns a null text or array that
            // would otherwise be kept as an element.
            if (m_StreamError)
                return QVariant();
        }
        return isText ? QVariant(texts) : QVariant::fromValue(arrays);
    }
    case B::AT_MetaData: {
        if (depth >= StreamerDetail::kMaxMetaDataDepth) {
            KM_CRITICAL << "Unexpected AttributeType:" << int(type) << "nested" << depth
                        << "levels deep";
            m_StreamError = true;
            return QVariant();
        }
        const quint32 nameType = load1(stream);
        if (m_StreamError)
            return QVariant();
        if (nameType < B::AT_Utf8_1 || nameType > B::AT_Utf8_4) {
            KM_CRITICAL << "Unexpected AttributeType:" << nameType;
            return QVariant();
        }
        const QString name = loadString(stream, AttributeType(nameType));
        if (m_StreamError)
            return QVariant();
        const quint32 valueType = load1(stream);
        if (m_StreamError)
            return QVariant();
        // Checked before it becomes an AttributeType: a stranger byte lies
        // outside the values the enum can hold.
        if (!B::isValidAttributeType(int(valueType))) {
            KM_CRITICAL << "Unknown AttributeType:" << valueType;
            return QVariant();
        }
        // In 12 0C 01 6B 12 0C 01 6D 03 05 the entry "k" holds the entry "m" = 5. The outer call
        // consumes the second 12 as the value type, and the inner one starts at the name that
        // follows, one level deeper.
        const QVariant value = loadAttributeNested(stream, AttributeType(valueType), depth + 1);
        if (m_StreamError || !value.isValid())
            return QVariant();
        // The writer refuses a zero number, an empty list and an unnamed
        // entry inside metadata: read, such a value could never be stored
        // again, so it counts as damage.
        if (!storableInMetaData(AttributeType(valueType), value)) {
            KM_CRITICAL << "Unstorable value inside metadata, AttributeType:" << valueType;
            return QVariant();
        }
        return QVariant::fromValue(CMetaData(name, value));
    }
    default:
        KM_CRITICAL << "Unknown AttributeType:" << int(type);
        return QVariant();
    }
    // A number cut short still has its first bytes in the result: an AT_UInt_4 with only 34 12
    // left would come out as 0x1234. The flag is what turns it into an invalid value.
    if (m_StreamError)
        return QVariant();
    return result;
}

// Brings the value to one variant type per family, so the map holds the same type whichever width
// was read. A value the key does not accept is left out of the map, and the result is still true.
template<class Attribute, typename Key>
bool CStreamer<Attribute, Key>::handleAttributeType(
    AttributeType type, Key key, const QVariant &value)
{
    using B = CStreamingAttributeBase;
    if (!B::isValidAttributeType(type))
        return false;
    QVariant converted;
    switch (type) {
    case B::AT_Bool_False:
    case B::AT_Bool_True:
        converted = QVariant(value.toBool());
        break;
    case B::AT_UInt_1:
    case B::AT_UInt_2:
    case B::AT_UInt_4:
        converted = QVariant(value.toUInt());
        break;
    case B::AT_UInt_8:
        converted = QVariant(value.toULongLong());
        break;
    case B::AT_Double:
        converted = QVariant(value.toDouble());
        break;
    case B::AT_DateTime:
        converted = QVariant(value.toDateTime());
        break;
    case B::AT_ByteArray_1:
    case B::AT_ByteArray_2:
    case B::AT_ByteArray_4:
        converted = QVariant(value.toByteArray());
        break;
    case B::AT_Utf8_1:
    case B::AT_Utf8_2:
    case B::AT_Utf8_4:
        converted = QVariant(value.toString());
        break;
    case B::AT_UInt4_List:
        converted
            = QVariant::fromValue(toValueList(fromValueList<quint32>(value.value<CValueList>())));
        break;
    case B::AT_ByteArray_List:
        converted = QVariant::fromValue(
            toValueList(fromValueList<QByteArray>(value.value<CValueList>())));
        break;
    case B::AT_Utf8_List:
        converted = QVariant(value.toStringList());
        break;
    case B::AT_MetaData:
        converted = QVariant::fromValue(value.value<CMetaData>());
        break;
    default:
        return false;
    }
    if (this->acceptValueForKey(key, B::valueMetaTypeOf(type)))
        this->insert(int(key), converted);
    return true;
}

// A [Critical] line under the record's own source (see CStreamerLogSite).
#define KM_STREAMER_SITE_CRITICAL(site)                                                          \
    for (bool kmStreamerLogWanted = shouldLog(QtCriticalMsg, QStringLiteral("[Critical]"));      \
         kmStreamerLogWanted; kmStreamerLogWanted = false)                                       \
        getLogMessageTemplate(                                                                   \
            (site).file, (site).function, (site).line, QtCriticalMsg, QStringLiteral("[Critical]"))

// The order of the tests matters. `skip` sees known keys only, and `writeAsRead` comes before the
// test for empty values, so it can write an entry that would otherwise be left out. What it writes
// must include the key and the flags, since the loop goes straight on to the next entry.
template<class Attribute, typename Key>
template<class Skip, class WriteAsRead>
bool CStreamer<Attribute, Key>::storeAttributeMap(
    QDataStream &stream, const CStreamerLogSite &site, Skip skip, WriteAsRead writeAsRead)
{
    using B = CStreamingAttributeBase;
    // A copy: the walk must not see a change made through a shared map.
    const CValueMap attributes = *this;
    for (auto it = attributes.constBegin(); it != attributes.constEnd(); ++it) {
        // storeAttribute does not report failed writes, so a failure in the entry before is caught
        // here. One in the last entry shows only in m_StreamError.
        if (m_StreamError)
            return false;
        const int key = it.key();
        if (!Attribute::isKnownKey(key)) {
            KM_STREAMER_SITE_CRITICAL(site)
                << QStringLiteral("Attribute key is unknown, AttributeKey: %1")
                       .arg(key)
                       .toUtf8()
                       .constData();
            m_StreamError = true;
            return false;
        }
        if (skip(key))
            continue;
        const auto attributeKey = Key(key);
        const AttributeType type = Attribute::typeOfKey(attributeKey);
        if (!B::isValidAttributeType(type)) {
            KM_STREAMER_SITE_CRITICAL(site)
                << QStringLiteral(
                       "Type of attribute is unknown, AttributeKey: %1, AttributeType: %2")
                       .arg(Attribute::attributeKeyToString(attributeKey))
                       .arg(int(type))
                       .toUtf8()
                       .constData();
            m_StreamError = true;
            return false;
        }
        const QVariant &value = it.value();
        if (writeAsRead(stream, key, value))
            continue;
        if (value.isNull() || !value.isValid() || B::isDefaultOrEmptyValue(type, value))
            continue;
        store2(stream, quint32(key));
        store1(stream, quint32(Attribute::attributeFlagOfKey(attributeKey)));
        // The key and the flags are already in the stream, so a refused value cannot simply be
        // passed over: the reader would take the next entry's key for this one's type and payload.
        if (!storeAttribute(stream, type, value)) {
            m_StreamError = true;
            return false;
        }
    }
    return true;
}

// An entry has no length field, so the only way past it is to decode its value. An unknown type
// byte therefore ends the reading, while an unknown key with a known type can be read and passed
// over. m_StreamError must be false at the call, since nothing here clears it. Entries read before
// a bad end stay in the map.
template<class Attribute, typename Key>
template<class AfterEntry>
typename CStreamer<Attribute, Key>::MapEnd CStreamer<Attribute, Key>::loadAttributeMap(
    QDataStream &stream, const CStreamerMapReading &reading, const CStreamerLogSite &site,
    AfterEntry afterEntry)
{
    using B = CStreamingAttributeBase;
    // Where an entry began is asked only of devices that can seek back to it.
    QIODevice *device = stream.device();
    const bool canReread = device && !device->isSequential();
    for (;;) {
        const quint32 key = load2(stream);
        if (m_StreamError)
            return MapEnd::Corrupted;
        // Nothing is read beyond the end key, so the stream is left at whatever follows the map.
        if (key == reading.endKey)
            return MapEnd::Complete;
        // For an entry whose key begins at position 100 this is 102, where the flags byte stands.
        const qint64 entryAt = canReread ? device->pos() : -1;
        const quint32 attributeFlags = load1(stream);
        const quint32 typeByte = load1(stream);
        if (m_StreamError)
            return MapEnd::Corrupted;
        if (!B::isValidAttributeType(int(typeByte))) {
            KM_STREAMER_SITE_CRITICAL(site) << reading.typeNeedsUpgradeText << typeByte;
            return MapEnd::Upgrade;
        }
        const auto attributeType = AttributeType(typeByte);
        const auto attributeKey = Key(key);
        const QVariant value = loadAttribute(stream, attributeType);
        // Both tests are needed: a list element of the wrong family, for instance, gives an
        // invalid value while m_StreamError stays false. Empty texts and byte arrays pass, because
        // their readers return them as not null.
        if (m_StreamError || value.isNull() || !value.isValid()) {
            KM_STREAMER_SITE_CRITICAL(site)
                << QStringLiteral("Invalid Attribute value, AttributeKey: %1, AttributeType: %2")
                       .arg(Attribute::attributeKeyToString(attributeKey),
                           B::attributeTypeToString(attributeType))
                       .toUtf8()
                       .constData();
            return MapEnd::Corrupted;
        }
        // The result needs no test: the type byte was checked above, and a value the key does not
        // accept is merely left out of the map.
        handleAttributeType(attributeType, attributeKey, value);
        if (m_StreamError)
            return MapEnd::Corrupted;
        // Tested only after the value was decoded, so a damaged value under an unknown key counts
        // as Corrupted, not as Upgrade.
        if (!Attribute::isKnownKey(int(key)) && !(attributeFlags & B::AF_MayIgnore)) {
            KM_STREAMER_SITE_CRITICAL(site) << reading.keyCannotBeIgnoredText << key
                                            << reading.flagsText(attributeFlags).toUtf8().constData();
            return MapEnd::Upgrade;
        }
        // Holds for known keys as well: flags this reader does not know may change how the entry
        // is to be taken.
        if (attributeFlags > B::AF_MayIgnore) {
            KM_STREAMER_SITE_CRITICAL(site)
                << reading.unknownFlagsText
                << reading.flagsText(attributeFlags).toUtf8().constData();
            return MapEnd::Upgrade;
        }
        // Also runs for unknown keys that may be ignored and for values the map did not accept, so
        // the callback cannot assume that the key is in the map.
        if (!afterEntry(key, attributeType, value, entryAt))
            return MapEnd::Corrupted;
        if (key == reading.requiredFeatureKey) {
            // A value that is no number reads as 0, which every reader supports.
            bool numeric = false;
            // With 3 as the supported feature, a record that requires 3 is read on and one that
            // requires 4 ends with Upgrade.
            const quint32 feature = this->getUInt(attributeKey, &numeric);
            if (numeric && feature > reading.supportedFeature) {
                KM_STREAMER_SITE_CRITICAL(site) << "Unknown required feature id:" << feature
                                                << "current feature id:"
                                                << reading.supportedFeature;
                return MapEnd::Upgrade;
            }
        }
    }
}

#undef KM_STREAMER_SITE_CRITICAL
