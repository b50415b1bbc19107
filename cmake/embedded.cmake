# Compiled-in data of morvane-config: the page files (compressed and hashed by embed-ui at build
# time), the window icon, and the updater settings that come from the build's configuration.
set(MORVANE_UPDATER_PUBKEY "" CACHE STRING "Base64 text of the minisign public-key file for updates")
set(MORVANE_UPDATER_PUBKEY_FILE "" CACHE FILEPATH "Minisign public-key file for updates (in place of MORVANE_UPDATER_PUBKEY)")

# Base64 of a file's bytes, since the compiled key is the base64 text of the two-line key file.
function(morvane_base64_file file out)
  file(READ "${file}" hex HEX)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" hex_length)
  set(result "")
  set(i 0)
  while(i LESS hex_length)
    math(EXPR left "${hex_length} - ${i}")
    if(left GREATER_EQUAL 6)
      string(SUBSTRING "${hex}" ${i} 6 group)
      set(pad "")
    elseif(left EQUAL 4)
      string(SUBSTRING "${hex}" ${i} 4 group)
      string(APPEND group "00")
      set(pad "=")
    else()
      string(SUBSTRING "${hex}" ${i} 2 group)
      string(APPEND group "0000")
      set(pad "==")
    endif()
    math(EXPR n "0x${group}")
    foreach(shift 18 12 6 0)
      math(EXPR index "(${n} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${index} 1 c)
      string(APPEND result "${c}")
    endforeach()
    if(pad)
      string(LENGTH "${pad}" pad_length)
      string(LENGTH "${result}" result_length)
      math(EXPR keep "${result_length} - ${pad_length}")
      string(SUBSTRING "${result}" 0 ${keep} result)
      string(APPEND result "${pad}")
    endif()
    math(EXPR i "${i} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

set(morvane_updater_pubkey "${MORVANE_UPDATER_PUBKEY}")
if(MORVANE_UPDATER_PUBKEY_FILE)
  if(MORVANE_UPDATER_PUBKEY)
    message(FATAL_ERROR "Set MORVANE_UPDATER_PUBKEY or MORVANE_UPDATER_PUBKEY_FILE, not both")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MORVANE_UPDATER_PUBKEY_FILE})
  morvane_base64_file(${MORVANE_UPDATER_PUBKEY_FILE} morvane_updater_pubkey)
endif()
if(NOT morvane_updater_pubkey MATCHES "^[A-Za-z0-9+/=]*$")
  message(FATAL_ERROR "The updater public key must be the base64 text of a minisign public-key file")
endif()
set(MORVANE_UPDATE_ENDPOINT "https://releases.brannoway.com/morvane/latest.json" CACHE STRING
    "HTTPS address of the stable update manifest")

