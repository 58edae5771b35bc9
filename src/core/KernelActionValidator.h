#pragma once

// The common base of the action validators (CSpaceActionValidator,
// CFileActionValidator, CVersionActionValidator): no data, no virtual
// operations. It only groups them.
class CKernelActionValidator
{
};
