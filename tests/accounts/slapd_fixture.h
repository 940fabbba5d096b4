#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "support/free_port.h"

// POSIX leaves this declaration to the program; Start passes it on so that slapd inherits the
// test's environment.
extern char** environ;

// A listening socket on a free loopback port that never answers. Connections wait in its queue
// until Accepted() takes and counts them, so it shows whether anything tried to reach it.
class SilentListener {
public:
    // Does not throw: if any step fails, the descriptor is closed, port() stays 0 and Accepted()
    // answers -1.
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The address was zeroed, so bind gets port 0 and the system picks a free port.
        // getsockname then overwrites the address with the real one. Connections complete from
        // listen on, without any accept.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            Close();
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    // A copy would close the same descriptor a second time, perhaps after it had been reused.
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    ~SilentListener() { Close(); }

    int port() const { return port_; }

    // Takes every connection made so far and answers how many there were.
    int Accepted() {
        // -1 keeps a closed or failed listener apart from an open one that nobody has reached,
        // which answers 0.
        if (fd_ < 0) {
            return -1;
        }
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        int count = 0;
        // The descriptor was made non-blocking, so accept fails once the queue is empty and the
        // loop ends. On a blocking socket it would wait for a further client. A second call counts
        // only connections made since the first.
        for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0;) {
            ::close(client);
            ++count;
        }
        return count;
    }

    // Resets the connections still waiting, which ends a client's wait at once.
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A real slapd on loopback for one test suite: a temporary configuration and database, a plain
// and a TLS port, and a certificate issued by a CA of its own for 127.0.0.1. Stopped by its pid.
class SlapdServer {
public:
    static constexpr const char* kSlapd = "/usr/sbin/slapd";
    static constexpr const char* kSuffix = "dc=example,dc=test";
    static constexpr const char* kRootDN = "cn=admin,dc=example,dc=test";
    static constexpr const char* kRootPassword = "adminsecret";
    static constexpr const char* kPeopleDN = "ou=people,dc=example,dc=test";

    // Looks for an executable slapd only; slapadd, openssl and the schema files show up as errors
    // from Start.
    static bool Installed() { return ::access(kSlapd, X_OK) == 0; }

    // Empty when the server runs; otherwise what went wrong.
    std::string Start() {
        namespace fs = boost::filesystem;
        // Each % becomes a random hexadecimal digit, so suites running at the same time get
        // separate directories.
        dir_ = fs::temp_directory_path() / fs::unique_path("tulf-slapd-%%%%-%%%%-%%%%");
        fs::create_directories(dir_ / "db");
        if (!MakeCertificates()) {
            return "certificates could not be made";
        }
        // The configuration includes the schema and names the certificates, and the entries use
        // the schema's tulfMember class, so all must exist before slapadd runs.
        WriteText("test.schema", Schema());
        WriteText("slapd.conf", Config());
        WriteText("data.ldif", Entries());
        // Loads the entries straight into the database files. Quick mode does fewer checks and
        // must not run beside a server that uses the same database, so this comes before the
        // spawn.
        if (Run("/usr/sbin/slapadd -q -f '" + Path("slapd.conf") + "' -l '" + Path("data.ldif") +
                "'") != 0) {
            return "slapadd failed";
        }
        plain_port_ = FreePort();
        tls_port_ = FreePort();
        const std::string urls = "ldap://127.0.0.1:" + std::to_string(plain_port_) +
                                 "/ ldaps://127.0.0.1:" + std::to_string(tls_port_) + "/";
        const std::string config = Path("slapd.conf");
        // The array holds bare pointers into urls and config, which therefore are named locals
        // that outlive the spawn. With -d slapd stays in the foreground instead of forking away,
        // so pid_ is the server itself.
        std::vector<const char*> argv = {kSlapd, "-d",           "0",    "-h", urls.c_str(),
                                         "-f",   config.c_str(), nullptr};
        // posix_spawn returns the error number instead of setting errno. On failure pid_ is
        // unspecified, so it goes back to -1.
        if (::posix_spawn(&pid_, kSlapd, nullptr, nullptr, const_cast<char**>(argv.data()),
                          environ) != 0) {
            pid_ = -1;
            return "slapd could not be started";
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            // Both ports must answer, as the plain one may be open before the TLS one.
            if (Listening(plain_port_) && Listening(tls_port_)) {
                return "";
            }
            int status = 0;
            // With WNOHANG the result is 0 while the child runs. A result equal to pid_ means it
            // has ended and been reaped, so the number is forgotten: Stop must not signal a
            // process that may have taken it over.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return "slapd ended at start";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The child still runs here and pid_ stays set, so Stop can end it.
        return "slapd did not listen";
    }

    // May be called twice or after a failed Start: pid_ and dir_ are reset once dealt with, so a
    // second call does nothing. The process ends before its directory is removed.
    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                // A server that ignores SIGTERM for 10 seconds is killed. The blocking waitpid
                // then reaps it, so no zombie is left.
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            pid_ = -1;
        }
        if (!dir_.empty()) {
            // The overload with an error code does not throw, so a failed removal does not fail
            // the suite.
            boost::system::error_code ignored;
            boost::filesystem::remove_all(dir_, ignored);
            dir_.clear();
        }
    }

    int plain_port() const { return plain_port_; }
    int tls_port() const { return tls_port_; }
    std::string ca_file() const { return Path("ca.crt"); }
    std::string other_ca_file() const { return Path("other-ca.crt"); }

