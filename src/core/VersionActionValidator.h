#pragma once

#include <QList>

#include "core/KernelActionValidator.h"

class CSpaceActionValidator;

// Answers whether a set of versions of one file may be deleted. The three
// flags are computed once, from the item cache, when the validator is built;
// the Space's part of the answer is read when asked. Made and used on one
// thread.
class CVersionActionValidator : public CKernelActionValidator
{
public:
    // An invalid file, or a version that is not valid, raises an assertion;
    // versions after an invalid one are not examined.
    CVersionActionValidator(unsigned int fileID, const QList<unsigned int> &versionIDs);

    // Some version is not deleted.
    bool hasUndeletedVersions() const { return m_HasUndeletedVersions; }
    bool hasConflictedVersions() const { return m_HasConflictedVersions; }
    // Some version is the file's current version or its current version in
    // the file system.
    bool hasUndeletableVersion() const { return m_HasUndeletableVersion; }

    bool actnDeleteVersionAllowed(const CSpaceActionValidator &space) const;

private:
    bool m_HasUndeletedVersions = false;
    bool m_HasConflictedVersions = false;
    bool m_HasUndeletableVersion = false;
};
