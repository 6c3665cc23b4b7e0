// Rasterises a TrueType font into the engine's bitmap-font image format.
#pragma once

#include <irrlicht.h>
#include <string>

namespace zurido_assets {

/// Glyphs for the characters 32..126, white with coverage in alpha, in cells framed by the
/// engine's corner markers; every cell is `height` pixels high. Returns null and fills `error`
/// when the font cannot be read. The caller drops the image.
irr::video::IImage* rasterise_bitmap_font(irr::video::IVideoDriver* driver, const char* ttf_path,
                                          int height, std::string& error);

} // namespace zurido_assets
