/*
 * Renders the printable ASCII characters with FreeType and packs them into one image that Irrlicht
 * can load as a bitmap font. The pixel size is settled first, because the ascender found with it
 * fixes the baseline used when drawing. Each character then becomes a Glyph with its own copy of
 * the coverage, so FreeType is closed before the image exists. Glyphs and cell origins are matched
 * by index, in character order.
 */
#include "font_raster.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <vector>

using namespace irr;

namespace zurido_assets {

namespace {

const video::SColor upper_left_marker(255, 255, 0, 0);
const video::SColor lower_right_marker(255, 0, 0, 255);
const video::SColor background(0, 0, 0, 0);

struct Glyph {
    int width = 0;      // cell width = advance
    int left = 0;       // bitmap offset inside the cell
    int top = 0;        // bitmap rows above the baseline
    int rows = 0, cols = 0;
    std::vector<unsigned char> coverage;
};

} // namespace

video::IImage* rasterise_bitmap_font(video::IVideoDriver* driver, const char* ttf_path, int height,
                                     std::string& error)
{
    FT_Library lib;
    if (FT_Init_FreeType(&lib)) {
        error = "cannot start FreeType";
        return nullptr;
    }
    FT_Face face;
    if (FT_New_Face(lib, ttf_path, 0, &face)) {
        error = std::string("cannot read the font ") + ttf_path;
        FT_Done_FreeType(lib);
        return nullptr;
    }

    // Largest pixel size whose ascender + descender still fits the cell height.
    int ascender = 0;
    for (int px = height; px > 4; --px) {
        FT_Set_Pixel_Sizes(face, 0, px);
        // FreeType gives these metrics in 1/64 pixel, so adding 63 before the shift rounds up:
        // 1217 becomes 1280 >> 6 = 20 rows, not 19.
        const int asc = static_cast<int>((face->size->metrics.ascender + 63) >> 6);
        const int desc = static_cast<int>((-face->size->metrics.descender + 63) >> 6);
        if (asc + desc <= height) {
            ascender = asc;
            break;
        }
    }

    std::vector<Glyph> glyphs;
    for (int c = 32; c < 127; ++c) {
        Glyph g;
        // A character that fails to load still gets an empty cell; leaving it out would shift the
        // index of each later character.
        if (FT_Load_Char(face, c, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) == 0) {
            const FT_GlyphSlot s = face->glyph;
            g.left = std::max(0, s->bitmap_left) + 1; // column 0 holds the corner marker
            g.top = s->bitmap_top;
            g.rows = static_cast<int>(s->bitmap.rows);
            g.cols = static_cast<int>(s->bitmap.width);
            g.width = std::max(static_cast<int>((s->advance.x + 63) >> 6) + 1, g.left + g.cols);
            for (int y = 0; y < g.rows; ++y)
                for (int x = 0; x < g.cols; ++x)
                    g.coverage.push_back(s->bitmap.buffer[y * s->bitmap.pitch + x]);
        }
        g.width = std::max(g.width, 4); // the first cell also carries the marker colours
        glyphs.push_back(g);
    }
    FT_Done_Face(face);
    FT_Done_FreeType(lib);

    // Rows of cells; each row takes height + 1 lines (the lower-right markers sit below it).
    const int max_width = 1024;
    std::vector<core::position2di> origin;
    int x = 0, y = 0, width = 0;
    for (const Glyph& g : glyphs) {
        // The extra column is for the lower-right marker, which is drawn at x + width, just
        // outside the cell.
        if (x + g.width + 1 > max_width) {
            x = 0;
            y += height + 1;
        }
        origin.push_back({x, y});
        x += g.width;
        width = std::max(width, x + 1);
    }
    const int total_height = y + height + 1;

    video::IImage* img = driver->createImage(video::ECF_A8R8G8B8, core::dimension2du(width, total_height));
    img->fill(background);
    for (size_t k = 0; k < glyphs.size(); ++k) {
        const Glyph& g = glyphs[k];
        const int ox = origin[k].X, oy = origin[k].Y;
        for (int gy = 0; gy < g.rows; ++gy) {
            const int py = oy + ascender - g.top + gy;
            // The cell's top row is kept free of ink because it holds the upper-left marker.
            if (py <= oy || py >= oy + height)
                continue;
            for (int gx = 0; gx < g.cols; ++gx) {
                const int px = ox + g.left + gx;
                const unsigned char a = g.coverage[gy * g.cols + gx];
                if (a && px < ox + g.width)
                    img->setPixel(px, py, video::SColor(a, 255, 255, 255));
            }
        }
        img->setPixel(ox, oy, upper_left_marker);
        img->setPixel(ox + g.width, oy + height, lower_right_marker);
    }
    // Irrlicht reads its marker and background colours from the first three pixels of the top row,
    // which is why the first cell needs the minimum width.
    img->setPixel(1, 0, lower_right_marker);
    img->setPixel(2, 0, background);
    return img;
}

} // namespace zurido_assets
