#pragma once

// Windows file times (100-nanosecond ticks since 1601-01-01 UTC) as Qt
// date-times. Compound documents carry their time stamps in this form; it
// sits beside the file record of local change detection.
// Stateless; callable from any thread.

#include <QDateTime>
#include <QtGlobal>

// The local-time date-time of `ticks`; a time before 1970-01-01 (0 among
// them, which many writers leave in unused fields) gives a null QDateTime.
QDateTime fromWindowsFileTime(quint64 ticks);
