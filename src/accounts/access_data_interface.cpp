#include "accounts/access_data_interface.h"

CAccess_Data_Interface::~CAccess_Data_Interface() = default;

void CAccess_Data_Interface::Open() {}

void CAccess_Data_Interface::Close() {}

bool CAccess_Data_Interface::InitDatabase() { return true; }

bool CAccess_Data_Interface::Unreachable() const { return false; }
