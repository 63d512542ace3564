# The external libraries, found once so that every directory (the
# libraries, their tests and the benchmarks) links the same targets.
#
# With BRANNIX_STATIC each target carries pkg-config's --static line, so
# that brannixos-installer, linked as a static PIE, takes every library
# from a .a archive: Debian's, and for curl, libfdisk (with libblkid and
# libuuid) and fmt, which Debian has no usable archive of, those that
# script/static-libs builds into build/static-libs/<triplet>/, which come
# first. Every archive goes by its full path, found here as the linker
# would find it, so that a changed one relinks the program (the prefix's
# are taken before the system's of the same name). The test programs,
# linked without -static, take the prefix's archives too and the system's
# shared libraries by name. BRANNIX_STATIC_ARCHIVES lists the archives for
# brannix_static_program (cmake/BrannixStaticLink.cmake).

include(BrannixStaticLink)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(PNG REQUIRED)

if(BRANNIX_STATIC)
  set(BRANNIX_STATIC_PREFIX ${PROJECT_SOURCE_DIR}/build/static-libs/${CMAKE_LIBRARY_ARCHITECTURE})
  if(CMAKE_CROSSCOMPILING)
    set(static_libs_command "script/static-libs --cross ${CMAKE_SYSTEM_PROCESSOR}")
  else()
    set(static_libs_command "script/static-libs")
  endif()
  foreach(archive libcurl.a libfdisk.a libblkid.a libuuid.a libfmt.a)
    if(NOT EXISTS ${BRANNIX_STATIC_PREFIX}/lib/${archive})
      message(FATAL_ERROR "${BRANNIX_STATIC_PREFIX}/lib has no ${archive}: run ${static_libs_command} "
        "(or configure with -DBRANNIX_STATIC=OFF for a dynamically linked installer)")
    endif()
  endforeach()
  # pkg-config reads the prefix's .pc files before the system's.
  set(ENV{PKG_CONFIG_PATH} "${BRANNIX_STATIC_PREFIX}/lib/pkgconfig:$ENV{PKG_CONFIG_PATH}")
  find_package(fmt REQUIRED CONFIG PATHS ${BRANNIX_STATIC_PREFIX} NO_DEFAULT_PATH)
  # What the program's link takes besides its archives, for the same
  # function: the threads flag and the .pc files' other options.
  set(BRANNIX_STATIC_LINK_OPTIONS ${CMAKE_THREAD_LIBS_INIT})
  set(BRANNIX_STATIC_ARCHIVES)
  foreach(archive libfmt.a)
    file(REAL_PATH ${BRANNIX_STATIC_PREFIX}/lib/${archive} path)
    list(APPEND BRANNIX_STATIC_ARCHIVES ${path})
  endforeach()
else()
  find_package(fmt REQUIRED)
endif()

# brannix_pkg_library(PREFIX module [LIBS extra...]): the target
# PkgConfig::PREFIX of a pkg-config module; LIBS are libraries its .pc
# file does not name but a static link needs.
function(brannix_pkg_library prefix module)
  cmake_parse_arguments(P "" "" "LIBS" ${ARGN})
  if(NOT BRANNIX_STATIC)
    pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${module})
    return()
  endif()
  pkg_check_modules(${prefix} REQUIRED ${module})
  set(libraries)
  set(archives)
  foreach(name IN LISTS ${prefix}_STATIC_LIBRARIES P_LIBS)
    brannix_static_archive(archive ${name} DIRS ${BRANNIX_STATIC_PREFIX}/lib ${${prefix}_STATIC_LIBRARY_DIRS})
    list(APPEND archives ${archive})
    if(archive MATCHES "^${BRANNIX_STATIC_PREFIX}/")
      list(APPEND libraries ${archive})
    else()
      list(APPEND libraries "$<IF:$<BOOL:$<TARGET_PROPERTY:BRANNIX_STATIC_PROGRAM>>,${archive},-l${name}>")
    endif()
  endforeach()
  set(BRANNIX_STATIC_ARCHIVES ${BRANNIX_STATIC_ARCHIVES} ${archives} PARENT_SCOPE)
  set(BRANNIX_STATIC_LINK_OPTIONS ${BRANNIX_STATIC_LINK_OPTIONS} ${${prefix}_STATIC_LDFLAGS_OTHER} PARENT_SCOPE)
  add_library(PkgConfig::${prefix} INTERFACE IMPORTED)
  set_target_properties(PkgConfig::${prefix} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${prefix}_STATIC_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${${prefix}_STATIC_CFLAGS_OTHER}"
    INTERFACE_LINK_DIRECTORIES "${${prefix}_STATIC_LIBRARY_DIRS}"
    INTERFACE_LINK_OPTIONS "${${prefix}_STATIC_LDFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES "${libraries}")
endfunction()

brannix_pkg_library(PC_openssl openssl)
brannix_pkg_library(PC_curl libcurl)
brannix_pkg_library(PC_zstd libzstd)
brannix_pkg_library(PC_archive libarchive)
brannix_pkg_library(PC_fdisk fdisk)
brannix_pkg_library(PC_json nlohmann_json)
# The terminal library and the mouse daemon's, which FINAL CUT's .pc file
# leaves out.
brannix_pkg_library(PC_finalcut finalcut LIBS tinfo gpm)
# The terminal UI asks the terminal library itself whether it knows the
# terminal before the toolkit starts.
brannix_pkg_library(PC_tinfo tinfo)

# Only the kernel's uapi structures are used from libdrm-dev.
pkg_check_modules(PC_drm REQUIRED libdrm)

# toml++ header-only: its .pc file asks for its shared library.
pkg_check_modules(PC_toml REQUIRED tomlplusplus)
add_library(PkgConfig::PC_toml INTERFACE IMPORTED)
set_target_properties(PkgConfig::PC_toml PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${PC_toml_INCLUDE_DIRS}"
  INTERFACE_COMPILE_DEFINITIONS TOML_HEADER_ONLY=1)

if(BRANNIX_STATIC)
  # FreeType with the PNG, zlib and Brotli decoders its .pc file names.
  brannix_pkg_library(PC_freetype freetype2)
  add_library(Freetype::Freetype ALIAS PkgConfig::PC_freetype)
else()
  find_package(Freetype REQUIRED)
endif()
