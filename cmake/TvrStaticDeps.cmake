# Static linking of the third-party libraries (TVR_STATIC_DEPS, set by the release preset):
# the Linux release binary then needs nothing beyond the C library at run time, and start-up
# is not spent mapping and relocating the shared libraries of the distribution's libcurl.
#
# libcurl and cpp-httplib come from TVR_DEPS_PREFIX (scripts/release-deps builds them: the
# distribution's libcurl.a needs HTTP/2, IDN, SSH, LDAP, Kerberos... as static archives, and
# cpp-httplib ships only as a shared library); RE2, utf8proc, OpenSSL and zlib from the static
# archives of their -dev packages. pkg-config's static flags give each library's own needs.
if(TVR_STATIC_DEPS AND NOT WIN32)
  if(NOT EXISTS "${TVR_DEPS_PREFIX}/lib/libcurl.a" OR NOT EXISTS "${TVR_DEPS_PREFIX}/lib/libcpp-httplib.a")
    message(FATAL_ERROR "TVR_STATIC_DEPS: no static libcurl and cpp-httplib in ${TVR_DEPS_PREFIX}; run scripts/release-deps")
  endif()
  set(ENV{PKG_CONFIG_PATH} "${TVR_DEPS_PREFIX}/lib/pkgconfig:$ENV{PKG_CONFIG_PATH}")
endif()
# pkg-config results are cached: a build folder configured with the other setting before
# must look again.
if(NOT WIN32 AND (TVR_STATIC_DEPS OR TVR_STATIC_DEPS_BEFORE))
  foreach(pkg CURL HTTPLIB RE2 UTF8PROC YAMLCPP LIBCRYPTO)
    unset(__pkg_config_checked_${pkg} CACHE)
  endforeach()
endif()
set(TVR_STATIC_DEPS_BEFORE ${TVR_STATIC_DEPS} CACHE INTERNAL "TVR_STATIC_DEPS of the last configure")

# tvr_static_pkg(PREFIX): after pkg_check_modules(PREFIX ... IMPORTED_TARGET ...), make
# PkgConfig::PREFIX link static archives (its own and its private dependencies', in
# pkg-config's order) instead of shared libraries. Does nothing without TVR_STATIC_DEPS.
function(tvr_static_pkg prefix)
  if(NOT TVR_STATIC_DEPS OR WIN32)
    return()
  endif()
  set(libs "")
  foreach(name IN LISTS ${prefix}_STATIC_LIBRARIES)
    if(name MATCHES "^(c|m|dl|pthread|rt)$")
      # Parts of the C library: linked as they are.
      list(APPEND libs ${name})
      continue()
    endif()
    unset(archive)
    find_library(archive NAMES lib${name}.a HINTS ${${prefix}_STATIC_LIBRARY_DIRS} NO_CACHE)
    if(NOT archive)
      message(FATAL_ERROR "TVR_STATIC_DEPS: no static lib${name}.a for ${prefix}")
    endif()
    list(APPEND libs ${archive})
  endforeach()
  list(APPEND libs ${${prefix}_STATIC_LDFLAGS_OTHER})
  list(REMOVE_DUPLICATES libs)
  set_target_properties(PkgConfig::${prefix} PROPERTIES INTERFACE_LINK_LIBRARIES "${libs}")
  message(STATUS "${prefix}: static ${libs}")
endfunction()
