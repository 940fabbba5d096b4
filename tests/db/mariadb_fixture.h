#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mysql.h>

#include "support/python_process.h"

// A MariaDB server for the database store tests: the one the ctest run shares (started by the
// mariadb_server_start fixture, described in tests/mariadb-server/server.info beside the test
// program), or, for a test program run by itself, one of its own started by
// tests/support/mariadb_server.py and stopped when the program ends.
class MariaDbServer {
public:
    static MariaDbServer& Get() {
        static MariaDbServer server;
        return server;
    }

    bool Running() const { return port > 0; }

    int port = 0;
    std::string socket;
    std::string user;
    std::string password;

private:
    MariaDbServer() {
        std::error_code ignored;
        const auto program = std::filesystem::read_symlink("/proc/self/exe", ignored);
        std::ifstream shared(program.parent_path() / "mariadb-server" / "server.info");
        std::string line;
        // The shared server is used while it runs; a description left by a run that ended
        // without its cleanup is not.
        pid_t pid = 0;
        if (shared && std::getline(shared, line) && Parse(line, &pid) && ::kill(pid, 0) == 0) {
            return;
        }
        port = 0;
        own_ = std::make_unique<PythonProcess>("../support/mariadb_server.py",
                                               std::vector<std::string>{}, "READY");
        Parse(own_->output());
    }

    // "<port> <socket> <user> <password>", then the server's pid when asked for.
    bool Parse(const std::string& line, pid_t* pid = nullptr) {
        std::istringstream fields(line);
        return static_cast<bool>(fields >> port >> socket >> user >> password) && port > 0 &&
               (!pid || static_cast<bool>(fields >> *pid));
    }

    std::unique_ptr<PythonProcess> own_;
};

// A client connection of the tests themselves, for looking at and arranging rows.
class SqlClient {
public:
    using Rows = std::vector<std::vector<std::optional<std::string>>>;

    explicit SqlClient(const std::string& database = "") : connection_(mysql_init(nullptr)) {
        const MariaDbServer& server = MariaDbServer::Get();
        connected_ = mysql_real_connect(connection_, "127.0.0.1", server.user.c_str(),
                                        server.password.c_str(),
                                        database.empty() ? nullptr : database.c_str(),
                                        static_cast<unsigned>(server.port), nullptr, 0) != nullptr;
        if (connected_) {
            mysql_set_character_set(connection_, "utf8mb4");
        }
    }
    ~SqlClient() { mysql_close(connection_); }
    SqlClient(const SqlClient&) = delete;
    SqlClient& operator=(const SqlClient&) = delete;

    bool Connected() const { return connected_; }
    std::string Error() { return mysql_error(connection_); }

    bool Exec(const std::string& sql) {
        if (mysql_real_query(connection_, sql.data(), sql.size()) != 0) {
            return false;
        }
        if (MYSQL_RES* result = mysql_store_result(connection_)) {
            mysql_free_result(result);
        }
        return true;
    }

    Rows Query(const std::string& sql) {
        Rows rows;
        if (mysql_real_query(connection_, sql.data(), sql.size()) != 0) {
            ADD_FAILURE() << sql << ": " << Error();
            return rows;
        }
        MYSQL_RES* result = mysql_store_result(connection_);
        if (!result) {
            return rows;
        }
        const unsigned columns = mysql_num_fields(result);
        while (MYSQL_ROW row = mysql_fetch_row(result)) {
            const unsigned long* lengths = mysql_fetch_lengths(result);
            std::vector<std::optional<std::string>> values;
            for (unsigned at = 0; at < columns; ++at) {
                values.push_back(row[at]
                                     ? std::optional<std::string>(std::string(row[at], lengths[at]))
                                     : std::nullopt);
            }
            rows.push_back(std::move(values));
        }
        mysql_free_result(result);
        return rows;
    }

    // The first column of the first row, or "" when there is none.
    std::string Value(const std::string& sql) {
        const Rows rows = Query(sql);
        return rows.empty() || rows[0].empty() || !rows[0][0] ? "" : *rows[0][0];
    }

private:
    MYSQL* connection_;
    bool connected_ = false;
};

// A database of its own for one test, dropped after it.
class ScratchDatabase {
public:
    ScratchDatabase() {
        static std::atomic<int> counter{0};
        name_ = "tulf_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
        SqlClient client;
        created_ = client.Connected() && client.Exec("CREATE DATABASE `" + name_ + "`");
    }
    ~ScratchDatabase() {
        if (created_) {
            SqlClient client;
            client.Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
        }
    }
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;

    bool Created() const { return created_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    bool created_ = false;
};
