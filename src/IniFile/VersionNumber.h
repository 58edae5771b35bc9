#pragma once

// CVersionNumber: a version of the agent software. Used for the agent's own
// version, the version that created a database, the client versions other
// members' devices report, the minimum client version the registration server
// demands and the versions at which remembered alerts were answered.
//
// Text forms, for 4.6 patch "8" build 2441:
//   toGuiString(true)       "4.6.8 (Build: 2441)"   display
//   toGuiString(false)      "4.6.8"
//   toKernelString()        "4.6.2441"              database and servers; no patch
//   toExtendedKernelString  "4.6.8.2441"
//   toRegServerString()     "04.06.08.02441"        registration server
// readKernelString() reads the two kernel forms back.
//
// The patch level is text (digits, possibly followed by a letter suffix such
// as "8a"); wherever a number is needed its leading digits count
// (extractPatchNo). Equality compares build numbers only, ordering compares
// major, minor, patch number and build: callers combine the two (settings key
// suffixes, feature-upgrade decisions).
//
// A plain value: copy freely and use on any thread.

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QtGlobal>

class CVersionNumber
{
    Q_GADGET

public:
    // Version 0.0 patch "0" build 0: no version known (toInt() is 0).
    static const CVersionNumber s_Empty;

    // The running agent's version.
    CVersionNumber();
    // Build 0; the patch text is the number in decimal.
    CVersionNumber(uint major, uint minor, uint patchNo);
    CVersionNumber(uint major, uint minor, const QString &patch, uint build);

    CVersionNumber(const CVersionNumber &other) = default;
    CVersionNumber &operator=(const CVersionNumber &other) = default;
    ~CVersionNumber() = default;

    Q_INVOKABLE QString toGuiString(bool includeBuildNumber = true) const;
    QString toKernelString() const;
    QString toExtendedKernelString() const;
    QString toRegServerString() const;

    // Reads the kernel form "major.minor.build" (the patch text is then the
    // running agent's) or the extended form "major.minor.patch.build".
    // A text that cannot be read gives s_Empty with *ok false, never a version
    // that looks parsed: a garbled minimum version must not pass a check.
    static CVersionNumber readKernelString(const QString &text, bool *ok = nullptr);

    // The leading digits of a patch text that is digits followed only by
    // non-digits ("12b" gives 12); 0 for any other text.
    static uint extractPatchNo(const QString &patch);

    // major * 10^9 + minor * 10^7 + patch number * 10^5 + build; unambiguous
    // only while minor < 100, patch number < 100 and build < 100000.
    quint64 toInt() const;

    uint getMajorNo() const { return m_Major; }
    uint getMinorNo() const { return m_Minor; }
    QString getPatch() const { return m_Patch; }
    uint getPatchNo() const { return extractPatchNo(m_Patch); }
    uint getBuildNo() const { return m_Build; }

    // Major, then minor, then patch number, then build; a letter suffix of
    // the patch takes no part.
    bool operator<(const CVersionNumber &other) const;
    // Equal build numbers; major, minor and patch take no part.
    bool operator==(const CVersionNumber &other) const { return m_Build == other.m_Build; }
    bool operator!=(const CVersionNumber &other) const { return !(*this == other); }

private:
    uint m_Major;
    uint m_Minor;
    QString m_Patch;
    uint m_Build;
};

Q_DECLARE_METATYPE(CVersionNumber)
