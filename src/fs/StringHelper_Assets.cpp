// The file-name asset table: CStringHelper::fileNameToAssetName.

#include "fs/StringHelper.h"

#include <QVector>

#include "misc/Path.h"

namespace {
struct CAssetTable
{
    QString assetName;
    QStringList suffixes;
};

// The asset names are the web GUI's icon classes ("icon-file-" + name) and
// must keep their spelling, "presentaion" included. No suffix is in two
// tables; they are searched in this order.
const QVector<CAssetTable> &assetTables()
{
    // Built once, also when the first calls come from several threads at once.
    static const QVector<CAssetTable> tables = {
        {QStringLiteral("archive"),
            {"7z", "ace", "apk", "arc", "arj", "bz2", "cab", "gz", "jar", "lzh", "lz", "par",
                "par2", "rar", "tar", "tgz", "tib", "xz", "z", "zip"}},
        {QStringLiteral("audio"),
            {"aac", "aif", "aiff", "ape", "alac", "ast", "cdda", "flac", "m4a", "mp2", "mp3", "mpc",
                "oga", "ra", "swa", "tak", "tta", "wav", "wave", "wma", "wv"}},
        {QStringLiteral("code"),
            {"as", "coffee", "c", "cc", "cpp", "cs", "css", "cxx", "h", "hpp", "htm", "html", "inc",
                "ini", "java", "js", "lua", "m", "mhtml", "pas", "php", "phtml", "rb", "rss", "vb",
                "vbs", "xhtml", "xmml"}},
        {QStringLiteral("database"), {"accdb", "accde", "fdb", "db", "odb"}},
        {QStringLiteral("font"), {"eot", "fon", "otf", "ttc", "ttf", "woff"}},
        {QStringLiteral("image"),
            {"ani", "b3d", "bmp", "cr2", "crw", "cur", "dcx", "dds", "dip", "eps", "gif", "icl",
                "icns", "ico", "j2k", "jp2", "jpc", "jpe", "jpeg", "jpf", "jpg", "jpx", "mng",
                "png", "psd", "svg", "svgz", "tga", "tif", "tiff", "war"}},
        {QStringLiteral("layout"),
            {"3dmlw", "ai", "ait", "ccc", "ccm", "ccs", "cad", "fm", "idml", "indd", "indt",
                "qxd"}},
        {QStringLiteral("pdf"), {"pdf"}},
        {QStringLiteral("presentaion"),
            {"key", "keynote", "odp", "otp", "pez", "pot", "pps", "ppt", "pptx", "shw", "slp",
                "thmx"}},
        {QStringLiteral("spreadsheet"), {"123", "ods", "ots", "wks", "xls", "xlsx"}},
        {QStringLiteral("text"), {"asc", "csv", "txt", "log"}},
        {QStringLiteral("text_document"), {"doc", "docx", "odm", "odt", "ott", "rst", "pages"}},
        {QStringLiteral("video"),
            {"3gp", "aaf", "asf", "avi", "fla", "flv", "m1v", "m2v", "m4v", "mkv", "mov", "mp4",
                "mpeg", "mpg", "nsv", "ogg", "ogv", "rm", "ts", "swf", "wmv"}},
    };
    return tables;
}
} // namespace

// "Report.PDF" gives "pdf", "archive.tar.gz" "archive", "Makefile" and
// ".bashrc" (suffix "bashrc") "default".
QString CStringHelper::fileNameToAssetName(const QString &fileName, const QString &prefix)
{
    const QString suffix = CPath(fileName).suffix().toLower();
    if (!suffix.isEmpty()) {
        for (const CAssetTable &table : assetTables()) {
            if (table.suffixes.contains(suffix, Qt::CaseSensitive))
                return prefix + table.assetName;
        }
    }
    return prefix + QStringLiteral("default");
}
