# The kit reads layouts and images from a ZIP held in resource "ZIPRES" 104. The ZIP is
# packed at build time by tools/pack_skin.py: stored, sorted, its bytes depending only
# on the files.
find_program(TAVIK_PYTHON3 python3 REQUIRED)

# tavik_pack_skin(ZIP SKIN_DIR): a build rule making ZIP from the files of SKIN_DIR.
function(tavik_pack_skin zip skinDir)
  file(GLOB skinFiles CONFIGURE_DEPENDS ${skinDir}/*)
  add_custom_command(
    OUTPUT ${zip}
    COMMAND ${TAVIK_PYTHON3} ${CMAKE_SOURCE_DIR}/tools/pack_skin.py ${skinDir} ${zip}
    DEPENDS ${skinFiles} ${CMAKE_SOURCE_DIR}/tools/pack_skin.py
    COMMENT "Packing ${skinDir}"
    VERBATIM)
endfunction()

# tavik_add_skin_resource(TARGET SKIN_DIR): TARGET carries SKIN_DIR as resource 104.
function(tavik_add_skin_resource target skinDir)
  set(zip ${CMAKE_CURRENT_BINARY_DIR}/${target}_skin.zip)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_skin.rc)
  tavik_pack_skin(${zip} ${skinDir})
  file(CONFIGURE OUTPUT ${rc} CONTENT "104 ZIPRES \"${target}_skin.zip\"\n")
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${zip})
  target_sources(${target} PRIVATE ${rc})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
