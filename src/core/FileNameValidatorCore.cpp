/*
 * Decides whether a name may be used for an entry in a given folder, through a chain of checks
 * chosen by option flags. The folder, the Space and its root are set first, since the filter and
 * database checks work on paths relative to that root. Each check that refuses a name records the
 * reason in m_LastError, which the static isValid() hands to its caller. The checks only judge:
 * they change neither the name nor the position passed to them.
 */
#include "core/FileNameValidatorCore.h"

#include <QCoreApplication>

#include "core/SpaceManager.h"
#include "db/DBFile.h"
#include "fs/FSFilter.h"
#include "fs/FileInfo.h"
#include "kernel/Global.h"

// No options at all means the plain file name check, so a validator is never built without a
// check.
CFileNameValidatorCore::CFileNameValidatorCore(bool lengthFlag, QFlags<ValidateOption> options)
    : m_LengthFlag(lengthFlag)
    , m_Path(QStringLiteral("/"))
    , m_Options(options == 0 ? QFlags<ValidateOption>(VO_FileName) : options)
{
}

CFileNameValidatorCore::~CFileNameValidatorCore() = default;

void CFileNameValidatorCore::setPath(const CPath &path, bool pathOnlyInDB)
{
    m_Path = path.isEmpty() ? CPath(QStringLiteral("/")) : path;
    m_PathOnlyInDB = pathOnlyInDB;
}

// The root is looked up once, here, and kept. With ID 0 or no manager it is empty, and
// getDBEntries() then finds nothing.
void CFileNameValidatorCore::setSpaceID(unsigned int spaceID)
{
    m_SpaceID = spaceID;
    CSpaceManager *manager = CKernel::sSpaceManager();
    m_SpaceRoot = spaceID != 0 && manager ? manager->getSpaceRoot(spaceID) : CPath();
}

void CFileNameValidatorCore::setName(const QString &name)
{
    m_Name = name;
}

CPath CFileNameValidatorCore::pathAndName(const QString &name) const
{
    return CPath(m_Path).append(CPath(QStringList{name}));
}

// Returns 0 for an acceptable name, 2 for one that is too long and 1 for other refusals. An empty
// name is refused whatever the options are.
int CFileNameValidatorCore::validateImpl(QString &name, int &pos) const
{
    if (name.isEmpty()) {
        m_LastError = E_Empty;
        return 1;
    }
    // The first refusal ends the chain, so its error is the one reported and the disk and database
    // are asked only about names that passed the earlier checks. A name that is both invalid and
    // already present yields E_Invalid.
    int result = validateFileName(name, pos);
    if (result == 0)
        result = validateLength(name, pos);
    if (result == 0)
        result = validateFSFilter(name, pos);
    if (result == 0)
        result = validateExistsInFS(name, pos);
    if (result == 0)
        result = validateExistsInDB(name, pos);
    if (result == 0)
        m_LastError = E_None;
    return result;
}

int CFileNameValidatorCore::validateFileName(QString &name, int &pos) const
{
    Q_UNUSED(pos)
    if (m_Options.testFlag(VO_FileName) && CPath::isFileNameInvalid(name, true)) {
        m_LastError = E_Invalid;
        return 1;
    }
    return 0;
}

int CFileNameValidatorCore::validateLength(QString &name, int &pos) const
{
    Q_UNUSED(pos)
    if (m_Options.testFlag(VO_Length) && pathAndName(name).isTooLong(m_LengthFlag)) {
        m_LastError = E_TooLong;
        return 2;
    }
    return 0;
}

int CFileNameValidatorCore::validateFSFilter(QString &name, int &pos) const
{
    Q_UNUSED(pos)
    return m_Options.testFlag(VO_FSFilter) && isFiltered(name) ? 1 : 0;
}

int CFileNameValidatorCore::validateExistsInFS(QString &name, int &pos) const
{
    // A folder known only to the database has nothing on disk to compare with, so this check
    // passes.
    Q_UNUSED(pos)
    if (!(m_Options & (VO_ExistsInFS | VO_ExistsInFSCaseSensitive)) || m_PathOnlyInDB)
        return 0;
    // If both file system options are set, the case-sensitive one wins.
    const Qt::CaseSensitivity cs
        = m_Options.testFlag(VO_ExistsInFSCaseSensitive) ? Qt::CaseSensitive : Qt::CaseInsensitive;
    return existsInFS(name, cs) ? 1 : 0;
}

int CFileNameValidatorCore::validateExistsInDB(QString &name, int &pos) const
{
    Q_UNUSED(pos)
    if (!(m_Options & (VO_ExistsInDB | VO_ExistsInDBAlso)))
        return 0;
    const Qt::CaseSensitivity cs
        = m_Options.testFlag(VO_ExistsInFSCaseSensitive) ? Qt::CaseSensitive : Qt::CaseInsensitive;
    return existsInDB(name, cs) ? 1 : 0;
}

