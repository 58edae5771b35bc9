#pragma once

#include <QPair>
#include <QtGlobal>

// A range of days as two Julian day numbers, first and last, both inclusive;
// (0, 0) stands for no range. Carried by the activity signals of the hub.
using JulianDayRange = QPair<qint64, qint64>;
