#include "db/DBSQLitePlatform.h"

#include <cstring>

#include <QDir>
#include <QMutex>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QStringList>
#include <QVarLengthArray>
#include <QVariant>

#include <sqlite3.h>

#include "kernel/Logging.h"

namespace {

const QString kTempDirectoryOption = QStringLiteral("QSQLITE_TEMP_DIRECTORY=");

// What SQLite may hold in the whole process (page caches, statements,
// schemas) before a connection's page cache stops growing and reuses its own
// least recently used pages. Each thread's connection may cache 16 MiB; with a
// dozen threads over a database of a large tree, they would all fill up.
const sqlite3_int64 kDBSQLiteSoftHeapLimit = 32 * 1024 * 1024;

int compareUnits(const ushort *a, int lengthA, const ushort *b, int lengthB)
{
    const int n = qMin(lengthA, lengthB);
    for (int i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return lengthA == lengthB ? 0 : (lengthA < lengthB ? -1 : 1);
}

// Next code point of a UTF-16 text; a lone surrogate stands for itself.
uint nextCodePoint(const ushort *text, int length, int &i)
{
    const ushort unit = text[i++];
    if (QChar::isHighSurrogate(unit) && i < length && QChar::isLowSurrogate(text[i]))
        return QChar::surrogateToUcs4(unit, text[i++]);
    return unit;
}

int compareFolded(const ushort *a, int lengthA, const ushort *b, int lengthB)
{
    int i = 0;
    int j = 0;
    while (i < lengthA && j < lengthB) {
        const uint ca = QChar::toCaseFolded(nextCodePoint(a, lengthA, i));
        const uint cb = QChar::toCaseFolded(nextCodePoint(b, lengthB, j));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    if (i < lengthA)
        return 1;
    return j < lengthB ? -1 : 0;
}

// SQLite hands the collations native-endian UTF-16 with byte lengths. It does
// not promise even addresses, so an odd one is copied before it is read.
class CUnits
{
public:
    CUnits(const void *data, int bytes)
        : m_Length(bytes / 2)
    {
        if (reinterpret_cast<quintptr>(data) & 1) {
            m_Copy.resize(m_Length);
            memcpy(m_Copy.data(), data, size_t(m_Length) * 2);
            m_Units = m_Copy.constData();
        } else {
            m_Units = static_cast<const ushort *>(data);
        }
    }
    const ushort *units() const { return m_Units; }
    int length() const { return m_Length; }

private:
    int m_Length;
    const ushort *m_Units = nullptr;
    QVarLengthArray<ushort, 128> m_Copy;
};

int utf16Collation(void *, int bytesA, const void *a, int bytesB, const void *b)
{
    const CUnits ua(a, bytesA);
    const CUnits ub(b, bytesB);
    return compareUnits(ua.units(), ua.length(), ub.units(), ub.length());
}

int utf16CICollation(void *, int bytesA, const void *a, int bytesB, const void *b)
{
    const CUnits ua(a, bytesA);
    const CUnits ub(b, bytesB);
    return compareFolded(ua.units(), ua.length(), ub.units(), ub.length());
}

// SQLite keeps one temporary folder for the whole process. Every connection
// names the same folder, so it is set when it first differs from the last one
// set; the pragma checks that the folder is writable and sets the value under
// SQLite's own mutex.
QMutex s_TempDirectoryMutex;
QString s_TempDirectory; // guarded by s_TempDirectoryMutex

void applyTempDirectory(sqlite3 *handle, const QString &folder)
{
    QMutexLocker locker(&s_TempDirectoryMutex);
    if (folder == s_TempDirectory)
        return;
    const QByteArray path = QDir::toNativeSeparators(folder).toUtf8();
    // %Q quotes the text as an SQL literal; a pragma takes no bound values.
    char *sql = sqlite3_mprintf("PRAGMA temp_store_directory = %Q", path.constData());
    char *error = nullptr;
    const int rc = sql ? sqlite3_exec(handle, sql, nullptr, nullptr, &error) : SQLITE_NOMEM;
    sqlite3_free(sql);
    if (rc == SQLITE_OK) {
        s_TempDirectory = folder;
    } else {
        KM_WARNING << "Failed to set the SQLite temporary folder."
                   << "Folder:" << folder
                   << "Reason:" << (error ? QString::fromUtf8(error) : QString::number(rc));
    }
    sqlite3_free(error);
}

} // namespace

bool CDBSQLitePlatform::setUpHandle(const QSqlDatabase &db, const QString &connectOptions)
{
    const QSqlDriver *driver = db.driver();
    const QVariant value = driver ? driver->handle() : QVariant();
    sqlite3 *handle = nullptr;
    if (value.isValid() && qstrcmp(value.typeName(), "sqlite3*") == 0)
        handle = *static_cast<sqlite3 *const *>(value.constData());
    if (!handle) {
        KM_CRITICAL << "Failed to register the collations."
                    << "Reason:"
                    << "no SQLite handle";
        return false;
    }
    const int flags = SQLITE_UTF16;
    int rc = sqlite3_create_collation_v2(handle, "UTF16", flags, nullptr, &utf16Collation, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_collation_v2(
            handle, "UTF16CI", flags, nullptr, &utf16CICollation, nullptr);
    if (rc != SQLITE_OK) {
        KM_CRITICAL << "Failed to register the collations."
                    << "Reason:" << QString::fromUtf8(sqlite3_errstr(rc));
        return false;
    }
    const QString folder = tempDirectoryOption(connectOptions);
    if (!folder.isEmpty())
        applyTempDirectory(handle, folder);
    // Process-wide; setting it again with the same value changes nothing.
    sqlite3_soft_heap_limit64(kDBSQLiteSoftHeapLimit);
    return true;
}

int CDBSQLitePlatform::compareUtf16(const QString &a, const QString &b)
{
    return compareUnits(a.utf16(), a.size(), b.utf16(), b.size());
}

int CDBSQLitePlatform::compareUtf16CI(const QString &a, const QString &b)
{
    return compareFolded(a.utf16(), a.size(), b.utf16(), b.size());
}

QString CDBSQLitePlatform::tempDirectoryOption(const QString &connectOptions)
{
    const QStringList options = connectOptions.split(QLatin1Char(';'));
    for (const QString &option : options) {
        const QString trimmed = option.trimmed();
        if (trimmed.startsWith(kTempDirectoryOption))
            return trimmed.mid(kTempDirectoryOption.size()).trimmed();
    }
    return QString();
}
