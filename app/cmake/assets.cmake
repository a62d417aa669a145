# Embeds the built front end (dist/ at the top of the tree) into quillmoth_app: a host
# tool brotli-compresses every file and writes a source that carries them as an asset table.
set(QM_DIST_DIR ${CMAKE_SOURCE_DIR}/dist)
set(QM_ASSETS_OUT ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(GLOB_RECURSE QM_DIST_FILES CONFIGURE_DEPENDS ${QM_DIST_DIR}/*)

add_executable(qm_embed_assets
  ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_assets.cpp
  ${QM_SRC}/app_config/embedded_assets.cpp)
target_include_directories(qm_embed_assets PRIVATE ${QM_SRC})
target_link_libraries(qm_embed_assets PRIVATE PkgConfig::BROTLI)

add_custom_command(
  OUTPUT ${QM_ASSETS_OUT}/embedded_assets_data.cpp
  COMMAND qm_embed_assets ${QM_DIST_DIR} ${QM_ASSETS_OUT}/embedded_assets_data.cpp ${QM_ASSETS_OUT}/blobs
  DEPENDS qm_embed_assets ${QM_DIST_FILES}
  COMMENT "Embedding the front end's files"
  VERBATIM)
target_sources(quillmoth_app PRIVATE ${QM_ASSETS_OUT}/embedded_assets_data.cpp)
# The source names the compressed files through .incbin, which the compiler's dependency
# scan does not see: recompile it whenever a front-end file changed.
set_source_files_properties(${QM_ASSETS_OUT}/embedded_assets_data.cpp PROPERTIES OBJECT_DEPENDS "${QM_DIST_FILES}")
