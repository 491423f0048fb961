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
set(OSTRELIN_RECOVERY_SALT "dev-recovery-salt-change-me-30" CACHE STRING
    "DEVELOPMENT VALUE: recovery signature salt, 30 printable ASCII bytes")
# 64 lower-case hexadecimal characters, shared with the server that checks attestations.
set(OSTRELIN_ATTESTATION_KEY "0000000000000000000000000000000000000000000000000000000000000000" CACHE STRING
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