bool CFileNameValidatorCore::isFiltered(const QString &name) const
{
    if (!CFSFilter::exists()) {
        kmPrintAssert("filter", __FILE__, __LINE__, nullptr);
        return false;
    }
    // The filter works on paths that start at the Space's root: with root /data/S, folder
    // /data/S/docs and name a.txt it is asked about /docs/a.txt. A path outside the root has no
    // such form and is reported as not filtered.
    const CPath path = pathAndName(name);
    if (!path.isSubPath(m_SpaceRoot, Qt::CaseInsensitive)) {
        kmPrintAssert("pathAndName.isSubPath(m_SpaceRoot)", __FILE__, __LINE__, nullptr);
        return false;
    }
    const CPath relative = CPath(QStringLiteral("/")).append(path.relativeTo(m_SpaceRoot, Qt::CaseInsensitive));
    if (CFSFilter::instance()->isFiltered(relative)) {
        m_LastError = E_Filtered;
        return true;
    }
    return false;
}

bool CFileNameValidatorCore::existsInFS(const QString &name, Qt::CaseSensitivity cs) const
{
    if (m_PathOnlyInDB)
        return false;
    const CFileInfo info(pathAndName(name), false);
    if (!info.exists(cs))
        return false;
    // Files and folders get separate codes so that the message can say which of them is in the
    // way.
    m_LastError = info.isDir() ? E_DirExistsInFS : E_FileExistsInFS;
    return true;
}

QList<CDBFile> CFileNameValidatorCore::getDBEntries(const QString &name, Qt::CaseSensitivity cs) const
{
    if (m_SpaceID == 0 || m_SpaceRoot.isEmpty())
        return {};
    // The database is asked by folder path relative to the Space's root: with root /data/S, the
    // folder /data/S/docs becomes /docs.
    const QString folder
        = CPath(QStringLiteral("/")).append(m_Path.relativeTo(m_SpaceRoot, Qt::CaseSensitive)).dbPathAndName();
    // For a path that exists only in the database, trashed entries are looked at; otherwise they
    // are left out, so a trashed file does not block its old name.
    const CDBFileFlag::Filter filter
        = m_PathOnlyInDB ? CDBFileFlag::VisibleTrashedEntries : CDBFileFlag::VisibleEntriesNotTrashed;
    bool ok = false;
    QList<CDBFile> entries;
    if (cs == Qt::CaseSensitive) {
        entries = CDBFile::getEntries(m_SpaceID, folder, name, filter, &ok);
    } else {
        // The exact lookup above cannot match other spellings, so the whole folder is listed and
        // compared here: "Report.txt" then finds "report.txt". This costs more in large folders.
        const QList<CDBFile> listed
            = CDBFile::listEntriesAsc(m_SpaceID, folder, filter, false, CDBFile::FC_None, &ok);
        for (const CDBFile &entry : listed) {
            if (entry.getName().compare(name, Qt::CaseInsensitive) == 0)
                entries.append(entry);
        }
    }
    // A failed query gives an empty list, which existsInDB() treats as no entry found.
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return {};
    }
    return entries;
}

bool CFileNameValidatorCore::existsInDB(const QString &name, Qt::CaseSensitivity cs) const
{
    const QList<CDBFile> entries = getDBEntries(name, cs);
    if (entries.isEmpty())
        return false;
    // Several entries can match when case is ignored; the first one decides between the folder and
    // the file code.
    m_LastError = entries.first().isDirectory() ? E_DirExistsInDB : E_FileExistsInDB;
    return true;
}

bool CFileNameValidatorCore::isValid(const QString &name, bool lengthFlag, QFlags<ValidateOption> options,
    const CPath &path, bool pathOnlyInDB, unsigned int spaceID, Error *error)
{
    // Cleared at the start, so the caller reads E_None after success and not a value left from an
    // earlier call.
    if (error)
        *error = E_None;
    CFileNameValidatorCore validator(lengthFlag, options);
    validator.setPath(path, pathOnlyInDB);
    validator.setSpaceID(spaceID);
    // validateImpl() takes a non-const reference, so it works on a copy of the caller's name.
    QString copy = name;
    int pos = 0;
    if (validator.validateImpl(copy, pos) == 0)
        return true;
    if (error)
        *error = validator.getLastError();
    return false;
}

QString CFileNameValidatorCore::errorToString(Error error)
{
    // The context string is part of the key for finding a translation, so changing it would lose
    // the existing translations.
    switch (error) {
    case E_None:
        return QString();
    case E_Empty:
        return QCoreApplication::translate("CFileNameValidator", "Filename is empty.");
    case E_Invalid:
        return QCoreApplication::translate("CFileNameValidator", "Filename is invalid.");
    case E_Filtered:
        return QCoreApplication::translate("CFileNameValidator", "Filename is filtered.");
    case E_TooLong:
        return QCoreApplication::translate("CFileNameValidator", "Filename/Path too long.");
    case E_DirExistsInFS:
    case E_DirExistsInDB:
        return QCoreApplication::translate("CFileNameValidator", "Directory already exists.");
    case E_FileExistsInFS:
    case E_FileExistsInDB:
        return QCoreApplication::translate("CFileNameValidator", "File already exists.");
    }
    // Reached only by a value outside the listed ones. With no default branch in the switch,
    // compilers can warn when a new enumerator is not handled.
    return QCoreApplication::translate("CFileNameValidator", "Unknown Error.");
}
