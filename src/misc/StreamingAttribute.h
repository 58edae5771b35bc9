#pragma once

// The wire types and attribute flags of the attribute codec shared by events
// and snapshot records, and the static rules that tie a key enumeration to
// its wire types. A record kind supplies a key base class (its enumeration
// and typeOfKey()); CStreamingAttribute<KeyBase, Key> adds the checks the
// codec and the value store use. Stateless; any thread.
//
// Families: Bool (1, 2), UInt (3-5), UInt_8 (6), Double (7), DateTime (8),
// ByteArray (9-11), Utf8 (12-14) and the singles 15-18. A key's table entry
// fixes only the family; the writer picks the width from the value.

#include <QObject>
#include <QVariant>

#include "kernel/Global.h"
#include "misc/EnumToString.h"

class CStreamingAttributeBase
{
    Q_GADGET

public:
    enum AttributeType {
        AT_Unknown = 0,
        AT_Bool_False = 1,
        AT_Bool_True = 2,
        AT_UInt_1 = 3,
        AT_UInt_2 = 4,
        AT_UInt_4 = 5,
        AT_UInt_8 = 6,
        AT_Double = 7,
        AT_DateTime = 8,
        AT_ByteArray_1 = 9,
        AT_ByteArray_2 = 10,
        AT_ByteArray_4 = 11,
        AT_Utf8_1 = 12,
        AT_Utf8_2 = 13,
        AT_Utf8_4 = 14,
        AT_UInt4_List = 15,
        AT_Utf8_List = 16,
        AT_ByteArray_List = 17,
        AT_MetaData = 18,
        AT_End = 19,

        AT_Begin = 0,
        AT_Bool = 1,
        AT_UInt = 5,
        AT_ByteArray = 11,
        AT_Utf8 = 14,
    };
    Q_ENUM(AttributeType)

    enum AttributeFlag {
        AF_None = 0,
        AF_MayIgnore = 1,
    };
    Q_ENUM(AttributeFlag)
    Q_DECLARE_FLAGS(AttributeFlags, AttributeFlag)
    Q_FLAG(AttributeFlags)

    // True for 1 to 18, the types a value can have on the wire.
    static bool isValidAttributeType(int type) { return type > AT_Unknown && type < AT_End; }

    // The meta type a value of the type's family has in a store (the element
    // type for the two number and byte lists); QMetaType::UnknownType outside
    // 1 to 18.
    static int valueMetaTypeOf(AttributeType type);

    // The wire type that fits a value; AT_Unknown when none does.
    static AttributeType attributeTypeFromVariant(const QVariant &value);

    // True when a record writer leaves the value out (null, zero, empty).
    static bool isDefaultOrEmptyValue(AttributeType type, const QVariant &value);

    // The enumerator name, or the number when the value has none.
    static QString attributeTypeToString(int type);
};

template<class KeyBase, typename Key>
class CStreamingAttribute : public KeyBase
{
public:
    // Whether a value of the meta type may be stored under the key. A list
    // key is asked with its element type. A key without a type refuses
    // silently (the key table has logged it); a mismatch is reported.
    static bool acceptValueTypeForKey(Key key, int metaType)
    {
        const CStreamingAttributeBase::AttributeType type = KeyBase::typeOfKey(key);
        if (type == CStreamingAttributeBase::AT_Unknown)
            return false;
        if (CStreamingAttributeBase::valueMetaTypeOf(type) == metaType)
            return true;
        kmPrintAssert("accept", __FILE__, __LINE__, nullptr);
        return false;
    }

    static CStreamingAttributeBase::AttributeType attributeTypeFromVariant(const QVariant &value)
    {
        return CStreamingAttributeBase::attributeTypeFromVariant(value);
    }

    static bool isDefaultOrEmptyValue(
        CStreamingAttributeBase::AttributeType type, const QVariant &value)
    {
        return CStreamingAttributeBase::isDefaultOrEmptyValue(type, value);
    }

    static QString attributeKeyToString(Key key)
    {
        return enumToString<KeyBase>(key, KeyBase::keyEnumerationName(), false, true);
    }
};
