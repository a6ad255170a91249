# Dear ImGui 1.86, built from Debian's own source package (scripts/setup unpacks it into
# .deps/imgui) with 32-bit characters: Debian's prebuilt library has 16-bit ones, which
# turn every character above U+FFFF (emoji, rarer CJK) into U+FFFD. Same sources, same
# stb and FreeType as the library package; only the character width differs.
set(QL_IMGUI_DIR ${CMAKE_SOURCE_DIR}/.deps/imgui)
if(NOT EXISTS ${QL_IMGUI_DIR}/imgui.cpp)
  message(FATAL_ERROR "The ImGui sources are missing from ${QL_IMGUI_DIR}: run scripts/setup")
endif()
pkg_check_modules(STB REQUIRED IMPORTED_TARGET GLOBAL stb)

add_library(ql_imgui STATIC EXCLUDE_FROM_ALL
  ${QL_IMGUI_DIR}/imgui.cpp
  ${QL_IMGUI_DIR}/imgui_draw.cpp
  ${QL_IMGUI_DIR}/imgui_tables.cpp
  ${QL_IMGUI_DIR}/imgui_widgets.cpp
  ${QL_IMGUI_DIR}/misc/cpp/imgui_stdlib.cpp
  ${QL_IMGUI_DIR}/misc/freetype/imgui_freetype.cpp
  ${QL_IMGUI_DIR}/backends/imgui_impl_opengl3.cpp)
target_include_directories(ql_imgui SYSTEM PUBLIC ${QL_IMGUI_DIR} ${QL_IMGUI_DIR}/misc/cpp ${QL_IMGUI_DIR}/misc/freetype)
# Every file that includes imgui.h must see the same character width.
target_compile_definitions(ql_imgui
  PUBLIC IMGUI_USE_WCHAR32
  PRIVATE IMGUI_DISABLE_STB_RECT_PACK_IMPLEMENTATION "IMGUI_STB_RECT_PACK_FILENAME=<stb/stb_rect_pack.h>"
          IMGUI_DISABLE_STB_TRUETYPE_IMPLEMENTATION "IMGUI_STB_TRUETYPE_FILENAME=<stb/stb_truetype.h>")
target_link_libraries(ql_imgui PUBLIC PkgConfig::FREETYPE PkgConfig::STB ${CMAKE_DL_LIBS})
set_target_properties(ql_imgui PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Third-party code: not instrumented (as the library package was not), and its own warnings
# are not ours to mend.
get_target_property(ql_imgui_options ql_imgui COMPILE_OPTIONS)
if(ql_imgui_options)
  list(FILTER ql_imgui_options EXCLUDE REGEX "sanitize|omit-frame-pointer")
  set_target_properties(ql_imgui PROPERTIES COMPILE_OPTIONS "${ql_imgui_options}")
endif()
target_compile_options(ql_imgui PRIVATE -w)
