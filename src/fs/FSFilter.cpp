#include "fs/FSFilter.h"

#include <QGlobalStatic>

#include "fs/FSFilterFile.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Path.h"

Q_GLOBAL_STATIC(CFSFilterSingleton, kmFsFilter)

namespace {
// In this order. Each works on both a rooted local path and a Space path in
// its "/"-rooted database form.
const char *const kBuiltInFilters[] = {
    // Trash, index and metadata folders of other systems and our own, with everything below.
    R"(^.*/(?:\.kavrimond|~|\.Trash|\.Trashes|\.TemporaryItems|\.AppleDB|\.AppleDesktop|\.AppleDouble|\.fseventsd|\.Spotlight-V100|\.dropbox\.cache)(?:/.*)?$)",
    // Word's safe-save folders "x.docx.sb-1a2b".
    R"(^.*/.*\.docx\.sb-[0-9a-zA-Z\-]+(?:/.*)?$)",
    // A first component ".tmp$".
    R"(^/\.tmp\$(?:/.*)?$)",
    // Desktop metadata files; "Icon" ends in a carriage return.
    R"(^.*/(?:desktop\.ini|thumbs\.db|ehthumbs\.db|\.DS_Store|\.directory|Icon)"
    "\r"
    R"(|\.dropbox)$)",
    // Office lock and owner files, temporary files of office programs.
    R"(^.*/\.~lock\..+\..+#$)",
    R"(^.*/~\$.*\..{3,4}$)",
    R"(^.*/ppt.*\.tmp$)",
    R"(^.*/Word Work File .*\.tmp$)",
    R"(^.*/~.*\.tmp$)",
    R"(^.*/~\$\$.*\.~vsd$)",
    R"(^.*/~.*\.idlk$)",
    // Shortcuts, lock files and our own marker files, anywhere.
    R"(^.*(?:\.lnk|\.lock|\.kavrimond)$)",
    // AppleDouble files and Samba's pending deletes.
    R"(^.*/(?:\._.*$|\.smbdeleteAAA.*)$)",
    // 8.3 short names ("PROGRA~1", "FILE~1.TXT"), inside the path or last.
    R"(((^(.*)/(\S{1,6})((~[0-9]){1})(((\.{1})(\S{0,3})){0,1})/(.*)$)|(^(.*)/\S{1,6})((~[0-9]){1})(((\.{1})(\S{0,3})){0,1})$))",
    // A backslash anywhere.
    R"(^.*[\\].*$)",
    // Files FUSE keeps while they are deleted but still open.
    R"(^.*/\.fuse_hidden.*$)",
};
} // namespace

CFSFilter *CFSFilter::instance()
{
    return kmFsFilter();
}

bool CFSFilter::exists()
{
    return kmFsFilter.exists() && !kmFsFilter.isDestroyed();
}

bool CFSFilter::isDestroyed()
{
    return kmFsFilter.isDestroyed();
}

CFSFilter::CFSFilter()
{
    initialize();
}

CFSFilter::~CFSFilter() = default;

void CFSFilter::initialize()
{
    for (const char *pattern : kBuiltInFilters)
        addFilter(QString::fromLatin1(pattern));
}

bool CFSFilter::addFilter(const QString &pattern)
{
    QRegularExpression expression(pattern, QRegularExpression::CaseInsensitiveOption);
    if (!expression.isValid()) {
        KM_WARNING << errorMessage(expression);
        KM_ASSERT(false);
        return false;
    }
    // Compiled (and JIT-compiled) here, once, not on the threads that test paths.
    expression.optimize();
    QWriteLocker locker(&m_Lock);
    if (!m_Filters.contains(expression)) {
        m_Filters.append(expression);
        combineLocked();
    }
    return true;
}

bool CFSFilter::addFilter(const QList<QRegularExpression> &filters)
{
    int valid = 0;
    while (valid < filters.size() && filters.at(valid).isValid()) {
        filters.at(valid).optimize();
        ++valid;
    }
    {
        QWriteLocker locker(&m_Lock);
        for (int i = 0; i < valid; ++i) {
            if (!m_Filters.contains(filters.at(i)))
                m_Filters.append(filters.at(i));
        }
        combineLocked();
    }
    if (valid < filters.size()) {
        KM_WARNING << errorMessage(filters.at(valid));
        KM_ASSERT(false);
        return false;
    }
    return true;
}

bool CFSFilter::loadFromFile(const CPath &file)
{
    CFSFilterFile filterFile;
    if (!filterFile.load(file))
        return false;
    return addFilter(filterFile.getFilter());
}

void CFSFilter::clear()
{
    QWriteLocker locker(&m_Lock);
    m_Filters.clear();
    combineLocked();
}

void CFSFilter::combineLocked()
{
    m_CombinedUsable = false;
    m_Combined = QRegularExpression();
    if (m_Filters.isEmpty())
        return;
    // Constructs whose meaning depends on the groups around them, or that
    // end the whole match early, keep every filter on its own.
    static const QRegularExpression fsFilterContextual(
        QStringLiteral(R"(\\[1-9gkK]|\(\?P[=>]|\(\?[&R0-9+\-]|\(\*|\(\?\|)"));
    QStringList parts;
    for (const QRegularExpression &filter : qAsConst(m_Filters)) {
        // An escaped backslash starts nothing; leave it out of the look.
        QString pattern = filter.pattern();
        pattern.remove(QStringLiteral(R"(\\)"));
        if (filter.patternOptions() != QRegularExpression::CaseInsensitiveOption
            || fsFilterContextual.match(pattern).hasMatch())
            return;
        parts << QStringLiteral("(?:%1)").arg(filter.pattern());
    }
    // Only whether it matches counts: no group is captured.
    QRegularExpression combined(parts.join(QLatin1Char('|')),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DontCaptureOption);
    if (!combined.isValid())
        return;
    combined.optimize();
    m_Combined = combined;
    m_CombinedUsable = true;
}

bool CFSFilter::isFiltered(const CPath &path) const
{
    const QString pathAndNameString = path.absolutePathAndName(false, false);
    KM_ASSERT(pathAndNameString.startsWith("/"));
    QReadLocker locker(&m_Lock);
    if (m_CombinedUsable)
        return m_Combined.match(pathAndNameString).hasMatch();
    for (const QRegularExpression &filter : m_Filters) {
        if (filter.match(pathAndNameString).hasMatch())
            return true;
    }
    return false;
}

QList<QRegularExpression> CFSFilter::filters() const
{
    QReadLocker locker(&m_Lock);
    return m_Filters;
}
