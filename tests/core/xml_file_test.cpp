/*
 * Exercises loading, saving, replacing and locking of XML files on real files in a temporary
 * folder. The fixture keeps a settings file and its ".bakfile" there and collects the recovery
 * log, so a test can check which text survived, what was left behind and what the operator was
 * told. ForeignLock forks a child that holds a lock, since record locks of one process do not
 * conflict with each other. Another child runs a save under a file size limit to imitate a full
 * disk.
 */
#include "core/xml_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The two texts differ in the value alone, which lets ValueOf tell which of them was loaded.
const char kOldText[] = "<?xml version=\"1.0\" ?>\n<Root>\n    <Value>old</Value>\n</Root>\n";
const char kBackupText[] = "<?xml version=\"1.0\" ?>\n<Root>\n    <Value>backup</Value>\n</Root>\n";

class XmlFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp fills in the name in place.
        char name[] = "/tmp/xml_file_test.XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
        path_ = dir_ + "/settings.xml";
        backup_ = path_ + ".bakfile";
        // The callback holds a pointer to this fixture, so TearDown must remove it before the
        // object is gone.
        g_SetXmlRecoveryLog([this](const CStdStr& line) { told_.push_back(line); });
    }
    void TearDown() override {
        g_SetXmlRecoveryLog(nullptr);
        // The names are collected before the first unlink, so the folder does not change while it
        // is being read. It must be empty for rmdir to succeed.
        for (const std::string& entry : Entries()) {
            ::unlink((dir_ + "/" + entry).c_str());
        }
        ::rmdir(dir_.c_str());
    }

    static void Write(const std::string& path, const std::string& text) {
        // The stream is flushed and closed when the function returns, so the code under test sees
        // the whole text.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static bool Exists(const std::string& path) {
        struct stat info;
        return ::stat(path.c_str(), &info) == 0;
    }
    // The order is whatever readdir gives. Tests compare against a single name, where order does
    // not matter.
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(dir_.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    names.push_back(name);
                }
            }
            ::closedir(dir);
        }
        return names;
    }
    static std::string ValueOf(TiXmlDocument& doc) {
        const TiXmlElement* root = doc.RootElement();
        const TiXmlElement* value = root ? root->FirstChildElement("Value") : nullptr;
        // A missing root, a missing element and an element without text all read as an empty
        // string.
        return value && value->GetText() ? value->GetText() : "";
    }
    static TiXmlDocument MakeDocument(const std::string& value) {
        TiXmlDocument doc;
        doc.InsertEndChild(TiXmlDeclaration("1.0", "", ""));
        TiXmlElement root("Root");
        TiXmlElement element("Value");
        // InsertEndChild stores a copy, so the tree is built from the inside out: text added to
        // the element after it went into the root would be lost.
        element.InsertEndChild(TiXmlText(value.c_str()));
        root.InsertEndChild(element);
        doc.InsertEndChild(root);
        return doc;
    }

    std::string dir_;
    std::string path_;
    std::string backup_;
    std::vector<std::string> told_;  // lines of the recovery log
};

// Holds a write lock on a file from another process until released.
class ForeignLock {
public:
    // Returns once the child has reported, so the lock is in place, or known to have failed,
    // before the test goes on. One pipe carries that report, the other the order to let go.
    explicit ForeignLock(const std::string& path) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            // The child opens the file itself, and the lock belongs to the child's process.
            const int fd = ::open(path.c_str(), O_RDWR);
            // Zero start and length, counted from the beginning, cover the whole file however far
            // it grows.
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            // F_SETLKW waits for the lock if someone else has it. 'L' reports success and 'E' a
            // failed open or lock.
            const char state = (fd >= 0 && ::fcntl(fd, F_SETLKW, &lock) == 0) ? 'L' : 'E';
            (void)!::write(ready[1], &state, 1);
            // Blocks until the parent writes a byte or closes its end. The child closed its own
            // copy of the writing end, so it also leaves if the parent dies.
            char byte;
            (void)!::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_fd_ = release[1];
        char state = 0;
        // A child that died without reporting gives end of file, a read of 0, and counts as not
        // locked.
        locked_ = ::read(ready[0], &state, 1) == 1 && state == 'L';
        ::close(ready[0]);
    }
    // Two copies would both signal and wait for the same child.
    ForeignLock(const ForeignLock&) = delete;
    ForeignLock& operator=(const ForeignLock&) = delete;
    ~ForeignLock() { Release(); }

    bool locked() const { return locked_; }

    // May be called more than once: the descriptor and the process id are reset after use, so the
    // destructor finds nothing left to do after an early release.
    void Release() {
        if (release_fd_ >= 0) {
            (void)!::write(release_fd_, "x", 1);
            ::close(release_fd_);
            release_fd_ = -1;
        }
        // Waiting for the child makes the release certain on return, since the kernel drops a
        // process's locks when it exits. The test also skips a failed fork, whose id is -1.
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool locked_ = false;
};

