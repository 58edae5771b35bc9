#pragma once

// The natural order of names: numbers inside the texts compare by value
// (file9 before file10), other characters by the locale's collation. A strict
// weak ordering for any input, so sorting may rely on it. Any thread.

#include <QString>

int kmNaturalCompare(const QString &s1, const QString &s2, Qt::CaseSensitivity cs);
