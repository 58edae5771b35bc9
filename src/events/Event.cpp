#include "events/Event.h"

#include <QDataStream>
#include <QDebug>
#include <QIODevice>

#include <cstring>

#include "cryptography/HashMd5.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/EnumToString.h"
#include "misc/QDateTimeConverter.h"
#include "misc/StreamerImpl.h"
#include "misc/VariantHelper.h"

namespace {
// One length byte in front of the creator and the user name.
constexpr int kEventHeaderFieldMax = 255;

// Keys the hash form leaves out: group, time, log ID, origin, event ID and
// the file-system identity, which differ between copies of one change.
bool eventKeySkippedForHash(int key)
{
    using B = CEventAttributeBase;
    return key == B::AK_EventGroupGlobalID || key == B::AK_EventTime || key == B::AK_LogID
        || key == B::AK_EventOrigin || key == B::AK_EventID
        || (key >= B::AK_FS_FSID && key <= B::AK_FS_Force);
}

// The first bytes of a UTF-8 text that fit `limit`, never splitting a
// character.
QByteArray eventCutUtf8(const QByteArray &utf8, int limit)
{
    if (utf8.size() <= limit)
        return utf8;
    int length = limit;
    while (length > 0 && (quint8(utf8.at(length)) & 0xC0) == 0x80)
        --length;
    return utf8.left(length);
}

QString eventAttributeFlagsText(quint32 flags)
{
    return enumToString<CStreamingAttributeBase>(flags, "AttributeFlags", true, true);
}

QString eventFlagsText(quint32 flags)
{
    return enumToString<CEventType>(flags, "EventFlags", true, true);
}

const char kEventDateFormat[] = "dd.MM.yyyy hh:mm:ss:zzz";
} // namespace

CEvent::CEvent(CEventType::EventType type)
    : m_EventType(type)
{
    m_StreamError = false;
}

CEvent::CEvent(const CEvent &other)
    : CEventStreamer(other)
    , CEventType(other)
    , m_EventType(other.m_EventType)
{
    copyFieldsFrom(other);
}

CEvent &CEvent::operator=(const CEvent &other)
{
    if (this != &other) {
        CEventStreamer::operator=(other);
        copyFieldsFrom(other);
    }
    return *this;
}

CEvent::~CEvent() = default;

void CEvent::copyFieldsFrom(const CEvent &other)
{
    m_StreamError = other.m_StreamError;
    m_EventType = other.m_EventType;
    m_TimeStamp = other.m_TimeStamp;
    m_TimeStampDouble = other.m_TimeStampDouble;
    m_ReadAsIs = other.m_ReadAsIs;
    m_UserGlobalID = other.m_UserGlobalID;
    m_UserName = other.m_UserName;
    m_UserNameBytes = other.m_UserNameBytes;
}

bool CEvent::acceptValueForKey(EventAttributeKey key, int metaType) const
{
    return acceptValueTypeForKey(key, metaType);
}

void CEvent::setEventTimeStamp(const QDateTime &timeStamp)
{
    m_TimeStamp = timeStamp;
    m_TimeStampDouble = CQDateTimeConverter::convertQDateTimeToDouble(timeStamp);
}

QDateTime CEvent::getEventTimeStamp() const
{
    if (m_TimeStamp.isNull())
        m_TimeStamp = CQDateTimeConverter::convertDoubleToQDateTime(
            m_TimeStampDouble, CQDateTimeConverter::ZeroIsEpoch);
    return m_TimeStamp;
}

namespace {

// A value the writer would leave out, or a text whose reading replaced bytes
// that are no UTF-8 (with U+FFFD): either would store differently.
bool eventKeepAsRead(CStreamingAttributeBase::AttributeType type, const QVariant &value)
{
    if (CStreamingAttributeBase::isDefaultOrEmptyValue(type, value))
        return true;
    switch (type) {
    case CStreamingAttributeBase::AT_Utf8_1:
    case CStreamingAttributeBase::AT_Utf8_2:
    case CStreamingAttributeBase::AT_Utf8_4:
        return value.toString().contains(QChar(QChar::ReplacementCharacter));
    case CStreamingAttributeBase::AT_Utf8_List:
        for (const QString &text : value.toStringList()) {
            if (text.contains(QChar(QChar::ReplacementCharacter)))
                return true;
        }
        return false;
    default:
        return false;
    }
}

} // namespace

bool CEvent::failStore(const char *condition, int line)
{
    kmPrintAssert(condition, __FILE__, line, nullptr);
    return false;
}