TEST_F(XmlFileTest, LoadRestoresFromBackupWhenFileMissingOrEmpty) {
    struct Case {
        const char* name;
        bool file_present;
    };
    for (const Case& row : {Case{"missing file", false}, Case{"empty file", true}}) {
        SCOPED_TRACE(row.name);
        ::unlink(path_.c_str());
        if (row.file_present) {
            Write(path_, "");
        }
        Write(backup_, kBackupText);

        TiXmlDocument doc;
        EXPECT_TRUE(g_LoadXmlFile(doc, path_));
        EXPECT_EQ(ValueOf(doc), "backup");
        // The document carries the name of the file asked for, though its text came from the
        // backup.
        EXPECT_STREQ(doc.Value(), path_.c_str());
        EXPECT_EQ(Read(path_), kBackupText);
        // The backup is used up: the file has its text now, and a leftover would look like a sign
        // of another interrupted save.
        EXPECT_FALSE(Exists(backup_));
        ASSERT_EQ(told_.size(), 1u);
        EXPECT_EQ(told_[0], path_ + (row.file_present ? " was empty" : " was missing") +
                                "; restored from " + backup_ + ".");
        told_.clear();
    }
}

TEST_F(XmlFileTest, LoadRecoversDamagedFileFromBackup) {
    const std::string full = kOldText;
    const std::string aside = path_ + ".damaged";
    struct Case {
        const char* name;
        std::string text;
        const char* where;
    };
    const std::vector<Case> cases = {
        {"cut inside the root", full.substr(0, full.find("old") + 2),
         "at the end of the file: Error reading Element value."},
        {"cut after the declaration", full.substr(0, full.find("<Root>")),
         "no root element"},
        {"garbage", "\x01\x02 not xml", "at the end of the file: Error document empty."},
        {"element left open", "<?xml version=\"1.0\" ?>\n<Root>\n  <Value>mine\n</Root>\n",
         "line 4, column 1: Error reading end tag."},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Write(path_, row.text);
        Write(backup_, kBackupText);

        TiXmlDocument doc;
        EXPECT_TRUE(g_LoadXmlFile(doc, path_));
        EXPECT_EQ(ValueOf(doc), "backup");
        EXPECT_EQ(Read(path_), kBackupText);
        EXPECT_FALSE(Exists(backup_));
        // What the operator wrote is kept, and the log says where it broke.
        EXPECT_EQ(Read(aside), row.text);
        // Comparing the whole list also proves that a single line was logged.
        EXPECT_EQ(told_, std::vector<std::string>{path_ + " does not parse (" + row.where +
                                                  "); its text is kept in " + aside +
                                                  "; restored from " + backup_ + "."});
        told_.clear();
        ::unlink(aside.c_str());
    }
}

