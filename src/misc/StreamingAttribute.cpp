/*
 * Translates between QVariant values and wire types in both directions, keeping no state. For
 * writing, attributeTypeFromVariant picks the type and its width from the value, and
 * isDefaultOrEmptyValue tells whether the value carries anything. valueMetaTypeOf goes the other
 * way and looks only at the family, so all widths of one kind give the same meta type. The two are
 * not exact inverses: a number or byte array list arrives as a CValueList but maps back to its
 * element type.
 */
#include "misc/StreamingAttribute.h"

#include <QDateTime>
#include <QStringList>

#include "misc/MetaData.h"
#include "misc/ValueMap.h"

int CStreamingAttributeBase::valueMetaTypeOf(AttributeType type)
{
    switch (type) {
    case AT_Bool_False:
    case AT_Bool_True:
        return QMetaType::Bool;
    case AT_UInt_1:
    case AT_UInt_2:
    case AT_UInt_4:
    case AT_UInt4_List:
        return QMetaType::UInt;
    case AT_UInt_8:
        return QMetaType::ULongLong;
    case AT_Double:
        return QMetaType::Double;
    case AT_DateTime:
        return QMetaType::QDateTime;
    case AT_Utf8_1:
    case AT_Utf8_2:
    case AT_Utf8_4:
        return QMetaType::QString;
    case AT_Utf8_List:
        return QMetaType::QStringList;
    case AT_MetaData:
        return qMetaTypeId<CMetaData>();
    case AT_ByteArray_1:
    case AT_ByteArray_2:
    case AT_ByteArray_4:
    case AT_ByteArray_List:
        return QMetaType::QByteArray;
    default:
        return QMetaType::UnknownType;
    }
}

// Goes by the exact meta type and converts nothing first, so a signed int gives AT_Unknown even
// when it would fit a UInt.
CStreamingAttributeBase::AttributeType CStreamingAttributeBase::attributeTypeFromVariant(
    const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Bool:
        return value.toBool() ? AT_Bool_True : AT_Bool_False;
    case QMetaType::UInt: {
        const uint number = value.toUInt();
        // 255 still gives AT_UInt_1, 256 gives AT_UInt_2 and 65536 gives AT_UInt_4.
        return number < 256 ? AT_UInt_1 : number < 65536 ? AT_UInt_2 : AT_UInt_4;
    }
    case QMetaType::ULongLong:
        return AT_UInt_8;
    case QMetaType::Double:
        return AT_Double;
    case QMetaType::QString: {
        // The length counts UTF-8 bytes, not characters: 200 letters of two bytes each make 400
        // and need AT_Utf8_2.
        const int length = value.toString().toUtf8().size();
        return length < 256 ? AT_Utf8_1 : length < 65536 ? AT_Utf8_2 : AT_Utf8_4;
    }
    case QMetaType::QByteArray: {
        const int length = value.toByteArray().size();
        return length < 256 ? AT_ByteArray_1 : length <= 65535 ? AT_ByteArray_2 : AT_ByteArray_4;
    }
    case QMetaType::QStringList:
        return AT_Utf8_List;
    case QMetaType::QDateTime:
        return AT_DateTime;
    default:
        break;
    }
    // Custom types get their ids at run time, so they cannot be case labels in the switch above.
    if (value.userType() == qMetaTypeId<CValueList>()) {
        const CValueList list = value.value<CValueList>();
        // Without an element there is nothing to tell a number list from a byte array list.
        if (list.isEmpty())
            return AT_Unknown;
        // The first element speaks for the whole list; the others are not looked at.
        switch (list.first().userType()) {
        case QMetaType::UInt:
            return AT_UInt4_List;
        case QMetaType::QByteArray:
            return AT_ByteArray_List;
        default:
            return AT_Unknown;
        }
    }
    if (value.userType() == qMetaTypeId<CMetaData>())
        return AT_MetaData;
    return AT_Unknown;
}

bool CStreamingAttributeBase::isDefaultOrEmptyValue(AttributeType type, const QVariant &value)
{
    if (value.isNull())
        return true;
    switch (type) {
    case AT_UInt_1:
    case AT_UInt_2:
    case AT_UInt_4:
        return value.toUInt() == 0;
    case AT_UInt_8:
        return value.toULongLong() == 0;
    case AT_Double:
        return value.toDouble() == 0.0;
    case AT_DateTime:
        return value.toDateTime().isNull();
    case AT_ByteArray_1:
    case AT_ByteArray_2:
    case AT_ByteArray_4:
        return value.toByteArray().isEmpty();
    case AT_Utf8_1:
    case AT_Utf8_2:
    case AT_Utf8_4:
        return value.toString().toUtf8().isEmpty();
    case AT_UInt4_List:
    case AT_ByteArray_List:
        return value.value<CValueList>().isEmpty();
    case AT_Utf8_List:
        return value.toStringList().isEmpty();
    case AT_MetaData:
        // Only the name counts here, whatever else the metadata holds.
        return value.value<CMetaData>().name().isEmpty();
    default:
        // The Bool types end here: a false that is set counts as a real value, not as a default.
        return false;
    }
}

QString CStreamingAttributeBase::attributeTypeToString(int type)
{
    return enumToString<CStreamingAttributeBase>(type, "AttributeType", false, true);
}