# The page's fonts are third-party files that the set-up fetches into a cache, never committed;
# the build copies them under the names the style sheet uses and embeds them under /fonts.
if(DEFINED ENV{MORVANE_CACHE} AND NOT "$ENV{MORVANE_CACHE}" STREQUAL "")
  set(morvane_cache_default "$ENV{MORVANE_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(morvane_cache_default "$ENV{XDG_CACHE_HOME}/morvane")
else()
  set(morvane_cache_default "$ENV{HOME}/.cache/morvane")
endif()
set(MORVANE_NPM_CACHE "${morvane_cache_default}/npm" CACHE PATH "Folder of the npm files fetched by scripts/setup.sh")
set(morvane_fonts
  "firacode@6.2.0/distr/woff2/FiraCode-VF.woff2=FiraCode-VF.woff2"
  "firacode@6.2.0/distr/ttf/FiraCode-Regular.ttf=FiraCode-Regular.ttf"
  "firacode@6.2.0/LICENSE=FiraCode-OFL.txt"
  "@expo-google-fonts/instrument-sans@0.4.2/400Regular/InstrumentSans_400Regular.ttf=InstrumentSans-Regular.ttf"
  "@expo-google-fonts/instrument-sans@0.4.2/700Bold/InstrumentSans_700Bold.ttf=InstrumentSans-Bold.ttf")
set(morvane_font_dir ${PROJECT_BINARY_DIR}/generated/fonts)
set(morvane_font_copies)
set(morvane_fonts_missing)
foreach(font ${morvane_fonts})
  string(REPLACE "=" ";" font_pair "${font}")
  list(GET font_pair 0 font_from)
  list(GET font_pair 1 font_name)
  set(font_from ${MORVANE_NPM_CACHE}/${font_from})
  if(NOT EXISTS ${font_from})
    list(APPEND morvane_fonts_missing ${font_from})
  endif()
  add_custom_command(
    OUTPUT ${morvane_font_dir}/${font_name}
    COMMAND ${CMAKE_COMMAND} -E copy ${font_from} ${morvane_font_dir}/${font_name}
    DEPENDS ${font_from}
    VERBATIM)
  list(APPEND morvane_font_copies ${morvane_font_dir}/${font_name})
endforeach()
if(morvane_fonts_missing)
  list(JOIN morvane_fonts_missing "\n  " missing_text)
  message(FATAL_ERROR "The page's fonts are missing:\n  ${missing_text}\n"
                      "Fetch them with `bash scripts/setup.sh` (or point MORVANE_NPM_CACHE at its npm folder).")
endif()

file(GLOB_RECURSE morvane_ui_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ui/*)
set(morvane_ui_source ${PROJECT_BINARY_DIR}/generated/embedded_ui.cpp)
add_custom_command(
  OUTPUT ${morvane_ui_source}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated
  COMMAND embed-ui ${PROJECT_SOURCE_DIR}/ui ${morvane_ui_source} /fonts=${morvane_font_dir}
  DEPENDS embed-ui ${morvane_ui_files} ${morvane_font_copies}
  COMMENT "Embedding the page files"
  VERBATIM)

# The icon is small and changes rarely: turned into a C array when CMake configures.
set(morvane_icon_png ${PROJECT_SOURCE_DIR}/icons/128x128.png)
set(morvane_icon_source ${PROJECT_BINARY_DIR}/generated/window_icon.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${morvane_icon_png})
if(EXISTS ${morvane_icon_png})
  file(READ ${morvane_icon_png} icon_hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," icon_bytes "${icon_hex}")
  set(icon_array "alignas(16) const unsigned char kIcon[] = {${icon_bytes}};\nconst std::size_t kIconSize = sizeof kIcon;")
else()
  set(icon_array "const unsigned char kIcon[] = {0};\nconst std::size_t kIconSize = 0;")
endif()
file(CONFIGURE OUTPUT ${morvane_icon_source} CONTENT
"// Generated from icons/128x128.png when CMake configures; do not edit.
#include <cstddef>
#include <span>
namespace morvane {
namespace {
${icon_array}
}  // namespace
std::span<const unsigned char> compiled_window_icon() { return {kIcon, kIconSize}; }
}  // namespace morvane
")

target_sources(morvane-config PRIVATE ${morvane_ui_source} ${morvane_icon_source})
# The settings reach the one file that compiles them in; a path that names no source of the
# target would drop them without a word, so it is checked.
set(morvane_config_source ${PROJECT_SOURCE_DIR}/src/config/app_config.cpp)
get_target_property(morvane_config_sources morvane-config SOURCES)
if(NOT morvane_config_source IN_LIST morvane_config_sources)
  message(FATAL_ERROR "cmake/embedded.cmake: ${morvane_config_source} is not a source of morvane-config")
endif()
set_source_files_properties(${morvane_config_source} PROPERTIES COMPILE_DEFINITIONS
  "MORVANE_UPDATER_PUBKEY=\"${morvane_updater_pubkey}\";MORVANE_UPDATE_ENDPOINT=\"${MORVANE_UPDATE_ENDPOINT}\"")
