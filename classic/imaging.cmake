# The classic driver's software image pipeline: the pipeline object, its
# stage table and the stages, part of classic_core.  Pure functions over
# packets of lines; only the stage-list dump writes to the log.
set(CLASSIC_IMAGING_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/CImageProcess.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stages/IPDepthStages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stages/IPGeometryStages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stages/IPHalftonePatterns.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stages/IPScaleStages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stages/IPYccStages.cpp
)
target_sources(classic_core PRIVATE ${CLASSIC_IMAGING_SOURCES})
# The per-pixel loops are written plainly and left to the vectoriser.
set_source_files_properties(${CLASSIC_IMAGING_SOURCES} PROPERTIES
  COMPILE_OPTIONS "$<$<NOT:$<CONFIG:Debug>>:-O3>")

px_add_gtest(classic_imaging_test LABEL classic
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/ImageProcessTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/IPDepthStagesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/IPYccStagesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/IPScaleStagesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/IPGeometryStagesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/LogTestSupport.cpp
  LIBS classic_core)
