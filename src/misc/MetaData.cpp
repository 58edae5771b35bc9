/*
 * Pairs a name with a variant value, reads that value as a requested type, and turns entries and
 * lists into text. The typed reads go through kmTypedVariantRead, which applies the ok and convert
 * rules. The stream operators print what toString() returns, and the list builds its text from
 * that of its entries, so a change to the entry format shows in all of them.
 */
#include "misc/MetaData.h"

#include <QDebug>

#include "misc/TypedVariantRead.h"
#include "misc/ValueMap.h"
#include "misc/VariantHelper.h"

CMetaData::CMetaData(const QString &name, const QVariant &value)
    : m_Name(name)
    , m_Value(value)
{
}

CMetaData::CMetaData(const CMetaData &other) = default;

CMetaData::~CMetaData() = default;

CMetaData &CMetaData::operator=(const CMetaData &other) = default;

bool CMetaData::operator==(const CMetaData &other) const
{
    // QVariant decides whether the values match and may convert between numeric types, so an int 1
    // can equal a double 1.0.
    return m_Name == other.m_Name && m_Value == other.m_Value;
}

bool CMetaData::valueAsBool(bool *ok, bool convert) const
{
    return kmTypedVariantRead<bool>(m_Value, ok, convert);
}

int CMetaData::valueAsInt(bool *ok, bool convert) const
{
    return kmTypedVariantRead<int>(m_Value, ok, convert);
}

uint CMetaData::valueAsUInt(bool *ok, bool convert) const
{
    return kmTypedVariantRead<uint>(m_Value, ok, convert);
}

qint64 CMetaData::valueAsLongLong(bool *ok, bool convert) const
{
    return kmTypedVariantRead<qint64>(m_Value, ok, convert);
}

quint64 CMetaData::valueAsULongLong(bool *ok, bool convert) const
{
    return kmTypedVariantRead<quint64>(m_Value, ok, convert);
}

float CMetaData::valueAsFloat(bool *ok, bool convert) const
{
    return kmTypedVariantRead<float>(m_Value, ok, convert);
}

double CMetaData::valueAsDouble(bool *ok, bool convert) const
{
    return kmTypedVariantRead<double>(m_Value, ok, convert);
}

QByteArray CMetaData::valueAsByteArray(bool *ok, bool convert) const
{
    return kmTypedVariantRead<QByteArray>(m_Value, ok, convert);
}

QString CMetaData::valueAsString(bool *ok, bool convert) const
{
    return kmTypedVariantRead<QString>(m_Value, ok, convert);
}

QDateTime CMetaData::valueAsDateTime(bool *ok, bool convert) const
{
    return kmTypedVariantRead<QDateTime>(m_Value, ok, convert);
}

QString CMetaData::toString() const
{
    kmRegisterValueTypes();
    QString text;
    {
        // The stream keeps a pointer to text, so the inner block destroys it before text is
        // returned.
        QDebug stream(&text);
        stream.nospace().noquote() << "CMetaData \"" << m_Name << "\" ";
        CVariantHelper::variantToStringHelper(stream, m_Value);
    }
    return text;
}

QString CMetaDataList::toString() const
{
    QString text;
    {
        QDebug stream(&text);
        stream.nospace().noquote() << "CMetaDataList [ Entries: " << size();
        // Quotes inside an entry's text are not escaped. An empty list gives "CMetaDataList [
        // Entries: 0 ]".
        for (const CMetaData &entry : *this)
            stream << " \"" << entry.toString() << '"';
        stream << " ]";
    }
    return text;
}

QDebug operator<<(QDebug stream, const CMetaData &entry)
{
    // Copies of a QDebug share their formatting state; without the saver, noquote() and nospace()
    // would stay in force for the caller's later output.
    QDebugStateSaver saver(stream);
    stream.noquote().nospace() << entry.toString();
    return stream;
}

QDebug operator<<(QDebug stream, const CMetaDataList &list)
{
    QDebugStateSaver saver(stream);
    stream.noquote().nospace() << list.toString();
    return stream;
}
