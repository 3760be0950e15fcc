# Use ccache when it is installed: rebuilds after a branch switch or a clean build dir stay cheap.
#
# A fresh clone in another folder (CI builds one right after a developer's build) must hit the
# cache the first build filled, so nothing that names the checkout's folder may enter a hash:
# - base_dir turns absolute paths below the source tree into relative ones before hashing;
# - hash_dir is off, and -ffile-prefix-map (which ccache does not hash) writes the source
#   folder into debug information and __FILE__ as "." instead;
# - the precompiled headers are shared across targets, so their defines and timestamps must
#   not count (sloppiness as ccache's manual asks for precompiled headers).
# The settings travel in the launcher's environment so they hold for this build only.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(ccache_launcher
      env "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" CCACHE_NOHASHDIR=1
          "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
          ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${ccache_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ccache_launcher})
  add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=./")
endif()
