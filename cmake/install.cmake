# What `cmake --install BUILD --prefix P` puts where:
#   bin/                      vexo_kmeans, vexo_assign, and vexo_kmeans_mpi when it is built
#   lib/                      libvexo_core.a (the core) and libvexo_kmeans_error.a (its default error path)
#   include/vexo/             the core's public headers: vexo.h (C++) and vexo_kmeans.h (C)
#   lib/cmake/vexo/           the CMake package: find_package(vexo) gives the imported target vexo::core
#   lib/pkgconfig/vexo.pc     the same for pkg-config
#   share/vexo/matlab/        the MEX functions and the .m files that hold their help
#   share/man/man1/           vexo_kmeans.1, vexo_assign.1, and vexo_kmeans_mpi.1 with the program
# Everything is relative to the prefix, so one build installs into any prefix given at install time.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The public headers of the core, the one list of them: consumers write #include <vexo/vexo.h> (C++) or
# #include <vexo/vexo_kmeans.h> (the C entry points). The core's internal steps (kmeans_steps.h) stay behind.
set(VEXO_PUBLIC_HEADERS ${PROJECT_SOURCE_DIR}/core/api/vexo.h ${PROJECT_SOURCE_DIR}/core/reference/vexo_kmeans.h)

set(VEXO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vexo)
set(VEXO_INSTALL_MATLABDIR ${CMAKE_INSTALL_DATADIR}/vexo/matlab)

install(TARGETS vexo_kmeans vexo_assign RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/vexo_kmeans.1 ${PROJECT_SOURCE_DIR}/man/vexo_assign.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(TARGET vexo_kmeans_mpi)
  install(TARGETS vexo_kmeans_mpi RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/man/vexo_kmeans_mpi.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The core calls kmeans_error, which each deliverable may define for itself. Its default (message on standard
# output, exit status -1) is an archive of its own behind the core's: the linker takes it only when nothing
# linked before it defines kmeans_error, so a host that defines its own still links, without duplicate symbols.
add_library(vexo_kmeans_error STATIC $<TARGET_OBJECTS:vexo_core_exit>)
set_target_properties(vexo_kmeans_error PROPERTIES EXPORT_NAME kmeans_error)

set_target_properties(vexo_core PROPERTIES EXPORT_NAME core)
# The core's include folders are source folders, which mean nothing to an installed package: they are kept for
# the build tree only, and the installed core names the installed header folder instead.
get_target_property(vexo_core_includes vexo_core INTERFACE_INCLUDE_DIRECTORIES)
set(vexo_build_includes "")
foreach(dir IN LISTS vexo_core_includes)
  if(dir MATCHES "^\\$<")
    list(APPEND vexo_build_includes "${dir}")
  else()
    list(APPEND vexo_build_includes "$<BUILD_INTERFACE:${dir}>")
  endif()
endforeach()
set_property(TARGET vexo_core PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${vexo_build_includes}")
# Installed, the core also brings the default error path; the build tree's targets keep choosing their own.
target_include_directories(vexo_core INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(vexo_core INTERFACE $<INSTALL_INTERFACE:vexo::kmeans_error>)

install(TARGETS vexo_core vexo_kmeans_error EXPORT vexoTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${VEXO_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vexo)
install(EXPORT vexoTargets NAMESPACE vexo:: DESTINATION ${VEXO_INSTALL_CMAKEDIR})

# What the core links besides itself must reach its consumers too: Threads becomes a find_dependency of the
# package and -pthread a flag of vexo.pc; anything else unknown here stops the configuration, so that an
# installed package never lacks a library.
set(VEXO_PACKAGE_DEPENDENCIES "")
set(VEXO_PC_LIBS_EXTRA "")
get_target_property(vexo_core_links vexo_core INTERFACE_LINK_LIBRARIES)
if(NOT vexo_core_links)
  set(vexo_core_links "")
endif()
foreach(link IN LISTS vexo_core_links)
  string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
  # (::@ entries mark the directory of a target_link_libraries call made elsewhere, like the one above.)
  if(link STREQUAL "" OR link MATCHES "^::@" OR link MATCHES "^\\$<INSTALL_INTERFACE:" OR link MATCHES "^\\$<BUILD_INTERFACE:")
    continue()
  elseif(link STREQUAL "Threads::Threads")
    string(APPEND VEXO_PACKAGE_DEPENDENCIES "find_dependency(Threads)\n")
    string(APPEND VEXO_PC_LIBS_EXTRA " -pthread")
  elseif(link MATCHES "^-")
    string(APPEND VEXO_PC_LIBS_EXTRA " ${link}")
  elseif(NOT TARGET "${link}" AND link MATCHES "^[A-Za-z0-9_+.]+$")
    string(APPEND VEXO_PC_LIBS_EXTRA " -l${link}")
  else()
    message(FATAL_ERROR "cmake/install.cmake: vexo_core links '${link}', which the installed package does not "
                        "know how to provide; add it to the dependencies there.")
  endif()
endforeach()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vexoConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/vexoConfig.cmake
                              INSTALL_DESTINATION ${VEXO_INSTALL_CMAKEDIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vexoConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vexoConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/vexoConfigVersion.cmake
        DESTINATION ${VEXO_INSTALL_CMAKEDIR})

# vexo.pc finds the prefix from its own place (pkg-config's ${pcfiledir}), so it holds no absolute path.
file(RELATIVE_PATH VEXO_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" VEXO_PC_TO_PREFIX "${VEXO_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vexo.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vexo.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vexo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(VEXO_BUILD_MEX)
  # The help files lie beside the MEX files, installed and in the build tree: Octave and MATLAB take a
  # function's help from the .m file and call the MEX file, which takes precedence over it.
  set(vexo_mex_help ${PROJECT_SOURCE_DIR}/matlab/vexo_kmeans_mex.m ${PROJECT_SOURCE_DIR}/matlab/vexo_assign_mex.m)
  add_custom_target(vexo_mex_help ALL
                    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${vexo_mex_help} $<TARGET_FILE_DIR:vexo_kmeans_mex>
                    COMMENT "Help files beside the MEX files" VERBATIM)
  install(TARGETS vexo_kmeans_mex vexo_assign_mex LIBRARY DESTINATION ${VEXO_INSTALL_MATLABDIR})
  install(FILES ${vexo_mex_help} DESTINATION ${VEXO_INSTALL_MATLABDIR})
endif()