TEST_F(XmlFileTest, LoadOfDamagedFileWithoutBackupFailsAndKeepsItsTextAside) {
    const std::string full = kOldText;
    const std::string damaged = full.substr(0, full.find("old"));
    const std::string aside = path_ + ".damaged";
    struct Case {
        const char* name;
        const char* backup;  // null: none
    };
    // A backup that does not parse is worth no more than none: both rows must give the same log
    // line.
    for (const Case& row : {Case{"no backup", nullptr}, Case{"damaged backup", "<Root><"}}) {
        SCOPED_TRACE(row.name);
        Write(path_, damaged);
        if (row.backup) {
            Write(backup_, row.backup);
        }
        TiXmlDocument doc;
        EXPECT_FALSE(g_LoadXmlFile(doc, path_));
        // The document still holds the parse error, so the caller can tell damage from a missing
        // file.
        EXPECT_TRUE(doc.Error());
        // A save of defaults over the file must not take the only copy of its text.
        EXPECT_EQ(Read(aside), damaged);
        EXPECT_EQ(told_, std::vector<std::string>{path_ +
                                                  " does not parse (at the end of the file: "
                                                  "Error reading Element value.) and has no "
                                                  "usable backup; its text is kept in " +
                                                  aside + "."});
        told_.clear();
        ::unlink(aside.c_str());
        ::unlink(backup_.c_str());
    }
}

TEST_F(XmlFileTest, DamagedFileIsNamedWithLineAndColumn) {
    // An element left open: the parser meets the mismatch on the root's end tag.
    Write(path_, "<?xml version=\"1.0\" ?>\n<Root>\n  <A>1</A>\n  <B>2\n</Root>\n");
    TiXmlDocument doc;
    EXPECT_FALSE(g_LoadXmlFile(doc, path_));
    // The position is read from the document itself, and the log line must quote the same text in
    // brackets.
    EXPECT_EQ(std::string(g_XmlErrorText(doc)), "line 5, column 1: Error reading end tag.");
    ASSERT_EQ(told_.size(), 1u);
    EXPECT_NE(told_[0].find("(line 5, column 1: Error reading end tag.)"), std::string::npos);
}

TEST_F(XmlFileTest, LoadKeepsBackupBesideGoodFileUntilNextSave) {
    Write(path_, kOldText);
    Write(backup_, kBackupText);

    TiXmlDocument doc;
    ASSERT_TRUE(g_LoadXmlFile(doc, path_));
    EXPECT_EQ(ValueOf(doc), "old");
    // A good file wins over the backup, and loading leaves the backup alone. The next successful
    // save takes it away.
    EXPECT_TRUE(Exists(backup_));

    ASSERT_TRUE(g_SaveXmlFile(MakeDocument("new"), path_));
    EXPECT_FALSE(Exists(backup_));
    TiXmlDocument saved;
    ASSERT_TRUE(g_LoadXmlFile(saved, path_));
    EXPECT_EQ(ValueOf(saved), "new");
}

TEST_F(XmlFileTest, MissingFileAndBackupFailToLoadThenFirstSaveMakesNoBackup) {
    TiXmlDocument doc;
    EXPECT_FALSE(g_LoadXmlFile(doc, path_));
    // With neither file present the error is that of a failed open, not of a parse.
    EXPECT_EQ(doc.ErrorId(), TiXmlBase::TIXML_ERROR_OPENING_FILE);

    ASSERT_TRUE(g_SaveXmlFile(MakeDocument("first"), path_));
    EXPECT_FALSE(Exists(backup_));
    EXPECT_EQ(Entries(), std::vector<std::string>{"settings.xml"});
}

TEST_F(XmlFileTest, SaveReplacesFileWithModeOwnerOnlyAndLeavesNoTemporaries) {
    Write(path_, kOldText);
    ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);

    // With the mask cleared, the 0600 expected below must come from the save itself. The old file
    // had 0644, so its mode must not be carried over either.
    const mode_t previous_mask = ::umask(0);
    // The result is kept in a variable so that the mask is restored before a failed assertion can
    // leave the test.
    const bool saved = g_SaveXmlFile(MakeDocument("new"), path_);
    ::umask(previous_mask);
    ASSERT_TRUE(saved);

    struct stat info;
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(Entries(), std::vector<std::string>{"settings.xml"});
}

TEST_F(XmlFileTest, TextKeepsItsWhiteSpace) {
    // TinyXML condenses white space by default, which would drop the outer blanks and merge the
    // inner ones and the line break.
    const std::string text = "  two  blanks\nand a line break ";
    ASSERT_TRUE(g_SaveXmlFile(MakeDocument(text), path_));
    TiXmlDocument doc;
    ASSERT_TRUE(g_LoadXmlFile(doc, path_));
    EXPECT_EQ(ValueOf(doc), text);
}

