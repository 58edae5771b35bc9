/*
 * Translates the row IDs written in a snapshot into local ones through hash maps. setValue()
 * enters a pair and getValue() resolves later references, so a row must be entered before the rows
 * that refer to it. The caller picks the map for both, and the wrong one would give an unrelated
 * ID.
 */
#include "snapshots/LocalIDLookUp.h"

#include <QtGlobal>

#include "kernel/Global.h"

unsigned int CLocalIDLookUp::getValue(IDMap *m, unsigned int key, bool *ok) const
{
    if (ok)
        *ok = false;
    if (!m) {
        kmPrintAssert("m", __FILE__, __LINE__, nullptr);
        return 0;
    }
    const auto it = m->constFind(key);
    if (it != m->constEnd()) {
        // A stored 0 counts as not found unless the key itself is 0, which stands for no
        // reference.
        if (ok)
            *ok = it.value() != 0 || key == 0;
        return it.value();
    }
    if (ok)
        *ok = key == 0;
    return 0;
}

void CLocalIDLookUp::setValue(IDMap *m, unsigned int key, unsigned int value)
{
    if (!m) {
        kmPrintAssert("m", __FILE__, __LINE__, nullptr);
        return;
    }
    // The report does not stop the insert, which replaces the older value.
    if (m->contains(key))
        kmPrintAssert("!m->contains(key)", __FILE__, __LINE__, nullptr);
    m->insert(key, value);
}

void CLocalIDLookUp::init(unsigned int addresses, unsigned int users, unsigned int devices,
    unsigned int files, unsigned int versions, unsigned int logDetails, unsigned int logs,
    unsigned int inboxes, unsigned int comments)
{
    // Clamps to 1..16777216 so the int conversion cannot turn negative and a huge count cannot
    // reserve unbounded memory: 0 gives 1, 4000000000 gives 16777216.
    const auto hint = [](unsigned int n) { return int(qMin(qMax(n, 1u), 1u << 24)); };
    m_AddressIDs.reserve(hint(addresses));
    m_UserIDs.reserve(hint(users));
    m_DeviceIDs.reserve(hint(devices));
    m_FileIDs.reserve(hint(files));
    m_VersionIDs.reserve(hint(versions));
    m_LogDetailIDs.reserve(hint(logDetails));
    m_LogIDs.reserve(hint(logs));
    m_InboxIDs.reserve(hint(inboxes));
    m_CommentIDs.reserve(hint(comments));
}

void CLocalIDLookUp::clear()
{
    m_AddressIDs.clear();
    m_UserIDs.clear();
    m_DeviceIDs.clear();
    m_FileIDs.clear();
    m_VersionIDs.clear();
    m_LogDetailIDs.clear();
    m_LogIDs.clear();
    m_InboxIDs.clear();
    m_CommentIDs.clear();
    m_SpaceID = 0;
}

unsigned int CLocalIDLookUp::getSpaceID() const
{
    if (m_SpaceID == 0)
        kmPrintAssert("m_SpaceID", __FILE__, __LINE__, nullptr);
    return m_SpaceID;
}
