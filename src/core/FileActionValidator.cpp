/*
 * Copies one file's record from the item cache and answers from that copy; only the archive
 * question also reads the database, for the newest version.
 */
#include "core/FileActionValidator.h"

#include "core/GuiItemCache.h"
#include "db/DBVersion.h"

CFileActionValidator::CFileActionValidator(unsigned int fileID)
{
    if (fileID == 0)
        return;
    if (CGuiItemCache *cache = CGuiItemCache::instance())
        CDBFile::operator=(cache->getFile(fileID, true));
}

bool CFileActionValidator::fileInFS() const
{
    return isValid(true) && getCurrentVersionIDInFS() != 0;
}

bool CFileActionValidator::fileInTrash() const
{
    return isValid(true) && getFlags().testFlag(CDBFileFlag::Trashed);
}

bool CFileActionValidator::fileInArchive() const
{
    if (!isValid(true))
        return false;
    if (getFlags().testFlag(CDBFileFlag::Virtual))
        return false;
    if (getFlags().testFlag(CDBFileFlag::Directory))
        return true;
    bool ok = false;
    // Reached only by ordinary files, as flags settle the other kinds. A failed lookup counts as
    // not archived.
    const CDBVersion version = CDBVersion::getNewestVersion(getID(), &ok);
    return ok && version.isValid(true) && version.getFlags().testFlag(CDBVersionFlag::Archived);
}
