#pragma once

// The bits of the Current column of a registration row. Kept apart from
// CLoginData so the database layer can name them; CLoginData inherits this,
// so CLoginData::CurrentLogin stays the name everywhere.
class CLoginDataEnums
{
public:
    enum CurrentFlags {
        CurrentLogin = 1,
        AuthServiceLogin = 2, // the login went through the external authentication service
        WipeOutPending = 4,
    };
};
