#pragma once

#include <QFlags>
#include <QList>
#include <QString>

#include "misc/Path.h"

class CDBFile;

// Decides whether a new file or folder name may be used in a folder of a
// Space: not empty, a valid file name, a path not too long, not caught by
// the ignore filters, and not yet on disk or in the database. The checks
// are virtual so that a derived validator can replace single steps. Made
// for one check by the thread that uses it.
class CFileNameValidatorCore
{
public:
    enum ValidateOption {
        VO_FileName = 0x1,
        VO_Length = 0x2,
        VO_FSFilter = 0x4,
        VO_ExistsInFS = 0x10,
        VO_ExistsInFSCaseSensitive = 0x20,
        VO_ExistsInDB = 0x40,
        VO_ExistsInDBAlso = 0x80,
    };
    Q_DECLARE_FLAGS(ValidateOptions, ValidateOption)

    enum Error {
        E_None = 0,
        E_Empty = 1,
        E_Invalid = 2,
        E_Filtered = 3,
        E_TooLong = 4,
        E_DirExistsInFS = 5,
        E_FileExistsInFS = 6,
        E_DirExistsInDB = 7,
        E_FileExistsInDB = 8,
    };

    // Options 0 run the file-name check only.
    CFileNameValidatorCore(bool lengthFlag, QFlags<ValidateOption> options);
    virtual ~CFileNameValidatorCore();

    // The folder that is to receive the name; empty means "/".
    void setPath(const CPath &path, bool pathOnlyInDB);
    // Also takes the Space's root folder (empty for 0).
    void setSpaceID(unsigned int spaceID);
    void setName(const QString &name);
    QString getName() const { return m_Name; }
    Error getLastError() const { return m_LastError; }

    // 0 when the name may be used; otherwise non-zero with the last error set.
    int validateImpl(QString &name, int &pos) const;

    static bool isValid(const QString &name, bool lengthFlag, QFlags<ValidateOption> options, const CPath &path,
        bool pathOnlyInDB, unsigned int spaceID, Error *error);
    static QString errorToString(Error error);

    virtual bool existsInFS(const QString &name, Qt::CaseSensitivity cs) const;
    virtual bool existsInDB(const QString &name, Qt::CaseSensitivity cs) const;
    virtual bool isFiltered(const QString &name) const;
    virtual int validateFileName(QString &name, int &pos) const;
    virtual int validateLength(QString &name, int &pos) const;
    virtual int validateFSFilter(QString &name, int &pos) const;
    virtual int validateExistsInFS(QString &name, int &pos) const;
    virtual int validateExistsInDB(QString &name, int &pos) const;

    QList<CDBFile> getDBEntries(const QString &name, Qt::CaseSensitivity cs) const;

protected:
    CPath pathAndName(const QString &name) const;

    bool m_LengthFlag;
    bool m_PathOnlyInDB = false;
    unsigned int m_SpaceID = 0;
    CPath m_Path;
    QString m_Name;
    CPath m_SpaceRoot;
    QFlags<ValidateOption> m_Options;
    mutable Error m_LastError = E_None;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CFileNameValidatorCore::ValidateOptions)
