/*
 * Formats a table as delimited text and writes it to a device or a file. The file overload picks
 * how the file is opened and hands over to the device overload, which pulls chunks from a
 * ContentIterator and encodes each one, so a large table is never held as one string. The iterator
 * keeps a reference to the table, which must outlive it.
 */
#include "platform/qtcsv/QtCsv.h"

#include <QFile>
#include <QSaveFile>
#include <QTextCodec>

namespace QtCSV {

ContentIterator::ContentIterator(const AbstractData &data, const QString &separator,
    const QString &textDelimiter, const QStringList &header, const QStringList &footer, int chunkSize)
    : m_Data(data)
    , m_Separator(separator)
    , m_TextDelimiter(textDelimiter)
    , m_Header(header)
    , m_Footer(footer)
    , m_ChunkSize(chunkSize > 0 ? chunkSize : 1000)
    , m_Next(header.isEmpty() ? 0 : -1)
{
    // With no header, rows or footer there is no chunk at all.
    m_Done = !hasChunk();
}

bool ContentIterator::hasChunk() const
{
    if (m_Done)
        return false;
    return m_Next < 0 || m_Next < m_Data.rowCount() || (m_Next == m_Data.rowCount() && !m_Footer.isEmpty());
}

QString ContentIterator::getNextChunk()
{
    QString chunk;
    if (!hasChunk())
        return chunk;
    int rows = 0;
    if (m_Next < 0) {
        chunk += line(m_Header, m_Separator, m_TextDelimiter);
        m_Next = 0;
    }
    const int count = m_Data.rowCount();
    while (m_Next < count && rows < m_ChunkSize) {
        chunk += line(m_Data.rowValues(m_Next), m_Separator, m_TextDelimiter);
        ++m_Next;
        ++rows;
    }
    // A full chunk leaves the footer for the next call. With a chunk size of 1000, 1000 rows and a
    // footer make two chunks, the second holding the footer alone; with 1500 rows the second holds
    // 500 rows and the footer.
    if (m_Next == count && rows < m_ChunkSize) {
        if (!m_Footer.isEmpty())
            chunk += line(m_Footer, m_Separator, m_TextDelimiter);
        m_Done = true;
    } else if (m_Next == count && m_Footer.isEmpty()) {
        m_Done = true;
    }
    return chunk;
}

// A row without values becomes a bare line feed, while a single empty value still gets its pair of
// delimiters.
QString ContentIterator::line(const QStringList &values, const QString &separator, const QString &textDelimiter)
{
    QStringList quoted;
    quoted.reserve(values.size());
    for (QString value : values) {
        if (!textDelimiter.isEmpty())
            value.replace(textDelimiter, textDelimiter + textDelimiter);
        quoted.append(textDelimiter + value + textDelimiter);
    }
    return quoted.join(separator) + QLatin1Char('\n');
}

bool Writer::write(QIODevice &device, const AbstractData &data, const QString &separator,
    const QString &textDelimiter, const QStringList &header, const QStringList &footer, QTextCodec *codec)
{
    QTextCodec *textCodec = codec ? codec : QTextCodec::codecForName("UTF-8");
    // The codec's encoder without its header: no byte-order mark.
    QTextEncoder encoder(textCodec, QTextCodec::IgnoreHeader);
    ContentIterator content(data, separator, textDelimiter, header, footer);
    while (content.hasChunk()) {
        const QByteArray bytes = encoder.fromUnicode(content.getNextChunk());
        if (device.write(bytes) != bytes.size())
            return false;
    }
    return true;
}

bool Writer::write(const QString &filePath, const AbstractData &data, const QString &separator,
    const QString &textDelimiter, WriteMode mode, const QStringList &header, const QStringList &footer,
    QTextCodec *codec)
{
    if (filePath.isEmpty() || (data.isEmpty() && header.isEmpty() && footer.isEmpty()))
        return false;
    if (mode == APPEND) {
        QFile file(filePath);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
            return false;
        const bool written = write(file, data, separator, textDelimiter, header, footer, codec);
        // Flushing here makes a failed write of buffered bytes count; the error read after close()
        // covers the closing itself.
        const bool flushed = file.flush();
        file.close();
        return written && flushed && file.error() == QFileDevice::NoError;
    }
    // The data goes to a temporary file that replaces the target only in commit().
    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (!write(file, data, separator, textDelimiter, header, footer, codec)) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

} // namespace QtCSV
