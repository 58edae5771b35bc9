#pragma once

#include <QFlags>
#include <QList>
#include <QObject>
#include <QString>

#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "misc/Path.h"

// Checks a candidate Space folder and Space name (or one of the agent's own
// folders) against a fixed list of rules before the caller creates, takes
// over, restores or relinks it: a usable name, a short enough path, no
// collision with another Space or with the agent's folders, the expected
// state on disk and a usable volume. Each use case runs its rules in a fixed
// order and stops at the first failure, keeping its code and translated
// message for the caller (getErrorMsg). Made on the stack for one check by
// the thread that uses it; reads the space manager's registry, taking one
// Space read lock at a time.
//
// The name test is also the gate for Space names that arrive from
// invitations and backups: such a name must be one plain path component.
class CPathValidator : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CPathValidator)

public:
    // A failure that comparePaths may record.
    struct Error
    {
        int code = 0;
        QString message;
    };

    enum ECompareToOtherEnum {
        eCompareName = 1,
        // The other path lies at or below the validated one.
        eCompareContains = 2,
        // The validated path lies at or below the other one.
        eCompareInside = 4,
        eCompareSame = 8,
    };
    Q_DECLARE_FLAGS(ECompareToOther, ECompareToOtherEnum)

    enum EExpectedPathState {
        eNotExistingOrEmpty = 0,
        eExistingDirectory = 1,
        eAnyState = 2,
    };

    // Parent and name taken from the path.
    CPathValidator(const CPath &path, bool virtualSpace);
    // The path is parent + name, or empty for an empty name.
    CPathValidator(const CPath &parent, const QString &name, bool virtualSpace);
    ~CPathValidator() override;

    // ---- Use cases -------------------------------------------------------------
    bool checkCreateNewSpace();
    bool checkAcceptInvitation();
    bool checkConvertToSpace();
    bool checkRelinkSpace(quint32 spaceID);
    bool checkRestoreSpace(quint32 spaceID);
    bool checkDataDir();
    bool checkSpacesPath(QList<CSetting::ID> excluded, bool mustExist);
    bool checkValidSpaceFolder(EExpectedPathState state, QFlags<ECompareToOtherEnum> flags, quint32 ownSpaceID);

    // ---- Building blocks ---------------------------------------------------------
    bool checkName();
    // At most 180 UTF-16 units and 255 UTF-8 bytes.
    bool checkNameLength();
    // Room left below the path for the agent's own longest names.
    bool checkPathLength();
    bool checkLength();
    bool checkPathAndNameForSpaces(quint32 ownSpaceID, QFlags<ECompareToOtherEnum> flags);
    bool checkSomeKMInternalPathes(QFlags<ECompareToOtherEnum> flags, const QList<CSetting::ID> &excluded);
    bool checkPathExistsAndIsDir();
    bool checkExists();
    bool checkPathDoesNotExistOrIsEmpty();
    bool checkWriteable(const CPath &folder);
    bool checkCaseSensitivePath(const CPath &folder);
    bool checkValidFileSystem();
    bool comparePaths(const CPath &other, QFlags<ECompareToOtherEnum> flags, const Error &same,
        const Error &inside, const Error &contains);

    // The write tests then pass without touching the disk.
    void setDontWrite();
    int getErrorCode() const { return m_ErrorCode; }
    // "'<path>':\n<message>", or the bare message for an empty path.
    QString getErrorMsg() const;
    CPath getPath() const { return m_Path; }
    QString getName() const { return m_Name; }

    static bool isPathValidOnCurrentPlatform(const CPath &path);
    // 3: inside the Space `spaceID`; 2: inside another Space (its ID to
    // *foundSpaceID when given); 1: an existing path of no Space; 0: missing.
    static quint32 getTargetPathStatus(const CPath &path, quint32 spaceID, quint32 *foundSpaceID);

private:
    bool fail(int code, const QString &message);
    bool fail(const Error &error);
    // `flags` without eCompareInside where a virtual Space may lie below
    // the agent's folder.
    QFlags<ECompareToOtherEnum> internalPathFlags(
        QFlags<ECompareToOtherEnum> flags, const CPath &folder, const QList<CSetting::ID> &excluded) const;

    CPath m_ParentPath;
    QString m_Name;
    CPath m_Path;
    int m_ErrorCode = 0;
    QString m_ErrorMessage;
    bool m_DontWrite = false;
    bool m_VirtualSpace = false;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CPathValidator::ECompareToOther)