bool CEvent::store(QDataStream &stream, bool forWeb, bool forHash)
{
    m_StreamError = false;
    if (m_UserGlobalID.isEmpty())
        return failStore("!m_UserGlobalID.isEmpty()", __LINE__);
    if (m_UserName.isEmpty())
        return failStore("!m_UserName.isEmpty()", __LINE__);
    if (m_TimeStampDouble == 0.0)
        return failStore("(m_TimeStampDouble)", __LINE__);
    if (forWeb && !CEventType::isGlobalEventType(m_EventType))
        return failStore("!forWeb || CEventType::isGlobalEventType(m_EventType)", __LINE__);

    store4(stream, quint32(m_EventType));
    store4(stream, m_EventType == ET_SetWebAccess ? quint32(EF_MayIgnore) : quint32(EF_None));
    if (!forHash) {
        quint64 image = 0;
        std::memcpy(&image, &m_TimeStampDouble, sizeof image);
        store8(stream, image);
    }

    int creatorLength = m_UserGlobalID.size();
    if (creatorLength > kEventHeaderFieldMax) {
        KM_CRITICAL << "Event creator ID too long:" << kEventHeaderFieldMax;
        creatorLength = kEventHeaderFieldMax;
    }
    store1(stream, quint32(creatorLength));
    storeData(stream, creatorLength, m_UserGlobalID.constData());

    // The record has one length byte for the name: a longer name is cut at a
    // character boundary rather than written with a wrong length.
    const QByteArray fullName = m_UserNameBytes.isNull() ? m_UserName.toUtf8() : m_UserNameBytes;
    const QByteArray name = eventCutUtf8(fullName, kEventHeaderFieldMax);
    if (name.size() != fullName.size()) {
        KM_CRITICAL << "Event user name too long:" << kEventHeaderFieldMax;
    }
    store1(stream, quint32(name.size()));
    storeData(stream, name.size(), name.constData());

    const auto skipKey = [forWeb, forHash](int key) {
        return (forWeb && CEventAttributeBase::isLocalKey(key))
            || (forHash && eventKeySkippedForHash(key));
    };
    // A value kept as read goes out in the bytes it came in.
    const auto writeAsRead = [this](QDataStream &out, int key, const QVariant &value) {
        const auto asRead = m_ReadAsIs.constFind(key);
        if (asRead == m_ReadAsIs.constEnd() || asRead->value != value)
            return false;
        store2(out, quint32(key));
        storeData(out, asRead->bytes.size(), asRead->bytes.constData());
        return true;
    };
    if (!storeAttributeMap(stream, {__FILE__, __func__, __LINE__}, skipKey, writeAsRead))
        return false;
    store2(stream, quint32(CEventAttributeBase::AK_EndOfEvent));
    return !m_StreamError;
}

namespace {
template<typename StoreFn>
QByteArray eventStoreToBytes(StoreFn storeFn)
{
    QByteArray bytes;
    {
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        if (!storeFn(stream))
            return QByteArray();
    }
    return bytes;
}
} // namespace

QByteArray CEvent::storeForWeb()
{
    return eventStoreToBytes([this](QDataStream &s) { return store(s, true, false); });
}

QByteArray CEvent::storeForDB()
{
    return eventStoreToBytes([this](QDataStream &s) { return store(s, false, false); });
}

QByteArray CEvent::storeForHash()
{
    return eventStoreToBytes([this](QDataStream &s) { return store(s, false, true); });
}

QByteArray CEvent::storeForDB(QByteArray &hash)
{
    const QByteArray bytes = storeForDB();
    hash = hashEvent();
    return bytes;
}

QByteArray CEvent::hashEvent()
{
    return CHashMd5::hash(storeForHash());
}

