# Archive releases for the end-to-end tests of the check an artifact passes before its
# installation is admitted: a second fixture program, whose linux/x86_64 rows pin archives
# that can never be installed. Each holds a directory 65 levels below the version tree it
# would become (deep, then 64 levels of d), deeper than the walk that measures a version
# tree goes: 1.0.52 as a gzip-compressed GNU tar (with the program deep/vesk beside it),
# 1.0.49 as a zip of the directories alone (CMake's zip writer gives a compressed file a
# data descriptor, which the reader refuses before it reads any path). Both are made at
# configure time with CMake's own archiver. The other rows and the URLs are as in the
# stand-in table of software_fixtures.cmake. The program (VSS_ARCHIVE_FIXTURE_PROGRAM_TARGET)
# is never installed.

set(VSS_ARCHIVE_FIXTURE_DIR "${CMAKE_CURRENT_BINARY_DIR}/archive-fixtures")
set(VSS_ARCHIVE_FIXTURE_PROGRAM_TARGET vesk-setup-system-archive-fixtures)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_FILE}")

set(archive_tree "${VSS_ARCHIVE_FIXTURE_DIR}/tree")
file(REMOVE_RECURSE "${archive_tree}")
string(REPEAT "/d" 64 archive_levels)
file(MAKE_DIRECTORY "${archive_tree}/deep${archive_levels}")
file(WRITE "${archive_tree}/deep/vesk" "#!/bin/sh\necho vesk\n")

# Archives `deep` under `tree` as `out` in `format` (a `cmake -E tar` format) with `flags`.
function(vss_archive_fixture out flags format)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E tar "${flags}" "${out}" "--format=${format}" --mtime=2000-01-01 deep
                  WORKING_DIRECTORY "${archive_tree}" RESULT_VARIABLE status ERROR_VARIABLE failure)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "archive fixture ${out} could not be made: ${failure}")
  endif()
endfunction()

set(deep_tar "${VSS_ARCHIVE_FIXTURE_DIR}/vesk-1.0.52-linux-x86_64")
set(deep_zip "${VSS_ARCHIVE_FIXTURE_DIR}/vesk-1.0.49-linux-x86_64")
vss_archive_fixture("${deep_tar}" czf gnutar)
file(REMOVE "${archive_tree}/deep/vesk")
vss_archive_fixture("${deep_zip}" cf zip)

# One release of the table: its linux/x86_64 row pins `file`, an archive of kind `archive`
# whose program is `entry`.
function(vss_archive_fixture_release version file archive entry out_var)
  file(SHA256 "${file}" digest)
  file(SIZE "${file}" length)
  set(rows "")
  foreach(platform linux/arm64 linux/x86_64 macos/arm64 macos/x86_64 windows/arm64 windows/x86_64)
    vss_release_download_path(download "${version}" "${platform}")
    set(fields "\"sha256\":\"sha256:ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\",\"entry_point\":\"\",\"byte_length\":1,\"archive\":0")
    if(platform STREQUAL "linux/x86_64")
      set(fields "\"sha256\":\"sha256:${digest}\",\"entry_point\":\"${entry}\",\"byte_length\":${length},\"archive\":${archive}")
    endif()
    if(rows)
      string(APPEND rows ",")
    endif()
    string(APPEND rows "{\"platform\":\"${platform}\",\"url\":\"https://downloads.mirel.dev${download}\",${fields}}")
  endforeach()
  set(${out_var} "{\"version\":\"${version}\",\"command\":\"vesk\",\"artifacts\":[${rows}]}" PARENT_SCOPE)
endfunction()

vss_archive_fixture_release(1.0.52 "${deep_tar}" 1 deep/vesk archive_current)
vss_archive_fixture_release(1.0.49 "${deep_zip}" 2 deep/vesk archive_previous)
vss_fixture_program(${VSS_ARCHIVE_FIXTURE_PROGRAM_TARGET} "${VSS_ARCHIVE_FIXTURE_DIR}/release-table.json"
                    "${archive_current}" "${archive_previous}")

# Archive releases that install: a third fixture program, whose linux/x86_64 rows pin
# gzip-compressed tar archives of the stand-in programs of software_fixtures.cmake, each
# as libexec/vesk (its entry point) beside a README, so that a version tree holds more than
# the program. Made at configure time with CMake's own archiver. The program
# (VSS_TAR_FIXTURE_PROGRAM_TARGET) is never installed.
set(VSS_TAR_FIXTURE_DIR "${CMAKE_CURRENT_BINARY_DIR}/tar-fixtures")
set(VSS_TAR_FIXTURE_PROGRAM_TARGET vesk-setup-system-tar-releases)

# The release `version` as such an archive, and its row in `out_var`.
function(vss_tar_fixture_release version out_var)
  set(tree "${VSS_TAR_FIXTURE_DIR}/tree-${version}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}/libexec")
  file(COPY "${VSS_SOFTWARE_FIXTURE_DIR}/vesk-${version}-linux-x86_64" DESTINATION "${tree}/libexec")
  file(RENAME "${tree}/libexec/vesk-${version}-linux-x86_64" "${tree}/libexec/vesk")
  file(WRITE "${tree}/README" "vesk ${version}, the stand-in of the end-to-end tests\n")
  set(archive "${VSS_TAR_FIXTURE_DIR}/vesk-${version}-linux-x86_64")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E tar czf "${archive}" --format=gnutar --mtime=2000-01-01 libexec README
                  WORKING_DIRECTORY "${tree}" RESULT_VARIABLE status ERROR_VARIABLE failure)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "tar fixture ${archive} could not be made: ${failure}")
  endif()
  vss_archive_fixture_release(${version} "${archive}" 1 libexec/vesk row)
  set(${out_var} "${row}" PARENT_SCOPE)
endfunction()

vss_tar_fixture_release(1.0.52 tar_current)
vss_tar_fixture_release(1.0.49 tar_previous)
vss_fixture_program(${VSS_TAR_FIXTURE_PROGRAM_TARGET} "${VSS_TAR_FIXTURE_DIR}/release-table.json"
                    "${tar_current}" "${tar_previous}")
