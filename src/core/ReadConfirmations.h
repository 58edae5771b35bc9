#pragma once

#include <QString>

// The read confirmations of the Spaces' versions as the activity views and
// exports see them. Created on first use, destroyed with the process.
// PENDING(core): read confirmations; only the export's refusals and its header line exist
class CReadConfirmations
{
public:
    static CReadConfirmations *instance();
    static bool exists();
    static bool isDestroyed();

    // Writes the Space's read confirmations as CSV into the file; refused
    // for Space 0, an empty path or a local user who is no administrator of
    // the Space. Any thread.
    bool exportReadConfirmations(unsigned int spaceID, const QString &filePath);

protected:
    CReadConfirmations() = default;
    ~CReadConfirmations() = default;

private:
    CReadConfirmations(const CReadConfirmations &) = delete;
    CReadConfirmations &operator=(const CReadConfirmations &) = delete;
};
