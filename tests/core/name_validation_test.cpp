/*
 * Checks user names, the spelling of directories, the creation of the Data tree and the lookup of
 * loaded domain names that g_DirValid depends on. The directory functions work from the process's
 * working directory, so the InstallationDir fixture moves into a fresh temporary directory and the
 * tests look for results under dir_. The domain provider is process-wide too: a test installs the
 * address of a local FixedDomainNames, which has to be cleared before the next test. Sharing both,
 * these tests cannot run in parallel threads of one process.
 */
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "core/domain_names.h"
#include "core/global_function.h"
#include "core/name_validation.h"

namespace fs = boost::filesystem;

namespace {

// Returns a copy of a list fixed at construction, so which domains count as loaded is decided by
// the test alone.
class FixedDomainNames : public IDomainNames {
public:
    explicit FixedDomainNames(std::vector<CStdStr> names) : names_(std::move(names)) {}
    std::vector<CStdStr> LoadedDomainNames() const override { return names_; }

private:
    std::vector<CStdStr> names_;
};

// Runs each test in an empty installation directory of its own, with no domain provider.
class InstallationDir : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be read before the directory changes below, or TearDown would have no way back.
        old_dir_ = fs::current_path();
        dir_ = fs::temp_directory_path() / fs::unique_path("nv-%%%%-%%%%-%%%%");
        fs::create_directory(dir_);
        fs::current_path(dir_);
    }
    void TearDown() override {
        // The provider was a local of the test body and is already destroyed here, so the stored
        // pointer must not reach the next test.
        g_SetDomainNames(nullptr);
        // Leaves the temporary directory before it is deleted, so the process never stands in a
        // directory that is gone.
        fs::current_path(old_dir_);
        fs::remove_all(dir_);
    }

    // The temporary stream closes at the end of the statement, so the file is complete when the
    // call returns.
    static void MakeFile(const fs::path& path) { std::ofstream(path.string()) << "x"; }

    fs::path old_dir_;
    fs::path dir_;
};

}  // namespace

TEST(UserNameValid, RefusesFileNameCharacters) {
    struct Row {
        const char* name;
        // A std::string with an explicit length can carry the NUL row: "bob", the NUL and "evil"
        // make 8 bytes, where a plain literal would end after "bob".
        std::string user;
        bool valid;
    };
    const Row rows[] = {
        {"dotted", "john.doe", true},
        {"spaces", "john doe", true},
        {"utf-8", "J\xc3\xbcrgen", true},
        {"empty", "", true},
        {"parent step without separator", "..", true},
        {"slash", "../etc/passwd", false},
        {"backslash", "a\\b", false},
        {"colon", "a:b", false},
        {"star", "a*", false},
        {"question mark", "a?", false},
        {"double quote", "a\"b", false},
        {"less than", "a<b", false},
        {"greater than", "a>b", false},
        {"vertical bar", "a|b", false},
        // A NUL would cut the file name short at the system call.
        {"nul byte", std::string("bob\0evil", 8), false},
        // The account files are XML: bytes that are no UTF-8 would make the file unreadable.
        {"latin-1", "J\xfcrgen", false},
        {"cut sequence", "bob\xc3", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_UserNameValid(row.user), row.valid);
    }
}

