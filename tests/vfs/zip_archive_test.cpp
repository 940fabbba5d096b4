/*
 * Exercises zip and unzip through the file manager on a real directory tree, with libzip on the
 * test side to build and read archives. The Zip and Unzip helpers return the success flag with the
 * message, and the tests then look at the disk, the modes and the charged quota. Packing tests
 * start from the small home made in SetUp; unpacking tests add an archive to it. Refusals are
 * mostly checked together with the absence of the file or folder that would have been created.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>
#include <boost/filesystem.hpp>

#include "core/name_validation.h"
#include "vfs/user_file_manager.h"
#include "vfs/vfs_fixture.h"

namespace {

namespace fs = boost::filesystem;

// One entry of an archive a test writes: a name ending in "/" is a folder entry.
struct Entry {
    std::string name;
    std::string data;
};

// Writes the entries with libzip exactly as named, "../" and leading "/" included.
void WriteArchive(const std::string& path, const std::vector<Entry>& entries) {
    int error = 0;
    // ZIP_TRUNCATE starts afresh over an existing file, which lets a loop write the same archive
    // name again and again.
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(zip, nullptr);
    for (const Entry& entry : entries) {
        // Data given for a folder entry is dropped, so {"tab\tbed/", "odd"} adds just the folder.
        if (!entry.name.empty() && entry.name.back() == '/') {
            ASSERT_GE(zip_dir_add(zip, entry.name.c_str(), ZIP_FL_ENC_RAW), 0) << entry.name;
            continue;
        }
        // The last argument, 0, leaves the buffer with the caller: libzip neither copies nor frees
        // it and reads it as late as zip_close, so entries must stay alive until then.
        zip_source_t* source = zip_source_buffer(zip, entry.data.data(), entry.data.size(), 0);
        ASSERT_NE(source, nullptr);
        ASSERT_GE(zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_ENC_RAW), 0) << entry.name;
    }
    ASSERT_EQ(zip_close(zip), 0);
}

// The entries of an archive by name, with their contents ("" for folders).
std::map<std::string, std::string> ReadArchive(const std::string& path) {
    std::map<std::string, std::string> entries;
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &error);
    // An archive that cannot be opened looks like an empty one, so a test expecting names fails on
    // the comparison instead of crashing.
    if (!zip) {
        return entries;
    }
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
        std::string data;
        zip_stat_t info;
        zip_stat_index(zip, index, 0, &info);
        // Folder entries have size 0 and are not opened for reading.
        if (info.size > 0) {
            zip_file_t* file = zip_fopen_index(zip, index, 0);
            data.resize(info.size);
            zip_fread(file, data.data(), info.size);
            zip_fclose(file);
        }
        entries[zip_get_name(zip, index, 0)] = data;
    }
    zip_close(zip);
    return entries;
}

// Names come out in map order, sorted by bytes, and not in archive order. Expected lists must be
// sorted the same way, as in "dir/", "dir/b.txt", "dir/inner/".
std::vector<std::string> Names(const std::map<std::string, std::string>& entries) {
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        names.push_back(entry.first);
    }
    return names;
}

// Rewrites the uncompressed size that the local and central headers declare for each entry.
void ForgeDeclaredSizes(const std::string& path, uint32_t size) {
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Each pair is a record signature and the offset of the uncompressed size from its start: 22
    // in a local header, 24 in a central one.
    const std::pair<std::string, size_t> fields[] = {{std::string("PK\x03\x04", 4), 22},
                                                     {std::string("PK\x01\x02", 4), 24}};
    for (const auto& field : fields) {
        for (size_t at = bytes.find(field.first); at != std::string::npos;
             at = bytes.find(field.first, at + 4)) {
            for (size_t i = 0; i < 4; ++i) {
                // Little-endian, lowest byte first: 1000 is 0x3E8 and is stored as E8 03 00 00.
                bytes[at + field.second + i] = static_cast<char>((size >> (8 * i)) & 0xff);
            }
        }
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Outcome {
    bool done;
    std::string message;
};

// zed has every right at home. The home holds a.txt, dir/b.txt, dir/inner/c.txt and two hidden
// entries, .hidden and dir/.secret.
class ZipArchiveTest : public VfsTest {
protected:
    void SetUp() override {
        VfsTest::SetUp();
        AddHomeUser("zed");
        WriteFile(Home("a.txt"), "alpha");
        WriteFile(Home("dir/b.txt"), "bravo");
        WriteFile(Home("dir/inner/c.txt"), "charlie");
        WriteFile(Home(".hidden"), "h");
        WriteFile(Home("dir/.secret"), "s");
    }

    // sources is one string of names joined by "||", each taken relative to current.
    static Outcome Zip(const std::string& archive, const std::string& sources,
                       const std::string& current = "/", const std::string& user = "zed") {
        CStdStr message;
        const bool done = Files().ZipFile(user, current, archive, sources, message);
        return {done, message};
    }

    static Outcome Unzip(const std::string& archive, const std::string& current = "/",
                         const std::string& user = "zed") {
        CStdStr message;
        const bool done = Files().UnzipFile(user, current, archive, message);
        return {done, message};
    }

    // A user with the home and the extra records, and optionally hidden entries shown.
    void AddUserWith(const std::string& name, std::vector<CDirectory> extra,
                     std::vector<CFileMask> masks = {}, int64_t max_quota = 0,
                     bool show_hidden = false, std::vector<CStdStr> groups = {}) {
        CUser user;
        user.UserName = name;
        user.Folder = {Folder(Home(), "", true, kAll)};
        // The extra records carry SUBDIR_PERMISSION_ALIAS in the tests below and narrow the rights
        // of one path, which may be the home itself.
        user.Folder.insert(user.Folder.end(), extra.begin(), extra.end());
        user.File_Mask = std::move(masks);
        user.EnableQuota = max_quota > 0;
        user.MaxQuota = max_quota;
        user.ShowHiddenFile = show_hidden;
        user.Group = std::move(groups);
        Users().AddUser(user);
    }

    static int64_t SizeOf(const std::string& path) {
        struct stat info {};
        // -1 keeps a missing path apart from an empty file. Unlike the lstat in Exists, stat
        // follows links.
        return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
    }
};

TEST_F(ZipArchiveTest, PacksFilesAndFoldersNamedRelativeToTheCurrentDirectory) {
    const Outcome outcome = Zip("out.zip", "a.txt||dir");
    ASSERT_TRUE(outcome.done) << outcome.message;
    const auto entries = ReadArchive(Home("out.zip"));
    // The hidden files are absent because zed does not have them shown, and each folder gets an
    // entry of its own.
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"a.txt", "dir/", "dir/b.txt", "dir/inner/",
                                                        "dir/inner/c.txt"}));
    EXPECT_EQ(entries.at("a.txt"), "alpha");
    EXPECT_EQ(entries.at("dir/inner/c.txt"), "charlie");
    EXPECT_EQ(Mode(Home("out.zip")), 0600u);
}

TEST_F(ZipArchiveTest, PacksFromASubdirectoryIntoIt) {
    // Entry names are relative to /dir, hence "inner/c.txt" and not "dir/inner/c.txt".
    ASSERT_TRUE(Zip("inner.zip", "inner||b.txt", "/dir").done);
    EXPECT_EQ(Names(ReadArchive(Home("dir/inner.zip"))),
              (std::vector<std::string>{"b.txt", "inner/", "inner/c.txt"}));
}

TEST_F(ZipArchiveTest, SlashesInSourceNamesAreDropped) {
    // Both kinds of separator are cut out of the name instead of being followed: "d/ir" becomes
    // "dir" and "a.\txt" becomes "a.txt".
    ASSERT_TRUE(Zip("out.zip", "d/ir||a.\\txt").done);
    EXPECT_EQ(ReadArchive(Home("out.zip")).count("dir/b.txt"), 1u);
    EXPECT_EQ(ReadArchive(Home("out.zip")).count("a.txt"), 1u);
}

TEST_F(ZipArchiveTest, ArchiveMayGoToAFolderBelowWithTheZipRight) {
    // dir has no rule of its own and keeps the home's rights, while dir/inner is limited to read
    // and list. The same request therefore passes for the one and is refused for the other.
    AddUserWith("sub", {Folder(Home("dir/inner"), SUBDIR_PERMISSION_ALIAS, false, "RL")});
    ASSERT_TRUE(Zip("dir/out.zip", "a.txt", "/", "sub").done);
    EXPECT_TRUE(Exists(Home("dir/out.zip")));
    EXPECT_EQ(Zip("dir/inner/out.zip", "a.txt", "/", "sub").message, "invalid zip filename.");
    EXPECT_FALSE(Exists(Home("dir/inner/out.zip")));
}

TEST_F(ZipArchiveTest, RefusesBeforeWritingAnything) {
    // A rule on the home itself takes the zip right away, although the user's home record grants
    // it.
    AddUserWith("nozip", {Folder(Home(), SUBDIR_PERMISSION_ALIAS, false, "RWL")});
    AddUserWith("masked", {}, {CFileMask{"*.exe", true}});
    Symlink(Outside(), Home("outlink"));
    struct Row {
        const char* name;
        const char* user;
        std::string archive;
        std::string sources;
        const char* message;
    };
    // The long name has 125 + 4 = 129 characters, one past the length the next test accepts. A
    // source that climbs is refused with either separator, yet "//" merely loses its slashes and
    // leaves nothing to pack. A link given as a source is answered like a missing one.
    const Row rows[] = {
        {"no archive name", "zed", "", "a.txt", "please specify a file name."},
        {"no zip right", "nozip", "out.zip", "a.txt", "no permission."},
        {"name of 129 characters", "zed", std::string(125, 'n') + ".zip", "a.txt",
         "file name is too long."},
        {"source list too long", "zed", "out.zip", std::string(102401, 'a'),
         "too many source files."},
        {"banned archive name", "masked", "out.exe", "a.txt", "banned file."},
        {"archive climbs out", "zed", "../out.zip", "a.txt", "invalid zip filename."},
        {"archive in a missing folder", "zed", "nowhere/out.zip", "a.txt", "invalid zip filename."},
        {"archive through a link", "zed", "outlink/out.zip", "a.txt", "invalid zip filename."},
        {"archive name is a folder", "zed", "dir/", "a.txt", "invalid zip filename."},
        {"source climbs out", "zed", "out.zip", "../outside", "invalid source filename."},
        {"source climbs out with backslash", "zed", "out.zip", "..\\x", "invalid source filename."},
        {"sources only slashes", "zed", "out.zip", "//", "no source file."},
        {"source is the directory itself", "zed", "out.zip", ".", "no source file."},
        {"no source exists", "zed", "out.zip", "missing||also missing",
         "no source file (folder) or some subfolder has no zip permission."},
        {"link is no source", "zed", "out.zip", "outlink",
         "no source file (folder) or some subfolder has no zip permission."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome outcome = Zip(row.archive, row.sources, "/", row.user);
        EXPECT_FALSE(outcome.done);
        EXPECT_EQ(outcome.message, row.message);
        // The four places are the home under both archive names, the outside folder that outlink
        // leads to, and the tree root, where "../out.zip" would land.
        EXPECT_FALSE(Exists(Home("out.zip")));
        EXPECT_FALSE(Exists(Home("out.exe")));
        EXPECT_FALSE(Exists(Outside("out.zip")));
        EXPECT_FALSE(Exists(Tree("out.zip")));
    }
}

TEST_F(ZipArchiveTest, ArchiveNameOfExactly128CharactersIsAccepted) {
    const std::string name = std::string(124, 'n') + ".zip";
    EXPECT_TRUE(Zip(name, "a.txt").done);
    EXPECT_TRUE(Exists(Home(name)));
}

TEST_F(ZipArchiveTest, ExistingArchiveIsLeftUntouched) {
    WriteFile(Home("old.zip"), "keep");
    const Outcome outcome = Zip("old.zip", "a.txt");
    EXPECT_FALSE(outcome.done);
    EXPECT_EQ(outcome.message, "file 'old.zip' already exists.");
    EXPECT_EQ(ReadFile(Home("old.zip")), "keep");
}

TEST_F(ZipArchiveTest, HiddenEntriesArePackedOnlyWhenUserAndGroupsShowThem) {
    AddGroup("open", {});
    CGroup closed;
    // AddGroup leaves the hidden-file flag at its default, which shows such files, so the group
    // that hides them is built by hand.
    closed.Group_Name = "closed";
    closed.Hiden_File_Show = false;
    Users().AddGroup(closed);
    AddUserWith("shows", {}, {}, 0, true, {"open"});
    AddUserWith("grouped", {}, {}, 0, true, {"closed"});
    struct Row {
        const char* user;
        bool hidden_packed;
    };
    for (const Row& row : {Row{"zed", false}, Row{"shows", true}, Row{"grouped", false}}) {
        SCOPED_TRACE(row.user);
        // An existing archive is refused, so the one from the previous round has to go first.
        fs::remove(Home("out.zip"));
        ASSERT_TRUE(Zip("out.zip", "dir||.hidden||a.txt", "/", row.user).done);
        const auto entries = ReadArchive(Home("out.zip"));
        // Naming .hidden outright as a source does not bring it in; it is left out without failing
        // the call.
        EXPECT_EQ(entries.count(".hidden"), row.hidden_packed ? 1u : 0u);
        EXPECT_EQ(entries.count("dir/.secret"), row.hidden_packed ? 1u : 0u);
        EXPECT_EQ(entries.count("a.txt"), 1u);
    }
}

TEST_F(ZipArchiveTest, SubfolderRightsDecideWhatIsPacked) {
    WriteFile(Home("dir/noread/d.txt"), "delta");
    const char* rule = SUBDIR_PERMISSION_ALIAS;
    // The two missing rights act differently: without L even the entry "dir/inner/" is gone, while
    // without R "dir/noread/" is still packed, but empty.
    AddUserWith("ruled", {Folder(Home("dir/inner"), rule, false, "RZ"),
                          Folder(Home("dir/noread"), rule, false, "LZ")});
    ASSERT_TRUE(Zip("out.zip", "dir", "/", "ruled").done);
    // inner may not be listed; noread's file may not be read.
    EXPECT_EQ(Names(ReadArchive(Home("out.zip"))),
              (std::vector<std::string>{"dir/", "dir/b.txt", "dir/noread/"}));
}

TEST_F(ZipArchiveTest, TopFolderNeedsItsOwnZipRight) {
    // dir is the only source, so leaving it out leaves nothing to pack and the call fails.
    AddUserWith("nozipdir", {Folder(Home("dir"), SUBDIR_PERMISSION_ALIAS, false, "RL")});
    const Outcome outcome = Zip("out.zip", "dir", "/", "nozipdir");
    EXPECT_FALSE(outcome.done);
    EXPECT_EQ(outcome.message, "no source file (folder) or some subfolder has no zip permission.");
}

TEST_F(ZipArchiveTest, LinksAreNeverFollowedOrPacked) {
    Symlink(Outside(), Home("dir/outdir"));
    Symlink(Outside("secret.txt"), Home("dir/outfile"));
    // A link back to the home would send a walk that follows links round without end.
    Symlink(Home(), Home("dir/loop"));
    for (int links_allowed : {0, 1}) {
        SCOPED_TRACE(links_allowed);
        // Allowing symbolic links for the domain makes no difference to what is packed.
        SetOption(DomainOption::Enable_Symbolic_Link, links_allowed);
        fs::remove(Home("out.zip"));
        ASSERT_TRUE(Zip("out.zip", "dir").done);
        EXPECT_EQ(Names(ReadArchive(Home("out.zip"))),
                  (std::vector<std::string>{"dir/", "dir/b.txt", "dir/inner/", "dir/inner/c.txt"}));
    }
}

TEST_F(ZipArchiveTest, ArchiveOverTheQuotaIsRemoved) {
    // The two files to pack hold 12 bytes, far below 50, so it is the archive's own size that
    // counts. A local and a central header take 30 + 46 bytes for a single entry, before its name
    // is added.
    AddUserWith("tight", {}, {}, 50);
    const Outcome refused = Zip("out.zip", "dir", "/", "tight");
    EXPECT_FALSE(refused.done);
    EXPECT_EQ(refused.message, "exceeded user disk quota");
    EXPECT_FALSE(Exists(Home("out.zip")));
    EXPECT_EQ(UsedQuota("tight"), 0);

    AddUserWith("roomy", {}, {}, 100000);
    ASSERT_TRUE(Zip("out.zip", "dir", "/", "roomy").done);
    EXPECT_EQ(UsedQuota("roomy"), SizeOf(Home("out.zip")));
}

TEST_F(ZipArchiveTest, BannedFileEndsThePackingAndKeepsWhatWasAdded) {
    AddUserWith("masked", {}, {CFileMask{"*.exe", true}});
    WriteFile(Home("tool.exe"), "binary");
    // Sources are taken in order: a.txt is in before tool.exe stops the run, and dir is never
    // reached. Unlike after a quota refusal, the archive stays on disk.
    const Outcome outcome = Zip("out.zip", "a.txt||tool.exe||dir", "/", "masked");
    EXPECT_FALSE(outcome.done);
    EXPECT_EQ(outcome.message, "banned file tool.exe");
    EXPECT_EQ(Names(ReadArchive(Home("out.zip"))), (std::vector<std::string>{"a.txt"}));
}

TEST_F(ZipArchiveTest, TravelDirectoryListsFoldersBeforeTheirContents) {
    Symlink(Outside(), Home("dir/outdir"));
    for (bool show_hidden : {false, true}) {
        SCOPED_TRACE(show_hidden);
        std::vector<CStdStr> list;
        CUserFileManager::TravelDirectory(Home("dir"), list, show_hidden);
        std::vector<std::string> paths(list.begin(), list.end());
        std::vector<std::string> expected = {Home("dir/b.txt"), Home("dir/inner/"),
                                             Home("dir/inner/c.txt")};
        if (show_hidden) {
            expected.push_back(Home("dir/.secret"));
        }
        // Compared as sets, because siblings have no fixed order.
        EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()),
                  std::set<std::string>(expected.begin(), expected.end()));
        // The one order that matters is that a folder comes before what it holds. Folders are told
        // from files by the slash at the end.
        const auto folder = std::find(paths.begin(), paths.end(), Home("dir/inner/"));
        const auto inside = std::find(paths.begin(), paths.end(), Home("dir/inner/c.txt"));
        EXPECT_LT(folder, inside);
    }
}

// The archive pack.zip at home holds a file, a folder entry, a file two folders deep and a
// file whose folder has no entry of its own.
class UnzipTest : public ZipArchiveTest {
protected:
    void SetUp() override {
        ZipArchiveTest::SetUp();
        WriteArchive(Home("pack.zip"), kPack);
    }

    // "folder/" has its own entry, but folder/deep and implicit do not, so unpacking has to create
    // those two from the file paths alone.
    const std::vector<Entry> kPack = {{"top.txt", "top"},
                                      {"folder/", ""},
                                      {"folder/deep/file.txt", "deep"},
                                      {"implicit/made.txt", "made"}};
};

TEST_F(UnzipTest, UnpacksIntoAFolderBesideTheArchive) {
    AddUserWith("counted", {}, {}, 100000);
    const Outcome outcome = Unzip("pack.zip", "/", "counted");
    ASSERT_TRUE(outcome.done) << outcome.message;
    EXPECT_EQ(ReadFile(Home("pack/top.txt")), "top");
    EXPECT_EQ(ReadFile(Home("pack/folder/deep/file.txt")), "deep");
    EXPECT_EQ(ReadFile(Home("pack/implicit/made.txt")), "made");
    EXPECT_EQ(Mode(Home("pack")), 0755u);
    EXPECT_EQ(Mode(Home("pack/folder/deep")), 0755u);
    EXPECT_EQ(Mode(Home("pack/implicit")), 0755u);
    EXPECT_EQ(Mode(Home("pack/top.txt")), 0600u);
    // The bytes of "top", "deep" and "made", 11 in all. Folders cost nothing, and the archive is
    // not counted, as the test wrote it straight to disk.
    EXPECT_EQ(UsedQuota("counted"), 3 + 4 + 4);
}

TEST_F(UnzipTest, SuffixIsComparedWithoutCase) {
    WriteArchive(Home("dir/UP.ZIP"), kPack);
    ASSERT_TRUE(Unzip("UP.ZIP", "/dir").done);
    // Only the suffix is cut off; "UP" keeps its case as the folder name.
    EXPECT_EQ(ReadFile(Home("dir/UP/top.txt")), "top");
}

TEST_F(UnzipTest, RefusesBeforeWritingAnything) {
    AddUserWith("nounzip", {Folder(Home(), SUBDIR_PERMISSION_ALIAS, false, "RWLZ")});
    AddUserWith("masked", {}, {CFileMask{"*.zip", true}});
    WriteFile(Home("fake.zip"), "not an archive");
    WriteArchive(Home("pack.jar"), kPack);
    MakeDirs(Home("taken"));
    WriteArchive(Home("taken.zip"), kPack);
    struct Row {
        const char* name;
        const char* user;
        const char* archive;
        const char* message;
        const char* not_made;
    };
    // pack.jar is a real archive with the wrong suffix, and fake.zip has the right suffix but no
    // archive inside, so the two checks are seen apart. not_made is empty where no folder is
    // looked for; taken exists beforehand and is checked after the loop.
    const Row rows[] = {
        {"no path", "zed", "", "no source file.", ""},
        {"only slashes", "zed", "//", "no source file.", ""},
        {"climbs out", "zed", "../outside/x.zip", "invalid file path.", ""},
        {"missing", "zed", "missing.zip", "convert path error.", ""},
        {"no unzip right", "nounzip", "pack.zip", "no permission.", "pack"},
        {"banned archive", "masked", "pack.zip", "banned file.", "pack"},
        {"not an archive", "zed", "fake.zip", "can not open the zip file.", "fake"},
        {"other suffix", "zed", "pack.jar", "zip file extension must be '.zip'!", "pack"},
        {"destination exists", "zed", "taken.zip", "destination folder already exists", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome outcome = Unzip(row.archive, "/", row.user);
        EXPECT_FALSE(outcome.done);
        EXPECT_EQ(outcome.message, row.message);
        if (*row.not_made) {
            EXPECT_FALSE(Exists(Home(row.not_made)));
        }
    }
    EXPECT_TRUE(fs::is_empty(Home("taken")));
}

TEST_F(UnzipTest, EntriesMayNotReachBeyondThePathDepthLimit) {
    // pack/folder/deep/file.txt has four components.
    SetOption(DomainOption::Max_Path_Depth, 3);
    // The other entries would fit into three components, yet the whole archive is refused and no
    // folder is made.
    const Outcome refused = Unzip("pack.zip");
    EXPECT_FALSE(refused.done);
    EXPECT_EQ(refused.message, "error occurred in unzip.");
    EXPECT_FALSE(Exists(Home("pack")));
    SetOption(DomainOption::Max_Path_Depth, 4);
    EXPECT_TRUE(Unzip("pack.zip").done);
}

TEST_F(UnzipTest, NothingIsUnpackedUnderARuleThatWasNeverAsked) {
    // The rule names a folder that does not exist yet. It still counts, so the home's full rights
    // do not carry over to entries that would land below it, and the refusal comes before pack is
    // created.
    AddUserWith("ruled", {Folder(Home("pack/folder"), SUBDIR_PERMISSION_ALIAS, false, "L")});
    const Outcome outcome = Unzip("pack.zip", "/", "ruled");
    EXPECT_FALSE(outcome.done);
    EXPECT_EQ(outcome.message, "no permission.");
    EXPECT_FALSE(Exists(Home("pack")));
}

TEST_F(UnzipTest, UnsafeEntryNamesRefuseTheWholeArchive) {
    const auto outside = OutsideSnapshot();
    // "sub/.." would not leave the destination, but it is refused like the names that climb, and
    // so is the climb written with a backslash.
    const char* names[] = {"../escape.txt", "/absolute.txt", "a/../../climb.txt", "..\\windows.txt",
                           "sub/.."};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // A harmless entry goes first, so a check made entry by entry during unpacking would leave
        // first.txt and its folder behind.
        WriteArchive(Home("evil.zip"), {{"first.txt", "first"}, {name, "payload"}});
        const Outcome outcome = Unzip("evil.zip");
        EXPECT_FALSE(outcome.done);
        EXPECT_EQ(outcome.message, "error occurred in unzip.");
        EXPECT_FALSE(Exists(Home("evil")));
        EXPECT_FALSE(Exists(Tree("escape.txt")));
        EXPECT_FALSE(Exists(Tree("climb.txt")));
        EXPECT_FALSE(Exists("/absolute.txt"));
    }
    EXPECT_EQ(OutsideSnapshot(), outside);
}

// No entry may take a name no other door lets a user give: the archive is refused whole, and the
// answer names the entry with its control characters written out.
TEST_F(UnzipTest, AnEntryNamedWithAControlCharacterRefusesTheWholeArchive) {
    struct Row {
        std::string entry;
        const char* shown;
    };
    // Newline and tab are shown by their short escapes, DEL as a two-digit hex escape. The second
    // row is a folder entry, so folder names are covered too.
    const Row rows[] = {{"in/line\nbreak.txt", "in/line\\nbreak.txt"},
                        {"tab\tbed/", "tab\\tbed/"},
                        {"del\x7f.txt", "del\\x7F.txt"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shown);
        WriteArchive(Home("odd.zip"), {{"first.txt", "first"}, {row.entry, "odd"}});
        const Outcome outcome = Unzip("odd.zip");
        EXPECT_FALSE(outcome.done);
        EXPECT_EQ(outcome.message, std::string("The archive holds an entry named \"") + row.shown +
                                       "\". " + kControlInNameRefusal + " Nothing was unpacked.");
        EXPECT_FALSE(Exists(Home("odd")));
    }
    // The folder it would unpack into takes the archive's own name.
    WriteArchive(Home("tab\tbed.zip"), {{"first.txt", "first"}});
    const Outcome outcome = Unzip("tab\tbed.zip");
    EXPECT_FALSE(outcome.done);
    EXPECT_NE(outcome.message.find("a folder named \"tab\\tbed\""), std::string::npos)
        << outcome.message;
    EXPECT_FALSE(Exists(Home("tab\tbed")));
    // Nor may an archive be made under such a name.
    EXPECT_EQ(Zip("new\tarchive.zip", "a.txt").message, kControlInNameRefusal);
    EXPECT_FALSE(Exists(Home("new\tarchive.zip")));
}

TEST_F(UnzipTest, BannedEntryRefusesTheWholeArchive) {
    AddUserWith("masked", {}, {CFileMask{"*.exe", true}});
    // The banned file comes second and one folder down: the mask still finds it, and readme.txt is
    // not left behind.
    WriteArchive(Home("tools.zip"), {{"readme.txt", "r"}, {"bin/tool.exe", "x"}});
    const Outcome outcome = Unzip("tools.zip", "/", "masked");
    EXPECT_FALSE(outcome.done);
    EXPECT_EQ(outcome.message, "banned file.");
    EXPECT_FALSE(Exists(Home("tools")));
}

TEST_F(UnzipTest, DeclaredSizesOverTheQuotaAreRefusedBeforeWriting) {
    // The second entry cannot be written, so a check after unpacking would leave the first.
    WriteArchive(Home("bomb.zip"),
                 {{"zeros.bin", std::string(1 << 20, '\0')}, {"zeros.bin/stop.txt", "x"}});
    // The archive itself fits well within the quota; it is the declared 1048576 bytes that exceed
    // the 100000 allowed.
    ASSERT_LT(SizeOf(Home("bomb.zip")), 10000);
    AddUserWith("tight", {}, {}, 100000);
    const Outcome outcome = Unzip("bomb.zip", "/", "tight");
    EXPECT_FALSE(outcome.done);
    EXPECT_EQ(outcome.message, "exceeded user disk quota");
    EXPECT_FALSE(Exists(Home("bomb")));
    EXPECT_EQ(UsedQuota("tight"), 0);
}

TEST_F(UnzipTest, WithoutAQuotaTheSizeAndTheExpansionAreStillBounded) {
    // Bytes that hardly compress, so only the size bound can refuse them.
    std::string noise(2 << 20, '\0');
    // A fixed seed gives the same bytes on every run. The top byte is taken because the low bits
    // of such a generator repeat in short cycles.
    uint32_t seed = 12345;
    for (char& c : noise) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    WriteArchive(Home("noise.zip"), {{"noise.bin", noise}});
    WriteArchive(Home("zeros.zip"), {{"zeros.bin", std::string(4 << 20, '\0')}});
    struct Row {
        const char* name;
        const char* archive;
        int megabytes;
        bool done;
        const char* message;
    };
    // 4 MB of zeros is far under the 1024 MB limit but shrinks by much more than 200 to 1, while 2
    // MB of noise is over a limit of 1 MB and under one of 3. The successful row has to follow the
    // refused one for noise.zip, since the folder it leaves would get a later run refused for an
    // existing destination.
    const Row rows[] = {
        {"a bomb far beyond its size", "zeros.zip", 1024, false,
         "the archive unpacks to more than 200 times its size and is refused as a possible zip "
         "bomb."},
        {"more than the domain allows", "noise.zip", 1, false,
         "the archive unpacks to more than 1 MB, the most one unzip may write here."},
        {"within both bounds", "noise.zip", 3, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetOption(DomainOption::Max_Unzip_Size, row.megabytes);
        const Outcome outcome = Unzip(row.archive);
        EXPECT_EQ(outcome.done, row.done);
        EXPECT_EQ(outcome.message, row.message);
        // Cuts the four characters of ".zip", so "noise.zip" gives the folder "noise".
        const std::string folder = Home(std::string(row.archive, std::strlen(row.archive) - 4));
        EXPECT_EQ(Exists(folder), row.done);
    }
}

TEST_F(UnzipTest, DataBeyondTheDeclaredSizeIsNotWritten) {
    WriteArchive(Home("liar.zip"), {{"big.bin", std::string(100000, 'a')}});
    // The forged 1000 bytes fit the quota of 50000 while the real 100000 would not, so the limit
    // has to hold during writing as well.
    ForgeDeclaredSizes(Home("liar.zip"), 1000);
    AddUserWith("tight", {}, {}, 50000);
    const Outcome outcome = Unzip("liar.zip", "/", "tight");
    EXPECT_FALSE(outcome.done);
    EXPECT_EQ(outcome.message, "error occurred in unzip.");
    // SizeOf gives -1 when no file was left, which passes here and is why the expected charge
    // below is floored at 0.
    EXPECT_LE(SizeOf(Home("liar/big.bin")), 1000);
    // What stays on disk is charged.
    EXPECT_EQ(UsedQuota("tight"), std::max<int64_t>(SizeOf(Home("liar/big.bin")), 0));
}

TEST_F(UnzipTest, WhatZipPacksUnzipRestores) {
    // Both directions run through the file manager here, with no archive built by the test. Hidden
    // entries are not compared, as zed's archive leaves them out.
    ASSERT_TRUE(Zip("round.zip", "a.txt||dir").done);
    const Outcome outcome = Unzip("round.zip");
    ASSERT_TRUE(outcome.done) << outcome.message;
    EXPECT_EQ(ReadFile(Home("round/a.txt")), "alpha");
    EXPECT_EQ(ReadFile(Home("round/dir/b.txt")), "bravo");
    EXPECT_EQ(ReadFile(Home("round/dir/inner/c.txt")), "charlie");
}

}  // namespace
