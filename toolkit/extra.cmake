# FreeType renders the fonts; the three pixel fonts are made at build time
# from the X11 misc-fixed bitmaps (xfonts-base) and embedded.
find_package(Freetype REQUIRED)
target_link_libraries(brannix_toolkit PRIVATE Freetype::Freetype)

set(pixel_font_dir ${CMAKE_CURRENT_BINARY_DIR}/pixel-fonts)
set(misc_fixed /usr/share/fonts/X11/misc)
file(MAKE_DIRECTORY ${pixel_font_dir})
set(pixel_font_bdfs)
foreach(face 6x10 7x14 9x15)
  add_custom_command(OUTPUT ${pixel_font_dir}/${face}.bdf
    COMMAND pcf2bdf -o ${pixel_font_dir}/${face}.bdf ${misc_fixed}/${face}.pcf.gz
    DEPENDS ${misc_fixed}/${face}.pcf.gz
    COMMENT "Converting misc-fixed ${face}")
  list(APPEND pixel_font_bdfs ${pixel_font_dir}/${face}.bdf)
endforeach()
# role=bdf,family,units per em,ascender,descender,extra code points
add_custom_command(OUTPUT ${pixel_font_dir}/pixel_fonts.cpp
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/fonts/make_pixel_fonts.py
    ${pixel_font_dir} ${pixel_font_dir}/pixel_fonts.cpp
    "default=${pixel_font_dir}/6x10.bdf,Brannix Pixel,1024,576,-128,"
    "second=${pixel_font_dir}/7x14.bdf,Brannix Pixel Wide,16,12,-2,203A+2022"
    "third=${pixel_font_dir}/9x15.bdf,Brannix Pixel Large,1024,832,-192,"
  DEPENDS ${pixel_font_bdfs} ${CMAKE_CURRENT_SOURCE_DIR}/fonts/make_pixel_fonts.py
  COMMENT "Building the pixel fonts")
target_sources(brannix_toolkit PRIVATE ${pixel_font_dir}/pixel_fonts.cpp)
