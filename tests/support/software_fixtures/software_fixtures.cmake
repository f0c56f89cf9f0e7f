# The harness stand-ins of the software tests and a release table that pins them.
#
# At configure time each pinned version gets a small executable (vesk-fixture.sh.in) in
# VSS_SOFTWARE_FIXTURE_DIR, named as its download would be ("vesk-<version>-linux-x86_64").
# The fixture table keeps the production table's versions, command, row order and URLs;
# its linux/x86_64 rows carry these files' real SHA-256 digests and lengths, the other
# rows placeholders. The program built from it (VSS_FIXTURE_PROGRAM_TARGET) is the one
# the end-to-end software tests run; it is never installed.

set(VSS_SOFTWARE_FIXTURE_DIR "${CMAKE_CURRENT_BINARY_DIR}/software-fixtures")
set(VSS_FIXTURE_PROGRAM_TARGET vesk-setup-system-fixture-releases)
set(fixture_template "${CMAKE_CURRENT_LIST_DIR}/vesk-fixture.sh.in")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${fixture_template}")

# One release of the fixture table as JSON, its linux/x86_64 row naming a fresh fixture.
function(vss_fixture_release version out_var)
  set(VERSION "${version}")
  set(program "${VSS_SOFTWARE_FIXTURE_DIR}/vesk-${version}-linux-x86_64")
  configure_file("${fixture_template}" "${program}" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  file(SHA256 "${program}" digest)
  file(SIZE "${program}" length)
  set(rows "")
  foreach(platform IN LISTS VSS_RELEASE_PLATFORMS)
    vss_release_download_path(download "${version}" "${platform}")
    if(platform STREQUAL "linux/x86_64")
      set(row_digest "sha256:${digest}")
      set(row_length "${length}")
    else()
      set(row_digest "sha256:ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")
      set(row_length 1)
    endif()
    if(rows)
      string(APPEND rows ",")
    endif()
    string(APPEND rows "{\"platform\":\"${platform}\",\"url\":\"https://downloads.mirel.dev${download}\",\"sha256\":\"${row_digest}\",\"entry_point\":\"\",\"byte_length\":${row_length},\"archive\":0}")
  endforeach()
  set(${out_var} "{\"version\":\"${version}\",\"command\":\"vesk\",\"artifacts\":[${rows}]}" PARENT_SCOPE)
endfunction()

vss_fixture_release(1.0.52 fixture_current)
vss_fixture_release(1.0.49 fixture_previous)
# A program built from main.cpp whose release table, written to `table`, holds the two
# releases given: what the tests run in place of the program where a pinned download must
# be one they can make.
function(vss_fixture_program target table current previous)
  file(CONFIGURE OUTPUT "${table}" CONTENT "{\"current\":${current},\"previous\":${previous}}\n")
  vss_release_table_library(${target}_release_table "${table}")
  add_executable(${target} "${PROJECT_SOURCE_DIR}/src/cli/main.cpp")
  target_link_libraries(${target} PRIVATE vss_cli ${target}_release_table)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}")
endfunction()

vss_fixture_program(${VSS_FIXTURE_PROGRAM_TARGET} "${VSS_SOFTWARE_FIXTURE_DIR}/release-table.json"
                    "${fixture_current}" "${fixture_previous}")
