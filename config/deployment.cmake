# Deployment values of the shell, chosen at build time. Every value below is a
# DEVELOPMENT value under the reserved ".example" domain or a placeholder secret;
# a school's release build passes its own with -D on the cmake command line.
set(OSTRELIN_PROD_ORIGIN "https://elev.ostrelin.example" CACHE STRING
    "DEVELOPMENT VALUE: production origin of the student web application (https, no path, no trailing slash)")
set(OSTRELIN_STAGING_ORIGIN "https://elev.staging.ostrelin.example" CACHE STRING
    "DEVELOPMENT VALUE: staging origin of the student web application")
set(OSTRELIN_STAGING_HOST "staging.ostrelin.example" CACHE STRING
    "DEVELOPMENT VALUE: name that marks the staging origin (environment label)")
# Host names the windows' allow-lists are built from, one value per role: a role
# that stands in several lists has the same value in each. All are lower-case
# ASCII; each list entry also admits every sub-domain of its host. The
# development values keep the real services' suffix structure under ".example"
# (the sign-in rules look at labels such as "google").
set(OSTRELIN_PROD_HOST "ostrelin.example" CACHE STRING
    "DEVELOPMENT VALUE: the maker's production web host (sign-in popup, exam-browser door)")
set(_ostrelin_host_roles
    MAKER_RESOURCES "ressurs.ostrelin.example" "the maker's resource host"
    FIREBASE_AUTH "firebaseapp.example" "the Firebase authentication domain"
    GOOGLE_STATIC "gstatic.example" "the Google static-content domain"
    NATIONAL_DICTIONARY "ordbok.example" "the national dictionary host"
    NATIONAL_LEARNING "laeringsressurs.example" "the national learning-resource host"
    SCHOOL_LOGIN "skolelogin.example" "the national school login service"
    SCHOOL_LOGIN_API "api.skoledata.example" "the national school login service's API host"
    ID_LOGIN_1 "idlogin.example" "the national ID login service (first host)"
    ID_LOGIN_2 "idlogin-felles.example" "the national ID login service (second host)"
    RESEARCH_LOGIN "forskningsnett.example" "the national research-network login host"
    GOOGLE_ACCOUNTS "accounts.google.example" "the Google account sign-in host"
    GOOGLE "google.example" "the Google main domain"
    GOOGLE_APIS "googleapis.example" "the Google APIs domain"
    GOOGLE_USERCONTENT "googleusercontent.example" "the Google user-content domain"
    YOUTUBE "youtube.example" "the YouTube domain"
    GOOGLE_IMAGE_PROXY "ggpht.example" "the Google image-proxy domain"
    PAYMENT_LOGIN "login.betaling.example" "the payment and identity service's login host"
    MICROSOFT_ONLINE "microsoftonline.example" "the Microsoft online login domain"
    MICROSOFT_AUTH_STATIC_1 "msauth.example" "the Microsoft authentication static-content domain (first)"
    MICROSOFT_AUTH_STATIC_2 "msftauth.example" "the Microsoft authentication static-content domain (second)"
    MICROSOFT_SIGNIN "login.live.example" "the Microsoft sign-in host"
    MICROSOFT_MY_SIGNINS "mysignins.microsoft.example" "the Microsoft account portal that lists a user's sign-ins"
    AZURE_AD_ACCOUNT "account.activedirectory.windowsazure.example" "the Azure Active Directory account host"
    LEARNING_SITE "laeringsside.example" "a learning-resource site (resource window)"
    EDUCATIONAL_FILM "skolefilm.example" "an educational film site (resource window)"
    CHARTS "diagram.example" "a chart and visualisation service (resource window)"
    VIDEO "videodeling.example" "a video hosting service (resource window)"
    ORDNETT "ordnett.example" "the Ordnett dictionary service's domain"
    ORDNETT_PUBLISHER_LOGIN "login.forlag.example" "the login host of the Ordnett dictionary's publisher"
    CLARIFY "clarify.example" "the Clarify dictionary service's domain")
set(OSTRELIN_HOST_ROLES "")
list(LENGTH _ostrelin_host_roles _roles_len)
math(EXPR _roles_last "${_roles_len} - 1")
foreach(i RANGE 0 ${_roles_last} 3)
  math(EXPR j "${i} + 1")
  math(EXPR k "${i} + 2")
  list(GET _ostrelin_host_roles ${i} _role)
  list(GET _ostrelin_host_roles ${j} _value)
  list(GET _ostrelin_host_roles ${k} _doc)
  set(OSTRELIN_HOST_${_role} "${_value}" CACHE STRING "DEVELOPMENT VALUE: ${_doc}")
  list(APPEND OSTRELIN_HOST_ROLES ${_role})