private:
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    void WriteText(const std::string& name, const std::string& text) const {
        // The temporary stream is closed at the end of the statement, so the text is on file
        // before the next command reads it.
        std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << text;
    }

    // Gives the shell's exit code, so 0 is success, or -1 when the shell did not exit normally,
    // for instance when a signal ended it.
    static int Run(const std::string& command) {
        const int status = std::system((command + " >/dev/null 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The chain stops at the first command that fails. The CA comes first because the last command
    // signs the server's request with its key. The second CA signs nothing here, so a client
    // trusting only that one must reject the server. -nodes leaves the keys without a passphrase,
    // which slapd would otherwise ask for.
    bool MakeCertificates() const {
        const std::string d = dir_.string() + "/";
        // Clients that check the host look for an IP address in this extension, as the tests
        // connect by address and not by name.
        WriteText("server.ext", "subjectAltName=IP:127.0.0.1\n");
        return Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Tulf Test CA' "
                   "-keyout " +
                   d + "ca.key -out " + d + "ca.crt") == 0 &&
               Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Other CA' "
                   "-keyout " +
                   d + "other-ca.key -out " + d + "other-ca.crt") == 0 &&
               Run("openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout " + d +
                   "server.key -out " + d + "server.csr") == 0 &&
               Run("openssl x509 -req -days 2 -in " + d + "server.csr -CA " + d + "ca.crt -CAkey " +
                   d + "ca.key -CAcreateserial -extfile " + d + "server.ext -out " + d +
                   "server.crt") == 0;
    }

    // The class is auxiliary, so it can be added to an entry that already has a structural class,
    // as Person does with account.
    static std::string Schema() {
        return "attributetype ( 1.3.6.1.4.1.99999.7.1.1 NAME 'memberOf'\n"
               "  EQUALITY distinguishedNameMatch\n"
               "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )\n"
               "objectclass ( 1.3.6.1.4.1.99999.7.2.1 NAME 'tulfMember' SUP top AUXILIARY\n"
               "  MAY memberOf )\n";
    }

    // Order matters: lines before "database" are global, those after it belong to that database.
    // The root password given here works without an entry for the root DN.
    std::string Config() const {
        return "include /etc/ldap/schema/core.schema\n"
               "include /etc/ldap/schema/cosine.schema\n"
               "include /etc/ldap/schema/nis.schema\n"
               "include " +
               Path("test.schema") +
               "\n"
               "pidfile " +
               Path("slapd.pid") +
               "\n"
               "argsfile " +
               Path("slapd.args") +
               "\n"
               "modulepath /usr/lib/ldap\n"
               "moduleload back_mdb\n"
               "TLSCertificateFile " +
               Path("server.crt") +
               "\n"
               "TLSCertificateKeyFile " +
               Path("server.key") +
               "\n"
               "database mdb\n"
               "maxsize 10485760\n"
               "suffix \"" +
               kSuffix +
               "\"\n"
               "rootdn \"" +
               kRootDN +
               "\"\n"
               "rootpw " +
               kRootPassword +
               "\n"
               "directory " +
               Path("db") + "\n";
    }

    // Builds one LDIF entry. The number serves as both uid and gid, and the blank line at the end
    // separates it from the next entry.
    static std::string Person(const std::string& uid, const std::string& password, int number,
                              const std::vector<std::string>& groups) {
        std::string entry = "dn: uid=" + uid + "," + kPeopleDN + "\n" +
                            "objectClass: account\nobjectClass: posixAccount\n"
                            "objectClass: tulfMember\n"
                            "uid: " +
                            uid + "\ncn: " + uid + "\n" + "uidNumber: " + std::to_string(number) +
                            "\n" + "gidNumber: " + std::to_string(number) + "\n" +
                            "homeDirectory: /home/" + uid + "\n" + "userPassword: " + password +
                            "\n";
        // An empty list gives an entry without any memberOf, as for bob.
        for (const std::string& group : groups) {
            entry += "memberOf: " + group + "\n";
        }
        return entry + "\n";
    }

    // Parents come before children: the suffix, then the people unit, then the persons in it.
    static std::string Entries() {
        return std::string("dn: ") + kSuffix + "\nobjectClass: dcObject\n" +
               "objectClass: organization\ndc: example\no: Example\n\n" + "dn: " + kPeopleDN +
               "\nobjectClass: organizationalUnit\nou: people\n\n" +
               Person("alice", "alicepass", 1001,
                      {"cn=staff,ou=groups,dc=example,dc=test",
                       "cn=web,ou=groups,dc=example,dc=test"}) +
               Person("bob", "bobpass", 1002, {});
    }

    static int FreePort() { return FreeLoopbackPort(); }

    // Tells whether a TCP connection is taken. It is closed without sending a byte, so this says
    // nothing of TLS or LDAP.
    static bool Listening(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool connected =
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        return connected;
    }

    boost::filesystem::path dir_;
    pid_t pid_ = -1;
    int plain_port_ = 0;
    int tls_port_ = 0;
};
