# Installs the desktop entry (the handler of lumeravik:// links) and its launcher;
# run by `cmake --install` for the component "desktop". Given beforehand:
# OSTRELIN_PRODUCT_NAME, OSTRELIN_BUNDLE (the bundle's folder name),
# OSTRELIN_EXECUTABLE, OSTRELIN_BUNDLE_ID, OSTRELIN_ICON_NAME, OSTRELIN_DESKTOP_TEMPLATE,
# OSTRELIN_DESKTOP_DIR and OSTRELIN_LAUNCHER_DIR (empty: chosen from the prefix).
set(_prefix "${CMAKE_INSTALL_PREFIX}")
# No desktop looks for entries under /opt/share, and no shell for commands in
# /opt/bin: a bundle in /opt is announced from /usr/local.
if(_prefix MATCHES "^/opt(/.*)?$")
  set(_share "/usr/local/share")
  set(_bin "/usr/local/bin")
else()
  set(_share "${_prefix}/share")
  set(_bin "${_prefix}/bin")
endif()
set(_dir "${OSTRELIN_DESKTOP_DIR}")
if(NOT _dir)
  set(_dir "${_share}/applications")
endif()
set(_launcher_dir "${OSTRELIN_LAUNCHER_DIR}")
if(NOT _launcher_dir)
  set(_launcher_dir "${_bin}")
endif()
set(_bundle "${_prefix}/${OSTRELIN_BUNDLE}")
set(_binary "${_bundle}/Contents/MacOS/${OSTRELIN_EXECUTABLE}")
set(_launcher "${_launcher_dir}/${OSTRELIN_EXECUTABLE}")
foreach(_path _binary _launcher _dir)
  if("${${_path}}" MATCHES "[\n\r\t]")
    message(FATAL_ERROR "A desktop entry cannot name a path with a line break or a tab: ${${_path}}")
  endif()
endforeach()

# Folders made here are opened to every user at the end (install_modes.cmake).
include("${CMAKE_CURRENT_LIST_DIR}/install_modes.cmake")
ostrelin_missing_folders("$ENV{DESTDIR}${_launcher_dir}" _new_launcher_folders)
ostrelin_missing_folders("$ENV{DESTDIR}${_dir}" _new_entry_folders)

# The launcher: the bundle's path holds spaces, which xdg-open without a desktop
# environment splits Exec at. exec keeps the binary's own path as the command line.
string(REPLACE "'" "'\\''" _quoted_binary "${_binary}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${_launcher_dir}")
file(WRITE "$ENV{DESTDIR}${_launcher}.part"
     "#!/bin/sh\n# Starts ${OSTRELIN_PRODUCT_NAME} (the desktop entry ${OSTRELIN_BUNDLE_ID}.desktop runs this).\n"
     "exec '${_quoted_binary}' \"$@\"\n")
file(CHMOD "$ENV{DESTDIR}${_launcher}.part"
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(RENAME "$ENV{DESTDIR}${_launcher}.part" "$ENV{DESTDIR}${_launcher}")
message(STATUS "Installing: $ENV{DESTDIR}${_launcher}")

# Exec's argument, quoted as the desktop entry format asks when it holds a
# reserved character; the Icon is a plain string value (only "\" is escaped).
set(OSTRELIN_EXEC "${_launcher}")
if(OSTRELIN_EXEC MATCHES "[^A-Za-z0-9/._+-]")
  string(REPLACE "\\" "\\\\\\\\" OSTRELIN_EXEC "${OSTRELIN_EXEC}")
  string(REPLACE "\"" "\\\\\"" OSTRELIN_EXEC "${OSTRELIN_EXEC}")
  string(REPLACE "`" "\\\\`" OSTRELIN_EXEC "${OSTRELIN_EXEC}")
  string(REPLACE "$" "\\\\$" OSTRELIN_EXEC "${OSTRELIN_EXEC}")
  string(REPLACE "%" "%%" OSTRELIN_EXEC "${OSTRELIN_EXEC}")
  set(OSTRELIN_EXEC "\"${OSTRELIN_EXEC}\"")
endif()
string(REPLACE "\\" "\\\\" OSTRELIN_ICON "${_bundle}/Contents/Resources/${OSTRELIN_ICON_NAME}")
set(OSTRELIN_WM_CLASS "${OSTRELIN_BUNDLE_ID}")
set(_entry "${_dir}/${OSTRELIN_BUNDLE_ID}.desktop")
configure_file("${OSTRELIN_DESKTOP_TEMPLATE}" "$ENV{DESTDIR}${_entry}" @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
message(STATUS "Installing: $ENV{DESTDIR}${_entry}")

find_program(_udd update-desktop-database)
if(_udd AND NOT "$ENV{DESTDIR}")
  execute_process(COMMAND ${_udd} "${_dir}" TIMEOUT 30 RESULT_VARIABLE _rc)
  message(STATUS "update-desktop-database ${_dir}: ${_rc}")
  # Written under the installing user's umask, and every user's desktop reads it.
  if(EXISTS "${_dir}/mimeinfo.cache")
    file(CHMOD "${_dir}/mimeinfo.cache" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
else()
  message(STATUS "desktop database not updated (no update-desktop-database, or a staged install)")
endif()
ostrelin_open_folders(${_new_launcher_folders} ${_new_entry_folders})
