#pragma once

#include <functional>

#include "core/registry.h"
#include "core/std_string.h"

// Two of a domain's per-domain objects belong to later libraries (the event manager and the
// virtual file system). The domain manager creates, finds and releases them through these
// functions, which the daemon hands over at start-up; an object without them is not created.
struct CDomainObjectHooks {
    std::function<void(const CStdStr&)> Create;
    std::function<void(const CStdStr&)> Release;
    std::function<bool(const CStdStr&)> Exists;
};

enum class LaterDomainObject { EventManager, UserFileManager };

// The hooks of a per-domain class T (a CMultiBase<T>).
template <typename T>
CDomainObjectHooks g_MakeDomainObjectHooks() {
    CDomainObjectHooks hooks;
    hooks.Create = [](const CStdStr& name) { CMultiBase<T>::createinstance(name); };
    hooks.Release = [](const CStdStr& name) { CMultiBase<T>::uninstance(name); };
    hooks.Exists = [](const CStdStr& name) {
        typename CMultiBase<T>::PTR instance(CMultiBase<T>::getinstance(name));
        return instance.valid();
    };
    return hooks;
}
