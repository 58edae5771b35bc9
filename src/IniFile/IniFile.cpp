#include "IniFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <QFile>

#include "kernel/ApplicationState.h"
#include "kernel/FoundationHooks.h"
#include "kernel/Logging.h"
#include "misc/FileOps.h"

namespace {

const QString s_Separator = QStringLiteral("/");

// Long encryptions and decryptions give up once shut-down begins.
std::function<bool()> iniFileMayContinue()
{
    return &CApplicationState::isRunning;
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Makes a rename in the folder durable; without it a power cut may bring back
// the old directory entry, or none.
bool syncFolder(const CPath &file, QString *reason)
{
    const QByteArray folder
        = file.hasParent() ? file.parent().toEncodedPathAndName() : QByteArrayLiteral(".");
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        *reason = errnoText(errno);
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    if (!ok)
        *reason = errnoText(errno);
    ::close(fd);
    return ok;
}

// A header "[group]" reads back as that group unless the name holds the
// bracket that ends it, a line break, or a NUL (the reader stops there).
bool iniGroupReadsBack(const QString &group)
{
    return !group.contains(QLatin1Char(']')) && !group.contains(QLatin1Char('\n'))
        && !group.contains(QChar(0));
}

// "name=value" reads back as that name unless the name holds "=", a line
// break or a NUL, carries blanks the reader trims, or starts like a header
// or a comment.
bool iniNameReadsBack(const QString &name)
{
    if (name.contains(QLatin1Char('=')) || name.contains(QLatin1Char('\n'))
        || name.contains(QChar(0)) || name != name.trimmed())
        return false;
    return !name.startsWith(QLatin1Char('[')) && !name.startsWith(QLatin1Char('#'));
}

} // namespace

CIniFile::CIniFile(bool read, const CPath &path, bool encrypted, bool isSigned)
    : m_Path(path)
    , m_Encrypted(encrypted)
    , m_Signed(isSigned)
    , m_VerificationResult(2)
{
    if (read)
        this->read();
}

CIniFile::CIniFile(const QByteArray &data, const CPath &path, bool encrypted, bool isSigned)
    : m_Path(path)
    , m_Encrypted(encrypted)
    , m_Signed(isSigned)
    , m_VerificationResult(2)
{
    load(data);
}

CIniFile::~CIniFile() = default;

CPath CIniFile::tempPath() const
{
    CPath temp(m_Path);
    temp.appendToLast(QStringLiteral("-tmp"));
    return temp;
}

bool CIniFile::read()
{
    // A temporary file beside the file is a write that never finished; one
    // alone is a finished write whose file was already gone (the older
    // delete-then-rename protocol) and is taken as the file.
    const CPath temp = tempPath();
    if (CFileOps::exists(temp)) {
        if (CFileOps::exists(m_Path))
            CFileOps::remove(temp);
        else
            CFileOps::rename(temp, m_Path);
    }
    if (!CFileOps::exists(m_Path))
        return false;

    QFile file(m_Path.absolutePathAndName(false, false));
    if (!file.open(QIODevice::ReadOnly)) {
        KM_CRITICAL << "Failed to open" << m_Path;
        return false;
    }
    QByteArray bytes = file.readAll();
    if (bytes.isEmpty()) {
        KM_WARNING << "Failed to read (or is empty)" << m_Path;
        return false;
    }
    file.close();

    if (m_Encrypted) {
        // A file that must be encrypted and does not decrypt is refused: taken
        // as plain text, a planted file would pass for the real one.
        QByteArray plain;
        const ISettingsCipher *cipher = CFoundationHooks::cipher();
        if (!cipher || !cipher->unseal(iniFileMayContinue(), bytes, plain)) {
            KM_CRITICAL << "Failed to decrypt" << m_Path;
            return false;
        }
        bytes = plain;
    }
    load(bytes);
    return true;
}

void CIniFile::load(const QByteArray &data)
{
    QByteArray bytes = data;
    if (m_Signed) {
        // Without the crypto layer nothing verifies (0, "not verified").
        const ISettingsCipher *cipher = CFoundationHooks::cipher();
        m_VerificationResult = cipher ? cipher->verifyMakerSignature(bytes) : 0;
        if (cipher)
            bytes = cipher->withoutSignature(bytes);
    }
    const int nul = bytes.indexOf('\0');
    const QString text = QString::fromUtf8(bytes.constData(), nul < 0 ? bytes.size() : nul);

    m_Values.clear();
    QString group; // entries before any header have the empty group
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &raw : lines) {
        const QString line = raw.trimmed(); // also drops the "\r" of "\r\n"
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            const int close = line.indexOf(QLatin1Char(']'), 1);
            group = close < 0 ? line.mid(1) : line.mid(1, close - 1);
            continue;
        }
        const int equals = line.indexOf(QLatin1Char('='));
        const QString name = (equals < 0 ? line : line.left(equals)).trimmed();
        const QString value = equals < 0 ? QString() : line.mid(equals + 1).trimmed();
        m_Values.insert(group + s_Separator + name, value);
    }
}

