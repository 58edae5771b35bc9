#pragma once

// CFileSearch: the rules of the JSON API's file search (findFiles) as plain
// functions on rows, so that they can be checked without a request: the
// filter words and their flag-set arithmetic, the removal of rows the query
// repeats, the multi-key sort and the paging. CJsonApi::findFiles reads the
// parameters, asks the item cache once and hands the rows through these.
//
//   filters --> readFilters --> flag values + condition --> item cache query
//   rows --> removeAdjacentDuplicates --> sort (keys of "sortBy") --> page
//
// Stateless; main thread (the sort asks the item cache through the given
// function for recent versions).

#include <functional>

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include "db/DBFile.h"

class CDBVersion;

class CFileSearch
{
public:
    // What the filter words of one call ask for.
    struct Filters
    {
        // The Flags values a found entry may have.
        QSet<unsigned int> flagValues;
        // 0, or the commented / published condition of the listing.
        CDBFile::FilterCondition condition = CDBFile::FC_None;
        // "unconfirmed": the listing of unconfirmed versions and held-back
        // uploads instead of the plain one.
        bool unconfirmed = false;
    };

    // The recent version of a file (the version in the file system, else the
    // current one, else the newest); the empty version for a folder.
    using RecentVersion = std::function<CDBVersion(const CDBFile &)>;

    // The Flags values a flag word stands for: "directory", "trashed",
    // "invalidPath", "offlineAvailable", "conflicted" (name or version
    // conflict). Any other word: an empty set and ok false.
    static QSet<unsigned int> stringToFileFlagInts(const QString &word, bool *ok);

    // Starts from every valid value with Visible and applies the words in
    // order: a special word sets the condition (at most one per call), "!w"
    // removes the values of w, any other word keeps only its values. False
    // with the translated error text at the first bad word.
    static bool readFilters(const QStringList &words, Filters *filters, QString *error);

    // The values in decimal, ascending, joined by ",".
    static QString flagText(const QSet<unsigned int> &values);

    // A file the query returns on consecutive rows stays once (the first).
    static void removeAdjacentDuplicates(QList<CDBFile> *rows);

    // Whether a key of the list is "added" (with or without "!"), so that the
    // added times must be loaded.
    static bool needsAddedTimes(const QStringList &sortBy);

    // Stable sort by the keys in order of precedence ("!" reverses one):
    // "isDir", "name", "created", "added", "size", "modified". A key the sort
    // compares and does not know counts as equal; false then, with the last
    // such key (without its "!") in `unknownKey`. `addedTimes`: file ID ->
    // earliest added time in ms, absent counts as 0.
    static bool sort(QList<CDBFile> *rows, const QStringList &sortBy, const RecentVersion &recentVersion,
        const QMap<unsigned int, double> &addedTimes, QString *unknownKey);

    // The page of at most `limit` rows from `start`: a start at or past the
    // end gives none; a negative limit runs to the end; a negative start
    // counts as 0 and shortens a limit that is not negative by as much (a
    // limit shortened to 0 or less gives none).
    static QList<CDBFile> page(const QList<CDBFile> &rows, int start, int limit);
};
