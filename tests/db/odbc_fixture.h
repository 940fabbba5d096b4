#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/mariadb_fixture.h"
#include "db/odbccore.h"

// Data sources for the ODBC tests, declared in an odbc.ini and odbcinst.ini of the test's own
// (ODBCSYSINI, ODBCINI), never in /etc: a SQLite file through the SQLite ODBC driver, or a
// scratch database on the test MariaDB server through MariaDB's ODBC driver.
enum class OdbcDriver { SQLite, MariaDB };

inline const char* OdbcDriverName(OdbcDriver driver) {
    return driver == OdbcDriver::SQLite ? "SQLite" : "MariaDB";
}

class OdbcDataSource {
public:
    static constexpr const char* kDriverDir = "/usr/lib/x86_64-linux-gnu/odbc/";

    explicit OdbcDataSource(OdbcDriver driver) : driver_(driver) {
        static std::atomic<int> counter{0};
        name_ = std::string("tulf_") + OdbcDriverName(driver) + "_" + std::to_string(::getpid()) +
                "_" + std::to_string(++counter);
        const std::string library =
            std::string(kDriverDir) +
            (driver == OdbcDriver::SQLite ? "libsqlite3odbc.so" : "libmaodbc.so");
        if (!std::filesystem::exists(library)) {
            skip_ =
                std::string("no ODBC driver ") + library + " (scripts/install-deps.sh installs it)";
            return;
        }
        std::string section;
        if (driver == OdbcDriver::SQLite) {
            section = "Database=" + (Dir() / (name_ + ".db")).string() + "\nTimeout=5000\n";
        } else {
            if (!MariaDbServer::Get().Running()) {
                skip_ = "no MariaDB server (scripts/install-deps.sh installs mariadb-server)";
                return;
            }
            database_ = std::make_unique<ScratchDatabase>();
            if (!database_->Created()) {
                skip_ = "cannot create a scratch database";
                return;
            }
            section = "Server=127.0.0.1\nPort=" + std::to_string(MariaDbServer::Get().port) +
                      "\nDatabase=" + database_->name() + "\nCHARSET=utf8mb4\n";
        }
        {
            std::ofstream drivers(Dir() / "odbcinst.ini");
            drivers << "[SQLite]\nDriver=" << kDriverDir << "libsqlite3odbc.so\n\n"
                    << "[MariaDB]\nDriver=" << kDriverDir << "libmaodbc.so\n";
        }
        std::ofstream(Dir() / "odbc.ini", std::ios::app)
            << "[" << name_ << "]\nDriver=" << OdbcDriverName(driver) << "\n"
            << section << "\n";
    }

    // Empty when the data source is usable, else why not.
    const std::string& skip() const { return skip_; }
    const std::string& dsn() const { return name_; }
    std::string user() const {
        return driver_ == OdbcDriver::MariaDB ? MariaDbServer::Get().user : "";
    }
    std::string password() const {
        return driver_ == OdbcDriver::MariaDB ? MariaDbServer::Get().password : "";
    }
    OdbcDriver driver() const { return driver_; }
    // The MariaDB database behind the data source; empty for SQLite.
    std::string database() const { return database_ ? database_->name() : ""; }

    // The ini directory of this process, set up once before the first connection.
    static std::filesystem::path Dir() {
        static const std::filesystem::path dir = [] {
            char pattern[] = "/tmp/tulf-odbc-XXXXXX";
            const std::filesystem::path made = ::mkdtemp(pattern);
            ::setenv("ODBCSYSINI", made.c_str(), 1);
            ::setenv("ODBCINI", (made / "odbc.ini").c_str(), 1);
            return made;
        }();
        return dir;
    }

private:
    OdbcDriver driver_;
    std::string name_;
    std::string skip_;
    std::unique_ptr<ScratchDatabase> database_;
};

// A connection of the test's own to a data source, to arrange and look at rows.
class OdbcClient {
public:
    explicit OdbcClient(const OdbcDataSource& source)
        : dsn_(source.dsn()), user_(source.user()), password_(source.password()) {
        connected_ = database_.Open(dsn_, user_, password_);
    }

    bool Connected() const { return connected_; }

    bool Exec(const std::string& sql, const CODBCDatabase::Params& params = {}) {
        return database_.Execute(sql, params) || database_.NoRowMatched();
    }

    // The first column of each row, NULL as "<null>".
    std::vector<std::string> Column(const std::string& sql,
                                    const CODBCDatabase::Params& params = {}) {
        std::vector<std::string> values;
        CODBCRecordset rows(&database_);
        if (!rows.Open(sql, params)) {
            ADD_FAILURE() << "query failed: " << sql;
            connected_ = database_.Open(dsn_, user_, password_);
            return values;
        }
        for (; !rows.IsEof(); rows.MoveNext()) {
            CStdStr value = "<null>";
            rows.GetFieldValue(0, value);
            values.push_back(value);
        }
        return values;
    }

    std::string Value(const std::string& sql, const CODBCDatabase::Params& params = {}) {
        const std::vector<std::string> values = Column(sql, params);
        return values.empty() ? "" : values[0];
    }

    CODBCDatabase& database() { return database_; }

private:
    CODBCDatabase database_;
    bool connected_ = false;
    std::string dsn_, user_, password_;
};

// The driver manager reads its settings when the first handle is made, possibly before a test's
// own set-up runs: point it at the test's ini files as the program starts.
inline const bool kOdbcIniDirReady = !OdbcDataSource::Dir().empty();
