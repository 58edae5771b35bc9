#pragma once

#include <QMetaType>
#include <QObject>

// Kind of a Space meta entry, stored as a number in the Type column of
// tbl_spacemeta: Local entries stay on this device, Global ones are shared
// with the other members of the Space.
class CDBSpaceMetaType
{
    Q_GADGET

public:
    enum Type {
        Undefined = -1,
        Local = 0,
        Global = 1,
    };
    Q_ENUM(Type)
};
