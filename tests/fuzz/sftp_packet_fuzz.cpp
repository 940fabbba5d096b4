// The bytes of an "sftp" channel after the login: cut into packets and answered by the SFTP
// engine of a session whose account may read and list a small tree.
#include <cstddef>
#include <cstdint>
#include <fstream>

#include <boost/filesystem.hpp>

#include "accounts/user_manager.h"
#include "domain/connection_manager.h"
#include "fuzz_support.h"
#include "sftp/sftp_process.h"
#include "vfs/user_file_manager.h"

namespace {

struct World {
    World() {
        const char* name = FuzzDomain::kName;
        CMultiBase<CUserManager>::createinstance(name);
        CMultiBase<CUserFileManager>::createinstance(name);
        CMultiBase<CConnectionManager>::createinstance(name);
        const std::string home = domain_.Path("tree/home");
        boost::filesystem::create_directories(home + "/docs");
        std::ofstream(home + "/docs/a.txt") << "alpha";
        std::ofstream(home + "/b.bin") << std::string(300, 'b');
        CDirectory folder;
        folder.Path = home;
        folder.Home_Dir = true;
        folder.File_Read = true;
        folder.Directory_List = true;
        CUser user;
        user.UserName = "fuzz";
        user.Folder = {folder};
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(name));
        users->AddUser(user);
    }
    FuzzDomain domain_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    CMultiBase<CConnectionManager>::PTR connections(
        CMultiBase<CConnectionManager>::getinstance(FuzzDomain::kName));
    CConnection record;
    record.m_strUser = "fuzz";
    record.m_nProtocol = 32;
    const long id = connections->AddConnection(record);
    {
        ssh_sftp_process process;
        process.Init("fuzz", FuzzDomain::kName, id);
        // The session loop: whatever was not consumed waits for the next read.
        CStdStr pending;
        for (const std::string& read : SplitIntoReads(data, size)) {
            pending += read;
            CStdStr out;
            int consumed = 0;
            while (!pending.empty() && (consumed = process.Process(pending, out)) > 0) {
                pending.erase(0, static_cast<size_t>(consumed));
            }
            if (consumed < 0) {
                break;
            }
        }
    }
    connections->DelConnection(id);
    return 0;
}
