#pragma once

// The software version a storage or registration server reports, kept as
// (major, minor, patch) so that versions compare element by element, major
// first. Text form "3.2.17"; a text may carry more parts, only the first
// three count. Stateless; any thread.

#include <QChar>
#include <QString>

#include <tuple>

// "%1.%2.%3", each number padded to fieldWidth with fillChar.
QString serverVersionNumberToString(
    const std::tuple<int, int, int> &version, int fieldWidth, const QChar &fillChar);
// False, and all three 0, for an empty text or a part that is not a decimal number.
bool splitVersionNumber(const QString &text, int &major, int &minor, int &patch);
// (0, 0, 0) when the text cannot be read; ok (when given) receives the success.
std::tuple<int, int, int> serverVersionNumberFromString(const QString &str, bool *ok = nullptr);
