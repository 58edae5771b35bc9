#pragma once

#include <QtGlobal>

class QTemporaryFile;

// Hands out the temporary files of the transfer protocols, in the folder
// "tmp" of the incoming transfer folder. The folder is emptied once per
// process, when the handler is first made, so that temporary files of an
// earlier run never survive into this one. A process-wide object made on
// first use; any thread.
class CTempFileHandler
{
    Q_DISABLE_COPY(CTempFileHandler)

public:
    // The process-wide handler (or the one a test installed); null after
    // destruction at exit.
    static CTempFileHandler *instance();
    static bool exists();
    static bool isDestroyed();
    // Installs a handler in place of the process-wide one (null removes it);
    // returns the previous one.
    static CTempFileHandler *setInstanceForTesting(CTempFileHandler *handler);

    // Empties the folder, or makes it when missing (asserted on failure).
    CTempFileHandler();
    virtual ~CTempFileHandler();

    // A new temporary file named "km2_protocol_temp.XXXXXX" in the folder,
    // which is made again when someone removed it. Not yet opened (it exists
    // on disk once opened and goes when the object is deleted); owned by the
    // caller. Null (asserted) when the folder cannot be made.
    QTemporaryFile *newTempFile();
};

// The object behind the process-wide holder.
class CTempFileHandlerSingleton : public CTempFileHandler
{
};
