# The classic driver's software image pipeline: the pipeline object, its
# stage table and the stages.  Pure functions over packets of lines, so the
# library needs nothing of the device or of the platform.
add_library(classic_imaging STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CImageProcess.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stages/IPDepthStages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stages/IPGeometryStages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stages/IPHalftonePatterns.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stages/IPScaleStages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stages/IPYccStages.cpp
)
target_include_directories(classic_imaging PUBLIC ${CMAKE_CURRENT_LIST_DIR})
set_target_properties(classic_imaging PROPERTIES POSITION_INDEPENDENT_CODE ON)
# The per-pixel loops are written plainly and left to the vectoriser.
target_compile_options(classic_imaging PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O3>)

px_add_gtest(classic_imaging_test LABEL classic
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/ImageProcessTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/IPDepthStagesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/IPYccStagesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/IPScaleStagesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/IPGeometryStagesTest.cpp
  LIBS classic_imaging)
