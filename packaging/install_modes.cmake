# Folder modes of an install. cmake --install makes folders with mkdir, which the
# installing user's umask trims: an admin's umask of 077 would leave the bundle
# in /opt, or a new share/applications, open to root alone. Each install notes
# which folders it is about to create and opens them (0755) once it is done.

# The folders of `path` (itself and its parents) that do not exist yet.
function(ostrelin_missing_folders path out)
  set(_missing "")
  set(_d "${path}")
  while(NOT EXISTS "${_d}")
    list(APPEND _missing "${_d}")
    cmake_path(GET _d PARENT_PATH _parent)
    if(_parent STREQUAL _d)
      break()
    endif()
    set(_d "${_parent}")
  endwhile()
  set(${out} "${_missing}" PARENT_SCOPE)
endfunction()

function(ostrelin_open_folders)
  foreach(_d IN LISTS ARGN)
    if(IS_DIRECTORY "${_d}" AND NOT IS_SYMLINK "${_d}")
      file(CHMOD "${_d}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                     WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
endfunction()
