#include "LocaleTestUtil.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <QtGlobal>

#include "TestMain.h"

void ensureTestLocale(char **argv, const QByteArray &locale)
{
    if (qgetenv("LC_ALL") == locale && qgetenv("LANG") == locale)
        return;
    qputenv("LC_ALL", locale);
    qputenv("LANG", locale);
    // In an area program the original command line names the test class too.
    char **programArgv = kmTestProgramArgv();
    ::execv("/proc/self/exe", programArgv ? programArgv : argv);
    perror("execv");
    ::exit(1);
}
