#pragma once

#include <QMetaType>
#include <QObject>

// Kind of a Space meta entry, stored as a number in the Type column of
// tbl_spacemeta: Local entries stay on this device, Global ones are shared
// with the other members of the Space. AppliedMessage entries note the
// server-log messages this device applied (the message crypter's record
// against a message appended twice); they stay on this device.
class CDBSpaceMetaType
{
    Q_GADGET

public:
    enum Type {
        Undefined = -1,
        Local = 0,
        Global = 1,
        AppliedMessage = 2,
    };
    Q_ENUM(Type)
};
