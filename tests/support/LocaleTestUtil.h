#pragma once

#include <QByteArray>

// Qt fixes the system locale from LC_ALL/LANG before main() runs (the first
// QLocale made by any static object reads them). A test whose results depend
// on the system locale calls this first thing in main(): when LC_ALL and LANG
// are not `locale` yet, it sets both and executes the program again, so the
// whole run sees that locale. Returns only when they already were.
void ensureTestLocale(char **argv, const QByteArray &locale);
