/*
 * Prepares a test domain in which SSH sessions can run, on top of the virtual file system fixture.
 * The suite hooks create the connection registry and then install the event sink, and they take
 * both away in the opposite order. The per-test hook switches log options on and clears the sink.
 * That sink is one static object shared by the tests of a suite, so one mutex guards the recorded
 * events together with the login switches.
 */
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/domain_log.h"
#include "config/option_table.h"
#include "core/md5_sum.h"
#include "core/registry.h"
#include "domain/connection_manager.h"
#include "sftp/ssh_event_sink.h"
#include "vfs/vfs_fixture.h"

// The SSH events a session raised, with switches for the before-login answer.
class RecordingEventSink : public ISshEventSink {
public:
    bool HasEventManager(const CStdStr& /*domain*/) override { return true; }

    // Events are kept as pairs of event and session in the order they arrive; Count later looks at
    // the event only and adds up all sessions.
    void DoSSHEvent(const CStdStr& /*domain*/, int event, long session_id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.emplace_back(event, session_id);
    }

    bool BeforeSSHEvent(const CStdStr& /*domain*/, int /*event*/, long /*session_id*/) override {
        return true;
    }

    bool BeforeSSHLoginEvent(const CStdStr& /*domain*/, bool& self_authenticated,
                             long /*session_id*/, const CStdStr& /*user*/,
                             const CStdStr& /*password*/) override {
        // Both switches are read under one lock, so an answer given through SetLoginAnswer is
        // never seen half changed.
        std::lock_guard<std::mutex> lock(mutex_);
        self_authenticated = self_authenticate_;
        return !refuse_login_;
    }

    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
        refuse_login_ = false;
        self_authenticate_ = false;
    }

    void SetLoginAnswer(bool refuse, bool self_authenticate) {
        std::lock_guard<std::mutex> lock(mutex_);
        refuse_login_ = refuse;
        self_authenticate_ = self_authenticate;
    }

    int Count(int event) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(std::count_if(
            events_.begin(), events_.end(),
            [event](const std::pair<int, long>& raised) { return raised.first == event; }));
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<int, long>> events_;
    bool refuse_login_ = false;
    bool self_authenticate_ = false;
};

// The virtual file system's test domain with a session registry, an event sink, and the domain
// log's screen copy switched on for the categories the SFTP service writes.
class SftpDomainTest : public VfsTest {
protected:
    static void SetUpTestSuite() {
        VfsTest::SetUpTestSuite();
        CMultiBase<CConnectionManager>::createinstance(kDomain);
        // The sink is registered by plain pointer, which works because the object is static and
        // outlives the suite.
        g_SetSshEventSink(&events_);
    }

    static void TearDownTestSuite() {
        g_SetSshEventSink(nullptr);
        CMultiBase<CConnectionManager>::uninstance(kDomain);
        VfsTest::TearDownTestSuite();
    }

    void SetUp() override {
        VfsTest::SetUp();
        for (int category : {DOMAIN_LOG_MESSAGE, DOMAIN_LOG_SECURITY, DOMAIN_LOG_SSH_COMMAND,
                             DOMAIN_LOG_SSH_RESPONSE, DOMAIN_LOG_OTHER_ERROR}) {
            // The options of neighbouring categories lie two apart and categories count from 1, so
            // category 1 has offset 0 and category 3 has offset 4.
            SetOption(DomainOption::Message_Log_Scrn_Enable + 2 * (category - 1), 1);
        }
        SetOption(DomainOption::Anti_Hammer_Enable, 0);
        events_.Reset();
    }

    static CConnectionManager& Connections() {
        // The reference handed out outlives this local holder, so it may be used only between
        // suite setup and teardown, while the instance exists.
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(kDomain));
        return *connections.get();
    }

    // A user with a home directory and every right, logging in with the password.
    void AddPasswordUser(const std::string& name, const std::string& password) {
        CUser user;
        user.UserName = name;
        // The user record holds the MD5 hash, never the clear text.
        user.Password = MD5Sum(password).GetHash();
        user.Folder = {Folder(Home(), "", true, kAll)};
        Users().AddUser(user);
    }

    // Static because the suite hooks use it before a fixture object exists; inline so that this
    // header can define it for several source files.
    static inline RecordingEventSink events_;
};
