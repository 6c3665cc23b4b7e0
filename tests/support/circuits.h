// Centre lines made in code, as real circuits' files give them.
#pragma once

#include "line_circuit.h"

#include <string>
#include <vector>

namespace test_support {

/// A rounded rectangle `along` x `across` m about (cx, cy), counter-clockwise from the start of
/// its bottom right bend, a point every `step` m, the track `half` m each side; its bends of
/// radius `r`.
std::vector<zurido_assets::Centre_point> rounded_rectangle(double cx, double cy, double along, double across, double r,
                                                           double half, double step = 0.25);
/// The points as a centre line's CSV file: `x_m,y_m,w_tr_right_m,w_tr_left_m`.
std::string csv(const std::vector<zurido_assets::Centre_point>& points);

} // namespace test_support
