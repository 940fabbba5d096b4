#include "config/variable_sources.h"

#include <atomic>

namespace {

std::atomic<IVariableSources*> variable_sources{nullptr};

}  // namespace

void g_SetVariableSources(IVariableSources* sources) { variable_sources.store(sources); }

IVariableSources* g_GetVariableSources() { return variable_sources.load(); }
