/*
 * Prepares an account store and a file manager once per suite, then rebuilds a small directory
 * tree and resets a known set of options before each test. Tests give rights as letters, which
 * Folder turns into record flags and RightsOf turns back, and store accounts through AddUser and
 * AddGroup. The managers outlive single tests, which is why SetUp puts the options back to fixed
 * values each time. SetUp also lends the test's own row recorder to the code under test, and
 * TearDown takes it back.
 */
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "accounts/domain_fixture.h"
#include "accounts/user_manager.h"
#include "config/global_option_manager.h"
#include "config/option_table.h"
#include "core/io_service.h"
#include "vfs/user_file_manager.h"
#include "vfs/web_link_rows.h"

// The link rows the upkeep drops, as (identifier, upload flag).
class RecordedLinkRows : public IWebLinkRows {
public:
    void DeleteLinkRow(const CStdStr& link_id, bool upload_link) override {
        deleted.emplace_back(link_id, upload_link);
    }
    // Calls in the order they came, duplicates kept. gtest builds a new fixture object for each
    // test, so the list starts empty without being cleared.
    std::vector<std::pair<std::string, bool>> deleted;
};

// The rights of a record as the letters VfsTest::Folder takes.
inline std::string RightsOf(const CDirectory& folder) {
    std::string letters;
    // The order here is that of kAll, so a record with all eleven rights reads back as exactly
    // kAll, and one made from "ZR" reads back as "RZ".
    const std::pair<bool, char> rights[] = {
        {folder.File_Read, 'R'},        {folder.File_Write, 'W'},
        {folder.File_Append, 'A'},      {folder.File_Delete, 'D'},
        {folder.Directory_List, 'L'},   {folder.Directory_Make, 'M'},
        {folder.Directory_Delete, 'K'}, {folder.Directory_Rename, 'N'},
        {folder.File_Rename, 'F'},      {folder.Zip_File, 'Z'},
        {folder.Unzip_File, 'U'}};
    for (const auto& right : rights) {
        if (right.first) {
            letters += right.second;
        }
    }
    return letters;
}

// The test domain with its account manager over the XML store, its file manager and the
// server-wide options, for the whole suite. Each test gets a fresh tree below the installation
// directory: "home" for the users, and "outside" beside it holding "secret.txt", which no
// operation of a user may reach.
class VfsTest : public DomainTest {
protected:
    // The base suite comes first, then the server-wide options and the account manager, and the
    // file manager last. files_ keeps the bare pointer after the handle goes out of scope, so it
    // may be used only until TearDownTestSuite ends the instance.
    static void SetUpTestSuite() {
        DomainTest::SetUpTestSuite();
        CGlobalOptionManager::instance();
        CMultiBase<CUserManager>::createinstance(kDomain);
        CMultiBase<CUserFileManager>::createinstance(kDomain);
        CMultiBase<CUserFileManager>::PTR files(CMultiBase<CUserFileManager>::getinstance(kDomain));
        files_ = files.get();
    }

    static void TearDownTestSuite() {
        files_ = nullptr;
        CMultiBase<CUserFileManager>::uninstance(kDomain);
        CMultiBase<CUserManager>::uninstance(kDomain);
        CSingletonBase<CGlobalOptionManager>::uninstance();
        DomainTest::TearDownTestSuite();
    }

    void SetUp() override {
        DomainTest::SetUp();
        namespace fs = boost::filesystem;
        root_ = (install_dir_ / "tree").string();
        // A run that was cut short may have left a tree behind, and its files would show up in
        // listings and existence checks.
        fs::remove_all(root_);
        fs::create_directories(Home());
        fs::create_directories(Outside());
        WriteFile(Outside("secret.txt"), "secret");
        // Options live in managers shared by the whole suite. A test that lowers Max_Path_Depth,
        // for instance, would otherwise change the outcome of those after it.
        SetOption(DomainOption::Enable_Symbolic_Link, 0);
        SetOption(DomainOption::Keep_Old_Weblink, 0);
        SetOption(DomainOption::LIST_TIME_GMT, 1);
        SetOption(DomainOption::Max_Path_Depth, 256);
        SetOption(DomainOption::Max_Unzip_Size, 1024);
        // Octal modes as text. Tests compare against them: a new archive must come out as 0600 and
        // an unpacked folder as 0755.
        SetServerOption(GlobalOption::DefaultFilePerm, CStdStr("0600"));
        SetServerOption(GlobalOption::DefaultFolderPerm, CStdStr("0755"));
        SetServerOption(GlobalOption::EnableMFMT, 1);
        SetServerOption(GlobalOption::EnableListCache, 0);
        g_SetWebLinkRows(&rows_);
    }

    void TearDown() override {
        // rows_ is a member of the fixture object, which gtest destroys after this method, so the
        // global pointer has to be dropped here.
        g_SetWebLinkRows(nullptr);
        boost::system::error_code ignored;
        boost::filesystem::remove_all(root_, ignored);
    }

