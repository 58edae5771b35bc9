#pragma once

// The service endpoints and distributor code of this installation, as the
// signed DISTRIBUTOR file gives them; empty until that file was opened. A
// plain value, copied freely.
//
// PENDING(RegServerCom): the registration-server client's own use of the distributor data

#include <QString>

struct CDistributorData
{
    QString distributorCode;
    QString regServerListUrl;
    QString regServerName;
    QString regServerUrl;
    QString notificationUrl;
    QString updateProgramUrl;
    QString logUploadUrl;
    QString redirectorUrl;
    QString pingUrl;
    QString registrationUrl;
    QString lostPasswordUrl;
    QString changeEmailUrl;
};
