#pragma once

#include <QString>
#include <QtGlobal>

class CSpace;

// Helpers of the tests of the outgoing road (message builder, upload task
// and the snapshot task's messages): the Space's transfer-out folder made
// unusable and usable again.
namespace UploadRoadTest {

// Puts a plain file where the Space's transfer-out folder belongs, so that
// nothing can be written below it (as root, unlike a mode change). True
// when done.
bool blockTransferOutFolder(const CSpace &space);
// Removes that file again and makes the folder; true when the folder exists.
bool unblockTransferOutFolder(const CSpace &space);
// The folder itself.
QString transferOutFolder(const CSpace &space);

} // namespace UploadRoadTest
