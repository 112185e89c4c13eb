# The loader as a library for other programs: one static archive (the title
# loader, the board model and the utilities they call), its public headers
# under <orvalis-3ds/...>, a CMake package and a pkg-config file. Everything
# here installs as the component "dev".
include(CMakePackageConfigHelpers)

find_package(Threads REQUIRED)

# Position-independent objects, so that the archive can also go into a shared
# library or a plugin of the program that uses it.
set_target_properties(orv_loader orv_board orv_utilities PROPERTIES POSITION_INDEPENDENT_CODE ON)

# The public headers as users include them, staged in the build tree too so that
# the in-tree example and header checks see exactly what is installed.
set(ORV_PUBLIC_INCLUDE ${PROJECT_BINARY_DIR}/include)
set(ORV_PUBLIC_HEADERS
  ${PROJECT_SOURCE_DIR}/src/3ds/loader/ctr_loader.h
  ${PROJECT_SOURCE_DIR}/src/3ds/loader/ctr_facts.h
  ${PROJECT_SOURCE_DIR}/src/3ds/board/board.h)
set(ORV_STAGED_HEADERS)
foreach(header ${ORV_PUBLIC_HEADERS})
  get_filename_component(name ${header} NAME)
  configure_file(${header} ${ORV_PUBLIC_INCLUDE}/orvalis-3ds/${name} COPYONLY)
  list(APPEND ORV_STAGED_HEADERS ${ORV_PUBLIC_INCLUDE}/orvalis-3ds/${name})
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in ${ORV_PUBLIC_INCLUDE}/orvalis-3ds/version.h @ONLY)
list(APPEND ORV_STAGED_HEADERS ${ORV_PUBLIC_INCLUDE}/orvalis-3ds/version.h)

# One archive from the objects the program itself links, so users link one file:
# they are joined into one object in which only the public headers' functions
# (and the C++ runtime's templates) stay global, so that the loader's internal
# names never meet a name of the program that links it.
set(ORV_LIBRARY_OBJECTS $<TARGET_OBJECTS:orv_loader> $<TARGET_OBJECTS:orv_board> $<TARGET_OBJECTS:orv_utilities>)
set(ORV_LIBRARY_OBJECT ${PROJECT_BINARY_DIR}/lib/orvalis-3ds.o)
set(ORV_LIBRARY_SYMBOLS ${PROJECT_SOURCE_DIR}/cmake/library-symbols.sh)
add_custom_command(OUTPUT ${ORV_LIBRARY_OBJECT}
  COMMAND sh ${ORV_LIBRARY_SYMBOLS} localize ${CMAKE_LINKER} ${CMAKE_OBJCOPY} ${CMAKE_NM} ${ORV_LIBRARY_OBJECT}
          ${ORV_PUBLIC_INCLUDE}/orvalis-3ds ${ORV_LIBRARY_OBJECTS}
  DEPENDS ${ORV_LIBRARY_OBJECTS} ${ORV_LIBRARY_SYMBOLS} ${ORV_STAGED_HEADERS}
  COMMENT "Joining the library's objects; only its API stays global"
  COMMAND_EXPAND_LISTS VERBATIM)
