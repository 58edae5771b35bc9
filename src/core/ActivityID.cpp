/*
 * Builds, parses, prints and compares the identifiers of activities, and decides which log types
 * are grouped by member. The group part lies in shared data that copies hold in common until one
 * of them writes to it, while the log ID is stored beside it. toString() and splitActivityID()
 * must agree on the order of the parts, since the text of one is the input of the other. The last
 * two functions turn enum keys into API names.
 */
#include "core/ActivityID.h"

#include <QStringList>

#include "kernel/Global.h"

// These two instantiations belong to the extern template declarations in the header; without them,
// code that uses the functions would fail to link.
template QString enumToString<CDBLogType, CDBLogType::LogType>(
    CDBLogType::LogType value, const char *name, bool flagsForm, bool keyOnly);
template QString enumToString<CDBLogMetaType, CDBLogMetaType::LogMetaType>(
    CDBLogMetaType::LogMetaType value, const char *name, bool flagsForm, bool keyOnly);

namespace {

// Types 0 to 86 are known to the activity store.
constexpr unsigned int s_ActivityIDTypeCount = 87;

} // namespace

CActivityID::CActivityID()
    : d(new CActivityGroupIDData)
{
}

CActivityID::CActivityID(CDBLogType::LogType type, unsigned int spaceID, qint64 julianDay,
    unsigned int addressID, unsigned int userID, unsigned int logID)
    : d(new CActivityGroupIDData)
    , m_LogID(logID)
{
    d->type = type;
    d->spaceID = spaceID;
    d->julianDay = julianDay;
    d->addressID = addressID;
    d->userID = userID;
}

CActivityID::CActivityID(const QString &text)
    : d(new CActivityGroupIDData)
{
    // Parsed into locals first, because splitActivityID() leaves the values read before a failure
    // in its outputs. Copying them only after success keeps a failed identifier all zero.
    CDBLogType::LogType type = CDBLogType::LT_None;
    unsigned int spaceID = 0;
    long long julianDay = 0;
    unsigned int addressID = 0;
    unsigned int userID = 0;
    unsigned int logID = 0;
    if (!splitActivityID(text, type, spaceID, julianDay, addressID, userID, logID))
        return;
    d->type = type;
    d->spaceID = spaceID;
    d->julianDay = julianDay;
    d->addressID = addressID;
    d->userID = userID;
    m_LogID = logID;
}

CActivityID CActivityID::groupID() const
{
    CActivityID group(*this);
    group.m_LogID = 0;
    return group;
}

bool CActivityID::isValid() const
{
    // Type 0 passes the first test, so it is the day that makes a new, all-zero value invalid.
    return static_cast<unsigned int>(d->type) < s_ActivityIDTypeCount && d->julianDay != 0;
}

QString CActivityID::toString() const
{
    return QStringLiteral("%1_%2_%3_%4_%5_%6")
        .arg(static_cast<int>(d->type))
        .arg(d->spaceID)
        .arg(d->julianDay)
        .arg(d->addressID)
        .arg(d->userID)
        .arg(m_LogID);
}

