# Runs the configure-time check of release tables on each file of TABLES (a list) and
# writes its verdict beside it, in "<file>.verdict": "accepted" or the refusal.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../../../cmake/release_table.cmake")
set(index 0)
foreach(table IN LISTS TABLES)
  vss_read_release_table("${table}" "check${index}" error)
  if(error STREQUAL "")
    set(error "accepted")
  endif()
  file(WRITE "${table}.verdict" "${error}")
  math(EXPR index "${index} + 1")
endforeach()
