# The Unicode category table of zvllUnicodeCategories is generated at build time: a small tool linked with ICU
# walks the code space and writes the table as a C++ byte array, which is compiled into zv_foundation.
# The tool is a build step, not part of the server, so it is built without the sanitizer options.
add_executable(zvllUnicodeCategoriesGen ${CMAKE_SOURCE_DIR}/tools/zvllUnicodeCategoriesGen.cpp)
target_link_libraries(zvllUnicodeCategoriesGen PRIVATE ICU::uc)
# The generator takes the stored category ordinals from the unit that reads the table.
target_include_directories(zvllUnicodeCategoriesGen PRIVATE ${CMAKE_SOURCE_DIR}/src/foundation)
set_property(TARGET zvllUnicodeCategoriesGen PROPERTY COMPILE_OPTIONS -Wall -Wextra)
set_property(TARGET zvllUnicodeCategoriesGen PROPERTY LINK_OPTIONS "")

set(ZV_UNICODE_CATEGORIES_SOURCE ${CMAKE_BINARY_DIR}/generated/zvllUnicodeCategoriesData.cpp)
add_custom_command(
  OUTPUT ${ZV_UNICODE_CATEGORIES_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND zvllUnicodeCategoriesGen ${ZV_UNICODE_CATEGORIES_SOURCE}
  DEPENDS zvllUnicodeCategoriesGen
  COMMENT "Generating the Unicode category table"
  VERBATIM)
target_sources(zv_foundation PRIVATE ${ZV_UNICODE_CATEGORIES_SOURCE})
