/*
 * Gives the administration script tests a domain with a live connection registry and account
 * manager, and Lua states that act either as pages or as plain scripts. SetUp builds both managers
 * over a fake store; a test then registers fake FTP sessions, evaluates Lua in a state from Page
 * or Script, and reads back what the fake connection noted. The managers, the logs and the
 * io_service are shared by the whole process, so TearDown removes the instances and lets queued
 * handlers run.
 */
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/strand.hpp>

#include "accounts/user_manager_fixture.h"
#include "config/admin_log.h"
#include "config/option_table.h"
#include "config/system_log.h"
#include "core/io_service.h"
#include "domain/connection_manager.h"
#include "domain/session_interfaces.h"
#include "lua_fixture.h"
#include "script/admin_rights.h"
#include "script/lua_module.h"

// An FTP control connection that notes what the registry did to it.
class FakeControlConnection : public FTP_Command_Service_Interface {
public:
    FakeControlConnection() : strand_(boost::asio::make_strand(g_io_service())) {}

    bool GetPeerName(CStdStr&, CStdStr&) override { return false; }
    bool GetServerName(CStdStr&, CStdStr&) override { return false; }
    int Send(const char*, int) override { return 0; }
    // Counts the calls, so a test can tell one close from none or from a repeated one.
    void Close() override { ++closes; }
    void StartTimeout(int) override {}
    void SetSslLayer(bool) override {}
    void start(const CStdStr&, const CStdStr&) override {}
    CCommandParser* GetCommandParser() override { return nullptr; }
    // Keeps the text and reports success, so the caller goes on as if the client had received it.
    bool SendResponse(const CStdStr& text) override {
        responses.push_back(text);
        return true;
    }
    SessionStrand& GetStrand() override { return strand_; }
    int GetTransferMode() override { return 0; }
    int GetZlibLevel() override { return 8; }
    bool HasDataSocket() override { return false; }
    void DestroyDataSocket() override {}

    int closes = 0;
    std::vector<std::string> responses;

private:
    SessionStrand strand_;
};

// The test domain with its session registry and an account manager over the fake store, as the
// administration functions find them by name, and page states with a given _SESSION.
class AdminDomainTest : public DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        // The factory captures this, so it must not stay registered beyond the fixture; TearDown
        // replaces it with nullptr under the same key 2.
        CUserManager::RegisterStore(
            2, [this](const CStdStr&) { return std::make_unique<FakeStore>(store_); });
        // The value matches the key registered above. Both are in place before the account manager
        // is created.
        SetOption(DomainOption::Userdata_Access_Style, 2);
        CMultiBase<CConnectionManager>::createinstance(kDomain);
        CMultiBase<CUserManager>::createinstance(kDomain);
    }

    void TearDown() override {
        CMultiBase<CUserManager>::uninstance(kDomain);
        CMultiBase<CConnectionManager>::uninstance(kDomain);
        // Handlers left by the two managers get up to 50 ms while the store factory is still
        // registered.
        RunFor(std::chrono::milliseconds(50));
        CUserManager::RegisterStore(2, nullptr);
        SetOption(DomainOption::Userdata_Access_Style, 0);
        CSingletonBase<CAdminLog>::uninstance();
        CSingletonBase<CSystemLog>::uninstance();
        RunFor(std::chrono::milliseconds(1));
    }

    // Runs handlers on the calling thread until the period ends or no work is left. An io_service
    // that ran out of work stays stopped, so without restart a second call would return at once.
    static void RunFor(std::chrono::milliseconds period) {
        g_io_service().restart();
        g_io_service().run_for(period);
    }

    // A page state with the session given as Lua text; empty for none.
    static std::unique_ptr<LuaStateHolder> Page(const std::string& session) {
        auto page = std::make_unique<LuaStateHolder>(InitAdminLuaModule());
        // Marked before the session text runs, so a state with an empty session still counts as a
        // page.
        g_MarkAdminPageState(page->get());
        if (!session.empty()) {
            page->Eval(session);
        }
        return page;
    }

    // An event or task script: no _SESSION and no page mark.
    static std::unique_ptr<LuaStateHolder> Script() {
        return std::make_unique<LuaStateHolder>(InitAdminLuaModule());
    }

    static CMultiBase<CConnectionManager>::PTR Registry() {
        return CMultiBase<CConnectionManager>::PTR(
            CMultiBase<CConnectionManager>::getinstance(kDomain));
    }

    // Registers an FTP session of the user from the address; returns its id.
    static long AddFtpSession(FakeControlConnection& connection, const char* user,
                              const char* address, int protocol = CON_PROTOCOL_FTP) {
        CConnection record;
        record.m_strUser = user;
        record.m_strIP = address;
        record.m_nProtocol = protocol;
        // The record takes a bare pointer: the connection has to stay alive as long as the session
        // is registered.
        record.m_pFtpSession = &connection;
        return Registry()->AddConnection(record);
    }

    // Adds the quotes without escaping, so the text must hold no quote or backslash of its own.
    static std::string Quoted(const std::string& text) { return "'" + text + "'"; }
    static std::string Domain() { return Quoted(kDomain); }

    static constexpr const char* kFull = "_SESSION = {admin = 'root'}";
    static constexpr const char* kReadOnly = "_SESSION = {admin = 'r', admin_readonly = 1}";
    static constexpr const char* kOtherDomainAdmin =
        "_SESSION = {admin = 'd', admin_domainadmin = 1, admin_domainlist = 'other'}";

    FakeStoreState store_;
};
