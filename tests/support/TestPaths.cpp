/*
 * Joins a name onto a directory fixed at compile time by macro.
 */
#include "TestPaths.h"

QString testHelperPath(const QString &name)
{
    return QStringLiteral(KM_TEST_HELPERS_DIR "/") + name;
}

QString testSourcePath(const QString &relative)
{
    return QStringLiteral(KM_TEST_SOURCE_DIR "/") + relative;
}
