#pragma once

#include <QString>

class CFileActionValidator;
class CSpaceActionValidator;

// The rules for individual actions, combined from the validators'
// predicates. Each rule tests its conditions in a fixed order and stops at
// the first that fails. Static only; any thread that owns the validators.
class CIsAllowed
{
public:
    static bool fileDeleteFinally(const CSpaceActionValidator &space, const CFileActionValidator &file);
    static bool purgeUnpurge(const CSpaceActionValidator &space);
    static bool fileRename(const CSpaceActionValidator &space);
    static bool createFolder(const CSpaceActionValidator &space);
    static bool editFile(const CSpaceActionValidator &space);
    static bool fileDeleteOrRecoverFromTrash(const CSpaceActionValidator &space);
    static bool fileFileAddComment(const CSpaceActionValidator &space);
    // True when nothing stands against it; `reason` (when given) receives the
    // translated reason, empty when allowed.
    static bool setInbox(const CSpaceActionValidator &space, QString *reason);
    static bool importToInbox(const CSpaceActionValidator &space);
    static bool downloadBlob(const CSpaceActionValidator &space);
    static bool publish(const CSpaceActionValidator &space);
};
