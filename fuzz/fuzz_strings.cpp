// The natural string order that sorts names and table columns: for any three
// texts it is antisymmetric and transitive, so sorting with it is defined.
// Three texts per input, separated by line breaks.

#include <cstddef>
#include <cstdint>

#include <QStringList>
#include <QVariant>

#include "FuzzSupport.h"
#include "fs/StringHelper.h"
#include "misc/VariantHelper.h"

namespace {

// Reduces a comparison to -1, 0 or 1, since only its sign has meaning: 7 and -3 become 1 and -1,
// which the checks can then compare and negate.
int fuzzStringsSign(int value)
{
    return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

// Compares all nine ordered pairs first, then tests the stored signs over all 27 triples. The list
// must hold at least three texts.
void fuzzStringsOrder(const QStringList &t, Qt::CaseSensitivity cs)
{
    int order[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            order[i][j] = fuzzStringsSign(CStringHelper::naturalCompare(t.at(i), t.at(j), cs));
    const QString detail = t.join(QStringLiteral(" | "));
    for (int i = 0; i < 3; ++i) {
        kmFuzzCheck(order[i][i] == 0, "a text equals itself", detail);
        for (int j = 0; j < 3; ++j) {
            kmFuzzCheck(order[i][j] == -order[j][i], "the order is antisymmetric", detail);
            for (int k = 0; k < 3; ++k) {
                // Covers equality as well: signs -1 and -1 require -1, and 0 and 0 require 0.
                if (order[i][j] == order[j][k])
                    kmFuzzCheck(order[i][k] == order[i][j], "the order is transitive", detail);
                if (order[i][j] != 0 && order[j][k] == 0)
                    kmFuzzCheck(order[i][k] == order[i][j], "equal texts order alike", detail);
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    if (size > 4096)
        return 0;
    QStringList texts = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size))
                            .split(QLatin1Char('\n'));
    // Fills up with empty texts, so "a" alone is tested as "a", "", "". Lines after the third are
    // cut off below.
    while (texts.size() < 3)
        texts.append(QString());
    texts = texts.mid(0, 3);
    fuzzStringsOrder(texts, Qt::CaseSensitive);
    fuzzStringsOrder(texts, Qt::CaseInsensitive);
    const bool less = CVariantHelper::lessThan(QVariant(texts.at(0)), QVariant(texts.at(1)));
    const bool greater = CVariantHelper::lessThan(QVariant(texts.at(1)), QVariant(texts.at(0)));
    // Both may be false, as for equal texts; only both true contradicts an order.
    kmFuzzCheck(!(less && greater), "lessThan is asymmetric", texts.join(QStringLiteral(" | ")));
    return 0;
}
