# The Debian package of the installed program (cpack -G DEB; tools/package).
# Its dependencies come from dpkg-shlibdeps, so they name the runtime packages
# of the libraries the program links (libssl's, the C and C++ runtimes).
set(ORV_MAINTAINER "orvalis-3ds maintainers <maintainers@users.noreply.c-seed-ba37f37e.example>"
    CACHE STRING "Maintainer of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvalis-3ds)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ORV_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "validator and extractor of decrypted Nintendo 3DS applications")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORV_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The long description; CPack puts the summary above it and indents each line
# by one blank as the control file wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "orvalis-3ds checks a decrypted Nintendo 3DS application package (CIA file)
in full: the archive header, ticket, title metadata with its hash tree,
contents and their hashes, and the boot NCCH with its ExHeader, ExeFS,
compressed code and RomFS. It then extracts everything into a new folder,
published only once every check has passed. Input is treated as hostile and
output is bounded. It also models the Old 3DS and New 3DS boards.")
include(CPack)
