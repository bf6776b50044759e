# Every dependency is a Debian package installed by scripts/setup; lwIP is
# built from Debian's source package (cmake/HalvioLwip.cmake).
find_package(Threads REQUIRED)
# The Boost libraries we link; scripts/setup installs exactly these (and the
# header-only ones through libboost-dev): keep the two lists together.
find_package(Boost 1.74 REQUIRED COMPONENTS system thread filesystem serialization date_time)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(TINYXML REQUIRED IMPORTED_TARGET tinyxml)
pkg_check_modules(CRYPTOPP IMPORTED_TARGET libcrypto++)
# The tunnel's user-space TCP/IP stack, built from source with our settings.
include(${CMAKE_CURRENT_LIST_DIR}/HalvioLwip.cmake)
pkg_check_modules(LIBEXIF REQUIRED IMPORTED_TARGET libexif)
# Boost.Asio and Signals2 are header-only; keep their deprecated forms out.
add_compile_definitions(BOOST_BIND_GLOBAL_PLACEHOLDERS BOOST_ASIO_NO_DEPRECATED_OFF)