set_source_files_properties(${ORV_LIBRARY_OBJECT} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
add_library(orv_library STATIC ${ORV_LIBRARY_OBJECT})
add_dependencies(orv_library orv_loader orv_board orv_utilities)
set_target_properties(orv_library PROPERTIES
  OUTPUT_NAME orvalis-3ds
  EXPORT_NAME loader
  ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib
  LINKER_LANGUAGE CXX)
target_include_directories(orv_library INTERFACE
  $<BUILD_INTERFACE:${ORV_PUBLIC_INCLUDE}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(orv_library PRIVATE OpenSSL::Crypto Threads::Threads)
add_library(orvalis-3ds::loader ALIAS orv_library)

install(TARGETS orv_library EXPORT orvalis-3ds-targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${ORV_STAGED_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvalis-3ds COMPONENT dev)

set(ORV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orvalis-3ds)
install(EXPORT orvalis-3ds-targets NAMESPACE orvalis-3ds:: DESTINATION ${ORV_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/orvalis-3ds-config.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/orvalis-3ds-config.cmake INSTALL_DESTINATION ${ORV_CMAKE_DIR})
# Before 1.0 a minor release may change the interface; from 1.0 on only a major one.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(ORV_COMPATIBILITY SameMinorVersion)
else()
  set(ORV_COMPATIBILITY SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/orvalis-3ds-config-version.cmake
  COMPATIBILITY ${ORV_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/cmake/orvalis-3ds-config.cmake
              ${PROJECT_BINARY_DIR}/cmake/orvalis-3ds-config-version.cmake
        DESTINATION ${ORV_CMAKE_DIR} COMPONENT dev)

set(ORV_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH ORV_PC_PREFIX_FROM_PCDIR /prefix/${ORV_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" ORV_PC_PREFIX_FROM_PCDIR "${ORV_PC_PREFIX_FROM_PCDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/orvalis-3ds.pc.in ${PROJECT_BINARY_DIR}/orvalis-3ds.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orvalis-3ds.pc DESTINATION ${ORV_PC_DIR} COMPONENT dev)
# The guide and the example in a folder of the component's own, as a package of
# its own keeps them (with its copyright beside them).
set(ORV_DEV_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/orvalis-3ds-dev)
install(FILES doc/library.md doc/copyright DESTINATION ${ORV_DEV_DOCDIR} COMPONENT dev)
install(FILES ${ORV_CHANGELOG} DESTINATION ${ORV_DEV_DOCDIR} RENAME ${ORV_CHANGELOG_NAME} COMPONENT dev)
install(FILES examples/CMakeLists.txt examples/orv-inspect.cpp
        DESTINATION ${ORV_DEV_DOCDIR}/examples COMPONENT dev)

if(ORV_TESTS)
  # Each public header compiles on its own, as the first include of a file.
  set(ORV_HEADER_CHECKS)
  foreach(header ${ORV_STAGED_HEADERS})
    get_filename_component(name ${header} NAME_WE)
    set(source ${PROJECT_BINARY_DIR}/header-checks/${name}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include <orvalis-3ds/${name}.h>\n")
    list(APPEND ORV_HEADER_CHECKS ${source})
  endforeach()
  add_library(orv_header_checks OBJECT ${ORV_HEADER_CHECKS})
  target_include_directories(orv_header_checks PRIVATE ${ORV_PUBLIC_INCLUDE})

  # Every defined global symbol of the archive is the API's or the C++ runtime's.
  add_test(NAME Library.Symbols
           COMMAND sh ${ORV_LIBRARY_SYMBOLS} check ${CMAKE_NM} $<TARGET_FILE:orv_library> ${ORV_PUBLIC_INCLUDE}/orvalis-3ds)

  # The example, linked with nothing but the library target, run on the sample;
  # the last line is printed only once the extraction holds its manifest.
  add_executable(orv_example examples/orv-inspect.cpp)
  target_link_libraries(orv_example PRIVATE orvalis-3ds::loader)
  set(out ${PROJECT_BINARY_DIR}/example-test)
  add_test(NAME Library.Example
           COMMAND sh -c "rm -rf \"$1\" && \"$2\" \"$3\" \"$1/x\" && test -f \"$1/x/manifest.ini\" && echo manifest.ini present"
                   sh ${out} $<TARGET_FILE:orv_example> ${PROJECT_SOURCE_DIR}/samples/sample.cia)
  set_tests_properties(Library.Example PROPERTIES
    PASS_REGULAR_EXPRESSION "title[ \t]+000400000ff3d500.*container[ \t]+cia.*manifest.ini present")
endif()
