#pragma once

#include "core/registry.h"
#include "core/std_string.h"

// Finds the external address a domain announces for passive mode. Only its place among the
// per-domain objects exists so far.
class CDynamicipManager : public CMultiBase<CDynamicipManager> {
public:
    explicit CDynamicipManager(const CStdStr& domain);
    ~CDynamicipManager() override;

    // Deletes the manager.
    void Close() override;
};
