#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include "domain/domain_tls_context.h"
#include "sftp/sftp_server_fixture.h"

namespace {

std::mutex g_opened_mutex;
std::vector<std::string> g_opened;

std::vector<std::string> OpenedFiles() {
    std::lock_guard<std::mutex> lock(g_opened_mutex);
    return g_opened;
}

}  // namespace

namespace {

using Fopen = FILE* (*)(const char*, const char*);

FILE* RecordedOpen(const char* name, const char* path, const char* mode) {
    if (path) {
        std::lock_guard<std::mutex> lock(g_opened_mutex);
        g_opened.emplace_back(path);
    }
    const auto real = reinterpret_cast<Fopen>(dlsym(RTLD_NEXT, name));
    return real ? real(path, mode) : nullptr;
}

}  // namespace

// Stand in for the C library's functions in this test program, so that the files the SSH
// library opens itself can be seen; every call still reaches the real function.
extern "C" FILE* fopen(const char* path, const char* mode) {
    return RecordedOpen("fopen", path, mode);
}
extern "C" FILE* fopen64(const char* path, const char* mode) {
    return RecordedOpen("fopen64", path, mode);
}

namespace {

class SshBindConfigTest : public SftpServerTest {};

TEST_F(SshBindConfigTest, NoMachineWideConfigurationIsRead) {
    AddPasswordUser("cid", "pw");
    {
        std::lock_guard<std::mutex> lock(g_opened_mutex);
        g_opened.clear();
    }
    const CommandResult result = Run(Python(R"(
t = transport()
t.auth_password("cid", "pw")
print("normalized", paramiko.SFTPClient.from_transport(t).normalize("."))
)"));
    ASSERT_NE(result.output.find("normalized /"), std::string::npos) << result.output;
    // The stand-ins see what the library opens: a key file read through it shows up.
    ssh_key key = nullptr;
    ssh_pki_import_privkey_file(g_DefaultSshEcdsaKeyPath().c_str(), "", nullptr, nullptr, &key);
    ssh_key_free(key);
    const std::vector<std::string> opened = OpenedFiles();
    EXPECT_NE(std::find(opened.begin(), opened.end(), std::string(g_DefaultSshEcdsaKeyPath())),
              opened.end());
    for (const std::string& path : opened) {
        EXPECT_EQ(path.find("/etc/ssh/"), std::string::npos) << path;
    }
}

}  // namespace
