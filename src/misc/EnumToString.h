#pragma once

// enumToString: the text of an enumeration value for log lines, debug output
// and identifiers, by the key names the meta-object system registers.
//
//   enumToString<CFSVolumeInfo>(CFSVolumeInfo::EXT, "FsType", false, true)
//       "EXT"
//   enumToString<CFSVolumeInfo>(CFSVolumeInfo::EXT, "FsType", false, false)
//       "CFSVolumeInfo::FsType (EXT)"
//
// `Class` is the class whose static meta-object registers the enumerator
// (Q_ENUM / Q_FLAG in it or one of its bases; a flag type is registered
// under its own name, e.g. "PhaseOptions"). A value without a key, or an
// enumerator the meta-objects do not register, shows as the signed decimal
// number, so the function never fails. `flagsForm` joins the keys of all set
// flags with "|"; `keyOnly` leaves out the "Class::Name (...)" frame.
// Reads constant meta-object data only: any thread.

#include <QString>

struct QMetaObject;

// The work behind the template, kept out of line so that each instantiation
// is one call.
QString kmEnumToString(
    const QMetaObject &metaObject, int value, const char *name, bool flagsForm, bool keyOnly);

template<class Class, class Enum>
QString enumToString(Enum value, const char *name, bool flagsForm, bool keyOnly)
{
    return kmEnumToString(
        Class::staticMetaObject, static_cast<int>(value), name, flagsForm, keyOnly);
}
