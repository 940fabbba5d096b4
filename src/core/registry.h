#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/thread/shared_mutex.hpp>

#include "core/std_string.h"

// Base of the process-wide managers: one instance, created on first use during start-up
// and released by the stop sequence. Takes no lock: creation happens before workers run.
template <typename T>
class CSingletonBase {
public:
    static T* instance() {
        if (!ms_Singleton) {
            ms_Singleton = new T();  // ownership passes to Close, which each manager overrides
        }
        return ms_Singleton;
    }

    static void uninstance() {
        if (ms_Singleton) {
            T* current = ms_Singleton;
            current->Close();
            ms_Singleton = nullptr;
        }
    }

    static bool exists() { return ms_Singleton != nullptr; }

    virtual ~CSingletonBase() = default;
    virtual void Close() { delete this; }

protected:
    CSingletonBase() = default;
    CSingletonBase(const CSingletonBase&) = delete;
    CSingletonBase& operator=(const CSingletonBase&) = delete;

private:
    static inline T* ms_Singleton = nullptr;
};

// Base of the per-domain managers: one instance per domain name. Users hold an instance
// through PTR, which keeps a shared hold of the instance lock so the domain manager cannot
// release it while in use. boost::shared_mutex lets a waiting writer in before new readers.
template <typename T>
class CMultiBase {
public:
    class PTR {
    public:
        explicit PTR(T* pointer) : m_pointer(pointer) {}
        ~PTR() {
            if (m_pointer) {
                static_cast<CMultiBase*>(m_pointer)->m_mutex_instance.unlock_shared();
            }
        }
        PTR(const PTR&) = delete;
        PTR& operator=(const PTR&) = delete;

        bool valid() const { return m_pointer != nullptr; }
        T* operator->() const { return m_pointer; }
        T* get() const { return m_pointer; }

    private:
        T* m_pointer;
    };

    static void createinstance(const CStdStr& name) {
        std::lock_guard<std::recursive_mutex> lock(m_mutex_domainmap);
        if (name.empty() || m_mapDomain.count(name)) {
            return;
        }
        m_mapDomain.emplace(name, new T(name));  // released through Close in uninstance
    }

    static T* getinstance(const CStdStr& name) {
        std::lock_guard<std::recursive_mutex> lock(m_mutex_domainmap);
        if (name.empty()) {
            return nullptr;
        }
        const auto found = m_mapDomain.find(name);
        if (found == m_mapDomain.end()) {
            return nullptr;
        }
        static_cast<CMultiBase*>(found->second)->m_mutex_instance.lock_shared();
        return found->second;
    }

    static void uninstance(const CStdStr& name) {
        std::lock_guard<std::recursive_mutex> lock(m_mutex_domainmap);
        if (name.empty()) {
            return;
        }
        const auto found = m_mapDomain.find(name);
        if (found == m_mapDomain.end()) {
            return;
        }
        T* instance = found->second;
        // Waits until every PTR of this instance has gone.
        static_cast<CMultiBase*>(instance)->m_mutex_instance.lock();
        static_cast<CMultiBase*>(instance)->m_mutex_instance.unlock();
        m_mapDomain.erase(found);
        instance->Close();
    }

    // Names of the registered instances, in key order.
    static std::vector<CStdStr> names() {
        std::lock_guard<std::recursive_mutex> lock(m_mutex_domainmap);
        std::vector<CStdStr> result;
        for (const auto& entry : m_mapDomain) {
            result.emplace_back(entry.first);
        }
        return result;
    }

    virtual ~CMultiBase() = default;
    virtual void Close() {}

    const CStdStr& domain_name() const { return m_strDomain; }

protected:
    explicit CMultiBase(const CStdStr& name) : m_strDomain(name) {}
    CMultiBase(const CMultiBase&) = delete;
    CMultiBase& operator=(const CMultiBase&) = delete;

    CStdStr m_strDomain;

private:
    boost::shared_mutex m_mutex_instance;

    static inline std::map<std::string, T*> m_mapDomain;
    static inline std::recursive_mutex m_mutex_domainmap;
};
