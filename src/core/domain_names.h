#pragma once

#include <vector>

#include "core/std_string.h"

// The core needs to know which domains are loaded, but the domain manager lives in a later
// library; it implements this interface and registers itself at start-up.
class IDomainNames {
public:
    virtual ~IDomainNames() = default;
    virtual std::vector<CStdStr> LoadedDomainNames() const = 0;
};

// The provider is not owned; whoever sets it clears it (nullptr) before it goes away.
void g_SetDomainNames(IDomainNames* provider);
IDomainNames* g_GetDomainNames();

// True when the name is exactly one of the loaded domains (case counts); never for "".
// Without a provider no domain is loaded.
bool g_IsDomainLoaded(const CStdStr& name);
