#pragma once

// Result codes of registration-server exchanges: 0 success, every failure
// negative. The numbers are fixed by the server protocol; the transport
// itself produces -3, -1001 to -1004, -1006, -1009, -2000, -2003, -2004 and -2006,
// the others come from the server (its exception element or `intresult`)
// or from the request builders. The Host Server codes the server may hand
// on (-14006 ... -25202) are no enumerators; they travel as plain numbers.
// The user phrase of each code: CRegServer::translateServerStatus.
class CRegResult
{
public:
    enum Code : int {
        Success = 0,
        UserNameInUse = -1,
        UnknownUser = -2,
        WrongCredential = -3,
        WrongActivationCode = -4,
        DeviceExists = -7,
        EmailInUse = -8,
        RegistrationCancelled = -9,
        DeviceNotFound = -10,
        ClientVersionExpired = -11,
        NoActiveDevices = -12,
        OtherRegServer = -13,
        AccountDeactivated = -14,
        DeviceDeactivated = -15,
        AccountReset = -16,
        DeviceReset = -17,
        ClientNotPermitted = -18,
        CorruptedMessage = -19,
        WrongClientVersion = -20,
        UnknownDistributor = -21,
        ReservedCharacters = -22,
        AccountDeleted = -23,
        LoginExpired = -25,
        EmailOnForeignServer = -26,
        TooManyAttempts = -28,
        RegistrationLimit = -29,
        SuperPinRequired = -30,
        InvalidEmail = -31,
        LoginUnknownStatus = -100,
        PasswordChangeRequired = -101,
        LockedUntilConfirmed = -102,
        LockedAfterFailures = -103,
        LockedExplicitly = -104,
        NotActivated = -1000,
        Failed = -1001,
        ServerKeyImport = -1002,
        EncryptForServer = -1003,
        DecryptReply = -1004,
        ServerEncryption = -1005,
        InvalidReply = -1006,
        RetryRequest = -1007,
        DeviceRemoved = -1008,
        InvalidUrl = -1009,
        SelectUser = -1011,
        AccessDenied = -1013,
        SuperPinNotSupported = -1014,
        HostAuthorization = -1015,
        NoBanner = -1016,
        UserNameRequired = -1017,
        UnknownRegServer = -1018,
        AuthenticationUnverified = -1019,
        KeyRepositoryDisabled = -1020,
        KeyRepositoryError = -1021,
        UnknownPromotion = -1022,
        ConnectionFailed = -2000,
        SpaceNotActive = -2001,
        InternalError = -2002,
        NoAuthenticationCode = -2003,
        NoDeviceKey = -2004,
        EmptyReplyElement = -2005,
        // Not sent: another exchange of the registration holds the agent's
        // one turn (CRegExchangeTurn); try again later.
        Busy = -2006,
        InsufficientHostPrivileges = -24957,
    };

    // The server or the local check refused what the user typed (a wrong
    // password, screen-lock PIN, super PIN, recovery code or temporary
    // password all come back as WrongCredential; an unknown user name as
    // UnknownUser), not that the server, the account or the link failed.
    static bool isRefusedCredential(Code code) { return code == WrongCredential || code == UnknownUser; }
};