TEST_F(XmlFileTest, SaveUsesTheDocumentsOwnName) {
    TiXmlDocument doc = MakeDocument("named");
    // The document's value doubles as its file name, which the calls without a path rely on.
    doc.SetValue(path_.c_str());
    ASSERT_TRUE(g_SaveXmlFile(doc));
    TiXmlDocument loaded(path_.c_str());
    ASSERT_TRUE(g_LoadXmlFile(loaded));
    EXPECT_EQ(ValueOf(loaded), "named");
}

TEST_F(XmlFileTest, EmptyDocumentLeavesFileAsItWas) {
    struct Case {
        const char* name;
        const char* file_text;
        const char* backup_text;  // null: no backup
        const char* expected;
    };
    // Saving an empty document reports success without wiping the text. A stale backup goes away
    // beside a good file, but fills the file when that is empty.
    const Case cases[] = {
        {"non-empty file", kOldText, nullptr, kOldText},
        {"non-empty file and stale backup", kOldText, kBackupText, kOldText},
        {"empty file and backup of an interrupted save", "", kBackupText, kBackupText},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Write(path_, row.file_text);
        ::unlink(backup_.c_str());
        if (row.backup_text) {
            Write(backup_, row.backup_text);
        }
        EXPECT_TRUE(g_SaveXmlFile(TiXmlDocument(), path_));
        EXPECT_EQ(Read(path_), row.expected);
        EXPECT_FALSE(Exists(backup_));
    }
}

TEST_F(XmlFileTest, SaveIntoMissingDirectoryFails) {
    EXPECT_FALSE(g_SaveXmlFile(MakeDocument("x"), dir_ + "/absent/settings.xml"));
}

TEST_F(XmlFileTest, SaveCutShortKeepsPreviousFile) {
    Write(path_, kOldText);
    // 256 KB, well over the child's 16 KB, so the write is sure to break off in the middle.
    const TiXmlDocument big = MakeDocument(std::string(256 * 1024, 'x'));

    // The child may write at most 16 KB, like a disk that fills up in the middle of the save.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // A child is used because a lowered hard limit could not be raised again for the tests that
    // follow. With SIGXFSZ ignored, the write fails with an error instead of killing the process.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16 * 1024, 16 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(g_SaveXmlFile(big, path_) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code means something only if the child exited normally. It is inverted: 0 says that
    // the save reported its failure.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save must report the failure";

    EXPECT_EQ(Read(path_), kOldText);
    // Neither a half-written temporary file nor a backup may remain.
    EXPECT_EQ(Entries(), std::vector<std::string>{"settings.xml"});
    TiXmlDocument doc;
    ASSERT_TRUE(g_LoadXmlFile(doc, path_));
    EXPECT_EQ(ValueOf(doc), "old");
}

TEST_F(XmlFileTest, SaveFailsWhileAnotherProcessHoldsTheLock) {
    Write(path_, kOldText);
    {
        ForeignLock lock(path_);
        ASSERT_TRUE(lock.locked());
        // The lock is still held here, so the save has to give up at once. One that waited would
        // hang the test.
        EXPECT_FALSE(g_SaveXmlFile(MakeDocument("new"), path_));
        EXPECT_EQ(Read(path_), kOldText);
    }
    TiXmlDocument doc;
    ASSERT_TRUE(g_LoadXmlFile(doc, path_));
    EXPECT_EQ(ValueOf(doc), "old");

    EXPECT_TRUE(g_SaveXmlFile(MakeDocument("new"), path_));
    EXPECT_FALSE(Exists(backup_));
}

