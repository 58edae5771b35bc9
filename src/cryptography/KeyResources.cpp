#include "KeyResources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE must be used outside any namespace.
static bool registerKeyResources()
{
    Q_INIT_RESOURCE(kavrimond_keys);
    return true;
}

void kmInitKeyResources()
{
    static const bool registered = registerKeyResources();
    Q_UNUSED(registered);
}
