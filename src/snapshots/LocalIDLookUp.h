#pragma once

// CLocalIDLookUp: while a snapshot loads, the new local row ID of every
// record that others refer to, one map per kind, keyed by the writing
// device's row ID. Creator, trasher, deleter and publisher IDs are device
// IDs and go through m_DeviceIDs. Owned by CSnapshot; filled in stream order
// during one load and cleared at its start and end; one thread.
//
//   snapshot: file 12 (creator device 3), version 40 of file 12
//   load:     device 3 -> 7, file 12 -> 101, version 40 -> 230
//   so the version row gets FileID 101 and CreatorID 7.

#include <QHash>

class CLocalIDLookUp
{
public:
    using IDMap = QHash<unsigned int, unsigned int>;

    CLocalIDLookUp() = default;

    // The new ID of key: 0 for key 0; 0 with ok false for a key never
    // recorded (or recorded as 0). ok may be null.
    unsigned int getValue(IDMap *m, unsigned int key, bool *ok) const;
    // A key recorded twice is reported; the new value wins.
    void setValue(IDMap *m, unsigned int key, unsigned int value);
    // Capacity hints, in field order (at least 1 each).
    void init(unsigned int addresses, unsigned int users, unsigned int devices,
        unsigned int files, unsigned int versions, unsigned int logDetails, unsigned int logs,
        unsigned int inboxes, unsigned int comments);
    // Empties the maps; the Space ID becomes 0.
    void clear();
    // 0 is reported.
    unsigned int getSpaceID() const;
    void setSpaceID(unsigned int spaceID) { m_SpaceID = spaceID; }

    IDMap m_AddressIDs;
    IDMap m_UserIDs;
    IDMap m_DeviceIDs;
    IDMap m_FileIDs;
    IDMap m_VersionIDs;
    IDMap m_LogDetailIDs;
    IDMap m_LogIDs;
    IDMap m_InboxIDs;
    IDMap m_CommentIDs;
    unsigned int m_SpaceID = 0;
};
