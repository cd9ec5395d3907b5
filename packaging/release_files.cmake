# Writes a release's list of the files it ships into the release folder, as
# share/brindle/release-files (kReleaseFilesPath in
# src/updater/portable_install.h): one path per line, relative to the folder
# and "/"-separated, naming every file, link and folder in it, the list
# itself included, in byte order. Links are listed as themselves and never
# followed. The updater replaces a portable copy's folder only when each
# entry in it is on this list or in the update, so a file of the user's in
# the folder is never moved out with the old version.
#
# Runs in two ways:
#  - as CPack's pre-build script, on the staged tree of the relocatable
#    tarball (TGZ) before it is packed, so the tarball's signature covers the
#    list; the .deb's files belong to the package manager and get none;
#  - as `cmake -DBRINDLE_RELEASE_FOLDER=<folder> -P release_files.cmake` on a
#    release folder put together some other way (the end-to-end tests).
cmake_policy(SET CMP0009 NEW)  # GLOB_RECURSE does not follow links

if(DEFINED BRINDLE_RELEASE_FOLDER)
  set(folder "${BRINDLE_RELEASE_FOLDER}")
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  set(folder "${CPACK_TEMPORARY_DIRECTORY}")
else()
  return()
endif()
if(NOT IS_DIRECTORY "${folder}")
  message(FATAL_ERROR "release_files: ${folder} is not a folder")
endif()

set(list_path "share/brindle/release-files")
# The list names itself and the folders that hold it: they exist before the
# folder is read.
file(WRITE "${folder}/${list_path}" "")
file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${folder}" "${folder}/*")
list(SORT entries)
set(text "")
foreach(entry IN LISTS entries)
  # A name with a newline or a semicolon would not come through as one line.
  if(NOT EXISTS "${folder}/${entry}" AND NOT IS_SYMLINK "${folder}/${entry}")
    message(FATAL_ERROR "release_files: a name in ${folder} cannot be listed: ${entry}")
  endif()
  string(FIND "${entry}" "\n" newline)
  if(NOT newline EQUAL -1)
    message(FATAL_ERROR "release_files: a name in ${folder} holds a line break: ${entry}")
  endif()
  string(APPEND text "${entry}\n")
endforeach()
file(WRITE "${folder}/${list_path}" "${text}")
