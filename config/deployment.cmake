# Deployment values of the shell, chosen at build time. Every value below is a
# DEVELOPMENT value under the reserved ".example" domain or a placeholder secret;
# a school's release build passes its own with -D on the cmake command line.
set(OSTRELIN_PROD_ORIGIN "https://elev.ostrelin.example" CACHE STRING
    "DEVELOPMENT VALUE: production origin of the student web application (https, no path, no trailing slash)")
set(OSTRELIN_STAGING_ORIGIN "https://elev.staging.ostrelin.example" CACHE STRING
    "DEVELOPMENT VALUE: staging origin of the student web application")
set(OSTRELIN_STAGING_HOST "staging.ostrelin.example" CACHE STRING
    "DEVELOPMENT VALUE: name that marks the staging origin (environment label)")
# 30 bytes of printable ASCII; must stay the same in every build that reads the others' recovery files.
set(_OSTRELIN_DEV_SALT "dev-recovery-salt-change-me-30")
set(OSTRELIN_RECOVERY_SALT "${_OSTRELIN_DEV_SALT}" CACHE STRING
    "DEVELOPMENT VALUE: recovery signature salt, 30 printable ASCII bytes")
# 64 lower-case hexadecimal characters, shared with the server that checks attestations.
set(_OSTRELIN_DEV_KEY "0000000000000000000000000000000000000000000000000000000000000000")
set(OSTRELIN_ATTESTATION_KEY "${_OSTRELIN_DEV_KEY}" CACHE STRING
    "DEVELOPMENT VALUE: attestation HMAC key, 64 lower-case hex characters")
set(OSTRELIN_BUILD_COMMIT "ed86992" CACHE STRING "Build commit id written into the page bridge")
# Test hooks let the end-to-end tests point the origins at a local server through
# the environment. A release build leaves them off, so nobody can redirect it.
option(OSTRELIN_TEST_HOOKS "Allow the origins to be overridden through the environment (tests only)" OFF)

string(LENGTH "${OSTRELIN_RECOVERY_SALT}" _salt_len)
if(NOT _salt_len EQUAL 30)
  message(FATAL_ERROR "OSTRELIN_RECOVERY_SALT must be 30 bytes, got ${_salt_len}")
endif()
if(NOT OSTRELIN_ATTESTATION_KEY MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "OSTRELIN_ATTESTATION_KEY must be lower-case hexadecimal")
endif()
string(LENGTH "${OSTRELIN_ATTESTATION_KEY}" _key_len)
if(NOT _key_len EQUAL 64)
  message(FATAL_ERROR "OSTRELIN_ATTESTATION_KEY must be 64 characters, got ${_key_len}")
endif()

# A release build (Release, MinSizeRel) is what goes to schools: it refuses the
# development values above unless a local trial asks for them explicitly.
option(OSTRELIN_ALLOW_DEVELOPMENT_VALUES
       "Let a release build carry the development deployment values (local trials only, never for schools)" OFF)
string(TOUPPER "${CMAKE_BUILD_TYPE}" _build_type)
if(_build_type MATCHES "^(RELEASE|MINSIZEREL)$" AND NOT OSTRELIN_ALLOW_DEVELOPMENT_VALUES)
  set(_development_values "")
  foreach(_var OSTRELIN_PROD_ORIGIN OSTRELIN_STAGING_ORIGIN OSTRELIN_STAGING_HOST)
    # The host of an origin, or the value itself when it is a bare host name.
    string(TOLOWER "${${_var}}" _value)
    if(_value MATCHES "^[a-z][a-z0-9+.-]*://([^/:?#]*)")
      set(_value "${CMAKE_MATCH_1}")
    endif()
    if(_value MATCHES "(^|\\.)example\\.?$")
      list(APPEND _development_values ${_var})
    endif()
  endforeach()
  if(OSTRELIN_RECOVERY_SALT STREQUAL _OSTRELIN_DEV_SALT)
    list(APPEND _development_values OSTRELIN_RECOVERY_SALT)
  endif()
  if(OSTRELIN_ATTESTATION_KEY STREQUAL _OSTRELIN_DEV_KEY)
    list(APPEND _development_values OSTRELIN_ATTESTATION_KEY)
  endif()
  if(_development_values)
    list(JOIN _development_values ", " _names)
    message(FATAL_ERROR "A ${CMAKE_BUILD_TYPE} build refuses development deployment values: ${_names}. "
                        "Pass the deployment's own values with -D, or -DOSTRELIN_ALLOW_DEVELOPMENT_VALUES=ON "
                        "for a local trial that never goes to a school.")
  endif()
endif()
