/*
 * Gives the value containers their text forms and makes them known to the meta-type system. Each
 * debug operator prints what toString() returns, and toString() hands every element to
 * CVariantHelper. Registration runs from a static initializer at start-up and again on the first
 * kmRegisterValueTypes() call.
 */
#include "misc/ValueMap.h"

#include <QDebug>
#include <QMutex>

#include "misc/MetaData.h"
#include "misc/VariantHelper.h"

namespace {
// Works for both maps, as it needs only key/value iterators. An empty container gives "[ Entries:
// 0" and the closing bracket on the next line.
template<typename Container>
QString valueMapEntriesText(const Container &entries, int count)
{
    QString text;
    {
        // The inner block destroys the stream before the text is returned, so that everything
        // buffered has reached it.
        QDebug stream(&text);
        stream.nospace() << "[ Entries: " << count;
        for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
            stream << "\n  " << it.key() << ": ";
            CVariantHelper::variantToStringHelper(stream, it.value());
        }
        stream << "\n]";
    }
    return text;
}

int valueMapRegisterAll()
{
    qRegisterMetaType<CValueMap>("CValueMap");
    qRegisterMetaType<CValueHash>("CValueHash");
    qRegisterMetaType<CValueList>("CValueList");
    qRegisterMetaType<CMetaData>("CMetaData");
    qRegisterMetaType<CMetaDataList>("CMetaDataList");
    // QVariant compares these by value, as it does its own types.
    QMetaType::registerEqualsComparator<CValueMap>();
    QMetaType::registerEqualsComparator<CValueHash>();
    QMetaType::registerEqualsComparator<CValueList>();
    QMetaType::registerEqualsComparator<CMetaData>();
    QMetaType::registerEqualsComparator<CMetaDataList>();
    // Lets a QVariant holding one of these types print through the operators at the end.
    QMetaType::registerDebugStreamOperator<CValueMap>();
    QMetaType::registerDebugStreamOperator<CValueHash>();
    QMetaType::registerDebugStreamOperator<CValueList>();
    QMetaType::registerDebugStreamOperator<CMetaData>();
    QMetaType::registerDebugStreamOperator<CMetaDataList>();
    // The result carries no meaning; it lets a static variable's initializer make the call.
    return 1;
}

// Registered at start-up as well; see kmRegisterValueTypes().
const int s_ValueMapTypesRegistered = valueMapRegisterAll();
} // namespace

void kmRegisterValueTypes()
{
    // A local static is initialized once even when several threads arrive together, so later calls
    // cost nothing.
    static const int registered = valueMapRegisterAll();
    Q_UNUSED(registered)
}

QString CValueMap::toString() const
{
    return valueMapEntriesText(*this, size());
}

QString CValueHash::toString() const
{
    return valueMapEntriesText(*this, size());
}

QString CValueList::toString() const
{
    QString text;
    {
        QDebug stream(&text);
        // With nospace() the separators are written by hand; an empty list gives "CValueList [
        // Entries: 0 ]".
        stream.nospace() << "CValueList [ Entries: " << size();
        for (const QVariant &element : *this) {
            stream << ' ';
            CVariantHelper::variantToStringHelper(stream, element);
        }
        stream << " ]";
    }
    return text;
}

QDebug operator<<(QDebug stream, const CValueMap &map)
{
    QDebugStateSaver saver(stream);
    // Without noquote() the text would come out in quotes with its line breaks escaped; the saver
    // restores the caller's settings afterwards.
    stream.noquote().nospace() << map.toString();
    return stream;
}

QDebug operator<<(QDebug stream, const CValueHash &hash)
{
    QDebugStateSaver saver(stream);
    stream.noquote().nospace() << hash.toString();
    return stream;
}

QDebug operator<<(QDebug stream, const CValueList &list)
{
    QDebugStateSaver saver(stream);
    stream.noquote().nospace() << list.toString();
    return stream;
}
