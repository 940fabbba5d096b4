#include "vfs/user_file_manager.h"

CUserFileManager::CUserFileManager(const CStdStr& domain) : CMultiBase(domain) {}

void CUserFileManager::Close() { delete this; }
