#pragma once

#include <QFlags>
#include <QSharedPointer>

#include "core/KernelActionValidator.h"
#include "db/RightMap.h"
#include "misc/Optional.h"

class CSpace;

// Answers what the local user may do with one Space now: its phase, the host
// server's status, the Space's errors, the local user's effective rights, the
// inbox role and the task runnability. Built by the JSON API, the context
// menus and the event generator on the thread that uses it (usually the main
// thread) and dropped after the answer.
//
// Nothing is cached: every predicate reads the current state of the Space
// (whose getters take the Space's read lock by themselves), the settings and
// the network state, so two predicates asked one after the other may see
// different states. Without a Space every Space predicate is false, except
// iAmInboxUser() and isCreateSpaceEnabled(), which need none.
class CSpaceActionValidator : public CKernelActionValidator
{
public:
    // Takes the Space from the space manager without a Space lock; 0 or an
    // unknown ID leaves no Space.
    explicit CSpaceActionValidator(unsigned int spaceID);
    explicit CSpaceActionValidator(const QSharedPointer<CSpace> &space);

    bool hasSpace() const { return !m_Space.isNull(); }

    // ---- Phase
    bool spacePhaseArchived() const;
    bool spacePhaseServerGone() const;
    bool spacePhaseActive() const;
    bool spacePhaseActiveOrUnpurging() const;
    bool spacePhasePitRecovered() const;

    // ---- Host-server status (both status words ORed)
    bool hostServerStatusOK() const;
    bool hostServerStatusOkOrFull() const;
    bool hostServerStatusDeleted() const;

    // ---- Space errors
    bool spaceErrorNoError() const;
    bool spaceErrorOnline() const;
    bool spaceNoErrorOrOffline() const;
    bool spaceErrorRootMissing() const;

    // ---- Rights of the local user (effective rights)
    bool rightFileChange() const;
    bool rightMemberInvite() const;
    bool rightMemberVisible(unsigned int userID) const;
    bool rightMemberVisibleByDevice(unsigned int deviceID) const;
    // Never the local user, nor a member with the Master-User rights.
    bool rightMemberRemove(unsigned int userID) const;
    // New rights, when given, must lie within the local user's own.
    bool rightMemberChangeRights(
        unsigned int userID, COptional<QFlags<CRightMap::ERightFlag>> newRights) const;
    // The rights an invitation may grant: contained in the local user's own
    // (the owner counting as administrator), and never Master-User.
    bool rightMemberInviteWithRights(QFlags<CRightMap::ERightFlag> rights) const;
    bool rightFileDeleteFinally() const;
    bool rightSpaceDeleteFinally() const;
    bool rightFilePublishVersion() const;

    // ---- Without a Space
    bool iAmInboxUser() const;
    bool isCreateSpaceEnabled() const;

    // ---- Tasks and transfers
    bool isScannerRunnable() const;
    bool isArchiverRunnable() const;
    bool isDownloaderRunnable() const;
    bool transferEnabled() const;
    bool thisSpaceInviteMembersAllowed() const;
    bool commitLocalChangesAllowed() const;
    bool isDataRetentionEnabled() const;
    bool hostServerIsWebDAV() const;

private:
    // The local user's effective rights hold every bit of `rights`.
    bool hasRight(CRightMap::ERightFlag right) const;
    unsigned int hostServerStatus() const;

    QSharedPointer<CSpace> m_Space;
};
