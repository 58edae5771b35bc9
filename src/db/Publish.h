#pragma once

#include <QFlags>
#include <QMetaType>
#include <QObject>

// Options of a published version, stored in the PublishFlags column of
// tbl_publishedversion.
class CPublish
{
    Q_GADGET

public:
    enum PFlagsEnum {
        P_None = 0,
        P_PasswordProtected = 1,
        P_Encrypted = 2,
    };
    Q_ENUM(PFlagsEnum)
    Q_DECLARE_FLAGS(PFlags, PFlagsEnum)
};
Q_DECLARE_OPERATORS_FOR_FLAGS(CPublish::PFlags)
Q_DECLARE_METATYPE(CPublish::PFlags)
