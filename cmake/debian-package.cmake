# The Debian packages (cpack -G DEB; tools/package), one per install component:
#   orvalis-3ds       the program ("program"); its dependencies come from
#                     dpkg-shlibdeps, so they name the runtime packages of the
#                     libraries it links (libssl's, the C and C++ runtimes);
#   orvalis-3ds-dev   the loader as a static library ("dev"), which needs
#                     libcrypto's development files to link.
set(ORV_MAINTAINER "orvalis-3ds maintainers <maintainers@users.noreply.c-seed-ba37f37e.example>"
    CACHE STRING "Maintainer of the Debian packages")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvalis-3ds)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ORV_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORV_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME orvalis-3ds)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SHLIBDEPS ON)
# The summary line, then the long description (no package-wide summary is set,
# so CPack puts none above it); CPack indents each later line by
# one blank as the control file wants.
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "validator and extractor of decrypted Nintendo 3DS applications
orvalis-3ds checks a decrypted Nintendo 3DS application in full and extracts
it into a new folder, published only once every check has passed. It reads CIA
packages (archive header, ticket, title metadata with its hash tree, contents
and their hashes), cartridge images and executable NCCH files (every hash each
NCCH carries, the RomFS hash tree included) and 3DSX homebrew executables
(relocated into a flat code image); in each, the application's ExHeader,
ExeFS, compressed code and RomFS. Input is treated as hostile and output is
bounded. It also models the Old 3DS and New 3DS boards.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME orvalis-3ds-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libssl-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "loader of decrypted Nintendo 3DS applications (static library)
The loader of orvalis-3ds as a static library for other programs: validation,
inspection and extraction of decrypted CIA packages, cartridge images, NCCH
files and 3DSX executables, BLZ expansion and the 3DS board model. It holds
the headers (orvalis-3ds/ctr_loader.h and the rest), the library, a CMake
package (find_package(orvalis-3ds)) and a pkg-config file (orvalis-3ds).")
include(CPack)
