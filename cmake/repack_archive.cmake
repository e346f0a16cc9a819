# Run by CPack after it wrote the archive: packs the same tree again so that
# the bytes depend on the contents only. Times are SOURCE_DATE_EPOCH, or the
# commit time of the source tree, or 0; owners are 0:0; entries are sorted;
# gzip leaves out the name and time of the input.

if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(
    COMMAND git -C "${CPACK_TORMEL_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_result ERROR_QUIET)
  if(NOT git_result EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    set(epoch 0)
  endif()
endif()

find_program(tar_program tar REQUIRED)
find_program(gzip_program gzip REQUIRED)

foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  if(NOT archive MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  get_filename_component(top "${archive}" NAME)
  string(REGEX REPLACE "\\.tar\\.gz$" "" top "${top}")
  set(work "${archive}.repack")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")
  file(ARCHIVE_EXTRACT INPUT "${archive}" DESTINATION "${work}")
  if(NOT IS_DIRECTORY "${work}/${top}")
    message(FATAL_ERROR "${archive} has no top directory ${top}/")
  endif()

  # The modes are part of the contents: set them, whatever the umask was.
  file(GLOB entries RELATIVE "${work}/${top}" "${work}/${top}/*")
  foreach(entry IN LISTS entries)
    if(entry STREQUAL "ram-tormel" OR entry STREQUAL "install.sh")
      set(mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
               WORLD_EXECUTE)
    else()
      set(mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
    file(CHMOD "${work}/${top}/${entry}" PERMISSIONS ${mode})
  endforeach()
  file(CHMOD "${work}/${top}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
             GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

  execute_process(
    COMMAND "${tar_program}" --create --format=gnu --sort=name --mtime=@${epoch} --owner=0
            --group=0 --numeric-owner --no-acls --no-xattrs --no-selinux -C "${work}" "${top}"
    COMMAND "${gzip_program}" -n -9
    OUTPUT_FILE "${archive}.new"
    RESULTS_VARIABLE packed)
  if(NOT packed STREQUAL "0;0")
    message(FATAL_ERROR "repacking ${archive} failed: ${packed}")
  endif()
  file(RENAME "${archive}.new" "${archive}")
  file(REMOVE_RECURSE "${work}")
endforeach()
