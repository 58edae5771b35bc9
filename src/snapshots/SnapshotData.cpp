/*
 * Writes and reads single snapshot records and renders them as log text. store() puts type and
 * flags in front of the attribute map and closes it with the end key; load() takes the same steps
 * in the same order and turns each failure into a data type instead of a return value. Both share
 * m_StreamError, which they reset first and check after the fixed-size fields. loadData() reduces
 * the outcome to a bool, and toString() masks secret values before they reach a log.
 */
#include "snapshots/SnapshotData.h"

#include <QDataStream>
#include <QDateTime>
#include <QDebug>
#include <QIODevice>

#include "kernel/Logging.h"
#include "misc/EnumToString.h"
#include "misc/StreamerImpl.h"
#include "misc/VariantHelper.h"

// The lines of the record's store and load name the record's own source,
// whichever file the code sits in.
#define KM_SNAPSHOTDATA_CRITICAL                                                                   \
    if (!shouldLog(QtCriticalMsg, QStringLiteral("[Critical]"))) {                                 \
    } else                                                                                         \
        getLogMessageTemplate(kSnapshotDataLogFile, __func__, __LINE__, QtCriticalMsg,             \
            QStringLiteral("[Critical]"))

namespace {
const char kSnapshotDataLogFile[] = "src/snapshots/CSnapshotData";
const char kSnapshotDataDateFormat[] = "dd.MM.yyyy hh:mm:ss:zzz";

QString snapshotDataFlagsText(quint32 flags)
{
    return enumToString<CSnapshotDataType>(flags, "SnapshotDataFlag", false, true);
}

QString snapshotDataAttributeFlagsText(quint32 flags)
{
    return enumToString<CStreamingAttributeBase>(flags, "AttributeFlag", false, true);
}
} // namespace

CSnapshotData::CSnapshotData(CSnapshotDataType::SnapshotDataType type)
    : m_SnapshotDataType(type)
{
    m_StreamError = false;
}

// The views are left out of the initialiser list on purpose: their default initialisers then bind
// them to this record. Copying them would leave them pointing at the other one.
CSnapshotData::CSnapshotData(const CSnapshotData &other)
    : CSnapshotDataStreamer(other)
    , CSnapshotDataType(other)
    , m_SnapshotDataType(other.m_SnapshotDataType)
{
    copyFieldsFrom(other);
}

CSnapshotData &CSnapshotData::operator=(const CSnapshotData &other)
{
    if (this != &other) {
        CSnapshotDataStreamer::operator=(other);
        // Only the error flag and the type are copied here, as the views must keep pointing at
        // this record.
        copyFieldsFrom(other);
    }
    return *this;
}

CSnapshotData::~CSnapshotData() = default;

void CSnapshotData::copyFieldsFrom(const CSnapshotData &other)
{
    m_StreamError = other.m_StreamError;
    m_SnapshotDataType = other.m_SnapshotDataType;
}

bool CSnapshotData::acceptValueForKey(SnapshotDataAttributeKey key, int valueType) const
{
    return acceptValueTypeForKey(key, valueType);
}

bool CSnapshotData::store(QDataStream &stream)
{
    // Cleared so that a failure of an earlier store or load does not fail this one.
    m_StreamError = false;
    store4(stream, quint32(m_SnapshotDataType));
    store4(stream, quint32(SDF_None));

    const auto keepEveryKey = [](int) { return false; };
    const auto writeNoneAsRead = [](QDataStream &, int, const QVariant &) { return false; };
    if (!storeAttributeMap(stream, {kSnapshotDataLogFile, __func__, __LINE__}, keepEveryKey,
            writeNoneAsRead))
        return false;
    if (m_StreamError)
        return false;
    // Written last, and only after the map succeeded, because a reader finds the end of the record
    // by this key alone.
    store2(stream, quint32(CSnapshotDataAttributeBase::SDAK_EndOfData));
    return !m_StreamError;
}

QByteArray CSnapshotData::storeData()
{
    QByteArray bytes;
    {
        // The inner scope ends the stream before the bytes are returned. A failed store drops the
        // partial bytes.
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        if (!store(stream))
            return QByteArray();
    }
    return bytes;
}