    static CUserFileManager& Files() { return *files_; }

    // The handle is released on return, so the reference is good only while the suite's instance
    // exists.
    static CUserManager& Users() {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(kDomain));
        return *users.get();
    }

    static void SetServerOption(int index, OptionValue value) {
        EXPECT_TRUE(CGlobalOptionManager::instance()->SetOption(index, std::move(value)))
            << "server option " << index;
    }

    std::string Home(const std::string& relative = "") const { return Below("home", relative); }
    std::string Outside(const std::string& relative = "") const {
        return Below("outside", relative);
    }
    std::string Tree(const std::string& relative = "") const { return Below("", relative); }

    // Rights by letter: R read, W write, A append, D delete, L list, M make directory,
    // K remove directory, N rename directory, F rename file, Z zip, U unzip.
    static CDirectory Folder(const std::string& path, const std::string& alias, bool home,
                             const std::string& rights) {
        CDirectory folder;
        folder.Path = path;
        folder.Alias = alias;
        folder.Home_Dir = home;
        // Letter order and repeats do not matter, and a letter outside the table above sets
        // nothing and raises no error.
        const auto has = [&rights](char letter) {
            return rights.find(letter) != std::string::npos;
        };
        folder.File_Read = has('R');
        folder.File_Write = has('W');
        folder.File_Append = has('A');
        folder.File_Delete = has('D');
        folder.Directory_List = has('L');
        folder.Directory_Make = has('M');
        folder.Directory_Delete = has('K');
        folder.Directory_Rename = has('N');
        folder.File_Rename = has('F');
        folder.Zip_File = has('Z');
        folder.Unzip_File = has('U');
        return folder;
    }

    static constexpr const char* kAll = "RWADLMKNFZU";

    static void AddUser(const std::string& name, std::vector<CDirectory> folders,
                        std::vector<CStdStr> groups = {}, int64_t max_quota = 0) {
        CUser user;
        user.UserName = name;
        user.Folder = std::move(folders);
        user.Group = std::move(groups);
        user.EnableQuota = max_quota > 0;
        user.MaxQuota = max_quota;
        Users().AddUser(user);
    }

    static void AddGroup(const std::string& name, std::vector<CDirectory> folders) {
        CGroup group;
        group.Group_Name = name;
        group.Folder = std::move(folders);
        // Changes the folders only: the users who joined the group stay in it.
        const std::vector<CStdStr> no_member_changed;
        Users().AddGroup(group, &no_member_changed);
    }

    // A user whose home is Home() with every right.
    void AddHomeUser(const std::string& name, int64_t max_quota = 0) const {
        AddUser(name, {Folder(Home(), "", true, kAll)}, {}, max_quota);
    }

    static int64_t UsedQuota(const std::string& user) {
        // Starts at -1 so that a lookup that fills nothing in cannot pass for a user who has used
        // 0 bytes.
        int64_t current = -1;
        int64_t maximum = -1;
        Users().GetUserQuota(user, current, maximum);
        return current;
    }

    static unsigned Mode(const std::string& path) {
        struct stat info {};
        // lstat reports a link's own mode, not its target's. The mask drops the file type and
        // keeps the permission, setuid, setgid and sticky bits; a path that cannot be read gives
        // 0.
        return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
    }

    static bool Exists(const std::string& path) {
        struct stat info {};
        // A dangling link counts as existing, because lstat does not follow it.
        return ::lstat(path.c_str(), &info) == 0;
    }

    static void MakeDirs(const std::string& path) { boost::filesystem::create_directories(path); }

    static void Symlink(const std::string& target, const std::string& link) {
        boost::filesystem::create_symlink(target, link);
    }

    // Everything below the outside directory, with contents, to prove nothing there changed.
    std::map<std::string, std::string> OutsideSnapshot() const {
        std::map<std::string, std::string> snapshot;
        namespace fs = boost::filesystem;
        // The map sorts by path, so two snapshots compare equal whatever order the iterator visits
        // the entries in.
        for (fs::recursive_directory_iterator it(Outside()), end; it != end; ++it) {
            snapshot[it->path().string()] =
                fs::is_regular_file(it->path()) ? ReadFile(it->path().string()) : "<dir>";
        }
        return snapshot;
    }

    std::string root_;
    RecordedLinkRows rows_;
    static inline CUserFileManager* files_ = nullptr;

private:
    // Joins text without normalising it: Below("home", "dir/inner/") keeps its last slash, and an
    // empty top gives a path straight under root_.
    std::string Below(const std::string& top, const std::string& relative) const {
        std::string path = root_;
        if (!top.empty()) {
            path += "/" + top;
        }
        if (!relative.empty()) {
            path += "/" + relative;
        }
        return path;
    }
};
