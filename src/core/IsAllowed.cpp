/*
 * Combines predicates on a Space, a file and the settings into one verdict per user action. The
 * rules are built from much the same conditions (phase, transfer, Space error, host status, right)
 * and differ in which they ask and how strictly. editFile rests on createFolder and importToInbox
 * on setInbox, so changing the inner rule changes the outer one too. Nothing is stored between
 * calls.
 */
#include "core/IsAllowed.h"

#include <QCoreApplication>

#include "core/FileActionValidator.h"
#include "core/SpaceActionValidator.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"

bool CIsAllowed::fileDeleteFinally(const CSpaceActionValidator &space, const CFileActionValidator &file)
{
    // Stricter than fileDeleteOrRecoverFromTrash: it asks spaceErrorOnline and a right of its own,
    // and the file must already be in the trash.
    return space.spacePhaseActiveOrUnpurging() && space.transferEnabled()
        && space.hostServerStatusOkOrFull() && space.spaceErrorOnline()
        && space.rightFileDeleteFinally() && file.fileInTrash();
}

bool CIsAllowed::purgeUnpurge(const CSpaceActionValidator &space)
{
    // No right and no host status is asked, and of the Space errors just the missing root refuses.
    return space.spacePhaseActiveOrUnpurging() && space.transferEnabled()
        && !space.spaceErrorRootMissing();
}

bool CIsAllowed::fileRename(const CSpaceActionValidator &space)
{
    // Differs from createFolder in one condition: a full host is accepted here.
    return space.spacePhaseActive() && space.transferEnabled() && space.spaceNoErrorOrOffline()
        && space.hostServerStatusOkOrFull() && space.rightFileChange();
}

bool CIsAllowed::createFolder(const CSpaceActionValidator &space)
{
    return space.spacePhaseActive() && space.transferEnabled() && space.spaceNoErrorOrOffline()
        && space.hostServerStatusOK() && space.rightFileChange();
}

bool CIsAllowed::editFile(const CSpaceActionValidator &space)
{
    return createFolder(space);
}

bool CIsAllowed::fileDeleteOrRecoverFromTrash(const CSpaceActionValidator &space)
{
    return space.spacePhaseActiveOrUnpurging() && space.transferEnabled()
        && space.spaceNoErrorOrOffline() && space.hostServerStatusOkOrFull()
        && space.rightFileChange();
}

bool CIsAllowed::fileFileAddComment(const CSpaceActionValidator &space)
{
    // Unlike createFolder, this asks nothing about the Space's error state.
    return space.spacePhaseActive() && space.transferEnabled() && space.hostServerStatusOK()
        && space.rightFileChange();
}

bool CIsAllowed::setInbox(const CSpaceActionValidator &space, QString *reason)
{
    QString text;
    CSettings *settings = CKernel::sSettings();
    // Missing settings count as not configured, and one empty value of the two is enough to
    // refuse.
    const bool configured = settings
        && !settings->getSettingAsString(CSetting::INBOX_USER).isEmpty()
        && !settings->getSettingAsString(CSetting::INBOX_URL).isEmpty();
    if (!configured) {
        text = QCoreApplication::translate(
            "CIsAllowed", "Inbox user/url not configured, contact your system administrator");
    } else if (space.spacePhaseActive() && space.transferEnabled() && space.spaceErrorOnline()
        && space.hostServerStatusOK()) {
        // With the right present `text` stays empty, which is what allows the action.
        if (!space.rightFileChange())
            text = QCoreApplication::translate("CIsAllowed", "Insufficient rights");
    } else {
        text = QCoreApplication::translate("CIsAllowed", "Invalid Space status", "SPACEFOLDER");
    }
    if (reason)
        *reason = text;
    // The text is the verdict, so a branch that refuses must leave it non-empty. The first
    // obstacle wins: with no inbox URL and no right, the configuration message is reported.
    return text.isEmpty();
}

bool CIsAllowed::importToInbox(const CSpaceActionValidator &space)
{
    return setInbox(space, nullptr) && space.iAmInboxUser();
}

bool CIsAllowed::downloadBlob(const CSpaceActionValidator &space)
{
    // Phase, transfer state and rights are left to the caller; this rule excludes the inbox user
    // alone.
    return !space.iAmInboxUser();
}

bool CIsAllowed::publish(const CSpaceActionValidator &space)
{
    CSettings *settings = CKernel::sSettings();
    // Without settings publishing is refused, and the null test must come first because the next
    // operand dereferences the pointer.
    return settings && settings->getSettingAsBool(CSetting::ENABLE_PUBLISH)
        && space.spacePhaseActive() && space.transferEnabled() && space.spaceErrorOnline()
        && space.hostServerStatusOK() && space.rightFilePublishVersion()
        && !space.hostServerIsWebDAV() && !space.iAmInboxUser();
}
