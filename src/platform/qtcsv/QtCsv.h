#pragma once

// The CSV writer of the platform (the interface of the QtCSV kit, which
// Debian does not ship): tables of text rows written with every value inside
// the text delimiter (the delimiter doubled within a value), values joined
// by the separator and every line ended by a line feed.
//
//     QtCSV::StringData data;
//     data.addRow({"a", "say \"hi\""});
//     QtCSV::Writer::write(path, data, ",", "\"");   // "a","say ""hi"""\n
//
// Plain values and static functions; any thread.

#include <QList>
#include <QString>
#include <QStringList>

class QIODevice;
class QTextCodec;

namespace QtCSV {

// A table of rows, each a list of values.
class AbstractData
{
public:
    virtual ~AbstractData() = default;
    virtual bool isEmpty() const = 0;
    virtual int rowCount() const = 0;
    // The values of a row; an empty list outside the table.
    virtual QStringList rowValues(int row) const = 0;
};

// Rows of texts.
class StringData : public AbstractData
{
public:
    void addRow(const QStringList &values) { m_Rows.append(values); }
    void addEmptyRow() { m_Rows.append(QStringList()); }
    void clear() { m_Rows.clear(); }
    bool isEmpty() const override { return m_Rows.isEmpty(); }
    int rowCount() const override { return m_Rows.size(); }
    QStringList rowValues(int row) const override { return m_Rows.value(row); }

private:
    QList<QStringList> m_Rows;
};

// Hands out the lines of a table (the header first, the footer last, each
// when not empty) in chunks of a number of rows.
class ContentIterator
{
public:
    ContentIterator(const AbstractData &data, const QString &separator, const QString &textDelimiter,
        const QStringList &header = QStringList(), const QStringList &footer = QStringList(),
        int chunkSize = 1000);

    bool hasChunk() const;
    // The next chunk's lines, each ended by a line feed.
    QString getNextChunk();

    // One line of values, ended by a line feed.
    static QString line(const QStringList &values, const QString &separator, const QString &textDelimiter);

private:
    const AbstractData &m_Data;
    const QString m_Separator;
    const QString m_TextDelimiter;
    const QStringList m_Header;
    const QStringList m_Footer;
    const int m_ChunkSize;
    // -1: the header is next; rowCount(): the footer is next.
    int m_Next;
    bool m_Done = false;
};

class Writer
{
public:
    enum WriteMode {
        REWRITE = 0,
        APPEND = 1,
    };

    // Writes the table to the file: REWRITE replaces the file as a whole
    // (nothing changes when the write fails), APPEND adds to its end. The
    // codec defaults to UTF-8, written without a byte-order mark. False when
    // the path is empty, the data and header and footer are all empty, or
    // the file cannot be written.
    static bool write(const QString &filePath, const AbstractData &data, const QString &separator = QStringLiteral(","),
        const QString &textDelimiter = QStringLiteral("\""), WriteMode mode = REWRITE,
        const QStringList &header = QStringList(), const QStringList &footer = QStringList(),
        QTextCodec *codec = nullptr);
    // The same to an open device; false when a write fails.
    static bool write(QIODevice &device, const AbstractData &data, const QString &separator = QStringLiteral(","),
        const QString &textDelimiter = QStringLiteral("\""), const QStringList &header = QStringList(),
        const QStringList &footer = QStringList(), QTextCodec *codec = nullptr);
};

} // namespace QtCSV
