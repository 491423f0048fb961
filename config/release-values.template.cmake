# Every deployment value of a release, to fill in once per school or region.
#
# Copy this file (git ignores the copy below, as it does the release key), fill in
# every value, and pass it to the release script (or to cmake) with -C:
#
#   cp config/release-values.template.cmake ostrelin-release-values.cmake
#   scripts/release.sh ostrelin-release.key https://downloads.school.no/ostrelin \
#       -C ostrelin-release-values.cmake
#
# A value left empty stops the configure with its name; so does any value still
# under the reserved ".example" domain or a development placeholder. A -D option
# on the command line overrides the value given here.
#
# Host names: lower-case ASCII, no scheme, no port, no path. Each host also admits
# every sub-domain of it, so give the domain a service signs in from (for example
# the Microsoft online login domain, not one of its machines).

# ---- the student web application

# Production origin: https, no path, no trailing slash (https://elev.school.no).
set(OSTRELIN_PROD_ORIGIN "" CACHE STRING "")
# Staging origin, opened instead when vexo-env.json says {"env": "staging"}.
set(OSTRELIN_STAGING_ORIGIN "" CACHE STRING "")
# A name inside the staging origin's host that marks it as staging (the bridge's
# environment label); it also admits the staging host in the sign-in window and
# at the exam-browser door.
set(OSTRELIN_STAGING_HOST "" CACHE STRING "")
# The maker's production web host (sign-in window, exam-browser door).
set(OSTRELIN_PROD_HOST "" CACHE STRING "")

# ---- secrets shared with the maker's servers

# Recovery signature salt: exactly 30 printable ASCII characters. Every build
# whose pupils may open each other's recovery files needs the same salt.
set(OSTRELIN_RECOVERY_SALT "" CACHE STRING "")
# Attestation HMAC key: 64 lower-case hexadecimal characters, the key the
# attestation server checks with.
set(OSTRELIN_ATTESTATION_KEY "" CACHE STRING "")

# ---- updates

# The manifest URL of each release channel (https only): where latest.json,
# written by scripts/release.sh, is uploaded.
set(OSTRELIN_UPDATE_MANIFEST_PROD "" CACHE STRING "")
set(OSTRELIN_UPDATE_MANIFEST_STAGING "" CACHE STRING "")
# The public key of the release key: the second line of ostrelin-release.pub
# (made with "minisign -G -p ostrelin-release.pub -s ostrelin-release.key").
set(OSTRELIN_UPDATE_PUBKEY "" CACHE STRING "")

# ---- hosts of the windows' allow-lists, one per role

# Main window and sign-in services.
set(OSTRELIN_HOST_FIREBASE_AUTH "" CACHE STRING "")        # the Firebase authentication domain
set(OSTRELIN_HOST_GOOGLE_STATIC "" CACHE STRING "")        # the Google static-content domain
set(OSTRELIN_HOST_NATIONAL_DICTIONARY "" CACHE STRING "")  # the national dictionary host
set(OSTRELIN_HOST_NATIONAL_LEARNING "" CACHE STRING "")    # the national learning-resource host
set(OSTRELIN_HOST_SCHOOL_LOGIN "" CACHE STRING "")         # the national school login service
set(OSTRELIN_HOST_SCHOOL_LOGIN_API "" CACHE STRING "")     # that login service's API host
set(OSTRELIN_HOST_ID_LOGIN_1 "" CACHE STRING "")           # the national ID login service (first host)
set(OSTRELIN_HOST_ID_LOGIN_2 "" CACHE STRING "")           # the national ID login service (second host)
set(OSTRELIN_HOST_RESEARCH_LOGIN "" CACHE STRING "")       # the national research-network login host
set(OSTRELIN_HOST_PAYMENT_LOGIN "" CACHE STRING "")        # the payment and identity service's login host

# Google sign-in.
set(OSTRELIN_HOST_GOOGLE_ACCOUNTS "" CACHE STRING "")      # the Google account sign-in host
set(OSTRELIN_HOST_GOOGLE "" CACHE STRING "")               # the Google main domain
set(OSTRELIN_HOST_GOOGLE_APIS "" CACHE STRING "")          # the Google APIs domain
set(OSTRELIN_HOST_GOOGLE_USERCONTENT "" CACHE STRING "")   # the Google user-content domain
set(OSTRELIN_HOST_YOUTUBE "" CACHE STRING "")              # the YouTube domain
set(OSTRELIN_HOST_GOOGLE_IMAGE_PROXY "" CACHE STRING "")   # the Google image-proxy domain

# Microsoft sign-in.
set(OSTRELIN_HOST_MICROSOFT_ONLINE "" CACHE STRING "")        # the Microsoft online login domain
set(OSTRELIN_HOST_MICROSOFT_AUTH_STATIC_1 "" CACHE STRING "") # its static-content domain (first)
set(OSTRELIN_HOST_MICROSOFT_AUTH_STATIC_2 "" CACHE STRING "") # its static-content domain (second)
set(OSTRELIN_HOST_MICROSOFT_SIGNIN "" CACHE STRING "")        # the Microsoft sign-in host
set(OSTRELIN_HOST_MICROSOFT_MY_SIGNINS "" CACHE STRING "")    # the account portal that lists a user's sign-ins
set(OSTRELIN_HOST_AZURE_AD_ACCOUNT "" CACHE STRING "")        # the Azure Active Directory account host

# The resource window.
set(OSTRELIN_HOST_MAKER_RESOURCES "" CACHE STRING "")      # the maker's resource host
set(OSTRELIN_HOST_LEARNING_SITE "" CACHE STRING "")        # a learning-resource site
set(OSTRELIN_HOST_EDUCATIONAL_FILM "" CACHE STRING "")     # an educational film site
set(OSTRELIN_HOST_CHARTS "" CACHE STRING "")               # a chart and visualisation service
set(OSTRELIN_HOST_VIDEO "" CACHE STRING "")                # a video hosting service

# The dictionary windows.
set(OSTRELIN_HOST_ORDNETT "" CACHE STRING "")                  # the Ordnett dictionary service's domain
set(OSTRELIN_HOST_ORDNETT_PUBLISHER_LOGIN "" CACHE STRING "")  # the login host of Ordnett's publisher
set(OSTRELIN_HOST_CLARIFY "" CACHE STRING "")                  # the Clarify dictionary service's domain
