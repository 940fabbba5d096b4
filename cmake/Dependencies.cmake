# Every third-party library of the project, found once and gathered in one interface target.
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system thread filesystem regex date_time)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(LUA51 REQUIRED IMPORTED_TARGET lua5.1)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(ODBC REQUIRED IMPORTED_TARGET odbc)
# minizip's own include directory holds a zip.h that hides libzip's: use <minizip/unzip.h>.
find_library(MINIZIP_LIBRARY minizip REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(GD REQUIRED IMPORTED_TARGET gdlib)
find_library(TINYXML_LIBRARY tinyxml REQUIRED)
find_path(TINYXML_INCLUDE_DIR tinyxml.h REQUIRED)
find_library(LDAP_LIBRARY ldap REQUIRED)
find_library(LBER_LIBRARY lber REQUIRED)

add_library(tulf_deps INTERFACE)
target_compile_definitions(tulf_deps INTERFACE TIXML_USE_STL BOOST_BIND_GLOBAL_PLACEHOLDERS LDAP_DEPRECATED=1)
target_include_directories(tulf_deps SYSTEM INTERFACE ${TINYXML_INCLUDE_DIR})
target_link_libraries(tulf_deps INTERFACE
  Boost::system Boost::thread Boost::filesystem Boost::regex Boost::date_time
  OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
  PkgConfig::LIBSSH PkgConfig::LUA51 PkgConfig::SQLITE3 PkgConfig::MARIADB PkgConfig::ODBC
  ${MINIZIP_LIBRARY} PkgConfig::LIBZIP PkgConfig::GD
  ${TINYXML_LIBRARY} ${LDAP_LIBRARY} ${LBER_LIBRARY} Threads::Threads)
