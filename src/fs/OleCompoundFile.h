#pragma once

// COleCompoundFile: reads just enough of a compound document (OLE structured
// storage, the container of legacy office files) to tell when it was last
// saved: the modification time of the root storage and the last-save time of
// the summary information property set. It never writes.
//
// The sync engine builds one on a file's path, calls load(false) and compares
// the two time stamps with earlier ones to see whether a document that is
// open in another program was saved meanwhile.
//
// These files come from other members of a Space, so every field is treated
// as hostile: each walk along an allocation chain is bounded, and a chain that
// loops or leaves its table makes the document damaged (load() returns false)
// instead of hanging or reading out of bounds.
//
//   header -> MSAT (+ MSAT chain) -> SAT -> SSAT chain -> directory chain
//          -> summary information stream (short sectors via the root's
//             short-stream container, or normal sectors) -> property set
//
// A read-only CFile, so the caller can also ask its lock part whether
// another program holds the document open. One thread at a time. The record
// types live in fs/OleCompoundFile_p.h.

#include <QDateTime>
#include <QScopedPointer>

#include "fs/File.h"

class COleCompoundFilePrivate;
class CPath;

namespace OleCF {
struct DirEntry;
}

class COleCompoundFile : public CFile
{
public:
    COleCompoundFile();
    explicit COleCompoundFile(const CPath &path);
    ~COleCompoundFile() override;

    // Opens the file read-only and loads header, tables, directory and the
    // summary information stream. Closes the file again unless keepOpen is
    // set (a failure to open leaves nothing to close).
    bool load(bool keepOpen);

    // Both in UTC; invalid when the document did not hold the value.
    QDateTime getRootDirModificationTimeStamp() const;
    QDateTime getSummaryInformationLastSaveTimeStamp() const;

protected:
    // For derived classes: takes ownership of the given private part.
    explicit COleCompoundFile(COleCompoundFilePrivate &d);

    bool loadMSAT();
    bool loadSAT();
    bool loadSSAT();
    bool loadDirs();
    // Reads the short-stream container (the root entry's stream).
    bool readSSCS();
    // Empty bytes when the sector is special, outside the file or short.
    QByteArray readSector(quint32 id, quint16 size);
    QByteArray readShortSector(quint32 id, quint16 size);
    // The entry's stream cut to its size; empty when it cannot be read whole.
    QByteArray readStream(const OleCF::DirEntry &entry);

    QScopedPointer<COleCompoundFilePrivate> m_Private;

private:
    Q_DISABLE_COPY(COleCompoundFile)

    bool loadContent();
};