void CEvent::load(QDataStream &stream)
{
    m_StreamError = false;
    m_EventType = ET_EndOfStream;
    m_TimeStamp = QDateTime();
    m_TimeStampDouble = 0;
    m_UserGlobalID.clear();
    m_UserName.clear();
    m_UserNameBytes = QByteArray();
    m_ReadAsIs.clear();
    clear();

    const quint32 type = load4(stream);
    if (m_StreamError) {
        m_EventType = stream.atEnd() ? ET_EndOfStream : ET_Corrupted;
        return;
    }
    if (type == quint32(ET_EndOfStream)) {
        m_EventType = ET_EndOfStream;
        return;
    }
    if (type >= quint32(ET_Ignore) && type <= quint32(ET_Corrupted)) {
        KM_CRITICAL << "Invalid event type encountered:" << type;
        m_EventType = ET_Corrupted;
        return;
    }
    if (type >= 0x80000000u) {
        m_EventType = ET_Corrupted;
        return;
    }
    // Only a known number becomes an EventType: a stranger number may lie
    // outside the values the enum can hold at all.
    const bool known = type < quint32(ET_InternalBegin) && isKnownEventType(EventType(type));

    const quint32 flags = load4(stream);
    if (m_StreamError) {
        m_EventType = ET_Corrupted;
        return;
    }
    if (known) {
        m_EventType = EventType(type);
    } else {
        if (flags & EF_MayIgnore) {
            m_EventType = ET_Ignore;
        } else {
            KM_CRITICAL << "Unknown event type that cannot be ignored:" << type
                        << eventFlagsText(flags).toUtf8().constData();
            m_EventType = ET_Upgrade;
            return;
        }
    }
    if (flags > EF_MayIgnore) {
        KM_CRITICAL << "Unknown event flags:" << eventFlagsText(flags).toUtf8().constData();
        m_EventType = ET_Upgrade;
        return;
    }

    const quint64 image = load8(stream);
    std::memcpy(&m_TimeStampDouble, &image, sizeof m_TimeStampDouble);
    m_UserGlobalID = loadBytes(stream, 1);
    m_UserNameBytes = loadBytes(stream, 1);
    if (!m_StreamError) {
        const int zero = m_UserNameBytes.indexOf('\0');
        m_UserName = QString::fromUtf8(
            m_UserNameBytes.constData(), zero < 0 ? m_UserNameBytes.size() : zero);
    }
    if (m_StreamError) {
        m_EventType = ET_Corrupted;
        return;
    }

    // The bytes of an attribute are read again only where they must be kept.
    QIODevice *device = stream.device();
    // Only a read that became the key's value is kept (a value of another
    // type is dropped, and a later read of a key replaces an earlier one).
    const auto keepAsRead = [this, device](quint32 key, AttributeType attributeType,
                                const QVariant &value, qint64 entryAt) {
        if (!(CValueMap::contains(int(key)) && CValueMap::value(int(key)) == value))
            return true;
        const AttributeType storedType = CEventAttributeBase::isKnownKey(int(key))
            ? typeOfKey(EventAttributeKey(key))
            : attributeType;
        if (entryAt >= 0 && eventKeepAsRead(storedType, value)) {
            const qint64 end = device->pos();
            if (!device->seek(entryAt))
                return false;
            const QByteArray bytes = device->read(end - entryAt);
            if (bytes.size() != end - entryAt)
                return false;
            m_ReadAsIs.insert(int(key), ReadAsIs {CValueMap::value(int(key)), bytes});
        } else {
            m_ReadAsIs.remove(int(key));
        }
        return true;
    };
    static const CStreamerMapReading reading {quint32(CEventAttributeBase::AK_EndOfEvent),
        quint32(CEventAttributeBase::AK_RequiredFeatureID), s_SupportedFeatureID,
        "Cannot load this event type, upgrade required:",
        "Unknown event attribute type cannot be ignored:", "Unknown event attribute flags:",
        &eventAttributeFlagsText};
    switch (loadAttributeMap(stream, reading, {__FILE__, __func__, __LINE__}, keepAsRead)) {
    case MapEnd::Complete:
        break;
    case MapEnd::Corrupted:
        m_EventType = ET_Corrupted;
        break;
    case MapEnd::Upgrade:
        m_EventType = ET_Upgrade;
        break;
    }
}

bool CEvent::loadEvent(QDataStream &stream)
{
    load(stream);
    return isValid();
}

bool CEvent::loadEvent(const QByteArray &bytes)
{
    QDataStream stream(bytes);
    return loadEvent(stream);
}

QString CEvent::toString() const
{
    QString text = QStringLiteral("[%1] TimeStamp=%2 UserGlobalID=\"%3\" UserName=\"%4\"")
                       .arg(eventTypeToString(m_EventType),
                           getEventTimeStamp().toString(QLatin1String(kEventDateFormat)),
                           QString::fromLatin1(m_UserGlobalID), m_UserName);
    text
        += QStringLiteral(" EventID=%1 LogID=%2 Origin:%3 EventGroupGlobalID=%4 LogPosition=\"%5\"")
               .arg(QString::number(m_Header.getEventID()), QString::number(m_Header.getLogID()),
                   eventOriginToString(m_Header.getEventOrigin()),
                   QString::fromLatin1(m_Header.getEventGroupGlobalID()),
                   QString::fromLatin1(m_Header.getLogPosition()));
    for (auto it = constBegin(); it != constEnd(); ++it) {
        const QString name = attributeKeyToString(EventAttributeKey(it.key()));
        const QVariant &value = it.value();
        if (CEventAttributeBase::isSecretKey(it.key())) {
            text += QStringLiteral(" [%1]=%2").arg(name, CVariantHelper::redactedText(value));
        } else if (it.key() == CEventAttributeBase::AK_FileFingerPrint) {
            text += QStringLiteral(" [%1]=\"%2\"")
                        .arg(name, QString::fromLatin1(value.toByteArray().toHex().toUpper()));
        } else if (value.userType() == QMetaType::QDateTime) {
            text += QStringLiteral(" [%1]=%2")
                        .arg(name, value.toDateTime().toString(QLatin1String(kEventDateFormat)));
        } else {
            text += QStringLiteral(" [%1]=%2").arg(name, CVariantHelper::variantToString(value));
        }
    }
    return text;
}

QDebug operator<<(QDebug stream, const CEvent &event)
{
    QDebugStateSaver saver(stream);
    stream.noquote().nospace() << event.toString();
    return stream;
}