QByteArray CIniFile::getBytes() const
{
    // Each full key is written as a group header and a name that read back
    // as that key. The split at the first "/" is the usual one; a key read
    // from a header holding "/" ("[/x]" and "=1" give "/x/") may only be
    // writable split at a later one. Entries without a group go first:
    // written after any header they would read back as part of that group.
    QMap<QString, QMap<QString, QString>> groups;
    for (auto it = m_Values.constBegin(); it != m_Values.constEnd(); ++it) {
        const QString &key = it.key();
        const int nul = it.value().indexOf(QChar(0));
        const QString value = nul < 0 ? it.value() : it.value().left(nul);
        bool written = false;
        if (!value.contains(QLatin1Char('\n'))) {
            for (int slash = key.indexOf(s_Separator); slash >= 0 && !written;
                 slash = key.indexOf(s_Separator, slash + 1)) {
                const QString group = key.left(slash);
                const QString name = key.mid(slash + 1);
                if (iniGroupReadsBack(group) && iniNameReadsBack(name)) {
                    groups[group].insert(name, value);
                    written = true;
                }
            }
        }
        if (!written) {
            KM_WARNING << "Refused an entry that would not read back as written. File:" << m_Path
                       << "Key:" << key;
        }
    }

    QString text;
    for (auto group = groups.constBegin(); group != groups.constEnd(); ++group) {
        if (!text.isEmpty())
            text += QLatin1String("\r\n");
        if (!group.key().isEmpty())
            text += QLatin1Char('[') + group.key() + QLatin1String("]\r\n");
        for (auto entry = group->constBegin(); entry != group->constEnd(); ++entry)
            text += entry.key() + QLatin1Char('=') + entry.value() + QLatin1String("\r\n");
    }
    const QByteArray plain = text.toUtf8();
    if (!m_Encrypted)
        return plain;

    QByteArray encrypted;
    const ISettingsCipher *cipher = CFoundationHooks::cipher();
    if (!cipher || !cipher->seal(iniFileMayContinue(), plain, encrypted)) {
        KM_CRITICAL << "Failed to encrypt" << m_Path;
        return QByteArray();
    }
    return encrypted;
}

bool CIniFile::sync()
{
    const QByteArray bytes = getBytes();
    const CPath temp = tempPath();

    QFile file(temp.absolutePathAndName());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        KM_CRITICAL << "Failed to open/create" << temp << file.errorString();
        return false;
    }
    // Nothing is written unless the new content is complete and on disk: an
    // empty file is never written, and a short write is a failure.
    const qint64 written = file.write(bytes);
    bool ok = written > 0 && written == bytes.size() && file.flush();
    QString reason = file.errorString();
    if (ok && ::fsync(file.handle()) != 0) {
        reason = errnoText(errno);
        ok = false;
    }
    file.close();
    if (!ok) {
        KM_CRITICAL << "Failed to write" << temp << reason;
        // A partial temporary file must not be taken for the file by the
        // next read() when there is no file yet.
        QFile::remove(temp.absolutePathAndName());
        return false;
    }

    // rename() replaces the file in one step: a crash leaves the old or the
    // new content, never neither.
    if (::rename(temp.toEncodedPathAndName().constData(), m_Path.toEncodedPathAndName().constData())
        != 0) {
        KM_CRITICAL << "Failed to rename" << temp << m_Path << errnoText(errno);
        return false;
    }
    if (!syncFolder(m_Path, &reason)) {
        KM_WARNING << "Failed to sync folder" << m_Path << reason;
    }
    return true;
}

void CIniFile::beginGroup(const QString &group)
{
    m_Group = group;
}

void CIniFile::endGroup()
{
    m_Group = QString();
}

QString CIniFile::fullKey(const QString &key) const
{
    if (key.contains(s_Separator))
        return key;
    return m_Group + s_Separator + key;
}

QString CIniFile::getValue(const QString &key, const QString &defaultValue) const
{
    return m_Values.value(fullKey(key), defaultValue);
}

void CIniFile::setValue(const QString &key, const QString &value)
{
    m_Values.insert(fullKey(key), value);
}

void CIniFile::remove(const QString &key)
{
    m_Values.remove(fullKey(key));
}

QStringList CIniFile::getGroupList() const
{
    QStringList groups;
    for (auto it = m_Values.constBegin(); it != m_Values.constEnd(); ++it) {
        const QString group = it.key().left(it.key().indexOf(s_Separator));
        if (groups.isEmpty() || groups.last() != group)
            groups.append(group);
    }
    // Entries of one group are contiguous in the map, but "a-b/x" sorts before
    // "a/x" while the group "a" sorts before "a-b".
    groups.sort();
    groups.removeDuplicates();
    return groups;
}

QList<CIniValue> CIniFile::getValueList(const QString &group) const
{
    QList<CIniValue> values;
    for (auto it = m_Values.constBegin(); it != m_Values.constEnd(); ++it) {
        const int slash = it.key().indexOf(s_Separator);
        CIniValue value;
        value.m_Group = it.key().left(slash);
        if (!group.isNull() && value.m_Group != group)
            continue;
        value.m_Key = it.key().mid(slash + 1);
        value.m_Value = it.value();
        values.append(value);
    }
    return values;
}
