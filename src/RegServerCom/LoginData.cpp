#include "RegServerCom/LoginData.h"

CLoginData::~CLoginData() = default;
