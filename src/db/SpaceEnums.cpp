/*
 * Packs a phase and its options into one word and back, 16 bits each, and sorts phases by whether
 * the deletion on the server is done or under way.
 */
#include "db/SpaceEnums.h"

void CSpaceEnums::encodePhase(Phase phase, QFlags<PhaseOption> options, unsigned int &out)
{
    out = (unsigned(phase) & 0xFFFFu) | ((unsigned(int(options)) & 0xFFFFu) << 16);
}

void CSpaceEnums::decodePhase(unsigned int in, Phase &phase, QFlags<PhaseOption> &options)
{
    // A number without an enumerator passes through unchanged, and isServerDeletionDonePhase()
    // then answers false for it.
    phase = Phase(in & 0xFFFFu);
    options = QFlags<PhaseOption>(int((in >> 16) & 0xFFFFu));
}

bool CSpaceEnums::isServerDeletionDonePhase(Phase phase)
{
    switch (phase) {
    case P_SERVER_DELETED:
    case P_SERVER_DELETED_DELINFS:
    case P_SERVER_GONE:
    case P_DELETED:
    case P_WIPEING_OUT:
    case P_WIPED_OUT:
        return true;
    default:
        return false;
    }
}

bool CSpaceEnums::isServerDeletionDoneOrUnderWayPhase(Phase phase)
{
    return isServerDeletionDonePhase(phase) || phase == P_DELETE_SERVER || phase == P_DELETE_SERVER_DELINFS;
}
