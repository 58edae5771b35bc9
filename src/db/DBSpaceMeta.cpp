/*
 * Keeps a named value of a Space in two forms, the text that goes to the row and the QVariant
 * handed out. setMetaValue() derives the text from the variant and setMetaValueString() the
 * variant from the text, so the two change together. Loading takes the second path, which is why a
 * value's original type does not survive a trip through the database.
 */
#include "db/DBSpaceMeta.h"

#include <QDebug>

#include "db/DBAPI.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

bool CDBSpaceMeta::commitDB(CommitMode mode)
{
    // The record gets its own data first, so that changes made by the commit do not show in copies
    // that shared it.
    m_Data.detach();
    return CDBObject::commitDB<unsigned int>(m_Data->ID, mode);
}

bool CDBSpaceMeta::deleteDB()
{
    m_Data.detach();
    return CDBObject::deleteDB<unsigned int>(m_Data->ID);
}

bool CDBSpaceMeta::isValid(bool checkID) const
{
    if (isEmptyRecord())
        return false;
    // Without checkID a non-empty record passes whatever its fields hold, even an empty name.
    const bool valid = !checkID || m_Data->ID != 0;
    if (!valid) {
        KM_CRITICAL.noquote() << toString();
    }
    return valid;
}

QString CDBSpaceMeta::toString() const
{
    if (isEmptyRecord())
        return QStringLiteral("empty CDBSpaceMeta");
    const CDBSpaceMetaData *d = m_Data.constData();
    // Built piecewise: a name or value holding "%3" must not take part in arg().
    return QStringLiteral("ID: ") + QString::number(d->ID) + QStringLiteral(" SID: ")
        + QString::number(d->SpaceID) + QStringLiteral(" Name: ") + d->SpaceMetaName
        + QStringLiteral(" Value: ") + d->SpaceMetaValue + QStringLiteral(" Type: ")
        + QString::number(int(d->Type)) + QLatin1Char(' ');
}

QVariant CDBSpaceMeta::getMetaValue() const
{
    const CDBSpaceMetaData *d = m_Data.constData();
    // Normally filled already when the text was set; a null value set in this
    // run still reads as its text, without writing into shared data.
    if (d->Value.isNull() && !d->SpaceMetaValue.isEmpty())
        return QVariant(d->SpaceMetaValue);
    return d->Value;
}

void CDBSpaceMeta::setMetaValue(QVariant value)
{
    if (!value.canConvert<QString>())
        kmPrintAssert("value.canConvert<QString>()", __FILE__, __LINE__, nullptr);
    // QVariant(42) is kept as an int beside the text "42"; a record loaded from that row later
    // gives back the text.
    m_Data->Value = value;
    m_Data->SpaceMetaValue = value.toString();
}

void CDBSpaceMeta::setMetaValueString(QString text)
{
    // Equal text keeps the typed value: after setMetaValue(42), setting "42" leaves the int in
    // place.
    if (m_Data.constData()->SpaceMetaValue == text)
        return;
    m_Data->SpaceMetaValue = text;
    // Empty text gives an invalid variant, which getMetaValue() returns as it is because the text
    // is empty too.
    m_Data->Value = text.isEmpty() ? QVariant() : QVariant(text);
}

void CDBSpaceMeta::setID(unsigned int id) { m_Data->ID = id; }
void CDBSpaceMeta::setSpaceID(unsigned int spaceID) { m_Data->SpaceID = spaceID; }
void CDBSpaceMeta::setMetaName(QString name) { m_Data->SpaceMetaName = name; }
void CDBSpaceMeta::setType(CDBSpaceMetaType::Type type) { m_Data->Type = type; }

void CDBSpaceMeta::copyFields()
{
    using CDBObjectPrivate::columnType;
    using CDBObjectPrivate::EnumAsIntPrivate;
    copyField(QStringLiteral("ID"), &CDBSpaceMetaData::ID, &CDBSpaceMeta::setID);
    copyField(QStringLiteral("SpaceID"), &CDBSpaceMetaData::SpaceID, &CDBSpaceMeta::setSpaceID);
    copyField(QStringLiteral("SpaceMetaName"), &CDBSpaceMetaData::SpaceMetaName,
        &CDBSpaceMeta::setMetaName);
    copyField(QStringLiteral("SpaceMetaValue"), &CDBSpaceMetaData::SpaceMetaValue,
        &CDBSpaceMeta::setMetaValueString);
    copyField(QStringLiteral("Type"), &CDBSpaceMetaData::Type, &CDBSpaceMeta::setType,
        columnType<EnumAsIntPrivate>());
}

QList<CDBSpaceMeta> CDBSpaceMeta::getAllEntriesForSpace(
    unsigned int spaceID, CDBSpaceMetaType::Type type, bool *ok)
{
    return getList(CDBAPI().getSpaceMetaValues(spaceID, type, 0, 0), ok);
}

CDBSpaceMeta CDBSpaceMeta::getEntryByName(unsigned int spaceID, const QString &name, bool *ok)
{
    return getEntry(CDBAPI().getSpaceMetaByName(spaceID, name), ok);
}

QDebug operator<<(QDebug debug, const CDBSpaceMeta &meta)
{
    // noquote() prints names and values as they are, without added quotes or escapes.
    debug.noquote().nospace() << meta.toString();
    return debug;
}
