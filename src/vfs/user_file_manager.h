#pragma once

#include "core/registry.h"
#include "core/std_string.h"

// The per-domain virtual file system: maps virtual paths to local paths under the user's
// directory rights and carries out file and directory operations.
class CUserFileManager : public CMultiBase<CUserFileManager> {
public:
    explicit CUserFileManager(const CStdStr& domain);
    void Close() override;
};
