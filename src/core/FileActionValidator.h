#pragma once

#include "core/KernelActionValidator.h"
#include "db/DBFile.h"

// Answers questions about one file for the action rules. The record is a
// copy taken from the item cache when the validator is built; every
// predicate is false unless that record is a valid file record. Made and used
// on one thread.
class CFileActionValidator : public CKernelActionValidator, public CDBFile
{
public:
    // 0 leaves an empty record.
    explicit CFileActionValidator(unsigned int fileID);

    // The current version is in the file system.
    bool fileInFS() const;
    bool fileInTrash() const;
    // A virtual entry never is; a folder always is; a file is when its newest
    // version (the current one, else the newest not deleted) is archived.
    bool fileInArchive() const;
};
