#pragma once

#include <QString>

#include "fs/File.h"

class CPath;

// CEncryptedFile: a file device that presents the plain content of a file
// stored in the encrypted local format, and any other file unchanged.
// CFileInfo::size() opens one to learn the size of a file's plain content.
class CEncryptedFile : public CFile
{
public:
    explicit CEncryptedFile(const QString &fileName);
    ~CEncryptedFile() override;

    // True when the absolute path lies in one of the folders whose files are
    // stored in the encrypted local format.
    static bool isInEncryptedArea(const QString &path);
    static bool isInEncryptedArea(const CPath &path);

private:
    Q_DISABLE_COPY(CEncryptedFile)
};
