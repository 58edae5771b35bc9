/*
 * Converts version values between their fields, their text forms and a single integer, and
 * supplies the version built into the agent. The formats that print the patch as a number, the
 * ordering and toInt() all take it from extractPatchNo(), so a letter suffix is dropped the same
 * way in each. readKernelString() is the way back from text: it overwrites the agent's own version
 * with what the text supplies and gives up at the first part it cannot read.
 */
#include "IniFile/VersionNumber.h"

#include <QLatin1Char>
#include <QRegularExpression>
#include <QStringList>

#include "kernel/Global.h"

namespace {
// The running agent's version.
constexpr uint kAgentMajor = 4;
constexpr uint kAgentMinor = 6;
const char *const kAgentPatch = "8";
constexpr uint kAgentBuild = 2441;

// Registered by name so that versions travel in queued signals.
const int s_VersionNumberMetaTypeId = qRegisterMetaType<CVersionNumber>("CVersionNumber");

// Digits, then only non-digits: "8", "8a", "12b".
const QRegularExpression &patchPattern()
{
    // Compiled on the first call and shared afterwards. "8a2" does not match, because no digit may
    // follow the first letter.
    static const QRegularExpression pattern(QStringLiteral("^(\\d+)[\\D]*$"));
    return pattern;
}

bool readNumber(const QString &text, uint *value)
{
    bool ok = false;
    *value = text.toUInt(&ok, 10);
    // On failure toUInt() yields 0, so *value is already overwritten; callers must drop it when
    // this returns false. "4294967296" is one too large for 32 bits and fails.
    return ok;
}

// The padding the extended form may carry in front of the patch text: any
// mix of "0", "," and "*".
QString withoutPatchPadding(const QString &text)
{
    int i = 0;
    while (i < text.size()
        && (text.at(i) == QLatin1Char('0') || text.at(i) == QLatin1Char(',')
            || text.at(i) == QLatin1Char('*')))
        ++i;
    // "008a" leaves "8a", while "0" or "00" leaves nothing, which readKernelString() turns back
    // into "0".
    return text.mid(i);
}

// A patch text of the patch form whose number fits 32 bits.
bool isReadablePatch(const QString &patch)
{
    // extractPatchNo() cannot serve here: it gives 0 for an unreadable text as well as for a real
    // patch 0.
    const QRegularExpressionMatch match = patchPattern().match(patch);
    uint number = 0;
    return match.hasMatch() && readNumber(match.captured(1), &number);
}
} // namespace

// Built during static initialization, in no fixed order against the statics of other source files,
// so their initializers must not read it.
const CVersionNumber CVersionNumber::s_Empty(0, 0, QStringLiteral("0"), 0);

CVersionNumber::CVersionNumber()
    : m_Major(kAgentMajor)
    , m_Minor(kAgentMinor)
    , m_Patch(QLatin1String(kAgentPatch))
    , m_Build(kAgentBuild)
{
}

CVersionNumber::CVersionNumber(uint major, uint minor, uint patchNo)
    : m_Major(major)
    , m_Minor(minor)
    , m_Patch(QString::number(patchNo))
    , m_Build(0)
{
}

CVersionNumber::CVersionNumber(uint major, uint minor, const QString &patch, uint build)
    : m_Major(major)
    , m_Minor(minor)
    , m_Patch(patch)
    , m_Build(build)
{
}

QString CVersionNumber::toGuiString(bool includeBuildNumber) const
{
    // Multi-argument arg(): a patch text is put in verbatim, even with a "%".
    if (includeBuildNumber)
        return QStringLiteral("%1.%2.%3 (Build: %4)")
            .arg(QString::number(m_Major), QString::number(m_Minor), m_Patch,
                QString::number(m_Build));
    return QStringLiteral("%1.%2.%3")
        .arg(QString::number(m_Major), QString::number(m_Minor), m_Patch);
}

QString CVersionNumber::toKernelString() const
{
    // The width is a minimum: build 7 becomes "007", build 2441 keeps its four digits.
    return QStringLiteral("%1.%2.%3")
        .arg(m_Major)
        .arg(m_Minor)
        .arg(m_Build, 3, 10, QLatin1Char('0'));
}

QString CVersionNumber::toExtendedKernelString() const
{
    // Patch "8a" is written as 8, so reading this text back does not restore the suffix.
    return QStringLiteral("%1.%2.%3.%4")
        .arg(m_Major)
        .arg(m_Minor)
        .arg(extractPatchNo(m_Patch))
        .arg(m_Build);
}

QString CVersionNumber::toRegServerString() const
{
    const QLatin1Char zero('0');
    return QStringLiteral("%1.%2.%3.%4")
        .arg(m_Major, 2, 10, zero)
        .arg(m_Minor, 2, 10, zero)
        .arg(extractPatchNo(m_Patch), 2, 10, zero)
        .arg(m_Build, 5, 10, zero);
}

CVersionNumber CVersionNumber::readKernelString(const QString &text, bool *ok)
{
    if (ok)
        *ok = false;

    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 3 && parts.size() != 4)
        return s_Empty;

    CVersionNumber result;
    if (!readNumber(parts.at(0), &result.m_Major) || !readNumber(parts.at(1), &result.m_Minor))
        return s_Empty;

    QString buildText;
    if (parts.size() == 4) {
        // Stripping comes before the check because the pattern wants a digit first: "*8" is
        // accepted as "8".
        QString patch = withoutPatchPadding(parts.at(2));
        if (patch.isEmpty())
            patch = QStringLiteral("0");
        // A patch without its number ("x") is no version text.
        if (!isReadablePatch(patch))
            return s_Empty;
        result.m_Patch = patch;
        buildText = parts.at(3);
    } else {
        // The kernel form carries no patch level: the agent's own stays.
        buildText = parts.at(2);
    }
    if (!readNumber(buildText, &result.m_Build))
        return s_Empty;

    if (ok)
        *ok = true;
    return result;
}

uint CVersionNumber::extractPatchNo(const QString &patch)
{
    const QRegularExpressionMatch match = patchPattern().match(patch);
    if (!match.hasMatch())
        return 0;
    const QStringList matches = match.capturedTexts();
    if (matches.size() != 2) {
        KM_ASSERT(matches.size() == 2);
        return 0;
    }
    uint number = 0;
    const bool ok = readNumber(matches.at(1), &number);
    // Digits beyond 32 bits match the pattern yet do not convert; the result is then 0, as for
    // other unreadable texts.
    if (!ok) {
        KM_ASSERT(ok);
        return 0;
    }
    return number;
}

quint64 CVersionNumber::toInt() const
{
    // 4.6 patch "8" build 2441 gives 4000000000 + 60000000 + 800000 + 2441 = 4060802441.
    return quint64(m_Major) * 1000000000ULL + quint64(m_Minor) * 10000000ULL
        + quint64(extractPatchNo(m_Patch)) * 100000ULL + quint64(m_Build);
}

bool CVersionNumber::operator<(const CVersionNumber &other) const
{
    if (m_Major != other.m_Major)
        return m_Major < other.m_Major;
    if (m_Minor != other.m_Minor)
        return m_Minor < other.m_Minor;
    // Compared as numbers, so patch "10" sorts after "9"; as text it would come first.
    const uint patchNo = extractPatchNo(m_Patch);
    const uint otherPatchNo = extractPatchNo(other.m_Patch);
    if (patchNo != otherPatchNo)
        return patchNo < otherPatchNo;
    return m_Build < other.m_Build;
}
