// Virtual paths from a client: "<current>\n<path>" mapped for an account with a home folder and
// a virtual folder. Whatever the text, a mapped path lies inside one of the account's folders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

#include "accounts/user_manager.h"
#include "config/option_table.h"
#include "fuzz_support.h"
#include "vfs/path_text.h"
#include "vfs/user_file_manager.h"

namespace {

struct World {
    World() {
        const char* name = FuzzDomain::kName;
        CMultiBase<CUserManager>::createinstance(name);
        CMultiBase<CUserFileManager>::createinstance(name);
        FuzzDomain::SetOption(DomainOption::Enable_Symbolic_Link, 0);
        FuzzDomain::SetOption(DomainOption::Max_Path_Depth, 64);
        // Resolved, as the check compares resolved paths with them.
        boost::filesystem::create_directories(domain_.Path("tree"));
        const std::string tree = boost::filesystem::canonical(domain_.Path("tree")).string();
        home = tree + "/home";
        shared = tree + "/shared";
        const std::string outside = tree + "/outside";
        for (const std::string& dir : {home + "/docs/deep", shared + "/pub", outside}) {
            boost::filesystem::create_directories(dir);
        }
        std::ofstream(home + "/docs/a.txt") << "a";
        std::ofstream(outside + "/secret.txt") << "secret";
        // A link out of the home: with links switched off no path may pass through it.
        boost::filesystem::create_symlink(outside, home + "/out");
        CUser user;
        user.UserName = "fuzz";
        user.Folder = {Folder(home, "", true), Folder(shared, "shared", false)};
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(name));
        users->AddUser(user);
    }

    static CDirectory Folder(const std::string& path, const std::string& alias, bool home_dir) {
        CDirectory folder;
        folder.Path = path;
        folder.Alias = alias;
        folder.Home_Dir = home_dir;
        folder.File_Read = true;
        folder.Directory_List = true;
        return folder;
    }

    FuzzDomain domain_;
    std::string home;
    std::string shared;
};

// A mapped path outside the account's folders, by its text or through a link on the way, is a
// way out of the tree.
void CheckInside(const World& world, const CStdStr& local) {
    if (local.empty()) {
        return;
    }
    boost::system::error_code ignored;
    const CStdStr resolved = boost::filesystem::weakly_canonical(local.c_str(), ignored).string();
    for (const CStdStr& seen : {local, resolved}) {
        if (!IsSameOrBelow(seen, world.home) && !IsSameOrBelow(seen, world.shared)) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t cut = text.find('\n');
    const CStdStr current = cut == std::string::npos ? CStdStr("/") : CStdStr(text.substr(0, cut));
    const CStdStr path = cut == std::string::npos ? CStdStr(text) : CStdStr(text.substr(cut + 1));

    CStdStr prepared = path;
    if (PrepareClientPath(prepared) == 1) {
        CStdStr parent;
        CStdStr name;
        SplitParent(prepared, parent, name);
        IsPlainName(name);
        NameOf(prepared);
    }
    CStdStr complete;
    CUserFileManager::GetCompletePath(current, path, complete);
    ParseOctalMode(path);

    CMultiBase<CUserFileManager>::PTR files(
        CMultiBase<CUserFileManager>::getinstance(FuzzDomain::kName));
    CDirectory out;
    if (files->ConvertPathToLocal(current, path, "fuzz", out) == 1) {
        CheckInside(world, out.Path);
    }
    CDirectory out2;
    if (files->ConvertPathToLocal2(current, path, "fuzz", out2) == 1) {
        CheckInside(world, out2.Path);
    }
    return 0;
}
