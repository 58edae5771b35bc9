/*
 * Makes events that can be stored, sends them through the database and web forms and back, and
 * assembles raw records byte by byte for tests of the readers. A round trip stores a copy of the
 * event and loads the bytes into a fresh one, with every failure folded into a corrupted event.
 * For the validity tables, addValidityRows() crosses each probe with the list from
 * allTypesAndNull(), and checkValidity() then judges one such row, so both must read a negative
 * type as the null event.
 */
#include "support/EventTestUtil.h"

#include <cstring>

#include <QtTest>

#include "support/LogCapture.h"

namespace EventTestUtil {

CEvent storable(CEventType::EventType type)
{
    CEvent event(type);
    event.setUserGlobalID("DEVICE-1");
    event.setUserName(QStringLiteral("user"));
    event.setEventTimeStamp(QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9, 10), Qt::UTC));
    return event;
}

CEvent guiEvent(CEventType::EventType type, const QByteArray &eventGroupGlobalID, quint32 eventID)
{
    CEvent event = storable(type);
    event.m_Header.setEventOrigin(CEventType::EO_Gui);
    event.m_Header.setEventID(eventID);
    event.m_Header.setEventGroupGlobalID(eventGroupGlobalID);
    return event;
}

namespace {
CEvent loadBack(const QByteArray &bytes)
{
    CEvent loaded;
    // Empty bytes mean that the store failed. Both failures give the same corrupted event, so a
    // test sees them as a wrong type instead of a half-loaded event.
    if (bytes.isEmpty() || !loaded.loadEvent(bytes))
        return CEvent(CEventType::ET_Corrupted);
    return loaded;
}
} // namespace

CEvent roundTripDB(const CEvent &event)
{
    // The argument is const, so the store runs on a copy and the caller can still compare its
    // event with the result.
    CEvent copy(event);
    return loadBack(copy.storeForDB());
}

CEvent roundTripWeb(const CEvent &event)
{
    CEvent copy(event);
    return loadBack(copy.storeForWeb());
}

QList<int> allTypesAndNull()
{
    QList<int> types;
    // Both bounds of a range are included, here and in the two loops below.
    for (int t = CEventType::ET_GlobalBegin; t <= CEventType::ET_GlobalEnd; ++t)
        types << t;
    for (int t = CEventType::ET_LocalBegin; t <= CEventType::ET_LocalEnd; ++t)
        types << t;
    for (int t = CEventType::ET_InternalBegin; t <= CEventType::ET_InternalEnd; ++t)
        types << t;
    types << 500 << -1;
    return types;
}

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

} // namespace EventTestUtil

QByteArray CEventRecordBuilder::le(quint64 value, int width)
{
    QByteArray bytes;
    // Lowest byte first on any machine: le(0x0D, 4) gives 0D 00 00 00. Higher bytes that do not
    // fit are dropped, so le(0x12345, 2) gives 45 23. Keep the width at 8 or below, as a shift by
    // 64 bits is undefined.
    for (int i = 0; i < width; ++i)
        bytes.append(char((value >> (8 * i)) & 0xFF));
    return bytes;
}

CEventRecordBuilder &CEventRecordBuilder::head(quint32 type, quint32 flags, double msecs,
    const QByteArray &creator, const QByteArray &userName)
{
    quint64 image = 0;
    // Copies the bits of the double; a cast would convert the number and lose its binary64 form.
    std::memcpy(&image, &msecs, sizeof image);
    m_Bytes += le(type, 4) + le(flags, 4) + le(image, 8);
    // Each text follows a single length byte, so "AB" becomes 02 41 42 and a text must stay within
    // 255 bytes.
    m_Bytes += char(creator.size()) + creator;
    m_Bytes += char(userName.size()) + userName;
    return *this;
}

CEventRecordBuilder &CEventRecordBuilder::attribute(
    quint32 key, quint8 flags, const QByteArray &typedValue)
{
    // Just the low 16 bits of the key are written, although the parameter is wider.
    m_Bytes += le(key, 2) + char(flags) + typedValue;
    return *this;
}

CEventRecordBuilder &CEventRecordBuilder::end()
{
    m_Bytes += EventTestUtil::hex("18 FC");
    return *this;
}

CEventRecordBuilder &CEventRecordBuilder::raw(const QByteArray &bytes)
{
    m_Bytes += bytes;
    return *this;
}

namespace EventTestUtil {

void addValidityRows(const QMap<QString, ViewProbe> &probes)
{
    QTest::addColumn<QString>("view");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("valid");
    for (auto it = probes.cbegin(); it != probes.cend(); ++it) {
        for (int type : allTypesAndNull()) {
            const QString row = type < 0 ? QStringLiteral("%1 null").arg(it.key())
                                         : QStringLiteral("%1 %2").arg(it.key()).arg(type);
            // The row name joins view and type, which keeps rows distinct because map keys are
            // unique.
            QTest::newRow(qPrintable(row)) << it.key() << type << it.value().accepted.contains(type);
        }
    }
}

void checkValidity(const ViewProbe &probe, int type, bool valid)
{
    // The capture must exist before the first question is asked, or a failed check during it would
    // go unnoticed below.
    CLogCapture capture;
    if (type < 0) {
        QVERIFY(!probe.isValid(nullptr));
    } else {
        CEvent event {CEventType::EventType(type)};
        QCOMPARE(probe.isValid(&event), valid);
        QCOMPARE(probe.memberIsValid(event), valid);
    }
    // Validity is a question, never a failed check.
    QVERIFY(capture.withTag("[Assert]").isEmpty());
}

} // namespace EventTestUtil
