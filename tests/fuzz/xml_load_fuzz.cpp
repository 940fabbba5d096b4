// The loads of every XML file kind of an installation. The first input byte picks the kind; the
// rest is written as that file and read by the object that owns it.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "accounts/access_xml_data.h"
#include "accounts/account_file_blocks.h"
#include "accounts/account_records.h"
#include "accounts/admin_manager.h"
#include "config/admin_option_manager.h"
#include "config/global_option_manager.h"
#include "config/option_manager.h"
#include "domain/domain.h"
#include "events/event_manager.h"
#include "fuzz_support.h"

namespace {

// Each input becomes one XML file in a temporary installation and is then loaded by the code that
// owns that file. A table pairs each path with a load function, and the input's first byte selects
// the entry. The world is built on the first input and kept, so the singletons and the domain's
// registered objects serve later inputs too, while the account stores and event managers are made
// anew for each load. Files left beside the target are removed before the next input.
struct FileKind {
    const char* path;  // below the installation directory
    std::function<void()> load;
};

struct World {
    World() {
        const char* name = FuzzDomain::kName;
        CMultiBase<domain>::createinstance(name);
        // The output stream creates no folders: without these two, writing a user or group file
        // would fail unnoticed and the load would find nothing.
        for (const char* folder : {"users", "groups"}) {
            boost::filesystem::create_directories(
                domain_.Path(std::string("Data/") + name + "/" + folder));
        }
    }
    FuzzDomain domain_;
};

const std::vector<FileKind>& Kinds() {
    static const std::vector<FileKind> kinds = {
        {"Data/fuzzdomain/users/fuzz.xml",
         [] {
             CAccess_XML_Data store(FuzzDomain::kName);
             CUser user;
             store.LoadUser(FuzzDomain::kName, "fuzz", "", user, false);
         }},
        {"Data/fuzzdomain/groups/fuzz.xml",
         [] {
             CAccess_XML_Data store(FuzzDomain::kName);
             CGroup group;
             store.LoadGroup(FuzzDomain::kName, "fuzz", group);
         }},
        {"Data/_ADMINISTRATOR/admins.xml",
         [] {
             std::vector<CAdmin> admins;
             CAdminManager::instance()->LoadAdmin(admins);
         }},
        {"Data/_ADMINISTRATOR/settings.xml", [] { CAdminOptionManager::instance()->LoadOptXML(); }},
        {"Data/settings.xml", [] { CGlobalOptionManager::instance()->LoadOptXML(); }},
        {"Data/fuzzdomain/settings.xml",
         [] {
             CMultiBase<COptionManager>::PTR options(
                 CMultiBase<COptionManager>::getinstance(FuzzDomain::kName));
             options->LoadOptXML();
         }},
        {"Data/fuzzdomain/portlistener.xml",
         [] {
             // Needs the domain instance that World registers, so the world has to be built before
             // a load runs.
             CMultiBase<domain>::PTR owner(CMultiBase<domain>::getinstance(FuzzDomain::kName));
             owner->LoadDomPortListener();
         }},
        // The event manager reads its three files when it is made.
        {"Data/fuzzdomain/ftpevents.xml", [] { CEventManager events(FuzzDomain::kName); }},
        {"Data/fuzzdomain/sshevents.xml", [] { CEventManager events(FuzzDomain::kName); }},
        {"Data/fuzzdomain/webevents.xml", [] { CEventManager events(FuzzDomain::kName); }},
    };
    return kinds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    if (size == 0) {
        return 0;
    }
    // The remainder keeps the index inside the table: with ten kinds, byte 13 picks index 3, the
    // administrator's settings.xml. Adding or moving entries changes which kind a saved input
    // reaches.
    const FileKind& kind = Kinds()[data[0] % Kinds().size()];
    const std::string path = world.domain_.Path(kind.path);
    // The temporary stream is closed at the end of this statement, so the load sees the complete
    // file. An input of one byte gives an empty file.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data) + 1, static_cast<std::streamsize>(size - 1));
    kind.load();
    // A load may keep a bad file aside or restore a backup: start the next input from nothing.
    namespace fs = boost::filesystem;
    const fs::path folder = fs::path(path).parent_path();
    const std::string stem = fs::path(path).filename().string();
    boost::system::error_code ignored;
    for (fs::directory_iterator it(folder, ignored), end; it != end; it.increment(ignored)) {
        // Matches names that begin with the full file name, extension included, so settings.xml
        // also takes settings.xml.bak but leaves portlistener.xml in the same folder.
        if (it->path().filename().string().rfind(stem, 0) == 0) {
            fs::remove(it->path(), ignored);
        }
    }
    return 0;
}
