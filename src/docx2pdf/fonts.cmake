# The renderer's fonts: one list, copied at build time (never kept in the
# repository) with each package's licence into DOCX2PDF_FONT_DIR, the folder
# the tests and benchmarks hand the renderer and the bundle installs whole as
# Contents/Resources/fonts. Given that folder, the renderer uses these fonts
# and no other. Freely licensed, metric-compatible stand-ins for the Office
# fonts, DejaVu for the scripts they lack (Arabic, Hebrew), OpenSymbol for
# symbol-font text and Droid Sans Fallback for Chinese, Japanese and Korean.
#
# Each entry: the Debian package, then its files (globs, separated by commas).
set(DOCX2PDF_FONT_DIR ${CMAKE_BINARY_DIR}/resources/fonts CACHE INTERNAL "")
set(_dejavu /usr/share/fonts/truetype/dejavu)
set(_docx2pdf_font_packages
  "fonts-crosextra-carlito|/usr/share/fonts/truetype/crosextra/Carlito-*.ttf"
  "fonts-crosextra-caladea|/usr/share/fonts/truetype/crosextra/Caladea-*.ttf"
  "fonts-liberation2|/usr/share/fonts/truetype/liberation2/LiberationSans-*.ttf,/usr/share/fonts/truetype/liberation2/LiberationSerif-*.ttf,/usr/share/fonts/truetype/liberation2/LiberationMono-*.ttf"
  "fonts-dejavu-core|${_dejavu}/DejaVuSans.ttf,${_dejavu}/DejaVuSans-Bold.ttf,${_dejavu}/DejaVuSerif.ttf,${_dejavu}/DejaVuSerif-Bold.ttf,${_dejavu}/DejaVuSansMono.ttf,${_dejavu}/DejaVuSansMono-Bold.ttf"
  "fonts-dejavu-extra|${_dejavu}/DejaVuSans-Oblique.ttf,${_dejavu}/DejaVuSans-BoldOblique.ttf,${_dejavu}/DejaVuSerif-Italic.ttf,${_dejavu}/DejaVuSerif-BoldItalic.ttf,${_dejavu}/DejaVuSansMono-Oblique.ttf,${_dejavu}/DejaVuSansMono-BoldOblique.ttf"
  "fonts-opensymbol|/usr/share/fonts/truetype/libreoffice/opens___.ttf"
  "fonts-droid-fallback|/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf")
# Licence texts the packages' copyright files name without carrying them.
set(_docx2pdf_licence_texts /usr/share/common-licenses/Apache-2.0 /usr/share/common-licenses/MPL-2.0)

set(_docx2pdf_font_outputs)
set(_docx2pdf_missing)
function(_docx2pdf_copy_font source name)
  add_custom_command(OUTPUT ${DOCX2PDF_FONT_DIR}/${name}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${DOCX2PDF_FONT_DIR}
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different ${source} ${DOCX2PDF_FONT_DIR}/${name}
                     DEPENDS ${source}
                     VERBATIM)
  set(_docx2pdf_font_outputs ${_docx2pdf_font_outputs} ${DOCX2PDF_FONT_DIR}/${name} PARENT_SCOPE)
endfunction()
foreach(_entry IN LISTS _docx2pdf_font_packages)
  string(REPLACE "|" ";" _parts "${_entry}")
  string(REPLACE "," ";" _parts "${_parts}")
  list(POP_FRONT _parts _package)
  file(GLOB _files ${_parts})
  set(_copyright /usr/share/doc/${_package}/copyright)
  if(NOT _files OR NOT EXISTS ${_copyright})
    list(APPEND _docx2pdf_missing ${_package})
    continue()
  endif()
  foreach(_font IN LISTS _files)
    get_filename_component(_name ${_font} NAME)
    _docx2pdf_copy_font(${_font} ${_name})
  endforeach()
  _docx2pdf_copy_font(${_copyright} LICENCE-${_package})
endforeach()
foreach(_text IN LISTS _docx2pdf_licence_texts)
  get_filename_component(_name ${_text} NAME)
  if(EXISTS ${_text})
    _docx2pdf_copy_font(${_text} LICENCE-${_name})
  endif()
endforeach()
if(_docx2pdf_missing)
  message(WARNING "docx2pdf: fonts missing, install: ${_docx2pdf_missing}")
endif()
add_custom_target(docx2pdf_fonts ALL DEPENDS ${_docx2pdf_font_outputs})
# What the bundle installs: these files and nothing else that an older list left in the folder.
set(DOCX2PDF_FONT_FILES ${_docx2pdf_font_outputs} CACHE INTERNAL "")