endforeach()
# The C++ constants of config/deployment.h: MAKER_RESOURCES becomes kMakerResources.
set(OSTRELIN_HOST_CONSTANTS "")
foreach(_role IN LISTS OSTRELIN_HOST_ROLES)
  string(TOLOWER "${_role}" _words)
  string(REPLACE "_" ";" _words "${_words}")
  set(_name "k")
  foreach(_w IN LISTS _words)
    string(SUBSTRING "${_w}" 0 1 _first)
    string(SUBSTRING "${_w}" 1 -1 _rest)
    string(TOUPPER "${_first}" _first)
    string(APPEND _name "${_first}${_rest}")
  endforeach()
  string(APPEND OSTRELIN_HOST_CONSTANTS
         "inline constexpr const char* ${_name} = \"${OSTRELIN_HOST_${_role}}\";\n")
endforeach()
# 30 bytes of printable ASCII; must stay the same in every build that reads the others' recovery files.
set(_OSTRELIN_DEV_SALT "dev-recovery-salt-change-me-30")
set(OSTRELIN_RECOVERY_SALT "${_OSTRELIN_DEV_SALT}" CACHE STRING
    "DEVELOPMENT VALUE: recovery signature salt, 30 printable ASCII bytes")
# 64 lower-case hexadecimal characters, shared with the server that checks attestations.
set(_OSTRELIN_DEV_KEY "0000000000000000000000000000000000000000000000000000000000000000")
set(OSTRELIN_ATTESTATION_KEY "${_OSTRELIN_DEV_KEY}" CACHE STRING
    "DEVELOPMENT VALUE: attestation HMAC key, 64 lower-case hex characters")
# Update channels: the release manifest of each environment (HTTPS; a release build
# refuses anything else) and the minisign public key that every package must be
# signed with (the key line of a minisign .pub file). The key below is a
# DEVELOPMENT key whose secret half was thrown away: a build with it can check for
# updates but never install one. A school's release build passes its own.
set(OSTRELIN_UPDATE_MANIFEST_PROD
    "https://storage.ostrelin.example/v0/b/ostrelin-prod.example/o/updates%2Flatest.json?alt=media&token=00000000-0000-4000-8000-000000000000"
    CACHE STRING "DEVELOPMENT VALUE: manifest URL of the production release channel")
set(OSTRELIN_UPDATE_MANIFEST_STAGING
    "https://storage.ostrelin.example/v0/b/ostrelin-staging.example/o/updates%2Flatest.json?alt=media&token=00000000-0000-4000-8000-000000000001"
    CACHE STRING "DEVELOPMENT VALUE: manifest URL of the staging release channel")
set(_OSTRELIN_DEV_UPDATE_KEY "RWQRBVGKA6kCvQkxZrGIHhwxzcHbjxbt7lZJtPsKc9hUYbFYtRl6Tjxy")
set(OSTRELIN_UPDATE_PUBKEY "${_OSTRELIN_DEV_UPDATE_KEY}" CACHE STRING
    "DEVELOPMENT VALUE: minisign public key (base64 key line) that update packages are signed with")
set(OSTRELIN_BUILD_COMMIT "ed86992" CACHE STRING "Build commit id written into the page bridge")
# Test hooks let the end-to-end tests point the origins, the update channels and
# the update key at local stand-ins through the environment, and shorten the
# update's stall limits. A release build leaves them off, so nobody can redirect it.
option(OSTRELIN_TEST_HOOKS "Allow the origins to be overridden through the environment (tests only)" OFF)

# Each value in its form; every fault is named at once, so that a values file
# filled in from the template is put right in one round.
set(_faults "")
foreach(_origin OSTRELIN_PROD_ORIGIN OSTRELIN_STAGING_ORIGIN)
  if(NOT "${${_origin}}" MATCHES "^https?://[A-Za-z0-9.-]+(:[0-9]+)?$")
    list(APPEND _faults "${_origin} must be an origin such as https://elev.school.no (no path, no trailing slash), got '${${_origin}}'")
  endif()
endforeach()
string(LENGTH "${OSTRELIN_RECOVERY_SALT}" _salt_len)
# It stands in a C++ string literal, so neither a quote nor a backslash.
if(NOT _salt_len EQUAL 30 OR NOT OSTRELIN_RECOVERY_SALT MATCHES "^[ -~]+$" OR OSTRELIN_RECOVERY_SALT MATCHES "[\"\\]")
  list(APPEND _faults "OSTRELIN_RECOVERY_SALT must be 30 printable ASCII bytes without \" or \\, got ${_salt_len} bytes")
