/*
 * Turns one soft lock into its XML document and back, and manages the local file-system lock that
 * can hang on it. toXML() and fromXML() rely on the same element names, so a change on one side
 * has to be made on the other. The file-system part works through one shared handle:
 * aquireFsLock() fills it for a foreign lock, isFsLocked() asks its mode, and releaseFsLock()
 * unlocks and drops it.
 */
#include "core/SoftLock.h"

#include <QXmlStreamWriter>

#include "IniFile/XMLReader.h"
#include "fs/FSLock.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/EnumToString.h"
#include "misc/Path.h"

namespace {

// A global ID as document text: its bytes as UTF-8 up to the first zero byte.
QString softLockIDText(const QByteArray &id)
{
    // qstrnlen() stops at the size when there is no zero byte, so an unterminated ID is taken
    // whole; the bytes G, 0, 7 give "G".
    return QString::fromUtf8(id.constData(), int(qstrnlen(id.constData(), uint(id.size()))));
}

} // namespace

CSoftLock::CSoftLock() = default;

CSoftLock::CSoftLock(const CSoftLock &other) = default;

CSoftLock &CSoftLock::operator=(const CSoftLock &other) = default;

CSoftLock::~CSoftLock() = default;

QString CSoftLock::typeToString(Type type)
{
    return enumToString<CSoftLock, Type>(type, "Type", false, true);
}

QByteArray CSoftLock::toXML() const
{
    return writeDocument(QStringLiteral("softlock"), [this](QXmlStreamWriter &writer) {
        writer.writeTextElement(QStringLiteral("type"), QString::number(qint32(m_Type)));
        writeIDElement(writer);
        writer.writeTextElement(QStringLiteral("fileGlobalID"), softLockIDText(m_FileGlobalID));
        writer.writeTextElement(QStringLiteral("versionGlobalID"), softLockIDText(m_VersionGlobalID));
        writeAuthorElements(writer, QStringLiteral("loct"));
    });
}

bool CSoftLock::fromXML(const QByteArray &xml)
{
    CXMLReader reader;
    if (!reader.loadInXMLByByteArray(xml)) {
        KM_CRITICAL << "Invalid Soft Lock XML" << xml;
        return false;
    }
    // The author this lock named before decides whether the document is ours.
    const QString previousUser = m_UserName;
    const quint64 previousDevice = m_DeviceID;

    // Older documents carry no type: they are file locks.
    m_Type = Type(reader.getUIntValue(QStringLiteral("type"), 1));
    m_FileGlobalID = reader.getStringValue(QStringLiteral("fileGlobalID")).toUtf8();
    m_VersionGlobalID = reader.getStringValue(QStringLiteral("versionGlobalID")).toUtf8();
    // Overwrites the author fields, which is why the previous user and device were saved above and
    // are compared only after this call.
    readCommonFields(reader, QStringLiteral("loct"));
    m_Own = m_UserName == previousUser && m_DeviceID == previousDevice;
    m_Synced = true;
    m_Deleted = false;
    return true;
}

bool CSoftLock::aquireFsLock(const CPath &filePathAndName)
{
    KM_ASSERT_RETURN(!filePathAndName.isEmpty(), false);
    if (m_Own || m_Deleted)
        return false;
    m_FsLock.reset(new CFSLock(filePathAndName));
    if (m_FsLock->tryLockExclusive())
        return true;
    m_FsLock.reset();
    return false;
}

void CSoftLock::releaseFsLock()
{
    // Unlocks before dropping the pointer: copies share the handle, and a reset alone would leave
    // the file locked while another copy lives.
    if (m_FsLock && m_FsLock->lockMode() != 0)
        m_FsLock->unlock();
    m_FsLock.reset();
}

bool CSoftLock::isFsLocked() const
{
    return m_FsLock && m_FsLock->lockMode() != 0;
}
