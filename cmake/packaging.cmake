# The release archive: ram-tormel-VERSION-linux-ARCH.tar.gz with one top
# directory holding the stripped executable, install.sh, the user unit, the
# menu entry, its icon, the manual page, the three shells' completions, the
# user README and the licence. `cpack -G TGZ` or the target release_archive
# writes it into the build directory. ARCH is the machine the executable is
# built for (x86_64, or aarch64 with the cross toolchain file),
# spelt as `uname -m` prints it there.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" tormel_processor)
if(tormel_processor MATCHES "^(x86_64|amd64)$")
  set(TORMEL_ARCHIVE_ARCH x86_64)
elseif(tormel_processor MATCHES "^(aarch64|arm64)$")
  set(TORMEL_ARCHIVE_ARCH aarch64)
else()
  set(TORMEL_ARCHIVE_ARCH ${tormel_processor})
endif()

option(TORMEL_RELEASE "Build paths left out of the executable, for byte-identical archives" OFF)
if(TORMEL_RELEASE)
  # Debug information and __FILE__ name files relative to the trees, so two
  # build directories give the same bytes (and so the same build id). The
  # build directory comes last: it may lie inside the source tree, and the
  # last matching map wins. No trailing slash, so that the compiler's working
  # directory (the build directory itself) is mapped too.
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
                      -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
endif()

set(tormel_packaging_dir ${CMAKE_CURRENT_LIST_DIR}/../packaging)
cmake_path(NORMAL_PATH tormel_packaging_dir)

# The executable target exists only once linux-agent/ is read, so its rule is
# added at the end of the top directory.
function(tormel_install_program)
  install(TARGETS ram-tormel RUNTIME DESTINATION .)
  add_custom_target(release_archive
    COMMAND ${CMAKE_CPACK_COMMAND} -G TGZ --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "Packing ${TORMEL_ARCHIVE_FILE_NAME}"
    VERBATIM)
  add_dependencies(release_archive ram-tormel)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tormel_install_program)

# install.sh and the README carry the version, filled in from project(VERSION)
# into the build tree, and install.sh the architecture too; the other files ship as they are in the source tree.
set(TORMEL_CONFIGURED_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
set(tormel_readme_title "RAM Tormel ${PROJECT_VERSION} for Linux")
string(LENGTH "${tormel_readme_title}" tormel_title_length)
string(REPEAT "=" ${tormel_title_length} tormel_readme_rule)
configure_file(${tormel_packaging_dir}/install.sh ${TORMEL_CONFIGURED_PACKAGING_DIR}/install.sh
               @ONLY)
configure_file(${tormel_packaging_dir}/README ${TORMEL_CONFIGURED_PACKAGING_DIR}/README @ONLY)

install(PROGRAMS ${TORMEL_CONFIGURED_PACKAGING_DIR}/install.sh DESTINATION .)
install(FILES ${tormel_packaging_dir}/ram-tormel.service ${tormel_packaging_dir}/ram-tormel.desktop
              ${tormel_packaging_dir}/ram-tormel.svg ${TORMEL_CONFIGURED_PACKAGING_DIR}/README
              ${tormel_packaging_dir}/man/ram-tormel.1
              ${tormel_packaging_dir}/completions/ram-tormel.bash
              ${tormel_packaging_dir}/completions/_ram-tormel
              ${tormel_packaging_dir}/completions/ram-tormel.fish
              ${CMAKE_SOURCE_DIR}/LICENSE
        DESTINATION .)

# The manual page and the shell completions where man and the shells look
# in a system-wide installation, for a package:
# `cmake --install build --component agent`. The release archive has them
# beside install.sh instead.
install(FILES ${tormel_packaging_dir}/man/ram-tormel.1 DESTINATION share/man/man1 COMPONENT agent
        EXCLUDE_FROM_ALL)
install(FILES ${tormel_packaging_dir}/completions/ram-tormel.bash DESTINATION share/bash-completion/completions
        RENAME ram-tormel COMPONENT agent EXCLUDE_FROM_ALL)
install(FILES ${tormel_packaging_dir}/completions/_ram-tormel DESTINATION share/zsh/vendor-completions
        COMPONENT agent EXCLUDE_FROM_ALL)
install(FILES ${tormel_packaging_dir}/completions/ram-tormel.fish DESTINATION share/fish/vendor_completions.d
        COMPONENT agent EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME ram-tormel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ram-tormel-${PROJECT_VERSION}-linux-${TORMEL_ARCHIVE_ARCH})
set(TORMEL_ARCHIVE_FILE_NAME ${CPACK_PACKAGE_FILE_NAME}.tar.gz)
# For scripts: the archive's file name, without asking CMake again.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/archive_name.txt CONTENT "${TORMEL_ARCHIVE_FILE_NAME}\n")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 1)
# CPack's own archive carries install times and the builder's owner; the
# script packs the same tree again with fixed times, owners and order.
set(CPACK_TORMEL_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/repack_archive.cmake)
include(CPack)