endif()
string(LENGTH "${OSTRELIN_ATTESTATION_KEY}" _key_len)
if(NOT _key_len EQUAL 64 OR NOT OSTRELIN_ATTESTATION_KEY MATCHES "^[0-9a-f]+$")
  list(APPEND _faults "OSTRELIN_ATTESTATION_KEY must be 64 lower-case hexadecimal characters, got ${_key_len} characters")
endif()
if(NOT OSTRELIN_UPDATE_PUBKEY MATCHES "^RW[A-Za-z0-9+/]+=*$")
  list(APPEND _faults "OSTRELIN_UPDATE_PUBKEY must be the base64 key line of a minisign public key")
endif()
foreach(_manifest OSTRELIN_UPDATE_MANIFEST_PROD OSTRELIN_UPDATE_MANIFEST_STAGING)
  if(NOT ${_manifest} MATCHES "^https://[^/?#]+")
    list(APPEND _faults "${_manifest} must be an https URL, got '${${_manifest}}'")
  endif()
endforeach()

# A host list entry is matched as a lower-case dot suffix: anything else never matches.
set(_host_vars OSTRELIN_STAGING_HOST OSTRELIN_PROD_HOST)
foreach(_role IN LISTS OSTRELIN_HOST_ROLES)
  list(APPEND _host_vars OSTRELIN_HOST_${_role})
endforeach()
foreach(_var IN LISTS _host_vars)
  if(NOT "${${_var}}" MATCHES "^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*$")
    list(APPEND _faults "${_var} must be a lower-case ASCII host name, got '${${_var}}'")
  endif()
endforeach()
if(_faults)
  list(JOIN _faults "\n  " _text)
  message(FATAL_ERROR "Deployment values that cannot be used:\n  ${_text}")
endif()

# What scripts/release.sh builds for schools: a release build type, without the
# test hooks and never with the development values, whatever a values file or an
# earlier configure of the folder says.
option(OSTRELIN_RELEASE "A build for schools, made by scripts/release.sh" OFF)
option(OSTRELIN_ALLOW_DEVELOPMENT_VALUES
       "Let a release build carry the development deployment values (local trials only, never for schools)" OFF)
string(TOUPPER "${CMAKE_BUILD_TYPE}" _build_type)
if(OSTRELIN_RELEASE)
  if(NOT _build_type MATCHES "^(RELEASE|MINSIZEREL)$")
    message(FATAL_ERROR "A release is built as Release or MinSizeRel, not '${CMAKE_BUILD_TYPE}'.")
  endif()
  if(OSTRELIN_TEST_HOOKS)
    message(FATAL_ERROR "A release refuses OSTRELIN_TEST_HOOKS=ON: a test build takes its origins, update "
                        "channels and update key from the environment.")
  endif()
  if(OSTRELIN_ALLOW_DEVELOPMENT_VALUES)
    message(FATAL_ERROR "A release refuses OSTRELIN_ALLOW_DEVELOPMENT_VALUES=ON: that switch is for local "
                        "trials that never go to a school.")
  endif()
endif()

# A release build (Release, MinSizeRel) is what goes to schools: it refuses the
# development values above unless a local trial asks for them explicitly.
if(_build_type MATCHES "^(RELEASE|MINSIZEREL)$" AND NOT OSTRELIN_ALLOW_DEVELOPMENT_VALUES)
  set(_development_values "")
  foreach(_var OSTRELIN_PROD_ORIGIN OSTRELIN_STAGING_ORIGIN ${_host_vars} OSTRELIN_UPDATE_MANIFEST_PROD
               OSTRELIN_UPDATE_MANIFEST_STAGING)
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
  if(OSTRELIN_UPDATE_PUBKEY STREQUAL _OSTRELIN_DEV_UPDATE_KEY)
    list(APPEND _development_values OSTRELIN_UPDATE_PUBKEY)
  endif()
  if(_development_values)
    list(JOIN _development_values ", " _names)
    message(FATAL_ERROR "A ${CMAKE_BUILD_TYPE} build refuses development deployment values: ${_names}. "
                        "Pass the deployment's own values with -D, or -DOSTRELIN_ALLOW_DEVELOPMENT_VALUES=ON "
                        "for a local trial that never goes to a school.")
  endif()
endif()
