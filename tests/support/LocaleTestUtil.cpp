#include "LocaleTestUtil.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <QtGlobal>

void ensureTestLocale(char **argv, const QByteArray &locale)
{
    if (qgetenv("LC_ALL") == locale && qgetenv("LANG") == locale)
        return;
    qputenv("LC_ALL", locale);
    qputenv("LANG", locale);
    ::execv("/proc/self/exe", argv);
    perror("execv");
    ::exit(1);
}
