#include "misc/NaturalCompare.h"

namespace {

// One step of the natural order: a run of digits (any script's decimal
// digits, read by their value) or one character, a surrogate pair kept whole.
struct NaturalToken
{
    int start = 0;
    int end = 0;
    bool number = false;
};

// The next token at or after `pos`, white space skipped; false at the end.
bool naturalNextToken(const QString &text, int &pos, NaturalToken &token)
{
    const int size = text.size();
    while (pos < size && text.at(pos).isSpace())
        ++pos;
    if (pos >= size)
        return false;
    token.start = pos;
    token.number = text.at(pos).isDigit();
    if (token.number) {
        while (pos < size && text.at(pos).isDigit())
            ++pos;
    } else {
        ++pos;
        if (text.at(pos - 1).isHighSurrogate() && pos < size && text.at(pos).isLowSurrogate())
            ++pos;
    }
    token.end = pos;
    return true;
}

// By value: leading zeros skipped, the longer number is the larger one, else
// the first differing digit decides.
int naturalCompareNumbers(const QString &s1, const NaturalToken &t1, const QString &s2,
                          const NaturalToken &t2)
{
    int a = t1.start;
    int b = t2.start;
    while (a < t1.end && s1.at(a).digitValue() == 0)
        ++a;
    while (b < t2.end && s2.at(b).digitValue() == 0)
        ++b;
    if (t1.end - a != t2.end - b)
        return t1.end - a < t2.end - b ? -1 : 1;
    for (; a < t1.end; ++a, ++b) {
        const int d1 = s1.at(a).digitValue();
        const int d2 = s2.at(b).digitValue();
        if (d1 != d2)
            return d1 < d2 ? -1 : 1;
    }
    return 0;
}

int naturalCollate(const QString &a, const QString &b)
{
    // Equal texts always collate equal; skip the costly collation.
    if (a == b)
        return 0;
    const int order = QString::localeAwareCompare(a, b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

} // namespace

// Both texts become sequences of tokens (see NaturalToken), white space
// between them skipped, compared token by token; a text that runs out first
// is the smaller. Numbers compare by value, characters by the locale's
// collation, and a number against a character as a "0" would, before a
// character that collates like "0". Every number takes that one place, so the
// order stays a strict weak ordering for any input (sorting relies on it).
// Texts equal under these rules fall back to the plain comparison, so
// "file010" and "file10" still get a stable order.
int kmNaturalCompare(const QString &s1, const QString &s2, Qt::CaseSensitivity cs)
{
    static const QString zero = QStringLiteral("0");
    int p1 = 0;
    int p2 = 0;
    NaturalToken t1;
    NaturalToken t2;
    for (;;) {
        const bool has1 = naturalNextToken(s1, p1, t1);
        const bool has2 = naturalNextToken(s2, p2, t2);
        if (!has1 || !has2) {
            if (has1 != has2)
                return has1 ? 1 : -1;
            break;
        }
        int order = 0;
        if (t1.number && t2.number) {
            order = naturalCompareNumbers(s1, t1, s2, t2);
        } else {
            QString c1 = t1.number ? zero : s1.mid(t1.start, t1.end - t1.start);
            QString c2 = t2.number ? zero : s2.mid(t2.start, t2.end - t2.start);
            if (cs == Qt::CaseInsensitive) {
                c1 = c1.toLower();
                c2 = c2.toLower();
            }
            order = naturalCollate(c1, c2);
            if (order == 0 && t1.number != t2.number)
                order = t1.number ? -1 : 1;
        }
        if (order != 0)
            return order;
    }
    return QString::compare(s1, s2, cs);
}
