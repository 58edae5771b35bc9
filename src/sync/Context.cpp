/*
 * Answers a request for the stack with an empty list.
 */
#include "sync/Context.h"

QStringList CContext::getStack()
{
    return QStringList();
}