void CSnapshotData::load(QDataStream &stream)
{
    m_StreamError = false;
    // Type and attributes are reset before the first read, so an early return never leaves data of
    // the previous record behind.
    m_SnapshotDataType = SDT_EndOfStream;
    clear();

    const quint32 type = load4(stream);
    if (m_StreamError) {
        // There is no trailer, so a type that cannot be read with nothing left is the normal end
        // of the file; if bytes remain, the record is broken.
        m_SnapshotDataType = stream.atEnd() ? SDT_EndOfStream : SDT_Corrupted;
        return;
    }
    if (type == quint32(SDT_EndOfStream))
        return;
    // These values are outcomes that load() itself assigns. Accepting one from the stream would
    // let a record pose as a result, such as SDT_Upgrade.
    if (type >= quint32(SDT_Ignore) && type <= quint32(SDT_Corrupted)) {
        KM_SNAPSHOTDATA_CRITICAL << "Invalid snapshot data type encountered:" << type;
        m_SnapshotDataType = SDT_Corrupted;
        return;
    }
    if (type >= 0x80000000u) {
        m_SnapshotDataType = SDT_Corrupted;
        return;
    }

    const quint32 flags = load4(stream);
    // The type was already read, so running out here is corruption even at the end of the stream.
    if (m_StreamError) {
        m_SnapshotDataType = SDT_Corrupted;
        return;
    }
    const auto recordType = SnapshotDataType(type);
    // The flag matters only for unknown types; a known type is loaded whether or not it is set.
    if (isKnownSnapshotDataType(recordType)) {
        m_SnapshotDataType = recordType;
    } else if (flags & SDF_MayIgnore) {
        // Read on, so that the skipped record's attributes are consumed.
        m_SnapshotDataType = SDT_Ignore;
    } else {
        KM_SNAPSHOTDATA_CRITICAL << "Unknown snapshot data type that cannot be ignored:" << type
                                 << snapshotDataFlagsText(flags).toUtf8().constData();
        // Returns with the attributes unread, so the stream is not at the next record and the
        // caller cannot go on reading from it.
        m_SnapshotDataType = SDT_Upgrade;
        return;
    }
    // A larger value carries a flag this reader does not know. This overrides both a known type
    // and SDT_Ignore, since the unknown flag could change the meaning of the record.
    if (flags > SDF_MayIgnore) {
        KM_SNAPSHOTDATA_CRITICAL << "Unknown snapshot data flags:"
                                 << snapshotDataFlagsText(flags).toUtf8().constData();
        m_SnapshotDataType = SDT_Upgrade;
        return;
    }

    // Built once and shared by all loads. With s_CurrentFeatureID at 6, a record that requires
    // feature 7 ends as SDT_Upgrade.
    static const CStreamerMapReading reading {
        quint32(CSnapshotDataAttributeBase::SDAK_EndOfData),
        quint32(CSnapshotDataAttributeBase::SDAK_RequiredFeatureID), s_CurrentFeatureID,
        "Cannot load this snapshot data type, upgrade required:",
        "Unknown snapshot data attribute type cannot be ignored:",
        "Unknown snapshot data attribute flags:", &snapshotDataAttributeFlagsText};
    const auto acceptEntry = [](quint32, AttributeType, const QVariant &, qint64) { return true; };
    switch (loadAttributeMap(
        stream, reading, {kSnapshotDataLogFile, __func__, __LINE__}, acceptEntry)) {
    // Keeps the type chosen above, so a skipped record stays SDT_Ignore; the other two results
    // replace it.
    case MapEnd::Complete:
        break;
    case MapEnd::Corrupted:
        m_SnapshotDataType = SDT_Corrupted;
        break;
    case MapEnd::Upgrade:
        m_SnapshotDataType = SDT_Upgrade;
        break;
    }
}

bool CSnapshotData::loadData(QDataStream &stream)
{
    load(stream);
    // False covers the end of the stream and an ignored record as well as real failures;
    // getSnapshotDataType() tells them apart.
    return isValid();
}

bool CSnapshotData::loadData(QByteArray &bytes)
{
    // Each call starts at the first byte, so of several records in the array only the first is
    // loaded.
    QDataStream stream(&bytes, QIODevice::ReadOnly);
    return loadData(stream);
}

QString CSnapshotData::toString() const
{
    QString text = QStringLiteral("[%1]").arg(snapshotDataTypeToString(m_SnapshotDataType));
    for (auto it = constBegin(); it != constEnd(); ++it) {
        const QString name = attributeKeyToString(SnapshotDataAttributeKey(it.key()));
        const QVariant &value = it.value();
        // Tested before the other branches so that a secret is redacted whatever its value type.
        if (CSnapshotDataAttributeBase::isSecretKey(it.key())) {
            text += QStringLiteral(" [%1]=%2").arg(name, CVariantHelper::redactedText(value));
        } else if (it.key() == CSnapshotDataAttributeBase::SDAK_FileFingerPrint) {
            // Raw bytes are shown as upper-case hex: 0A FF becomes "0AFF". Passing both texts to
            // one arg() call keeps a %1 inside a value from being replaced.
            text += QStringLiteral(" [%1]=\"%2\"")
                        .arg(name, QString::fromLatin1(value.toByteArray().toHex().toUpper()));
        } else if (value.userType() == QMetaType::QDateTime) {
            text += QStringLiteral(" [%1]=%2")
                        .arg(name,
                            value.toDateTime().toString(QLatin1String(kSnapshotDataDateFormat)));
        } else {
            text += QStringLiteral(" [%1]=%2").arg(name, CVariantHelper::variantToString(value));
        }
    }
    // Written through a debug stream as the log lines are, which ends it
    // with the stream's one space.
    QString result;
    // The temporary is destroyed at the end of this statement, which completes the text in result
    // before it is returned.
    QDebug(&result).noquote() << text;
    return result;
}

QDebug operator<<(QDebug stream, const CSnapshotData &data)
{
    stream.nospace().noquote() << data.toString();
    // Quoting and spacing are switched on again for whatever the caller streams next, as the line
    // above turned both off.
    stream.quote();
    stream.space();
    return stream;
}

#undef KM_SNAPSHOTDATA_CRITICAL