bool CActivityID::splitActivityID(const QString &text, CDBLogType::LogType &type,
    unsigned int &spaceID, long long &julianDay, unsigned int &addressID, unsigned int &userID,
    unsigned int &logID)
{
    const QString &id = text;
    if (id.isEmpty()) {
        kmPrintAssert("!id.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Empty parts must be kept so that a doubled separator is noticed. "31_7__2459000_12_3" gives
    // six parts with an empty day, which fails to convert; if empty parts were dropped, it would
    // pass as five.
    const QStringList idList = id.split(QLatin1Char('_'), Qt::KeepEmptyParts);
    if (!((idList.length() == 5) || (idList.length() == 6))) {
        kmPrintAssert("(idList.length() == 5) || (idList.length() == 6)", __FILE__, __LINE__, nullptr);
        return false;
    }
    bool ok = false;
    const int typeValue = idList.at(0).toInt(&ok);
    // As an unsigned value, -1 becomes 4294967295, so one comparison rejects both ends.
    ok = ok && static_cast<unsigned int>(typeValue) < s_ActivityIDTypeCount;
    if (ok) {
        type = static_cast<CDBLogType::LogType>(typeValue);
        spaceID = idList.at(1).toUInt(&ok);
    }
    // Every conversion overwrites ok, so each step runs only while it is still true; otherwise a
    // later success would hide an earlier failure.
    if (ok)
        julianDay = idList.at(2).toLongLong(&ok);
    if (ok)
        addressID = idList.at(3).toUInt(&ok);
    if (ok)
        userID = idList.at(4).toUInt(&ok);
    if (ok)
        logID = idList.length() == 6 ? idList.at(5).toUInt(&ok) : 0;
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    return true;
}

// Compares type, Space, day, address ID, user ID and log ID in turn. The log ID comes last, so a
// group (log ID 0) sorts directly before its own entries.
bool CActivityID::operator<(const CActivityID &other) const
{
    const CActivityGroupIDData &a = *d;
    const CActivityGroupIDData &b = *other.d;
    if (a.type != b.type)
        return static_cast<int>(a.type) < static_cast<int>(b.type);
    if (a.spaceID != b.spaceID)
        return a.spaceID < b.spaceID;
    if (a.julianDay != b.julianDay)
        return a.julianDay < b.julianDay;
    if (a.addressID != b.addressID)
        return a.addressID < b.addressID;
    if (a.userID != b.userID)
        return a.userID < b.userID;
    return m_LogID < other.m_LogID;
}

bool CActivityID::operator==(const CActivityID &other) const
{
    if (m_LogID != other.m_LogID)
        return false;
    // Copies that still share their data are equal without a look at the fields. constData() reads
    // the pointer without detaching.
    if (d.constData() == other.d.constData())
        return true;
    return d->type == other.d->type && d->spaceID == other.d->spaceID
        && d->julianDay == other.d->julianDay && d->addressID == other.d->addressID
        && d->userID == other.d->userID;
}

bool groupActivityByUser(CDBLogType::LogType type)
{
    const unsigned int value = static_cast<unsigned int>(type);
    if (value >= 1 && value <= 5)
        return false;
    if (value >= 6 && value < s_ActivityIDTypeCount)
        return true;
    kmPrintAssert("false", __FILE__, __LINE__, nullptr);
    return false;
}

QString logTypeToString(CDBLogType::LogType type)
{
    const QString logTypeString
        = enumToString<CDBLogType, CDBLogType::LogType>(type, "LogType", false, true);
    if (!logTypeString.startsWith(QStringLiteral("LT_"))) {
        kmPrintAssert("logTypeString.startsWith(QStringLiteral(\"LT_\"))", __FILE__, __LINE__, nullptr);
        return QStringLiteral("none");
    }
    // "LT_" takes up indexes 0 to 2, so the letter at index 3 is lowered and the rest is kept as
    // it is.
    return logTypeString.mid(3, 1).toLower() + logTypeString.mid(4);
}

QString logMetaTypeToString(CDBLogMetaType::LogMetaType type)
{
    const QString logMetaTypeString = enumToString<CDBLogMetaType, CDBLogMetaType::LogMetaType>(
        type, "LogMetaType", false, true);
    if (!logMetaTypeString.startsWith(QStringLiteral("LMT_"))) {
        kmPrintAssert(
            "logMetaTypeString.startsWith(QStringLiteral(\"LMT_\"))", __FILE__, __LINE__, nullptr);
        return QStringLiteral("none");
    }
    // The rest starts at index 5, after "LMT_" and the first letter. "LMT_UserID" gives "serID",
    // then "serId", and with the lowered letter "userId".
    QString rest = logMetaTypeString.mid(5);
    rest.replace(QStringLiteral("ID"), QStringLiteral("Id"));
    return logMetaTypeString.mid(4, 1).toLower() + rest;
}
