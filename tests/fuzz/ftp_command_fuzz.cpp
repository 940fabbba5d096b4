// The bytes of an FTP control connection: cut into lines by the line assembler and interpreted
// by a command parser of a loaded domain. "USER fuzz" and "PASS fuzz" log in to an account that
// may read and list a small tree. Active mode is off, so no command connects anywhere; passive
// data connections listen on loopback and are never served.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>

#include <boost/filesystem.hpp>

#include "accounts/user_manager.h"
#include "config/option_table.h"
#include "config/variable_manager.h"
#include "core/io_service.h"
#include "core/md5_sum.h"
#include "domain/connection_manager.h"
#include "domain/domain.h"
#include "domain/dynamicip_manager.h"
#include "domain/session_interfaces.h"
#include "ftp/command_parser.h"
#include "ftp/ftp_line_assembler.h"
#include "fuzz_support.h"
#include "support/free_port.h"
#include "vfs/user_file_manager.h"

namespace {

// A control connection without a socket; replies are dropped.
class NullControl : public FTP_Command_Service_Interface {
public:
    bool GetPeerName(CStdStr& address, CStdStr& port) override {
        address = "127.0.0.1";
        port = "40000";
        return true;
    }
    bool GetServerName(CStdStr& address, CStdStr& port) override {
        address = "127.0.0.1";
        port = "21";
        return true;
    }
    int Send(const char* /*data*/, int /*length*/) override { return 1; }
    void Close() override {}
    void StartTimeout(int /*seconds*/) override {}
    void SetSslLayer(bool /*on*/) override {}
    void start(const CStdStr&, const CStdStr&) override {}
    CCommandParser* GetCommandParser() override { return nullptr; }
    bool SendResponse(const CStdStr&) override { return false; }
    SessionStrand& GetStrand() override { return strand_; }
    int GetTransferMode() override { return 0; }
    int GetZlibLevel() override { return 0; }
    bool HasDataSocket() override { return false; }
    void DestroyDataSocket() override {}

private:
    SessionStrand strand_{boost::asio::make_strand(g_io_service())};
};

struct World {
    World() {
        const char* name = FuzzDomain::kName;
        CMultiBase<CUserManager>::createinstance(name);
        CMultiBase<CUserFileManager>::createinstance(name);
        CMultiBase<CConnectionManager>::createinstance(name);
        CMultiBase<CDynamicipManager>::createinstance(name);
        CMultiBase<CVariableManager>::createinstance(name);
        CMultiBase<domain>::createinstance(name);
        FuzzDomain::SetOption(DomainOption::Enable_AUTH_ON, 1);
        FuzzDomain::SetOption(DomainOption::Enable_UTF8_ON, 1);
        FuzzDomain::SetOption(DomainOption::Domain_Per_Ip_Max_Session, 0);
        FuzzDomain::SetOption(DomainOption::Command_Timeout_Min, 0);
        FuzzDomain::SetOption(DomainOption::Allow_Passive_Active_Mode, 2);
        FuzzDomain::SetOption(DomainOption::Enable_FXP, 0);
        const int first_passive = FreeLoopbackPortRange(8);
        FuzzDomain::SetOption(DomainOption::Min_Passive_Port, first_passive);
        FuzzDomain::SetOption(DomainOption::Max_Passive_Port, first_passive + 7);
        const std::string home = domain_.Path("tree/home");
        boost::filesystem::create_directories(home + "/docs");
        std::ofstream(home + "/docs/a.txt") << "alpha";
        CDirectory folder;
        folder.Path = home;
        folder.Home_Dir = true;
        folder.File_Read = true;
        folder.Directory_List = true;
        CUser user;
        user.UserName = "fuzz";
        user.Password = MD5Sum("fuzz").GetHash();
        user.Folder = {folder};
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(name));
        users->AddUser(user);
    }
    FuzzDomain domain_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    NullControl control;
    auto parser = std::make_unique<CCommandParser>(&control, FuzzDomain::kName);
    parser->SetPeerName();
    CFtpLineAssembler assembler;
    for (const std::string& read : SplitIntoReads(data, size)) {
        assembler.ParseBuffer(read.data(), read.size(), [&](const CStdStr& line, bool too_long) {
            if (too_long) {
                parser->RefuseLongLine();
            } else {
                parser->Parse(line);
            }
            return true;
        });
    }
    parser->Close();
    parser.reset();
    // What the end of the session left to the I/O service: cancelled accepts, timers.
    g_io_service().restart();
    g_io_service().poll();
    {
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(FuzzDomain::kName));
        connections->ClearAllLoginFailures("127.0.0.1");
    }
    return 0;
}