// A file written often is replaced without a copy of its old text: the rename is the one step.
// It keeps the lock of every save, takes away a backup an interrupted save left, and within a
// round of saves is in place before the round's one folder sync.
TEST_F(XmlFileTest, ReplaceMakesNoBackupAndKeepsTheLock) {
    Write(path_, kOldText);
    Write(backup_, kBackupText);
    {
        ForeignLock lock(path_);
        ASSERT_TRUE(lock.locked());
        EXPECT_FALSE(g_ReplaceXmlFile(MakeDocument("new"), path_));
        EXPECT_EQ(Read(path_), kOldText);
    }
    {
        // The round stays open while the file is loaded, so the new text must be visible before
        // the round ends.
        CFolderSyncRound round;
        ASSERT_TRUE(g_ReplaceXmlFile(MakeDocument("new"), path_));
        TiXmlDocument doc;
        ASSERT_TRUE(g_LoadXmlFile(doc, path_));
        EXPECT_EQ(ValueOf(doc), "new");
    }
    // Shows both that the old backup is gone and that no temporary file was left.
    EXPECT_EQ(Entries(), std::vector<std::string>{"settings.xml"});
}

// A page makes several saves for one change and asks afterwards whether any failed, and why.
TEST_F(XmlFileTest, AFailedSaveLeavesItsCauseUntilCleared) {
    Write(path_, kOldText);
    struct Row {
        const char* name;
        std::string target;
        bool locked;
        int cause;
    };
    // One failure comes from the file system and one from the lock, and the two must be told apart
    // by their errno value.
    const std::vector<Row> rows = {
        {"folder missing", dir_ + "/absent/settings.xml", false, ENOENT},
        {"file locked by another program", path_, true, EWOULDBLOCK},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        g_ClearXmlSaveError();
        {
            // Optional, so that the lock is taken for one row alone. The inner block ends before
            // the later save, which needs the file unlocked again.
            std::optional<ForeignLock> lock;
            if (row.locked) {
                lock.emplace(path_);
                ASSERT_TRUE(lock->locked());
            }
            EXPECT_FALSE(g_SaveXmlFile(MakeDocument("new"), row.target));
        }
        EXPECT_EQ(g_XmlSaveError(), row.cause);
        // A later save that succeeds does not hide the failure.
        EXPECT_TRUE(g_SaveXmlFile(MakeDocument("other"), path_));
        EXPECT_EQ(g_XmlSaveError(), row.cause);
        g_ClearXmlSaveError();
        EXPECT_EQ(g_XmlSaveError(), 0);
    }
}

TEST_F(XmlFileTest, SavesInOneProcessDoNotConflict) {
    Write(path_, kOldText);
    const int fd = ::open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Locked by this same process, yet the save below succeeds: a conflict arises between
    // processes, not within one.
    ASSERT_EQ(emul_flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(g_SaveXmlFile(MakeDocument("new"), path_));
    ::close(fd);
}

TEST_F(XmlFileTest, FlockAgainstForeignWriteLock) {
    Write(path_, kOldText);
    const int fd = ::open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ForeignLock lock(path_);
    ASSERT_TRUE(lock.locked());

    // A write lock held elsewhere excludes both kinds of request.
    for (const int operation : {LOCK_SH | LOCK_NB, LOCK_EX | LOCK_NB}) {
        SCOPED_TRACE(operation);
        errno = 0;
        EXPECT_EQ(emul_flock(fd, operation), -1);
        // POSIX allows either value when a record lock is refused without waiting.
        EXPECT_TRUE(errno == EAGAIN || errno == EACCES);
    }

    // Without LOCK_NB the request waits for the other process.
    const auto started = std::chrono::steady_clock::now();
    // Releases from a second thread, because this one is blocked in the call below.
    std::thread releaser([&lock] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        lock.Release();
    });
    EXPECT_EQ(emul_flock(fd, LOCK_SH), 0);
    releaser.join();
    // The release comes after 200 ms, and the lower bound leaves some slack. A call that did not
    // wait would return almost at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
    EXPECT_EQ(emul_flock(fd, LOCK_UN), 0);
    ::close(fd);
}

TEST(EmulFlock, RejectsBadRequests) {
    errno = 0;
    EXPECT_EQ(emul_flock(-1, LOCK_EX), -1);
    EXPECT_EQ(errno, EBADF);

    char name[] = "/tmp/xml_file_flock.XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    errno = 0;
    // The descriptor is good here, so the error is due to the request, which names no kind of
    // lock.
    EXPECT_EQ(emul_flock(fd, LOCK_NB), -1);
    EXPECT_EQ(errno, EINVAL);
    ::close(fd);
    ::unlink(name);
}

}  // namespace
