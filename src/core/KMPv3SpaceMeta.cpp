/*
 * Writes and reads the XML documents of shared Space records on behalf of the derived kinds. For
 * writing, writeDocument puts the frame around whatever a callback adds; for reading, a kind's
 * fromXML can use readCommonFields or readSettingDocument. The two transfer functions call that
 * fromXML first and copy the server's fields after it succeeds. Element names and the time tag
 * must match between the writing and reading sides, since a missing element reads as empty or 0
 * without an error.
 */
#include "core/KMPv3SpaceMeta.h"

#include <QDomElement>
#include <QVariant>
#include <QXmlStreamWriter>

#include "IniFile/XMLReader.h"
#include "RegServerCom/RegServer.h"
#include "cryptography/KeyAES.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"

CKMPv3SpaceMeta::CKMPv3SpaceMeta()
    : CKMPv3SpaceMeta(QString())
{
}

CKMPv3SpaceMeta::CKMPv3SpaceMeta(const QString &id)
    : m_ID(id)
    , m_TimeStamp(CClock::instance()->now())
{
    // Without login data the author stays blank: device 0 and empty names.
    if (const CLoginData *login = CKernel::sRegServer()) {
        m_DeviceID = login->getRegServerDeviceID();
        m_UserName = login->getRegUserName();
        m_DisplayName = login->getDisplayName(false);
    }
}

CKMPv3SpaceMeta::~CKMPv3SpaceMeta() = default;

bool CKMPv3SpaceMeta::fromTransferData(const ATransfer::CSpaceMetaData &data)
{
    // Parsing comes first so that a document that fails leaves the server fields untouched.
    if (!fromXML(data.mData))
        return false;
    m_MetaID = data.mMetaID;
    m_MetaCreated = data.mCreated;
    m_MetaModified = data.mModified;
    return true;
}

bool CKMPv3SpaceMeta::fromEncryptedTransferData(
    const ATransfer::CSpaceMetaData &data, const CKeyAES &key, std::function<bool()> check)
{
    const QByteArray plain = data.decryptedData(std::move(check), key);
    // Empty output is the sign of failed decryption here, so a record whose plain text really is
    // empty is refused as well.
    if (plain.isEmpty())
        return false;
    if (!fromXML(plain))
        return false;
    // The document is end-to-end encrypted Space data and log files leave
    // the machine with support requests: its size only, never its text.
    KM_TRACE << "Decoded space meta record." << "Gid:" << data.mGid << "Type:" << data.mType
             << "Size:" << plain.size();
    m_MetaCreated = data.mCreated;
    m_MetaModified = data.mModified;
    m_MetaID = data.mMetaID;
    return true;
}

QByteArray CKMPv3SpaceMeta::writeDocument(
    const QString &root, const std::function<void(QXmlStreamWriter &)> &elements)
{
    QString text;
    QXmlStreamWriter writer(&text);
    writer.setAutoFormatting(false);
    // Written to a string, the declaration carries no encoding attribute.
    writer.writeStartDocument();
    writer.writeStartElement(root);
    elements(writer);
    writer.writeEndElement();
    writer.writeEndDocument();
    // The writer may already have ended the document with a line feed; the test keeps it from
    // being doubled.
    if (!text.endsWith(QLatin1Char('\n')))
        text += QLatin1Char('\n');
    // XML without an encoding attribute is read as UTF-8, so the bytes must be made in that
    // encoding.
    return text.toUtf8();
}

void CKMPv3SpaceMeta::writeIDElement(QXmlStreamWriter &writer) const
{
    writer.writeTextElement(QStringLiteral("id"), m_ID);
}

void CKMPv3SpaceMeta::writeAuthorElements(QXmlStreamWriter &writer, const QString &timeTag) const
{
    writer.writeTextElement(timeTag, timeToXML(m_TimeStamp));
    writer.writeTextElement(QStringLiteral("user"), m_UserName);
    writer.writeTextElement(QStringLiteral("displayname"), m_DisplayName);
    writer.writeTextElement(QStringLiteral("dev"), QString::number(m_DeviceID));
}

void CKMPv3SpaceMeta::readCommonFields(const CXMLReader &reader, const QString &timeTag)
{
    // Replaces all five fields, including the local author set by the constructor: a document
    // without "dev" gives device 0, not this device.
    m_ID = reader.getStringValue(QStringLiteral("id"));
    m_TimeStamp = timeFromXML(reader.getULongLongValue(timeTag, 0));
    m_UserName = reader.getStringValue(QStringLiteral("user"));
    m_DisplayName = reader.getStringValue(QStringLiteral("displayname"));
    m_DeviceID = reader.getULongLongValue(QStringLiteral("dev"), 0);
}

QByteArray CKMPv3SpaceMeta::writeSettingDocument(const QVariant &value) const
{
    // Capturing `value` by reference is fine because writeDocument runs the callback before it
    // returns.
    return writeDocument(QStringLiteral("setting"), [this, &value](QXmlStreamWriter &writer) {
        writeIDElement(writer);
        writeAuthorElements(writer, QStringLiteral("ts"));
        if (value.type() == QVariant::Map) {
            writer.writeStartElement(QStringLiteral("values"));
            const QVariantMap map = value.toMap();
            // Keys become element names and must be valid as such. The map {b: 2, a: true} gives
            // <a>true</a><b>2</b> inside "values".
            for (auto it = map.constBegin(); it != map.constEnd(); ++it)
                writer.writeTextElement(it.key(), it.value().toString());
            writer.writeEndElement();
        } else {
            writer.writeTextElement(QStringLiteral("value"), value.toString());
        }
    });
}

bool CKMPv3SpaceMeta::readSettingDocument(const QByteArray &xml, QVariant &value)
{
    CXMLReader reader;
    if (!reader.loadInXMLByByteArray(xml)) {
        KM_CRITICAL << "Invalid Space Setting XML" << xml;
        return false;
    }
    readCommonFields(reader, QStringLiteral("ts"));
    const QMap<QString, QDomElement> roots = reader.getRootElements();
    const auto values = roots.constFind(QStringLiteral("values"));
    // The presence of "values" decides, not its content: an empty map is written as an empty
    // element and comes back as an empty map.
    if (values != roots.constEnd()) {
        QVariantMap map;
        // Values return as texts, so a true comes back as "true"; of children with the same name
        // the last one wins.
        for (QDomElement child = values->firstChildElement(); !child.isNull();
             child = child.nextSiblingElement())
            map.insert(child.tagName(), child.text());
        value = map;
    } else {
        value = reader.getStringValue(QStringLiteral("value"));
    }
    return true;
}

QString CKMPv3SpaceMeta::timeToXML(const QDateTime &time)
{
    // "0" doubles as the mark for no time, so the exact start of 1970 also reads back as a null
    // time.
    if (!time.isValid())
        return QStringLiteral("0");
    return QString::number(static_cast<quint64>(time.toMSecsSinceEpoch()));
}

QDateTime CKMPv3SpaceMeta::timeFromXML(quint64 msecs)
{
    if (msecs == 0)
        return QDateTime();
    // Undoes the unsigned cast in timeToXML: one second before 1970 is written as
    // 18446744073709550616 and becomes -1000 again here.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(msecs), Qt::UTC);
}
