/*
 * Frames the queued message document and supplies the element encodings for its fields.
 * beginSerialization() opens the document and its root, and endSerialization() closes them, so
 * fields must be written between the two calls; the plain serialize() here writes none.
 */
#include "RegServerCom/RegServerMessage.h"

#include "cryptography/EncryptedXMLReader.h"
#include "cryptography/EncryptedXMLWriter.h"
#include "misc/QDateTimeConverter.h"

void CRegServerMessage::serialize(CEncryptedXMLWriter &writer)
{
    beginSerialization(writer);
    endSerialization(writer);
}

void CRegServerMessage::beginSerialization(CEncryptedXMLWriter &writer)
{
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("RegServerMessage"));
}

void CRegServerMessage::endSerialization(CEncryptedXMLWriter &writer)
{
    writer.writeEndElement();
    writer.writeEndDocument();
}

void CRegServerMessage::writeBool(CEncryptedXMLWriter &writer, const QString &name, bool value)
{
    writer.writeTextElement(name, value ? QStringLiteral("1") : QStringLiteral("0"));
}

bool CRegServerMessage::readBool(const CEncryptedXMLReader &reader, const QString &name)
{
    // Only 1 is true: a missing element reads false whatever the default.
    return reader.getIntValue(name, 0) == 1;
}

void CRegServerMessage::writeTime(CEncryptedXMLWriter &writer, const QString &name, const QDateTime &value)
{
    const qint64 msecs = value.isValid() ? CQDateTimeConverter::convertQDateTimeToInt64(value) : 0;
    writer.writeTextElement(name, QString::number(msecs));
}

QDateTime CRegServerMessage::readTime(const CEncryptedXMLReader &reader, const QString &name)
{
    const quint64 msecs = reader.getULongLongValue(name, 0);
    // Zero stands for no time, so a missing element, an element of 0 and the very first
    // millisecond of 1970 all give a null QDateTime. A value of 1500 gives one and a half seconds
    // into 1970, in UTC whatever the local zone.
    if (msecs == 0)
        return QDateTime();
    return QDateTime::fromMSecsSinceEpoch(qint64(msecs), Qt::UTC);
}

QString CRegServerMessage::readText(const CEncryptedXMLReader &reader, const QString &name)
{
    return reader.getStringValue(name, QString());
}
