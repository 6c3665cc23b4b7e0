// Where a point lies relative to the shipped circuit's corridor.
#pragma once

#include "track_model.h"

namespace test_support {

class Corridor {
public:
    Corridor();
    /// Distance in mm from (x, z) to the centre line.
    double distance_to_centre(double x, double z) const;
    /// True while (x, z) lies between the two wall faces.
    bool inside(double x, double z) const { return distance_to_centre(x, z) < layout_.corridor_width / 2; }
    const zurido_assets::Track_layout& layout() const { return layout_; }

private:
    zurido_assets::Track_layout layout_;
};

} // namespace test_support
