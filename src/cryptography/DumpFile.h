#pragma once

#include <QByteArray>
#include <QString>

#include "misc/Path.h"

class CFile;
class CSErrorBuffer;
class CSVarbin;

// Whole-file reader and writer of the C-style key code: the abstract base.
class CSRWFile
{
public:
    virtual ~CSRWFile();
    virtual bool readFile(CSVarbin *data, CSErrorBuffer &err) = 0;
    virtual bool writeFile(CSVarbin data, CSErrorBuffer &err) = 0;
};

// Reads and writes one file whole; the registration client stores files it
// receives through it. Failures return false and leave their reason in the
// given error holder (code 2 for a missing file, -1 for a failed file
// operation, -6 for memory); the caller logs. Used by one thread at a time.
class DumpFile : public CSRWFile
{
public:
    void setFilePath(const CPath &path) { m_Path = path; }
    // True when the path has a root or at least one component.
    bool hasPath() const { return !m_Path.isEmpty(); }

    bool readFile(CSVarbin *data, CSErrorBuffer &err) override;
    QByteArray readFile(CSErrorBuffer &err);
    bool writeFile(CSVarbin data, CSErrorBuffer &err) override;
    bool writeFile(const QByteArray &data, CSErrorBuffer &err);

    // Code -1 with "<file's error text, else fallback>: <absolute path>";
    // closes the file when asked. Returns false for the caller to hand on.
    static bool setError(CFile &file, CSErrorBuffer &err, const QString &fallback, bool close);

private:
    bool read(QByteArray *bytes, CSErrorBuffer &err);
    bool write(const char *data, qint64 size, CSErrorBuffer &err);

    CPath m_Path;
};
