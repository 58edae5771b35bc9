#pragma once

#include <QString>

// Path of a child program built from tests/helpers/<name>.cpp.
QString testHelperPath(const QString &name);
// Path of a file below tests/ in the source tree ("db/fixtures/schema.sql").
QString testSourcePath(const QString &relative);
