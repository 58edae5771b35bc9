/*
 * Turns operating-system error codes into readable text, taken either from the stored code or from
 * errno as it stands at the call.
 */
#include "fs/FSErrorInfo.h"

#include <cerrno>

#include <QtGlobal>

CFSErrorInfo::CFSErrorInfo() = default;

CFSErrorInfo::~CFSErrorInfo() = default;

QString CFSErrorInfo::getLastErrorString() const
{
    return qt_error_string(m_LastErrorCode);
}

int CFSErrorInfo::getUpdatedErrorCode() const
{
    // Call this right after the failure, since a later library call may overwrite errno.
    m_LastErrorCode = errno;
    return m_LastErrorCode;
}

QString CFSErrorInfo::getUpdatedErrorString() const
{
    return qt_error_string(getUpdatedErrorCode());
}

QString CFSErrorInfo::getErrorString(bool updated) const
{
    return updated ? getUpdatedErrorString() : getLastErrorString();
}

QString CFSErrorInfo::getCurrentErrorString()
{
    return qt_error_string(errno);
}