TEST_F(InstallationDir, NormalizeDir) {
    fs::create_directory(dir_ / "exists");
    MakeFile(dir_ / "plain");
    struct Row {
        const char* name;
        const char* text;
        const char* expected;
    };
    // An existing directory ends in one slash, while a missing path or a plain file loses its
    // trailing one: "exists" becomes "exists/", but "plain/" becomes "plain". The relative rows
    // resolve against dir_, the working directory set by SetUp.
    const Row rows[] = {
        {"windows style, missing", "C:\\data\\files\\", "C:/data/files"},
        {"existing with slashes", "/tmp///", "/tmp/"},
        {"existing without slash", "/tmp", "/tmp/"},
        {"root", "/", "/"},
        {"two slashes", "//", ""},
        {"backslash root", "\\", "/"},
        {"empty", "", ""},
        {"relative existing", "exists", "exists/"},
        {"relative file", "plain/", "plain"},
        {"missing", "/no/such/dir/", "/no/such/dir"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CStdStr text(row.text);
        g_NormalizeDir(text);
        EXPECT_EQ(text, row.expected);
    }
}

TEST_F(InstallationDir, AppPathIsWorkingDirectory) {
    // Compared with current_path() rather than dir_, since the two can be spelled differently
    // where the temporary directory is reached through a symbolic link.
    EXPECT_EQ(g_GetAppPath(), fs::current_path().string() + "/");
    // The root gets no second slash.
    fs::current_path("/");
    EXPECT_EQ(g_GetAppPath(), "/");
}

TEST_F(InstallationDir, DirValidNeedsExactLoadedName) {
    FixedDomainNames loaded({"domain2", "other"});
    struct Row {
        const char* name;
        const char* domain;
        bool with_provider;
    };
    // The plain text search of the joined list let all of these through.
    const Row rows[] = {
        {"prefix of a loaded name", "dom", true},
        {"suffix of a loaded name", "ain2", true},
        {"across the separator", "domain2,other", true},
        {"empty name", "", true},
        {"other case", "DOMAIN2", true},
        {"no provider", "domain2", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        g_SetDomainNames(row.with_provider ? &loaded : nullptr);
        EXPECT_FALSE(g_DirValid(row.domain, "users"));
        EXPECT_FALSE(g_DirValid(row.domain, ""));
        // A refusal has to come before any directory is made, so not even the top level may
        // appear.
        EXPECT_FALSE(fs::exists(dir_ / "Data"));
    }
}

TEST_F(InstallationDir, DirValidCreatesTheLevels) {
    FixedDomainNames loaded({"dom", "domain2"});
    g_SetDomainNames(&loaded);

    EXPECT_TRUE(g_DirValid("dom", ""));
    EXPECT_TRUE(fs::is_directory(dir_ / "Data" / "dom"));
    EXPECT_FALSE(fs::exists(dir_ / "Data" / "dom" / "users"));

    EXPECT_TRUE(g_DirValid("dom", "users"));
    EXPECT_TRUE(fs::is_directory(dir_ / "Data" / "dom" / "users"));
    // The file shows that a second call accepts existing levels without emptying them.
    MakeFile(dir_ / "Data" / "dom" / "users" / "bob.xml");
    EXPECT_TRUE(g_DirValid("dom", "users"));
    EXPECT_TRUE(fs::exists(dir_ / "Data" / "dom" / "users" / "bob.xml"));

    EXPECT_TRUE(g_DirValid("domain2", "groups"));
    EXPECT_TRUE(fs::is_directory(dir_ / "Data" / "domain2" / "groups"));
}

TEST_F(InstallationDir, DirValidFailsOnFileInTheWay) {
    FixedDomainNames loaded({"dom"});
    g_SetDomainNames(&loaded);
    struct Row {
        const char* name;
        fs::path file;
    };
    const Row rows[] = {
        {"Data is a file", "Data"},
        {"domain directory is a file", fs::path("Data") / "dom"},
        {"sub-directory is a file", fs::path("Data") / "dom" / "users"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row blocks one level deeper, so the file or directories of the previous row must go
        // first.
        fs::remove_all(dir_ / "Data");
        // "Data" has no parent to create; for "Data/dom/users" the levels "Data" and "Data/dom"
        // are made, so that only the last one is blocked.
        if (row.file.has_parent_path()) {
            fs::create_directories(dir_ / row.file.parent_path());
        }
        MakeFile(dir_ / row.file);
        EXPECT_FALSE(g_DirValid("dom", "users"));
    }
}

TEST_F(InstallationDir, AdminDirValid) {
    // Succeeds with no domain provider installed, unlike g_DirValid.
    EXPECT_TRUE(g_AdminDirValid());
    EXPECT_TRUE(fs::is_directory(dir_ / "Data" / "_ADMINISTRATOR"));
    EXPECT_TRUE(g_AdminDirValid());

    fs::remove_all(dir_ / "Data");
    MakeFile(dir_ / "Data");
    EXPECT_FALSE(g_AdminDirValid());
}

TEST(DomainNames, ExactMembership) {
    FixedDomainNames loaded({"a.example", "b"});
    // Relies on earlier tests having cleared their provider, as this test has no fixture to do it.
    EXPECT_FALSE(g_IsDomainLoaded("b"));
    g_SetDomainNames(&loaded);
    EXPECT_EQ(g_GetDomainNames(), &loaded);
    EXPECT_TRUE(g_IsDomainLoaded("a.example"));
    EXPECT_TRUE(g_IsDomainLoaded("b"));
    EXPECT_FALSE(g_IsDomainLoaded("a"));
    EXPECT_FALSE(g_IsDomainLoaded(""));
    // Needed before loaded goes out of scope. The checks above are EXPECT, not ASSERT, so a
    // failure among them still reaches this line.
    g_SetDomainNames(nullptr);
    EXPECT_FALSE(g_IsDomainLoaded("b"));
}
